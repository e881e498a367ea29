// A host that calls nothing of the client but the kest_* functions, against
// a scripted server on 127.0.0.1 that streams the transport-stream fixture:
// what arrives, playback control, disconnect, a server restart, destroy
// under a reader, and readers racing failures and reconnects.

#include "client/kest.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/c_host.h"
#include "support/fast_clock.h"
#include "support/media_payloads.h"
#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"
#include "support/ts_fixtures.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace sw = server_wire;

namespace {

using Record = ScriptedServer::Record;

constexpr uint32_t STREAM_SSRC = 0x5EED0E2E;

class KestEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        fixture = read_ts_fixture("av.ts");
        sw::PullAccept accept;
        accept.ssrc = STREAM_SSRC;
        accept.block = sw::stream_block(400, 0x02);
        accept.max_latency = 2000;
        server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
    }
    void TearDown() override { kest_destroy(); }

    static void start() {
        ASSERT_TRUE(start_kest("live-ts", 2000000));
        ASSERT_EQ(kest_configure_error_correction(1000), KEST_OK);
    }

    // The fixture once, in payloads of seven transport packets.
    ScriptedServer::Data stream(double loss = 0.0) const {
        ScriptedServer::Data data;
        data.rate = 400;
        data.payloads = ts_payloads(fixture);
        data.loss = loss;
        data.seed = 2207;
        return data;
    }

    // kest_read until size bytes came or timeout_ms passed; between reads
    // that found nothing, a short sleep.
    static Bytes read_bytes(size_t size, int timeout_ms = 10000, const std::function<void(size_t)>& progress = {}) {
        Bytes got;
        char buffer[3000];
        wait_until(
            [&] {
                unsigned length = 0;
                bool flag = false;
                while (got.size() < size &&
                       kest_read(buffer, unsigned(std::min(sizeof buffer, size - got.size())), &length, &flag) ==
                           KEST_OK) {
                    got.insert(got.end(), buffer, buffer + length);
                    if (progress) progress(got.size());
                }
                return got.size() >= size;
            },
            timeout_ms);
        return got;
    }

    Bytes fixture;
    ScriptedServer server;
    CHost host;
};

TEST_F(KestEndToEnd, TheStreamArrivesExactThroughLossPauseSeekAndDisconnect) {
    run_with_watchdog(
        [&] {
            start();
            ASSERT_EQ(host.connect("127.0.0.1", server.port()), KEST_OK);
            server.start_data(stream(0.05));
            bool paused = false;
            const Bytes got = read_bytes(fixture.size(), 15000, [&](size_t size) {
                if (paused || size < fixture.size() / 2) return;
                paused = true;
                EXPECT_EQ(kest_stream_pause(), KEST_OK);
                EXPECT_EQ(kest_stream_resume(), KEST_OK);
            });
            EXPECT_TRUE(got == fixture) << got.size() << " bytes of " << fixture.size();
            EXPECT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PAUSE), 1, 2000));
            EXPECT_TRUE(server.wait_for(ScriptedServer::inbound(sw::RESUME), 1, 2000));
            // The loss was real, and repaired.
            EXPECT_FALSE(server.records(ScriptedServer::inbound_arq()).empty());
            // The counters are those of the last keep-alive, a second old at most.
            unsigned stats[10] = {};
            EXPECT_TRUE(wait_until([&] { return kest_query_statistics(stats) == KEST_OK && stats[6] > 0; }, 3000));

            EXPECT_EQ(kest_stream_seek(50.0f), KEST_OK);
            Record seek;
            ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::SEEK), 1, 2000, &seek));
            float percent = -1;
            ASSERT_TRUE(sw::read_seek(seek.bytes, percent));
            EXPECT_EQ(percent, 50.0f);

            host.clear();
            EXPECT_EQ(kest_disconnect(), KEST_OK);
            EXPECT_EQ(host.statuses(), (std::vector<int>{KEST_STATUS_DISCONNECTING, KEST_STATUS_DISCONNECTED}));
            ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::STOP), 5, 2000));
            for (const Record& stop : server.records(ScriptedServer::inbound(sw::STOP))) {
                uint8_t reason = 0xFF;
                ASSERT_TRUE(sw::read_stop(stop.bytes, reason));
                EXPECT_EQ(reason, 0);
            }
            EXPECT_EQ(kest_read(nullptr, 0, nullptr, nullptr), KEST_ERROR_NOT_CONNECTED);
        },
        30000);
}

// Frames one by one: a buffer too small keeps the frame, peeks leave it,
// and unfetched stream information is reported first.
TEST_F(KestEndToEnd, FramesComeWholeAndABufferTooSmallKeepsThem) {
    run_with_watchdog([&] {
        sw::PullAccept accept;
        accept.ssrc = STREAM_SSRC;
        accept.block = sw::stream_block(400, 0x00);
        accept.max_latency = 2000;
        server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
        const std::vector<Bytes> frames = {frame_data(0, 2500), frame_data(1, 700), frame_data(2, 3100)};
        ScriptedServer::Data data;
        data.rate = 400;
        for (uint8_t i = 0; i < 3; ++i) {
            for (Bytes& p : fragment_frame(video_header(i, i == 0, uint32_t(frames[i].size())), frames[i], 1000))
                data.payloads.push_back(p);
        }
        // A live stream goes on: the receiver's timing settles on its first
        // packets, and a burst that stops at once is never released.
        for (uint8_t i = 3; i < 100; ++i)
            data.payloads.push_back(media_payload(video_header(i, false, 10), frame_data(i, 10)));

        start();
        // No stream-information callback: the description waits to be fetched.
        ASSERT_EQ(kest_connect("127.0.0.1", server.port(), 0, false, CHost::on_status, nullptr, nullptr, &host),
                  KEST_OK);
        server.start_data(data);
        char buffer[4000];
        unsigned size = sizeof buffer;
        EXPECT_EQ(kest_get_frame(buffer, &size, nullptr, nullptr, nullptr, nullptr), KEST_STREAM_INFO_CHANGED);
        KEST_STREAM_INFO info;
        ASSERT_EQ(kest_query_stream_info(&info), KEST_OK);
        EXPECT_EQ(info.pass_through, 0);

        auto next_length = [&] {
            unsigned length = 0;
            EXPECT_TRUE(wait_until([&] { return kest_prepare_frame(&length) == KEST_OK; }));
            return length;
        };
        ASSERT_EQ(next_length(), 2500u);
        bool audio = true, key = false, flag = true;
        unsigned long long pts = 99;
        size = 2499;
        EXPECT_EQ(kest_get_frame(buffer, &size, &audio, &pts, &key, &flag), KEST_OK);
        EXPECT_EQ(size, 0xFFFFFFFEu);
        EXPECT_EQ(pts, 99u);
        size = sizeof buffer;
        EXPECT_EQ(kest_get_frame(buffer, &size, &audio, &pts, &key, &flag), KEST_OK);
        ASSERT_EQ(size, 2500u);
        EXPECT_EQ(Bytes(buffer, buffer + size), frames[0]);
        EXPECT_FALSE(audio);
        EXPECT_TRUE(key);
        EXPECT_EQ(pts, 0u);

        ASSERT_EQ(next_length(), 700u);
        unsigned length = 0;
        EXPECT_EQ(kest_peek_frame(buffer, 100, &length, 650), KEST_OK);
        EXPECT_EQ(length, 50u);
        EXPECT_EQ(Bytes(buffer, buffer + length), Bytes(frames[1].begin() + 650, frames[1].end()));
        EXPECT_EQ(kest_peek_frame(buffer, 100, &length, 700), KEST_OK);
        EXPECT_EQ(length, 0u);
        long long peeked_pts = -1;
        EXPECT_EQ(kest_peek_frame_description(&audio, &peeked_pts, &key, nullptr), KEST_OK);
        EXPECT_FALSE(key);
        EXPECT_EQ(peeked_pts, 400000);
        int next = -5;
        EXPECT_EQ(kest_next_frame(&next), KEST_OK);
        EXPECT_TRUE(next == 0 || next == 3100) << next;

        ASSERT_EQ(next_length(), 3100u);
        size = sizeof buffer;
        EXPECT_EQ(kest_get_frame(buffer, &size, nullptr, nullptr, nullptr, nullptr), KEST_OK);
        EXPECT_EQ(Bytes(buffer, buffer + size), frames[2]);
        EXPECT_EQ(next_length(), 10u);
        EXPECT_EQ(kest_disconnect(), KEST_OK);
        size = sizeof buffer;
        EXPECT_EQ(kest_get_frame(buffer, &size, nullptr, nullptr, nullptr, nullptr), KEST_ERROR_NOT_CONNECTED);
    });
}

TEST_F(KestEndToEnd, AServerRestartIsReconnectedWithBackOff) {
    run_with_watchdog(
        [&] {
            // Eight times real time: the 20 s time-out and the 1 + 2 + 4 s of
            // back-off take a second or two.
            FastClock fast(8);
            start();
            ASSERT_EQ(host.connect("127.0.0.1", server.port()), KEST_OK);
            server.start_data(stream());
            ASSERT_EQ(read_bytes(fixture.size()), fixture);

            server.stop();
            ASSERT_TRUE(host.wait_status(KEST_STATUS_RECONNECTING, 1, 20000));
            ASSERT_TRUE(host.wait_status(KEST_STATUS_CONNECTING, 4, 20000));
            ASSERT_TRUE(server.restart());
            ASSERT_TRUE(host.wait_status(KEST_STATUS_CONNECTED, 2, 20000));

            // Each attempt follows its status 4 after 1, 2, then 4 s.
            std::vector<double> delays;
            int64_t reconnecting_at = -1;
            for (const CHost::Status& s : host.timed_statuses()) {
                if (s.status == KEST_STATUS_RECONNECTING) reconnecting_at = s.at_us;
                if (s.status == KEST_STATUS_CONNECTING && reconnecting_at >= 0) {
                    delays.push_back(double(s.at_us - reconnecting_at) / 1e6);
                    reconnecting_at = -1;
                }
            }
            ASSERT_EQ(delays.size(), 3u);
            const double expected[] = {1, 2, 4};
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_GE(delays[i], expected[i] - 0.01) << i;
                EXPECT_LT(delays[i], expected[i] + 0.8) << i;
            }
            server.start_data(stream());
            EXPECT_EQ(read_bytes(fixture.size()), fixture);
            ASSERT_EQ(kest_disconnect(), KEST_OK);
            ASSERT_EQ(kest_destroy(), KEST_OK);
        },
        60000);
}

TEST_F(KestEndToEnd, DestroyWaitsForAReaderInsideRead) {
    run_with_watchdog([&] {
        start();
        ASSERT_EQ(host.connect("127.0.0.1", server.port()), KEST_OK);
        server.start_data(stream());
        std::atomic<int> reads{0};
        std::atomic<int> last{KEST_OK};
        std::thread reader([&] {
            char buffer[1316];
            for (;;) {
                const int rc = kest_read(buffer, sizeof buffer, nullptr, nullptr);
                ++reads;
                last = rc;
                if (rc == KEST_ERROR_NOT_INITIALIZED) return;
            }
        });
        ASSERT_TRUE(wait_until([&] { return reads.load() > 100; }));
        EXPECT_EQ(kest_destroy(), KEST_OK);
        reader.join();
        EXPECT_EQ(last.load(), KEST_ERROR_NOT_INITIALIZED);
        char buffer[16];
        EXPECT_EQ(kest_read(buffer, sizeof buffer, nullptr, nullptr), KEST_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(kest_get_last_error(), KEST_ERROR_NOT_INITIALIZED);
        EXPECT_EQ(kest_disconnect(), KEST_ERROR_NOT_INITIALIZED);
    });
}

// Readers and queries on their own threads while the server ends the
// stream again and again, the client reconnects by itself, and the host
// disconnects and connects.
TEST_F(KestEndToEnd, ReadersRaceFailuresAndReconnects) {
    run_with_watchdog(
        [&] {
            FastClock fast(8);
            start();
            ASSERT_EQ(host.connect("127.0.0.1", server.port()), KEST_OK);
            server.start_data(stream());
            std::atomic<bool> stop{false};
            std::set<int> read_codes, query_codes;
            std::thread reader([&] {
                char buffer[2000];
                unsigned length;
                bool flag;
                while (!stop) read_codes.insert(kest_read(buffer, sizeof buffer, &length, &flag));
            });
            std::thread querier([&] {
                unsigned words[10];
                unsigned long latency, rtt;
                bool is_pdl;
                float fullness;
                unsigned ms;
                KEST_STREAM_INFO info;
                while (!stop) {
                    query_codes.insert(kest_query_statistics(words));
                    query_codes.insert(kest_query_latency(&latency, &rtt));
                    query_codes.insert(kest_query_pdl(&is_pdl, &fullness, &ms));
                    query_codes.insert(kest_query_stream_info(&info));
                    kest_get_last_error();
                }
            });
            size_t connected = 1;
            for (int round = 0; round < 6; ++round) {
                SCOPED_TRACE(round);
                if (round % 2 == 0) {
                    server.send_request(sw::stop(0), ScriptedServer::Mode::SINGLE);
                } else {
                    ASSERT_EQ(kest_disconnect(), KEST_OK);
                    ASSERT_EQ(host.connect("127.0.0.1", server.port(), 0, true), KEST_OK);
                }
                ASSERT_TRUE(host.wait_status(KEST_STATUS_CONNECTED, ++connected, 20000));
                server.start_data(stream());
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            stop = true;
            reader.join();
            querier.join();
            EXPECT_EQ(kest_disconnect(), KEST_OK);
            const std::set<int> reads = {KEST_OK, KEST_NO_DATA, KEST_ERROR_NOT_CONNECTED};
            for (int code : read_codes) EXPECT_TRUE(reads.count(code)) << code;
            const std::set<int> queries = {KEST_OK, KEST_NO_DATA, KEST_ERROR_NOT_CONNECTED, KEST_ERROR_FAILED};
            for (int code : query_codes) EXPECT_TRUE(queries.count(code)) << code;
            EXPECT_TRUE(read_codes.count(KEST_OK));
        },
        90000);
}

}  // namespace
