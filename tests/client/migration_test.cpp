// Bitrate migration of the client session on the fake clock, with a test
// source whose receive statistics the test sets; the migrate requests are
// read back from its channel.

#include "client/client_session.h"

#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/test_source_session.h"
#include "foundation/log.h"
#include "support/log_capture.h"
#include "support/watchdog.h"

namespace {

using Migration = TestSourceSession;

// Each row puts a session on a step, sets the measured bitrate, feeds payloads by sequence number
// and compares the requests and log lines that result. In the live rows a gap in the sequence
// numbers triggers the decision; in the progressive rows it is the measured bitrate against the
// current step.
TEST_F(Migration, TheDecisionOnEachPayload) {
    // What one migrate request has to carry. The ceiling follows the top step of the ladder plus 5
    // per cent, not the step asked for: 2000 gives 2100 in every row that sends.
    struct Expected {
        const char* name;
        uint8_t smooth;
        uint32_t ceiling;
        uint8_t index;
    };
    const struct {
        const char* what;
        bool progressive;
        unsigned current;
        uint32_t interval;  // given by a first reply; 0: none
        // For a live gap this picks the step: 1200 measured on step 2000 leads to mid (1000),
        // while 2500 leaves nothing lower to go to, so the gap is logged but no request is sent.
        uint32_t bitrate;
        std::vector<int> seqs;
        std::vector<Expected> sent;
        std::vector<std::string> lines;  // each logged once
        // Fragments that may not occur in any captured line; the log count matches part of a line,
        // so "MIGRATE" rules out both the up and the down message.
        std::vector<std::string> absent;
    } cases[] = {
        {"live gap, 1200 measured", false, 2000, 0, 1200, {10, 12}, {{"mid", 0, 2100, 1}},
         {"client_session::on_data_source_new_data - lost packets, trying to migrate down",
          "client_session::on_data_source_new_data - migrating to mid"},
         {}},
        {"live gap, 2500 measured", false, 2000, 0, 2500, {10, 12}, {},
         {"client_session::on_data_source_new_data - lost packets, trying to migrate down",
          "client_session::on_data_source_new_data - no lower bitrate available"},
         {"migrating to"}},
        {"live gap on the lowest step", false, 500, 0, 100, {10, 13}, {},
         {"client_session::on_data_source_new_data - no lower bitrate available"}, {}},
        {"live wrap is no gap", false, 2000, 0, 1200, {65534, 65535, 0, 1}, {}, {}, {"lost packets"}},
        {"live in order", false, 2000, 0, 1200, {7, 8, 9}, {}, {}, {"lost packets"}},
        {"progressive far below", true, 1000, 30, 100, {1}, {{"low", 1, 2100, 0}},
         {"MIGRATE DOWN: net.PacketRate=77 current=1000 next=500 buffered(pkts)=0 interval=30"}, {}},
        {"progressive far below, no interval yet", true, 1000, 0, 100, {1}, {}, {}, {"MIGRATE"}},
        {"progressive not far enough below", true, 1000, 30, 160, {1}, {}, {}, {"MIGRATE"}},
        {"progressive at 0 with an interval", true, 1000, 30, 0, {1}, {{"low", 1, 2100, 0}},
         {"MIGRATE DOWN: net.PacketRate=77 current=1000 next=500 buffered(pkts)=0 interval=30"}, {}},
        {"progressive above", true, 1000, 0, 2500, {1}, {{"high", 1, 2100, 2}},
         {"MIGRATE UP: net.PacketRate=77 current=1000 next=2000"}, {}},
        {"progressive gaps are not looked at", true, 1000, 0, 1000, {1, 5, 9}, {}, {}, {"lost packets", "MIGRATE"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        start(k.current, k.progressive);
        // The preparing reply has to name the step the session is already on. Any other index
        // would move the current rate and the assertion on it below would fail.
        const uint8_t current_index = k.current == 500 ? 0 : k.current == 1000 ? 1 : 2;
        if (k.interval) reply(0, k.interval, current_index);
        ASSERT_EQ(client_session_peer::interval(*session), int(k.interval));
        ASSERT_EQ(client_session_peer::current_rate(*session), k.current);
        set_bitrate(k.bitrate);
        // Capturing starts only after the session and its first reply are set up, so the counts
        // cover the fed payloads alone.
        LogCapture log(LOG_DEBUG);
        for (int seq : k.seqs) feed(seq);
        const std::vector<sw::Migrate> sent = migrates();
        ASSERT_EQ(sent.size(), k.sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].name, k.sent[i].name);
            EXPECT_EQ(sent[i].smooth, k.sent[i].smooth);
            EXPECT_EQ(sent[i].ceiling, k.sent[i].ceiling);
            EXPECT_EQ(sent[i].index, k.sent[i].index);
            EXPECT_EQ(sent[i].sequence, 0u);
        }
        // No reply is given after the payloads, so a request that went out must still be
        // outstanding, and a row that sent none must not have raised the flag.
        EXPECT_EQ(client_session_peer::migrating(*session), !k.sent.empty());
        for (const auto& line : k.lines) EXPECT_EQ(log.count(line), 1u) << line;
        for (const auto& text : k.absent) EXPECT_EQ(log.count(text), 0u) << text;
        // A fresh fixture for the next row. The order leaves the fixture set up when the loop
        // ends, which the framework's own final TearDown relies on.
        TearDown();
        SetUp();
    }
}

// Checks run only when a payload arrives, so each limit is probed with one payload a microsecond
// before it and one exactly on it.
TEST_F(Migration, AProgressiveStreamIsCheckedEveryThreeSecondsAndRestsTenAfterMoving) {
    start(1000, true);
    // The interval of 30 is what later permits the move down; without one, a progressive stream
    // far below its step stays where it is.
    reply(0, 30, 1);
    set_bitrate(1000);
    feed(1);  // the first check: the current step
    set_bitrate(2500);
    FakeClock::advance_us(3 * SECOND_US - 1);
    feed(2);
    EXPECT_TRUE(migrates().empty());
    FakeClock::advance_us(1);
    feed(3);
    std::vector<sw::Migrate> sent = migrates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "high");
    // The clock has not moved since the request, so the ten seconds of rest count from the same
    // instant whether taken from the request or from this reply.
    reply(0, 30, 2);
    EXPECT_EQ(client_session_peer::current_rate(*session), 2000u);
    // Far below the new step, but resting since the move.
    set_bitrate(100);
    FakeClock::advance_us(10 * SECOND_US - 1);
    feed(4);
    EXPECT_TRUE(migrates().empty());
    FakeClock::advance_us(1);
    feed(5);
    sent = migrates();
    ASSERT_EQ(sent.size(), 1u);
    // 100 is under 15 per cent of 2000 (300) and below every step, so the move goes straight to
    // the lowest step and skips mid.
    EXPECT_EQ(sent[0].name, "low");
    EXPECT_EQ(sent[0].smooth, 1);
}

TEST_F(Migration, PayloadsDuringARequestChangeNothingAndTheReplyStartsTheTrackingAfresh) {
    start(2000, false);
    set_bitrate(1200);
    LogCapture log(LOG_DEBUG);
    feed({10, 12});
    ASSERT_EQ(migrates().size(), 1u);
    // Gaps while the request is outstanding: nothing looked at.
    feed({20, 30, 31, 40});
    EXPECT_TRUE(migrates().empty());
    // Still the one line from 10 to 12: gaps during an outstanding request are not even logged.
    EXPECT_EQ(log.count("lost packets"), 1u);
    reply(0, 40, 1);
    EXPECT_EQ(recorder.events("migrate_done"), std::vector<std::string>{"migrate_done 1"});
    EXPECT_EQ(client_session_peer::current_rate(*session), 1000u);
    EXPECT_FALSE(client_session_peer::migrating(*session));
    // Far from 40, but the first payload after the reply starts afresh.
    set_bitrate(600);
    feed({90, 91});
    EXPECT_TRUE(migrates().empty());
    EXPECT_EQ(log.count("lost packets"), 1u);
    // A real gap still moves on down.
    feed(93);
    // 93 after 91 is a gap in the new tracking. With 600 measured on step 1000, the step to take
    // is low at 500.
    const std::vector<sw::Migrate> sent = migrates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "low");
    EXPECT_EQ(sent[0].smooth, 0);
}

TEST_F(Migration, ALevelChangeEndsTheRequestAndTellsTheHandler) {
    start(2000, false);
    set_bitrate(1200);
    feed({10, 12});
    ASSERT_EQ(migrates().size(), 1u);
    ASSERT_TRUE(client_session_peer::migrating(*session));
    // The demultiplexer reports on the reading thread.
    session->on_migrate_done(1);
    EXPECT_FALSE(client_session_peer::migrating(*session));
    EXPECT_EQ(recorder.events("migrate_done"), std::vector<std::string>{"migrate_done 1"});
    // The last number tracked was 12, so 50 would count as a gap had the level change not
    // restarted the tracking.
    feed({50, 51});
    EXPECT_TRUE(migrates().empty());
}

TEST_F(Migration, ARequestThatCannotGoOutEndsAtOnce) {
    start(2000, false);
    set_bitrate(1200);
    std::vector<CBuffer*> held;
    // Emptying the pool leaves the migrate request without a buffer, which is how sending is made
    // to fail.
    on_job_thread([&] {
        while (CBuffer* b = source->pool()->GetBuffer()) held.push_back(b);
    });
    LogCapture log(LOG_WARNING);
    feed({10, 12});
    EXPECT_TRUE(migrates().empty());
    // A flag left standing here would block automatic migration for good, since payloads are
    // ignored while a request is outstanding and no reply will come for one never sent.
    EXPECT_FALSE(client_session_peer::migrating(*session));
    EXPECT_EQ(log.count("client_session - the migrate request to mid was not sent"), 1u);
    on_job_thread([&] {
        for (CBuffer* b : held) b->release();
    });
    // Automatic migration is still alive, and starts its tracking afresh.
    feed({20, 22});
    // 20 only sets the new starting point and 22 is the gap, hence exactly one request.
    EXPECT_EQ(migrates().size(), 1u);
}

// The three outcomes differ in what they keep: success takes both step and interval, an index
// outside the ladder takes the interval of 25 but leaves the step at 2000, and a failed status
// takes neither, though its reply carries both.
TEST_F(Migration, EveryReplyEndsTheRequest) {
    const struct {
        const char* what;
        uint32_t status;
        uint8_t index;
        unsigned current_after;
        int interval_after;
        bool illegal;
    } cases[] = {
        {"ok", 0, 0, 500, 25, false},
        {"an index no step has", 0, 7, 2000, 25, true},
        {"failed", 3, 0, 2000, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        start(2000, false);
        set_bitrate(400);
        feed({1, 3});
        ASSERT_EQ(migrates().size(), 1u);
        LogCapture log(LOG_ERROR);
        reply(k.status, 25, k.index);
        EXPECT_EQ(client_session_peer::current_rate(*session), k.current_after);
        EXPECT_EQ(client_session_peer::interval(*session), k.interval_after);
        EXPECT_FALSE(client_session_peer::migrating(*session));
        EXPECT_EQ(log.count("client_session::on_data_source_migrate_done Illegal index " + std::to_string(k.index)),
                  k.illegal ? 1u : 0u);
        // A live stream's handler hears the index in every case.
        EXPECT_EQ(recorder.events("migrate_done"), std::vector<std::string>{"migrate_done " + std::to_string(k.index)});
        TearDown();
        SetUp();
    }
}

TEST_F(Migration, AProgressiveReplyIsNotPassedOnAsALevelChange) {
    start(1000, true);
    reply(0, 30, 0);
    EXPECT_EQ(client_session_peer::current_rate(*session), 500u);
    EXPECT_TRUE(recorder.events("migrate_done").empty());
}

TEST_F(Migration, TheCeilingAndTheFifteenPerCentHoldBeyondThirtyTwoBits) {
    const struct {
        unsigned top;
        uint32_t ceiling;
    } ceilings[] = {
        {0, 0},
        {2000, 2100},
        {40904450, 42949672},
        {50000000, 52500000},
        {4294967295u, 4294967295u},
    };
    // The ceiling is the top step times 105 / 100, rounded down. 40904450 is the last top whose
    // product with 105 (4294967250) fits 32 bits; 50000000 gives 5250000000 on the way and needs
    // wider arithmetic. The last row would exceed the field itself and is held at its maximum.
    for (const auto& k : ceilings) EXPECT_EQ(client_session::rate_ceiling(k.top), k.ceiling) << k.top;
    const struct {
        uint32_t bitrate;
        unsigned current;
        bool below;
    } fractions[] = {
        {149, 1000, true},           {150, 1000, false}, {0, 0, false},
        {599999999, 4000000000u, true}, {600000000, 4000000000u, false},
    };
    // The comparison is strict: 150 is exactly 15 per cent of 1000 and does not count as far
    // below, 149 does. A current rate of 0 has nothing below it.
    for (const auto& k : fractions) EXPECT_EQ(client_session::far_below(k.bitrate, k.current), k.below) << k.bitrate;

    start(50000000, false, true, {{"low", 500}, {"mid", 1000}, {"top", 50000000}});
    set_bitrate(1200);
    feed({1, 5});
    const std::vector<sw::Migrate> sent = migrates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ceiling, 52500000u);
}

TEST_F(Migration, ManualSteps) {
    const struct {
        const char* what;
        bool stream_started;
        int rate;
        bool smooth;
        bool result;
        // False even for the refused rows: a manual call with a positive rate ends automatic mode
        // whether or not it finds a step.
        bool auto_after;
        // Going back to automatic sends a request for the current step yet does not count as
        // migrating, so gaps are watched again at once.
        bool migrating_after;
        std::vector<std::vector<uint32_t>> sent;  // name's step index, smooth, ceiling
    } cases[] = {
        {"the current step", true, 1000, false, true, false, false, {}},
        {"a hard step", true, 500, false, true, false, true, {{0, 0, 0}}},
        {"a smooth step", true, 2000, true, true, false, true, {{2, 1, 0}}},
        {"a rate not in the ladder", true, 700, false, false, false, false, {}},
        {"before the stream starts", false, 500, false, false, false, false, {}},
        {"back to automatic", true, 0, false, true, true, false, {{1, 1, 2100}}},
        {"back to automatic, negative", true, -5, false, true, true, false, {{1, 1, 2100}}},
    };
    const char* names[] = {"low", "mid", "high"};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        if (k.stream_started) {
            start(1000, false, false);
        } else {
            // Created with automatic mode on, so that this row shows the refused manual call
            // switching it off.
            session = std::make_shared<client_session>(&recorder, &recorder, thread, previous_ssrc, pool, true);
            client_session::channel_list channels = THREE_STEPS;
            ASSERT_TRUE(session->connect_udp(node_guid(), session_guid(), channels, 1, qos(), "127.0.0.1", 9, false,
                                             "", -1.0f, nullptr));
        }
        // The job thread is held: the request goes out from there, later.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // While this job waits, whatever manual_migrate queues stays behind it. Result and mode
        // must therefore be settled on the calling thread, and the empty channel shows that the
        // caller sends nothing itself.
        thread.add_job([released] { released.wait(); });
        EXPECT_EQ(session->manual_migrate(k.rate, k.smooth), k.result);
        EXPECT_EQ(client_session_peer::auto_migrate(*session), k.auto_after);
        EXPECT_EQ(channel_to_server->m_sent.size(), 0u);
        release.set_value();
        const std::vector<sw::Migrate> sent = migrates();
        ASSERT_EQ(sent.size(), k.sent.size());
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].name, names[k.sent[i][0]]);
            EXPECT_EQ(sent[i].index, k.sent[i][0]);
            // The rows back to automatic ask for a hard step and still expect smooth 1; the
            // argument counts only for a manual step.
            EXPECT_EQ(sent[i].smooth, k.sent[i][1]);
            EXPECT_EQ(sent[i].ceiling, k.sent[i][2]);
        }
        EXPECT_EQ(client_session_peer::migrating(*session), k.migrating_after);
        TearDown();
        SetUp();
    }
}

TEST_F(Migration, AManualStepEndsTheWatchUntilTheHostReturnsToAutomatic) {
    start(2000, false);
    set_bitrate(1200);
    feed(0);
    // Asking for the step already current sends nothing, but it still ends automatic mode, so the
    // gaps that follow are ignored.
    EXPECT_TRUE(session->manual_migrate(2000, false));
    feed({1, 5, 9});
    EXPECT_TRUE(migrates().empty());
    EXPECT_TRUE(session->manual_migrate(0, false));
    EXPECT_EQ(migrates().size(), 1u);  // the current step again, smooth
    // The payloads before were not tracked: the first one starts afresh.
    feed({30, 31});
    EXPECT_TRUE(migrates().empty());
    feed(33);
    const std::vector<sw::Migrate> sent = migrates();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "mid");
    EXPECT_EQ(sent[0].smooth, 0);
}

TEST_F(Migration, AManualRequestWhoseSourceStoppedBeforeItRanEnds) {
    start(2000, false, false);
    LogCapture log(LOG_WARNING);
    on_job_thread([&] {
        // Called on the job thread, this can only queue the request behind the running job, so the
        // source is stopped before the request runs. The call has already returned true by then;
        // the failure shows only in the log and the cleared flag.
        EXPECT_TRUE(session->manual_migrate(500, false));
        source->stop();
    });
    // An empty job queued after the request; once it has run, the request has been dealt with and
    // the state can be read.
    on_job_thread([] {});
    EXPECT_FALSE(client_session_peer::migrating(*session));
    EXPECT_EQ(log.count("client_session - the migrate request to low was not sent"), 1u);
}

// The handler calls back into the session from within its own notification. A lock held by the
// session across that call could deadlock here, which the watchdog turns into a failure instead of
// a hang.
TEST_F(Migration, AHandlerMayAskForStatisticsAndMigrateWhenTold) {
    start(2000, false);
    set_bitrate(1200);
    feed({1, 3});
    ASSERT_EQ(migrates().size(), 1u);
    std::vector<bool> manual_results;
    recorder.after_event = [&](const std::string& event) {
        if (event.rfind("migrate_done", 0) != 0) return;
        arqStats arq;
        qosStats q;
        demuxStats d;
        session->GetStats(&arq, &q, &d);
        manual_results.push_back(session->manual_migrate(500, true));
        manual_results.push_back(session->manual_migrate(0, true));
    };
    run_with_watchdog([&] {
        reply(0, 10, 1);            // from the reply, on the job thread
        session->on_migrate_done(1);  // from the reader, on this one
    });
    // The callback refers to locals of this test and must not outlive them.
    recorder.after_event = nullptr;
    // Two manual calls for each of the two notifications, all accepted.
    EXPECT_EQ(manual_results, (std::vector<bool>{true, true, true, true}));
    EXPECT_EQ(recorder.events("migrate_done"), (std::vector<std::string>{"migrate_done 1", "migrate_done 1"}));
}

}  // namespace
