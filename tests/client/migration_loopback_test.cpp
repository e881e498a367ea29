// Migration end to end on the real clock: a scripted server accepts the
// pull, streams numbered video frames, and answers a migrate request by
// switching to a second stream; the test reads what reaches the host.

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/live_loopback.h"
#include "foundation/buffer.h"
#include "support/watchdog.h"

namespace {

using MigrationLoopback = LiveLoopback;
using Record = ScriptedServer::Record;

TEST_F(MigrationLoopback, ALossTheServerWillNotRepairMovesALiveStreamDownOnce) {
    ScriptedServer server;
    serve_live(server);
    connect(server, true);
    const Run old_run = frames(0, 700, 0);
    const Run new_run = frames(5000, 200, 2);
    ScriptedServer::Data first = data_of(old_run, 100);
    // Well after the first keep-alive passes, so the measured rate is in.
    first.refused_from = 500;
    first.refused_count = 6;
    server.switch_on_migrate(data_of(new_run, 9000), false);
    server.start_data(first);

    const std::vector<Bytes> reads = read_until(new_run.frames.back());
    std::vector<Record> requests = migrate_requests(server);
    ASSERT_EQ(requests.size(), 1u);
    sw::Migrate m;
    ASSERT_TRUE(sw::read_migrate(requests[0].bytes, m));
    EXPECT_EQ(m.name, "mid");
    EXPECT_EQ(m.index, 1);
    EXPECT_EQ(m.smooth, 0);
    EXPECT_EQ(m.ceiling, 105000000u);
    EXPECT_NE(m.ssrc, STREAM_SSRC);

    // The old stream without what was refused, then the new one whole and
    // alone.
    const auto first_new = std::find(reads.begin(), reads.end(), new_run.frames.front());
    ASSERT_NE(first_new, reads.end());
    EXPECT_EQ(positions(std::vector<Bytes>(first_new, reads.end()), new_run.frames), in_order(new_run.frames.size()));
    const std::vector<int> old_positions = positions(std::vector<Bytes>(reads.begin(), first_new), old_run.frames);
    EXPECT_TRUE(increasing(old_positions));
    for (int refused = 500; refused < 506; ++refused)
        EXPECT_EQ(std::count(old_positions.begin(), old_positions.end(), refused), 0);
    for (const Record& r : server.records()) {
        if (!r.inbound && !r.control && r.data.seq >= 9000) {
            EXPECT_EQ(r.data.ssrc, m.ssrc);
        }
    }

    // The reply's index, and the new level with its first frame.
    EXPECT_EQ(recorder.count("migrate_done 1"), 1u);
    EXPECT_EQ(recorder.count("migrate_done 2"), 1u);
    EXPECT_EQ(client_session_peer::current_rate(*session), 1000u);
    // Nothing more is asked for on the new step.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(migrate_requests(server).size(), 1u);
}

TEST_F(MigrationLoopback, AManualStepSwitchesStreamsWithoutLossOrDuplicates) {
    for (const bool smooth : {true, false}) {
        SCOPED_TRACE(smooth ? "smooth" : "hard");
        // Set before the job thread records anything. The level change reaches the handler on the reading thread, inside
        // the read that returns the new level's first frame.
        std::mutex mutex;
        std::vector<std::string> order;
        recorder.after_event = [&](const std::string& event) {
            std::lock_guard<std::mutex> hold(mutex);
            if (event == "migrate_done 2") order.push_back(event);
        };
        ScriptedServer server;
        serve_live(server);
        connect(server, false);
        const Run old_run = frames(0, 2000, 0);
        const Run new_run = frames(5000, 150, 2);
        server.switch_on_migrate(data_of(new_run, 9000), smooth);
        server.start_data(data_of(old_run, 100));
        ASSERT_TRUE(wait_until([&] { return server.data_sent() >= 60; }));
        ASSERT_TRUE(session->manual_migrate(1000, smooth));
        std::vector<Bytes> reads;
        bool done = false;
        ASSERT_TRUE(wait_until([&] {
            while (CBuffer* frame =
                       session->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
                reads.emplace_back(frame->data + frame->offset, frame->data + frame->offset + frame->length);
                frame->release();
                std::lock_guard<std::mutex> hold(mutex);
                order.push_back(std::to_string(reads.size()));
                done = reads.back() == new_run.frames.back();
            }
            return done;
        }));
        std::vector<Record> requests = migrate_requests(server);
        ASSERT_EQ(requests.size(), 1u);
        sw::Migrate m;
        ASSERT_TRUE(sw::read_migrate(requests[0].bytes, m));
        EXPECT_EQ(m.smooth, smooth ? 1 : 0);
        EXPECT_EQ(m.ceiling, 0u);
        EXPECT_EQ(m.index, 1);

        const auto first_new = std::find(reads.begin(), reads.end(), new_run.frames.front());
        ASSERT_NE(first_new, reads.end());
        EXPECT_EQ(positions(std::vector<Bytes>(first_new, reads.end()), new_run.frames),
                  in_order(new_run.frames.size()));
        // The old stream from its start, each frame once and in order; after
        // a smooth switch all of it, on one SSRC. A hard switch drops what
        // the jitter buffer still held of the old SSRC.
        const std::vector<int> old_positions =
            positions(std::vector<Bytes>(reads.begin(), first_new), old_run.frames);
        EXPECT_TRUE(increasing(old_positions));
        uint32_t new_first_seq = 0;
        for (const Record& r : server.records()) {
            if (r.inbound || r.control) continue;
            EXPECT_EQ(r.data.ssrc, smooth || r.data.seq < 9000 ? STREAM_SSRC : m.ssrc);
            if (!new_first_seq && Bytes(r.bytes.begin() + 12, r.bytes.end()) == new_run.payloads.front())
                new_first_seq = r.data.seq;
        }
        if (smooth) {
            EXPECT_EQ(old_positions, in_order(new_first_seq - 100));
        }
        const size_t first_new_read = size_t(first_new - reads.begin()) + 1;
        const auto level = std::find(order.begin(), order.end(), "migrate_done 2");
        ASSERT_NE(level, order.end());
        ASSERT_NE(level + 1, order.end());
        EXPECT_EQ(*(level + 1), std::to_string(first_new_read));
        EXPECT_EQ(std::count(order.begin(), order.end(), "migrate_done 2"), 1);
        on_job_thread([&] { session->disconnect(false); });
        session.reset();
        on_job_thread([&] { recorder.after_event = nullptr; });
    }
}

// A progressive stream that the server throttles far below its step moves
// down at a rate check, and up again once the rate is back, not before the
// quiet time after the move has passed.
TEST_F(MigrationLoopback, AThrottledProgressiveStreamMovesDownAtACheckAndUpWhenTheRateReturns) {
    ScriptedServer server;
    serve_live(server, true);
    // About 123 kbit/s throttled, 1.6 Mbit/s at full rate.
    connect(server, true, {{"low", 100000}, {"mid", 1200000}, {"top", 50000000}}, 1, true);
    ScriptedServer::Data data;
    data.payload_type = sw::PT_PROGRESSIVE;
    data.rate = 15;
    data.size = 1000;
    server.start_data(data);
    // Once the first payload has had its check (with no rate measured yet),
    // the host's return to automatic mode asks for the current step again;
    // its reply brings the interval a move down needs.
    int64_t at_stream_info = 0;
    on_job_thread([&] { at_stream_info = client_session_peer::next_check_us(*session); });
    ASSERT_TRUE(wait_until([&] {
        int64_t next = 0;
        on_job_thread([&] { next = client_session_peer::next_check_us(*session); });
        return next != at_stream_info;
    }));
    const auto first_check = std::chrono::steady_clock::now();
    ASSERT_TRUE(session->manual_migrate(0, true));
    ASSERT_TRUE(wait_until([&] { return migrate_requests(server).size() == 2; }, 6000));
    const auto down_at = std::chrono::steady_clock::now();
    server.set_data_rate(200);
    ASSERT_TRUE(wait_until([&] { return migrate_requests(server).size() == 3; }, 13000));
    const auto up_at = std::chrono::steady_clock::now();

    const std::vector<Record> requests = migrate_requests(server);
    const struct {
        const char* name;
        uint8_t index;
    } expected[] = {{"mid", 1}, {"low", 0}, {"mid", 1}};
    for (size_t i = 0; i < 3; ++i) {
        sw::Migrate m;
        ASSERT_TRUE(sw::read_migrate(requests[i].bytes, m));
        EXPECT_EQ(m.name, expected[i].name) << i;
        EXPECT_EQ(m.index, expected[i].index) << i;
        EXPECT_EQ(m.smooth, 1) << i;
        EXPECT_EQ(m.ceiling, 52500000u) << i;
        EXPECT_EQ(m.ssrc, STREAM_SSRC) << i;
    }
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // The check 3 s after the first one, and 10 s of quiet.
    EXPECT_GE(ms(down_at - first_check), 2900);
    EXPECT_LE(ms(down_at - first_check), 4000);
    EXPECT_GE(ms(up_at - down_at), 9900);
    EXPECT_LE(ms(up_at - down_at), 11500);
    EXPECT_TRUE(wait_until([&] { return client_session_peer::current_rate(*session) == 1200000u; }, 2000));
    // The replies of a progressive stream are not level changes.
    EXPECT_TRUE(recorder.events("migrate_done").empty());
}

// Host threads ask for statistics and migrate by hand while the job thread
// streams, migrates on its own, applies replies, replaces the
// demultiplexer twice and disconnects; a reader drains the frames.
TEST_F(MigrationLoopback, HostThreadsRaceNothing) {
    ScriptedServer server;
    serve_live(server);
    connect(server, true);
    const Run run = frames(0, 2000, 0);
    ScriptedServer::Data data = data_of(run, 100);
    data.rate = 400;
    data.loss = 0.02;
    data.refused_from = 100;
    data.refused_count = 4;
    server.start_data(data);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> snapshots{0};
    std::atomic<uint32_t> frames_read{0};
    std::vector<std::thread> hosts;
    hosts.emplace_back([&] {
        while (!done) {
            arqStats arq;
            qosStats qos;
            demuxStats dmx;
            session->GetStats(&arq, &qos, &dmx);
            session->GetStats(nullptr, &qos, nullptr);
            ++snapshots;
            std::this_thread::yield();
        }
    });
    hosts.emplace_back([&] {
        while (!done) {
            if (CBuffer* frame =
                    session->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
                frame->release();
                ++frames_read;
            } else {
                std::this_thread::yield();
            }
        }
    });
    run_with_watchdog(
        [&] {
            EXPECT_TRUE(wait_until([&] { return frames_read.load() >= 50; }, 5000));
            hosts.emplace_back([&] {
                const int rates[] = {500, 0, 1000, 700, 0, 100000000, -1};
                for (size_t i = 0; !done; ++i) {
                    session->manual_migrate(rates[i % std::size(rates)], i % 2 == 0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
            });
            const Bytes block = sw::info_block();
            for (size_t swaps = 2; swaps <= 3; ++swaps) {
                server.send_request(sw::source_info(1, block), ScriptedServer::Mode::RESENT);
                EXPECT_TRUE(wait_until([&] { return recorder.count("connect_ok 0 0") == swaps; }, 5000)) << swaps;
            }
            EXPECT_TRUE(wait_until([&] { return migrate_requests(server).size() >= 5; }, 5000));
            on_job_thread([&] { session->disconnect(true); });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            done = true;
            for (auto& h : hosts) h.join();
        },
        30000);
    EXPECT_GT(snapshots.load(), 0u);
    EXPECT_EQ(recorder.count("status 3"), 1u);
}

}  // namespace
