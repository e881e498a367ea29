// The client object's life cycle, failure chain and playback control over
// session doubles, with the fake clock: the job thread polls its I/O service
// (where the exit step, seeks and the reconnect timer run) only when a test
// moves the clock, so every step is deterministic.

#include "client/zarid_client_impl.h"

#include <atomic>
#include <climits>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "support/log_capture.h"
#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"
#include "support/session_double.h"
#include "support/session_recorder.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace {

using Strings = std::vector<std::string>;

const char* const HOST = "127.0.0.1";
const unsigned short PORT = 5000;

class ZaridClient : public ::testing::Test {
public:
    void SetUp() override {
        FakeClock::enable();
        recorder.after_event = [this](const std::string& event) {
            if (event.compare(0, 7, "status ") != 0) return;
            std::lock_guard<std::mutex> hold(m_mutex);
            m_status_threads.push_back(std::this_thread::get_id());
            m_status_times.push_back(Clock::monotonic_us());
        };
    }

    void TearDown() override {
        client.reset();
        FakeClock::disable();
    }

    // A client that may connect: handler, node id and a two-channel list.
    Zarid_client_impl& make_client(bool configured = true) {
        client.reset();
        client.reset(new Zarid_client_impl(sessions.factory()));
        if (configured) {
            EXPECT_TRUE(client->set_handler(&recorder));
            EXPECT_TRUE(client->configure_id(node_guid("node", 4), session_guid("sess", 4)));
            EXPECT_TRUE(client->configure_channel({{"low", 500}, {"high", 1500}}, true));
        }
        return *client;
    }

    bool connect() { return client->connect_udp(HOST, PORT, -1, true, false, nullptr); }

    // Runs an empty job on the job thread; again when a teardown dropped it
    // unrun.
    void pass() {
        client_thread* thread = sessions.thread();
        ASSERT_NE(thread, nullptr);
        for (;;) {
            auto done = std::make_shared<std::promise<void>>();
            std::future<void> ran = done->get_future();
            thread->add_job([done] { done->set_value(); });
            done.reset();
            ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            try {
                ran.get();
                return;
            } catch (const std::future_error&) {
            }
        }
    }

    // Returns once the job thread has polled at the current time: a job,
    // then a pass after that job's poll.
    void sync() {
        pass();
        pass();
    }

    // Moves the clock in steps (each one polls when it passes the poll
    // interval) until done holds or max_ms have passed.
    bool step_until(const std::function<bool()>& done, int max_ms, int step_ms = 110) {
        for (int elapsed = 0; !done(); elapsed += step_ms) {
            if (elapsed > max_ms) return false;
            FakeClock::advance_ms(step_ms);
            sync();
        }
        return true;
    }

    // Moves the clock, a poll at a time, until a host thread's operation is
    // done: bounded in real time, since that thread may start late.
    bool step_until_returned(const std::atomic<bool>& done, int real_ms = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(real_ms);
        while (!done) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            FakeClock::advance_ms(110);
            sync();
        }
        return true;
    }

    // A host disconnect on another thread while the clock moves; its result.
    bool host_disconnect() {
        std::atomic<bool> returned{false};
        bool result = false;
        std::thread host([&] {
            result = client->disconnect();
            returned = true;
        });
        EXPECT_TRUE(step_until_returned(returned));
        host.join();
        return result;
    }

    // Steps until the next exit step has reported (status 0 or 4).
    bool until_ended(size_t ends = 1) {
        return step_until([&] { return statuses_ending() >= ends; }, 2000);
    }

    size_t statuses_ending() const { return recorder.count("status 0") + recorder.count("status 4"); }

    Strings statuses() const { return recorder.events("status "); }

    std::thread::id last_status_thread() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_status_threads.back();
    }
    int64_t last_status_us() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_status_times.back();
    }

    SessionRecorder recorder;
    SessionDoubles sessions;
    std::unique_ptr<Zarid_client_impl> client;

private:
    mutable std::mutex m_mutex;
    std::vector<std::thread::id> m_status_threads;
    std::vector<int64_t> m_status_times;
};

struct FailureCase {
    const char* name;
    std::function<void(client_session_handler&)> report;
    int last_error;
    bool reconnects;
};

TEST_F(ZaridClient, FailuresBecomeLastErrorsAndDecideTheReconnect) {
    using C = client_session_handler;
    auto failed = [](int reason) {
        return [reason](C& c) { c.connect_failed(C::connectError(reason)); };
    };
    const FailureCase cases[] = {
        {"connectError 0", failed(0), 3, true},     {"connectError 1", failed(1), 4, true},
        {"connectError 2", failed(2), 6, false},    {"connectError 3", failed(3), 5, false},
        {"connectError 4", failed(4), 8, false},    {"connectError 5", failed(5), 7, false},
        {"connectError 6", failed(6), 10, true},    {"connectError 7", failed(7), 11, true},
        {"connectError 8", failed(8), 12, false},   {"connectError 9", failed(9), 13, true},
        {"connectError 10", failed(10), 14, true},  {"connectError 11", failed(11), 3, true},
        {"connectError 200", failed(200), 3, true}, {"connectError -1", failed(-1), 3, true},
        {"end_of_file", [](C& c) { c.end_of_file(); }, 9, false},
        {"send_failed", [](C& c) { c.send_failed(); }, 1, true},
        {"ping_timeout", [](C& c) { c.ping_timeout(); }, 1, true},
        {"measure_failed", [](C& c) { c.measure_failed(); }, 2, true},
    };
    for (const FailureCase& k : cases) {
        SCOPED_TRACE(k.name);
        make_client();
        recorder.clear();
        ASSERT_TRUE(connect());
        LogCapture log(2);
        k.report(*sessions.last()->client());
        ASSERT_TRUE(until_ended());
        EXPECT_EQ(client->getLastError(), k.last_error);
        EXPECT_EQ(sessions.last()->calls().back(), "disconnect 0");
        EXPECT_EQ(statuses(), (Strings{"status 3", k.reconnects ? "status 4" : "status 0"}));
        EXPECT_EQ(log.count("Zarid_client_impl::send_failed "), std::string(k.name) == "send_failed" ? 1u : 0u);
        const size_t made = sessions.count();
        step_until([] { return false; }, 1200);
        EXPECT_EQ(sessions.count(), made + (k.reconnects ? 1 : 0));
    }
}

TEST_F(ZaridClient, OnlyTheFirstFailureOfAConnectionCounts) {
    make_client();
    ASSERT_TRUE(connect());
    client_session_handler& c = *sessions.last()->client();
    c.connect_failed(client_session_handler::CONNECT_ERROR_UNAVAILABLE);
    c.ping_timeout();
    c.end_of_file();
    ASSERT_TRUE(until_ended());
    step_until([] { return false; }, 500);
    EXPECT_EQ(client->getLastError(), 6);
    EXPECT_EQ(sessions.last()->calls(), (Strings{"connect_udp 127.0.0.1:5000 -1 0 resume -1", "disconnect 0"}));
    EXPECT_EQ(statuses(), (Strings{"status 3", "status 0"}));
}

struct RefusalCase {
    const char* name;
    std::function<void(ZaridClient&)> prepare;
};

TEST_F(ZaridClient, RefusedConnectsMakeNothingAndLogNothing) {
    const RefusalCase cases[] = {
        {"zero node id", [](ZaridClient& t) { t.client->configure_id(node_guid(), session_guid()); }},
        {"no handler", [](ZaridClient& t) { t.client->set_handler(nullptr); }},
        {"no channel", [](ZaridClient& t) { t.client->configure_channel({}, true); }},
        {"disconnecting",
         [](ZaridClient& t) {
             ASSERT_TRUE(t.connect());
             t.sessions.last()->client()->ping_timeout();
             // The teardown has run; its exit step waits for a poll.
             ASSERT_TRUE(wait_until([&] { return t.sessions.last()->calls().back() == "disconnect 0"; }));
         }},
        {"session", [](ZaridClient& t) { ASSERT_TRUE(t.connect()); }},
    };
    for (const RefusalCase& k : cases) {
        SCOPED_TRACE(k.name);
        make_client();
        k.prepare(*this);
        const size_t made = sessions.count();
        LogCapture log(1);
        EXPECT_FALSE(connect());
        EXPECT_FALSE(client->connect_download(HOST, PORT, 0, 0, nullptr));
        EXPECT_EQ(sessions.count(), made);
        EXPECT_EQ(log.count("Zarid_client_impl"), 0u);
    }
}

TEST_F(ZaridClient, RefusedSetUpsDropTheSessionSoThatTheNextConnectWorks) {
    const struct {
        const char* name;
        SessionDouble::Script script;
        const char* line;
    } cases[] = {
        {"ts proxy", [] { SessionDouble::Script s; s.ts_proxy_ok = false; return s; }(),
         "[E] Zarid_client_impl::connect_udp - failed resolving ts proxy."},
        {"progressive", [] { SessionDouble::Script s; s.progressive_ok = false; return s; }(),
         "[E] Zarid_client_impl::connect_udp - failed configuring progressive download"},
        {"speed limits", [] { SessionDouble::Script s; s.speed_limits_ok = false; return s; }(),
         "[E] Zarid_client_impl::connect_udp - failed configuring progressive speed limits"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        make_client();
        ASSERT_TRUE(client->set_ts_proxy("127.0.0.1", "6000", nullptr, nullptr));
        ASSERT_TRUE(client->configure_progressive(1 << 20, "", false, nullptr));
        sessions.set_script(k.script);
        {
            LogCapture log(4);
            EXPECT_FALSE(connect());
            EXPECT_EQ(log.count(k.line), 1u);
            EXPECT_EQ(log.count("Zarid_client_impl"), 1u);
        }
        sessions.set_script({});
        EXPECT_TRUE(connect());
        EXPECT_TRUE(host_disconnect());
    }
}

TEST_F(ZaridClient, AFailedLookupEndsLikeAnyFailureAndAReconnectTriesAgain) {
    make_client();
    ASSERT_TRUE(connect());
    sessions.last()->client()->ping_timeout();
    ASSERT_TRUE(until_ended());
    SessionDouble::Script unresolved;
    unresolved.resolve_fails = true;
    sessions.set_script(unresolved);
    recorder.clear();
    // The reconnect's lookup fails: last error 11, which reconnects again.
    ASSERT_TRUE(step_until([&] { return sessions.count() == 2; }, 1200));
    ASSERT_TRUE(until_ended());
    EXPECT_EQ(client->getLastError(), 11);
    EXPECT_EQ(statuses(), (Strings{"status 3", "status 4"}));
    sessions.set_script({});
    ASSERT_TRUE(step_until([&] { return sessions.count() == 3; }, 2200));
}

TEST_F(ZaridClient, AReconnectWhoseSetUpIsRefusedArmsTheNextAttempt) {
    make_client();
    ASSERT_TRUE(client->set_ts_proxy("127.0.0.1", "6000", nullptr, nullptr));
    ASSERT_TRUE(connect());
    sessions.last()->client()->ping_timeout();
    ASSERT_TRUE(until_ended());
    SessionDouble::Script refused;
    refused.ts_proxy_ok = false;
    sessions.set_script(refused);
    ASSERT_TRUE(step_until([&] { return sessions.count() == 2; }, 1200));
    sessions.set_script({});
    // The next delay is 2 s, then 4 s after the refused one.
    ASSERT_TRUE(step_until([&] { return sessions.count() == 3; }, 2200));
    const int64_t gap_ms = (sessions.made_at_us(2) - sessions.made_at_us(1)) / 1000;
    EXPECT_GE(gap_ms, 2000);
    EXPECT_LE(gap_ms, 2110);
}

// The delay from status 4 to the attempt, in ms of the fake clock.
int64_t delay_to_attempt(ZaridClient& t, size_t attempt, int64_t status_us) {
    return (t.sessions.made_at_us(attempt) - status_us) / 1000;
}

TEST_F(ZaridClient, ReconnectsBackOffUpTo32SecondsAndStartOverWhenConnected) {
    make_client();
    ASSERT_TRUE(connect());
    auto fail_and_wait = [&](int64_t delay_ms) {
        recorder.clear();
        const size_t made = sessions.count();
        sessions.last()->client()->ping_timeout();
        ASSERT_TRUE(until_ended());
        ASSERT_EQ(statuses(), (Strings{"status 3", "status 4"}));
        const int64_t status_us = last_status_us();
        // Nothing before its time.
        FakeClock::advance_ms(delay_ms - 150);
        sync();
        EXPECT_EQ(sessions.count(), made);
        ASSERT_TRUE(step_until([&] { return sessions.count() == made + 1; }, 400, 10));
        const int64_t delay = delay_to_attempt(*this, made, status_us);
        EXPECT_GE(delay, delay_ms);
        EXPECT_LE(delay, delay_ms + 110);
    };
    for (int64_t seconds : {1, 2, 4, 8, 16, 32, 32}) {
        SCOPED_TRACE(seconds);
        fail_and_wait(seconds * 1000);
    }
    // The stream came up: the next failure waits 1 s again.
    sessions.last()->client()->connect_ok(false, 0);
    fail_and_wait(1000);
    fail_and_wait(2000);
    // So after a disconnect.
    EXPECT_TRUE(host_disconnect());
    ASSERT_TRUE(connect());
    fail_and_wait(1000);
}

TEST_F(ZaridClient, ADisconnectWithAReconnectPendingReportsAtOnceAndNothingConnectsAfter) {
    make_client();
    ASSERT_TRUE(connect());
    sessions.last()->client()->ping_timeout();
    ASSERT_TRUE(until_ended());
    recorder.clear();
    LogCapture log(2);
    EXPECT_TRUE(client->disconnect());
    EXPECT_EQ(statuses(), Strings{"status 0"});
    EXPECT_EQ(last_status_thread(), std::this_thread::get_id());
    step_until([] { return false; }, 40000, 1000);
    EXPECT_EQ(sessions.count(), 1u);
    EXPECT_EQ(log.count("[I] Zarid_client_impl::reconnect error="), 1u);
    EXPECT_EQ(statuses(), Strings{"status 0"});
    // Nothing left to disconnect.
    EXPECT_FALSE(client->disconnect());
}

TEST_F(ZaridClient, AHostDisconnectReportsDisconnectingThenDisconnectedThenReturns) {
    make_client();
    EXPECT_FALSE(client->disconnect());
    ASSERT_TRUE(connect());
    EXPECT_TRUE(host_disconnect());
    EXPECT_EQ(statuses(), (Strings{"status 3", "status 0"}));
    EXPECT_EQ(sessions.last()->calls().back(), "disconnect 1");
    EXPECT_FALSE(client->disconnect());
    // The loop goes on: a second connect works.
    recorder.clear();
    SessionDouble::Script up;
    up.comes_up = true;
    sessions.set_script(up);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(wait_until([&] { return recorder.count("status 2") == 1; }));
}

TEST_F(ZaridClient, AFailureDuringAHostDisconnectTearsDownOnce) {
    make_client();
    ASSERT_TRUE(connect());
    std::atomic<bool> returned{false};
    std::thread host([&] {
        EXPECT_TRUE(client->disconnect());
        returned = true;
    });
    // Reading is refused once the disconnect is under way and posted.
    ASSERT_TRUE(wait_until([&] { return client->prepare_frame() == -1; }));
    sessions.last()->client()->ping_timeout();
    ASSERT_TRUE(wait_until([&] { return sessions.last()->calls().back() == "disconnect 0"; }));
    EXPECT_TRUE(step_until_returned(returned));
    host.join();
    step_until([] { return false; }, 1000);
    EXPECT_EQ(sessions.last()->calls(), (Strings{"connect_udp 127.0.0.1:5000 -1 0 resume -1", "disconnect 0"}));
    EXPECT_EQ(statuses(), (Strings{"status 3", "status 0"}));
    EXPECT_EQ(sessions.count(), 1u);
    EXPECT_FALSE(client->disconnect());
}

TEST_F(ZaridClient, AConnectionThatEndedByItselfStillDisconnects) {
    make_client();
    ASSERT_TRUE(connect());
    sessions.last()->client()->end_of_file();
    ASSERT_TRUE(until_ended());
    recorder.clear();
    EXPECT_TRUE(client->disconnect());
    EXPECT_EQ(statuses(), Strings{"status 0"});
    EXPECT_FALSE(client->disconnect());
    // A later connect does not resume near the old end, nor reconnect.
    ASSERT_TRUE(connect());
    EXPECT_EQ(sessions.last()->resume_position(), -1.0f);
}

TEST_F(ZaridClient, ManualMigrationHandsTheChannelsRateOrTheIndex) {
    make_client();
    EXPECT_FALSE(client->manual_migrate(0, true));
    ASSERT_TRUE(connect());
    const struct {
        int index;
        bool smooth;
        const char* call;
    } cases[] = {{-1, true, "migrate 0 1"},  {-7, false, "migrate 0 0"}, {0, false, "migrate 500 0"},
                 {1, true, "migrate 1500 1"}, {2, true, "migrate 2 1"},   {3000, false, "migrate 3000 0"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.index);
        EXPECT_TRUE(client->manual_migrate(k.index, k.smooth));
        EXPECT_EQ(sessions.last()->calls().back(), k.call);
    }
}

TEST_F(ZaridClient, PauseReturnsAtOnceAndRunsOnTheJobThread) {
    make_client();
    EXPECT_FALSE(client->pause(true));
    ASSERT_TRUE(connect());
    EXPECT_TRUE(client->pause(true));
    EXPECT_TRUE(client->pause(false));
    ASSERT_TRUE(step_until([&] { return sessions.last()->calls().size() == 3; }, 500));
    EXPECT_EQ(sessions.last()->calls(), (Strings{"connect_udp 127.0.0.1:5000 -1 0 resume -1", "pause 1", "pause 0"}));
}

// A seek on another thread, and whether it has returned.
struct HostSeek {
    HostSeek(Zarid_client_impl& client, float percent)
        : thread([this, &client, percent] {
              result = client.seek(percent);
              done = true;
          }) {}
    ~HostSeek() { thread.join(); }
    std::atomic<bool> done{false};
    std::atomic<bool> result{false};
    std::thread thread;
};

// Hands the host a frame to read; a seek drops it, which shows that the seek
// has been posted.
void hold_frame(Zarid_client_impl& client, SessionDouble& session, CBufferPool& frames) {
    CBuffer* frame = frames.GetBuffer();
    ASSERT_NE(frame, nullptr);
    frame->length = 100;
    session.push_frame(frame, 0);
    ASSERT_EQ(client.next_frame(), 100);
}

bool frame_dropped(Zarid_client_impl& client) {
    return wait_until([&] {
        return !client.peek_frame_description(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

TEST_F(ZaridClient, ASeekWaitsForItsOwnRequest) {
    auto frames = std::make_shared<CBufferPool>(1452, 0);
    frames->set_size(4);
    make_client();
    EXPECT_FALSE(client->seek(10.0f));
    EXPECT_FALSE(client->seek_by_bytes(10));
    ASSERT_TRUE(connect());
    {
        HostSeek first(*client, 25.0f);
        ASSERT_TRUE(step_until_returned(first.done));
        EXPECT_TRUE(first.result);
    }
    hold_frame(*client, *sessions.last(), *frames);
    {
        HostSeek second(*client, 50.0f);
        ASSERT_TRUE(frame_dropped(*client));
        // The previous seek's late completion is not this one's.
        client->seeked();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(second.done);
        ASSERT_TRUE(step_until_returned(second.done));
        EXPECT_TRUE(second.result);
    }
    std::atomic<bool> bytes_done{false};
    std::thread bytes([&] {
        EXPECT_TRUE(client->seek_by_bytes(1 << 20));
        bytes_done = true;
    });
    ASSERT_TRUE(step_until_returned(bytes_done));
    bytes.join();
    EXPECT_EQ(sessions.last()->calls(),
              (Strings{"connect_udp 127.0.0.1:5000 -1 0 resume -1", "seek 25", "seek 50", "seek_by_bytes 1048576"}));
}

TEST_F(ZaridClient, ASeekEndsWhenItsConnectionEnds) {
    auto frames = std::make_shared<CBufferPool>(1452, 0);
    frames->set_size(4);
    make_client();
    ASSERT_TRUE(connect());
    hold_frame(*client, *sessions.last(), *frames);
    sessions.last()->client()->ping_timeout();
    // The teardown ran; its exit step is posted ahead of the seek.
    ASSERT_TRUE(wait_until([&] { return sessions.last()->calls().back() == "disconnect 0"; }));
    HostSeek seek(*client, 50.0f);
    ASSERT_TRUE(frame_dropped(*client));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(seek.done);
    ASSERT_TRUE(step_until_returned(seek.done));
    EXPECT_TRUE(seek.result);
    EXPECT_EQ(statuses(), (Strings{"status 3", "status 4"}));
}

// The three operations that wait for the job thread refuse on it; a connect
// in a callback works once the client's locks are free.
TEST_F(ZaridClient, CallbacksMayCallTheClientWithoutDeadlock) {
    // The hooks outlive the body: the client's destruction reports too.
    auto refused = std::make_shared<std::atomic<int>>(0);
    auto reconnected = std::make_shared<std::atomic<int>>(0);
    run_with_watchdog([&] {
        make_client();
        sessions.set_after_call([this, refused](const std::string& call) {
            if (call != "disconnect 1" && call != "disconnect 0") return;
            unsigned short port = 0;
            *refused += !client->disconnect();
            *refused += !client->seek(10.0f);
            *refused += !client->seek_by_bytes(10);
            *refused += !client->testports(&port, HOST, {PORT}, 0);
            if (call != "disconnect 1") return;
            // The host's disconnect holds the connect lock while it waits:
            // whatever would take it on this thread is refused, not waited for.
            *refused += !client->pause(true);
            *refused += !client->manual_migrate(0, true);
            *refused += !connect();
            *refused += !client->connect_download(HOST, PORT, 0, 0, nullptr);
        });
        recorder.after_event = [this, reconnected](const std::string& event) {
            if (event == "status 0" && reconnected->fetch_add(1) < 2) {
                EXPECT_TRUE(connect());
            }
        };
        ASSERT_TRUE(connect());
        EXPECT_TRUE(host_disconnect());
        EXPECT_EQ(*refused, 8);
        // The status-0 callback on the host's thread connected again.
        ASSERT_EQ(sessions.count(), 2u);
        // And one on the job thread, after a failure without reconnect.
        sessions.last()->client()->end_of_file();
        ASSERT_TRUE(step_until([&] { return sessions.count() == 3; }, 2000));
        EXPECT_EQ(*refused, 12);
    });
}

}  // namespace

namespace {

// The host reads one frame with this presentation time.
void fetch_frame(Zarid_client_impl& client, SessionDouble& session, CBufferPool& frames, long long pts) {
    CBuffer* frame = frames.GetBuffer();
    ASSERT_NE(frame, nullptr);
    frame->length = 100;
    session.push_frame(frame, pts);
    ASSERT_EQ(client.next_frame(), 100);
}

TEST_F(ZaridClient, AReconnectResumesWhereTheHostWasInTheWholeStream) {
    auto frames = std::make_shared<CBufferPool>(1452, 0);
    frames->set_size(8);
    // The first frame's time: the stream's positions count from it.
    const long long start = 900000000;
    const long long length = 215 * 10000000LL;
    make_client();
    ASSERT_TRUE(connect());
    EXPECT_EQ(sessions.last()->resume_position(), -1.0f);
    auto fail_and_reconnect = [&] {
        const size_t made = sessions.count();
        recorder.clear();
        sessions.last()->client()->ping_timeout();
        ASSERT_TRUE(until_ended());
        ASSERT_TRUE(step_until([&] { return sessions.count() == made + 1; }, 40000, 500));
    };
    const struct {
        long duration;
        long long at;  // from the first frame
        float resume;
    } cases[] = {
        {215, length / 2, 50.0f},
        // The end still counts from the first frame of the first connection.
        {215, length * 3 / 4, 75.0f},
        {215, length / 10, 10.0f},
        // A stream without a duration cannot be resumed.
        {0, length / 2, -1.0f},
    };
    bool first = true;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.at);
        SessionDouble& session = *sessions.last();
        session.client()->connect_ok(true, k.duration);
        if (first) fetch_frame(*client, session, *frames, start);
        first = false;
        fetch_frame(*client, session, *frames, start + k.at);
        fail_and_reconnect();
        EXPECT_FLOAT_EQ(sessions.last()->resume_position(), k.resume);
    }
    // A connect after a disconnect starts from the beginning.
    EXPECT_TRUE(host_disconnect());
    ASSERT_TRUE(connect());
    EXPECT_EQ(sessions.last()->resume_position(), -1.0f);
}

TEST_F(ZaridClient, HugeServerTimesDoNotOverflowTheResume) {
    auto frames = std::make_shared<CBufferPool>(1452, 0);
    frames->set_size(4);
    make_client();
    ASSERT_TRUE(connect());
    SessionDouble& session = *sessions.last();
    session.client()->connect_ok(true, LONG_MAX);
    fetch_frame(*client, session, *frames, INT64_MAX - 10);
    fetch_frame(*client, session, *frames, INT64_MAX - 5);
    session.client()->ping_timeout();
    ASSERT_TRUE(until_ended());
    ASSERT_TRUE(step_until([&] { return sessions.count() == 2; }, 1200));
    const float resume = sessions.last()->resume_position();
    EXPECT_TRUE(resume == -1.0f || (resume >= 0.0f && resume <= 100.0f)) << resume;
}

}  // namespace

namespace {

namespace sw = server_wire;

// A server whose port-test replies say result.
void answer_port_tests(ScriptedServer& server, uint32_t result) {
    ScriptedServer::Answer answer;
    const uint16_t port = server.port();
    answer.body = [result, port](const ScriptedServer::Record&) {
        sw::Bytes payload;
        sw::put_u32(payload, result);
        sw::put_u16(payload, port);
        return sw::body(sw::PORT_TEST, payload);
    };
    server.answer(sw::PORT_TEST, answer);
}

// A port test on another thread, and its outcome.
struct HostPortTest {
    HostPortTest(Zarid_client_impl& client, std::vector<unsigned short> ports)
        : thread([this, &client, ports] {
              result = client.testports(&port, HOST, ports, 0);
              done = true;
          }) {}
    ~HostPortTest() { thread.join(); }
    unsigned short port = 1;
    std::atomic<bool> done{false};
    std::atomic<bool> result{false};
    std::thread thread;
};

class ZaridClientPortTest : public ZaridClient {
public:
    // A connection made and ended, so that the test knows the client's job
    // thread; the client is idle again.
    void make_idle_client() {
        make_client();
        ASSERT_TRUE(connect());
        ASSERT_TRUE(host_disconnect());
        recorder.clear();
    }
};

TEST_F(ZaridClientPortTest, AnAnsweringPortIsFoundAndAFailedOneIsNot) {
    for (uint32_t answer : {0u, 1u}) {
        SCOPED_TRACE(answer);
        make_idle_client();
        ScriptedServer server;
        answer_port_tests(server, answer);
        std::thread::id caller;
        {
            HostPortTest test(*client, {server.port()});
            caller = test.thread.get_id();
            ASSERT_TRUE(step_until_returned(test.done));
            EXPECT_EQ(test.result, answer == 0);
            EXPECT_EQ(test.port, answer == 0 ? server.port() : 1);
        }
        // Reported on the caller's thread, with the client's locks free.
        EXPECT_EQ(statuses(), Strings{"status 0"});
        EXPECT_EQ(last_status_thread(), caller);
        EXPECT_EQ(client->getLastError(), 0);
        // The tester is gone: a connect goes ahead.
        EXPECT_TRUE(connect());
    }
}

TEST_F(ZaridClientPortTest, APortTestTurnsAPendingReconnectOff) {
    make_idle_client();
    ASSERT_TRUE(connect());
    sessions.last()->client()->ping_timeout();
    ASSERT_TRUE(until_ended());
    ScriptedServer server;
    answer_port_tests(server, 0);
    {
        HostPortTest test(*client, {server.port()});
        ASSERT_TRUE(step_until_returned(test.done));
        EXPECT_TRUE(test.result);
    }
    const size_t made = sessions.count();
    step_until([] { return false; }, 3000, 500);
    EXPECT_EQ(sessions.count(), made);
    EXPECT_FALSE(client->disconnect());
}

TEST_F(ZaridClientPortTest, APortTestIsRefusedWhileConnectedOrWithoutPorts) {
    make_idle_client();
    unsigned short port = 1;
    EXPECT_FALSE(client->testports(&port, HOST, {}, 0));
    ASSERT_TRUE(connect());
    EXPECT_FALSE(client->testports(&port, HOST, {PORT}, 0));
    EXPECT_EQ(port, 1);
    EXPECT_TRUE(host_disconnect());
}

TEST_F(ZaridClientPortTest, ATesterThatNeverReportsIsStoppedAtTheDeadline) {
    make_idle_client();
    ScriptedServer server;
    ScriptedServer::Answer silent;
    silent.silent = true;
    server.answer(sw::PORT_TEST, silent);
    {
        LogCapture log(4);
        // The clock stands: the tester's own deadline never comes.
        unsigned short port = 1;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(client->testports(&port, HOST, {server.port()}, 0));
        const auto waited = std::chrono::steady_clock::now() - began;
        EXPECT_GE(waited, std::chrono::milliseconds(Zarid_client_impl::TESTPORTS_WAIT_MS));
        EXPECT_EQ(log.count("[E] Zarid_client_impl::testports - the job thread did not answer within"), 1u);
    }
    EXPECT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PORT_TEST), 1, 1000));
    // Until the stopped tester is dropped, no connect goes ahead.
    const size_t made = sessions.count();
    {
        LogCapture quiet(1);
        EXPECT_FALSE(connect());
        EXPECT_EQ(quiet.count("Zarid_client_impl"), 0u);
    }
    EXPECT_EQ(sessions.count(), made);
    // The test ends as a failed one does.
    ASSERT_TRUE(until_ended());
    EXPECT_EQ(statuses(), Strings{"status 0"});
    EXPECT_TRUE(connect());
}

}  // namespace

namespace {

// Each round: a stream up, a failure, and near the reconnect's due time a
// host disconnect, a second failure report from another thread and the clock
// running on. No deadlock, no connect after the disconnect, one
// job thread throughout.
TEST_F(ZaridClient, HostDisconnectsRaceFailuresAndDueReconnects) {
    run_with_watchdog(
        [&] {
            SessionDouble::Script up;
            up.comes_up = true;
            sessions.set_script(up);
            make_client();
            // Outlives the test: the client's destruction reports too.
            struct Threads {
                std::mutex mutex;
                std::set<std::thread::id> ids;
            };
            auto job_threads = std::make_shared<Threads>();
            recorder.after_event = [job_threads](const std::string& event) {
                if (event != "status 1") return;
                std::lock_guard<std::mutex> hold(job_threads->mutex);
                job_threads->ids.insert(std::this_thread::get_id());
            };
            for (int round = 0; round < 200; ++round) {
                SCOPED_TRACE(round);
                recorder.clear();
                ASSERT_TRUE(connect());
                ASSERT_TRUE(wait_until([&] { return recorder.count("status 2") == 1; }));
                sessions.last()->client()->ping_timeout();
                ASSERT_TRUE(until_ended());
                // Around the reconnect's due time.
                FakeClock::advance_ms(960 + round % 80);
                std::atomic<bool> disconnected{false};
                std::thread clock([&] {
                    while (!disconnected) {
                        FakeClock::advance_ms(1 + round % 3);
                        std::this_thread::yield();
                    }
                });
                std::thread server([&] {
                    std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
                    sessions.last()->client()->ping_timeout();
                });
                std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 11)));
                EXPECT_TRUE(client->disconnect());
                const size_t made = sessions.count();
                disconnected = true;
                clock.join();
                server.join();
                step_until([] { return false; }, 1500, 500);
                EXPECT_EQ(sessions.count(), made);
                ASSERT_FALSE(statuses().empty());
                EXPECT_EQ(statuses().back(), "status 0");
            }
            std::lock_guard<std::mutex> hold(job_threads->mutex);
            EXPECT_EQ(job_threads->ids.size(), 1u);
        },
        240000);
}

}  // namespace
