// The client session end to end: a scripted server accepts a pull or a
// download and streams the committed fixture, live, pass-through, through
// the TS proxy or into the progressive cache, and the reader gets it back;
// and connects whose source cannot be built or started fail once.

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_session.h"
#include "client/client_session_fixture.h"
#include "foundation/log.h"
#include "media/mpegts.h"
#include "sources/download_source.h"
#include "sources/pull_source.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"
#include "support/progressive_payloads.h"
#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"
#include "support/ts_fixtures.h"
#include "support/wait.h"

// The heap of a device that runs out of memory: while armed on a thread, the
// next allocation there of at least t_fail_from bytes throws std::bad_alloc.
// Every other allocation goes to the allocator the program would have used
// (the sanitizers' included).
namespace {

thread_local std::size_t t_fail_from = SIZE_MAX;

void fail_next_allocation_from(std::size_t size) { t_fail_from = size; }

using allocate_fn = void* (*)(std::size_t);

allocate_fn next_operator_new() {
    static const allocate_fn next =
        reinterpret_cast<allocate_fn>(dlsym(RTLD_NEXT, sizeof(std::size_t) == 8 ? "_Znwm" : "_Znwj"));
    return next;
}

}  // namespace

void* operator new(std::size_t size) {
    if (size >= t_fail_from) {
        t_fail_from = SIZE_MAX;
        throw std::bad_alloc();
    }
    if (allocate_fn next = next_operator_new()) return next(size);
    // Linked statically, there is no other one to go on to.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

namespace {

using namespace client_session_testing;

// A quarter of it, the headroom without a fill ladder, holds 1.5 s of the
// rows' 400 packets a second.
constexpr int PROGRESSIVE_CACHE = 4 << 20;
// The words a download reply carries for the stream information's pair.
constexpr uint32_t PAIR[2] = {0x01020304, 0x0A0B0C0D};

// The fixture's bytes as video frames of one to five fragments each, then
// an audio frame.
StreamCase live_case() {
    StreamCase k{"live 0x00", 0x00, false, {}, {}, {}};
    const Bytes ts = read_ts_fixture("av.ts");
    size_t at = 0;
    for (uint8_t frame = 0; frame < 15; ++frame) {
        const size_t fragments = 1 + frame % 5;
        const size_t size = std::min(ts.size() - at, fragments * 1000 - 1);
        const Bytes data(ts.begin() + long(at), ts.begin() + long(at + size));
        at += size;
        for (Bytes& p : fragment_frame(video_header(frame, frame == 0, uint32_t(size)), data, 1000))
            k.payloads.push_back(p);
        k.reads.push_back(data);
    }
    const Bytes sound = frame_data(99, 500);
    k.payloads.push_back(media_payload(audio_header(0, uint32_t(sound.size())), sound));
    k.reads.push_back(sound);
    return k;
}

// A live stream the server delivers progressively: the cache hands the
// payloads on in packet order.
StreamCase progressive_live_case() {
    StreamCase k = ts_case("progressive live", false);
    k.speed = 1;
    return k;
}

// The whole fixture as a file: media payloads of seven packets, 40 ms apart,
// at speed 1; file-transfer payloads of 1300 bytes behind a 3-byte extra
// header (its first byte the flow value) at speed 2.
StreamCase download_case(const char* name, uint8_t speed) {
    StreamCase k{name, 0x0E, false, {}, {}, {}};
    k.speed = speed;
    k.download = true;
    k.duration_ms = 4999;
    const Bytes ts = read_ts_fixture("av.ts");
    const size_t step = speed == 1 ? 7 * TS_PACKET_SIZE : 1300;
    for (size_t at = 0; at < ts.size(); at += step) {
        const Bytes chunk(ts.begin() + long(at), ts.begin() + long(std::min(ts.size(), at + step)));
        k.payloads.push_back(speed == 1 ? media_payload(ts_header_of(0, int64_t(k.reads.size()) * 40), chunk)
                                        : file_transfer_payload(0, {0, 0xAA, 0xBB}, chunk));
        k.reads.push_back(chunk);
    }
    return k;
}

// Without the transport-stream bit the cache keeps the payloads' own times
// (payload n at n × 40 ms). 25 % of 4 s is 1000 ms, payload 25; the first key
// packet from there on is the fixture's packet 236, the sixth of payload 33,
// and the reader goes on from it.
StreamCase cache_seek_case() {
    StreamCase k = download_case("a seek inside the cache", 1);
    k.type = 0x0C;
    k.seek = 25.0f;
    const Bytes ts = read_ts_fixture("av.ts");
    std::vector<Bytes> after{Bytes(ts.begin() + 236 * TS_PACKET_SIZE, ts.begin() + 238 * TS_PACKET_SIZE)};
    after.insert(after.end(), k.reads.begin() + 34, k.reads.end());
    k.reads = after;
    return k;
}

// The receiver's latency reports come as the round trip settles.
std::vector<std::string> without_latency(const std::vector<std::string>& events) {
    std::vector<std::string> out;
    for (const std::string& e : events)
        if (e.rfind("latency_", 0) != 0) out.push_back(e);
    return out;
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

std::string text_at(const Bytes& datagram, size_t body_offset) {
    return std::string(reinterpret_cast<const char*>(&datagram[sw::at(body_offset)]));
}

TEST_F(ClientSessionLive, StreamsReachTheReaderOrTheProxyAndDisconnectStopsTheServer) {
    const StreamCase cases[] = {live_case(),
                                ts_case("pass-through", false),
                                ts_case("proxy", true),
                                progressive_live_case(),
                                download_case("download speed 1", 1),
                                download_case("download speed 2", 2),
                                cache_seek_case()};
    const Bytes fixture = read_ts_fixture("av.ts");
    for (const StreamCase& k : cases) {
        SCOPED_TRACE(k.name);
        if (k.type == 0x00) {
            const Bytes video = joined(std::vector<Bytes>(k.reads.begin(), k.reads.end() - 1));
            ASSERT_EQ(video, Bytes(fixture.begin(), fixture.begin() + long(video.size())));
        }
        if (k.download && k.seek < 0) {
            ASSERT_EQ(joined(k.reads), fixture);
        }
        LoopbackPeer peer;
        ScriptedServer server;
        client_session& s = make_session();
        if (k.proxy) {
            ASSERT_TRUE(s.configure_ts_proxy("127.0.0.1", std::to_string(peer.port()), "", ""));
        }
        if (k.speed) {
            ASSERT_TRUE(s.configure_progressive(nullptr, PROGRESSIVE_CACHE, k.speed == 2, nullptr));
        }
        client_session::channel_list channels = {{"low", 1000}, {k.download ? "media/av.ts" : "live-chan", 3000}};
        if (k.download) {
            sw::DownloadAccept accept;
            accept.ssrc = STREAM_SSRC;
            accept.packet_rate = 400;
            accept.max_latency = 1000;
            accept.pair[0] = PAIR[0];
            accept.pair[1] = PAIR[1];
            accept.duration_ms = int32_t(k.duration_ms);
            accept.speed = k.speed;
            accept.stream_type = k.type;
            server.answer(sw::DOWNLOAD_SOURCE, ScriptedServer::accept_download(accept));
            ASSERT_TRUE(s.connect_download(node_guid("node", 4), session_guid("sess", 4), channels, 0, qos_of(1000),
                                           "127.0.0.1", server.port(), "", nullptr));
        } else {
            sw::PullAccept accept;
            accept.ssrc = STREAM_SSRC;
            accept.block = block_bytes(400, k.type);
            accept.progressive = k.speed == 1;
            server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
            ASSERT_TRUE(s.connect_udp(node_guid("node", 4), session_guid("sess", 4), channels, -1, qos_of(1000),
                                      "127.0.0.1", server.port(), false, "", -1.0f, nullptr));
        }
        const std::string position = (k.type & 0x04) ? "1" : "0";
        const std::string connect_ok = "connect_ok " + position + " " + std::to_string(k.duration_ms / 1000);
        ASSERT_TRUE(wait_until([&] { return recorder.count(connect_ok) == 1; }));
        Record request;
        if (k.download) {
            ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::DOWNLOAD_SOURCE), 1, 1000, &request));
            EXPECT_EQ(text_at(request.bytes, 211), "media/av.ts");
            EXPECT_EQ(text_at(request.bytes, 25), "av.ts");
            EXPECT_EQ(int(request.bytes[sw::at(198)]), int(k.speed));
        } else {
            ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PULL_SOURCE), 1, 1000, &request));
            EXPECT_EQ(text_at(request.bytes, 184), "live-chan");
            EXPECT_EQ(sw::get_u16(&request.bytes[sw::at(271)]), 3);
            EXPECT_EQ(int(request.bytes[sw::at(264)]), k.speed ? 1 : 0);
        }
        const sourceInfo record = recorder.last_info();
        EXPECT_EQ(record.streamType, k.type);
        EXPECT_EQ(record.duration, k.duration_ms / 1000);
        EXPECT_EQ(record.value10, k.download ? PAIR[0] : 0);
        EXPECT_EQ(record.value11, k.download ? PAIR[1] : 0);

        ScriptedServer::Data data;
        data.payload_type = k.speed ? sw::PT_PROGRESSIVE : sw::PT_LIVE;
        data.rate = 400;
        data.payloads = k.payloads;
        server.start_data(data);
        if (k.seek >= 0) {
            const long last = long(k.payloads.size()) - 1;
            ASSERT_TRUE(wait_until([&] {
                unsigned ms = 0;
                long held = -1;
                s.get_buffer_fullness(ms, nullptr, &held);
                return held == last;
            }));
            const size_t keep_alives = server.records(ScriptedServer::inbound(sw::KEEP_ALIVE)).size();
            bool served = false;
            on_job_thread([&] { served = s.seek(k.seek); });
            EXPECT_TRUE(served);
            // What the seek sent would have arrived before the next keep-alive.
            ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::KEEP_ALIVE), keep_alives + 1, 3000));
            EXPECT_TRUE(server.records(ScriptedServer::inbound(sw::SEEK)).empty());
            EXPECT_TRUE(server.records(ScriptedServer::inbound(sw::SEEK_BY_BYTES)).empty());
        }
        std::vector<Bytes> reads;
        ASSERT_TRUE(wait_until([&] {
            for (Bytes& r : read_all(s)) reads.push_back(r);
            return reads.size() >= k.reads.size();
        }));
        EXPECT_EQ(reads, k.reads);
        std::vector<Bytes> proxied;
        Bytes datagram;
        while (proxied.size() < k.proxied.size() && peer.receive(datagram, 2000)) proxied.push_back(datagram);
        EXPECT_EQ(proxied, k.proxied);
        EXPECT_EQ(without_latency(recorder.events()),
                  (std::vector<std::string>{"status 1", "stream_info " + std::to_string(k.type) + (k.speed ? " 1" : " 0"),
                                            "status 2", connect_ok, "video started", "audio started"}));
        if (k.seek >= 0) {
            // Beyond what the cache holds: the server seeks, and says so.
            recorder.clear();
            bool sent = false;
            on_job_thread([&] { sent = s.seek(90.0f); });
            EXPECT_TRUE(sent);
            EXPECT_EQ(recorder.events(), std::vector<std::string>{"seeked"});
            Record seek;
            ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::SEEK), 1, 2000, &seek));
            float percent = 0;
            ASSERT_TRUE(sw::read_seek(seek.bytes, percent));
            EXPECT_EQ(percent, 90.0f);
        }

        recorder.clear();
        on_job_thread([&] { s.disconnect(true); });
        EXPECT_EQ(without_latency(recorder.events()), std::vector<std::string>{"status 3"});
        recorder.clear();
        ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::STOP), 5, 2000));
        for (const Record& stop : server.records(ScriptedServer::inbound(sw::STOP))) {
            uint8_t reason = 0xFF;
            ASSERT_TRUE(sw::read_stop(stop.bytes, reason));
            EXPECT_EQ(reason, 0);
        }
        server.clear_records();
        std::this_thread::sleep_for(std::chrono::milliseconds(1300));
        EXPECT_TRUE(server.records([](const Record& r) { return r.inbound; }).empty());
        EXPECT_EQ(recorder.events(), std::vector<std::string>{});
        recorder.clear();
    }
}

// A source whose construction or start throws (the heap ran out) fails the
// connect once with connect_failed 0, leaves none of the pool's buffers with
// its network, and the job thread goes on.
TEST_F(ClientSession, ASourceThatThrowsFailsTheConnectOnce) {
    const struct {
        const char* name;
        bool download;
        // The log line after which the allocation fails; empty: once the
        // connect step has reported status 1.
        const char* armed_after;
        std::size_t from;
    } cases[] = {
        {"pull source built", false, "", sizeof(pull_source)},
        // Bound to its port: the next allocation is its control channel.
        {"pull source started", false, "pull_source::connect host:port = ", 1},
        {"download source built", true, "", sizeof(download_source)},
        {"download source started", true, "download_source::connect host:port = ", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer server;
        ScriptedServer::Answer silent;
        silent.silent = true;
        server.answer(k.download ? sw::DOWNLOAD_SOURCE : sw::PULL_SOURCE, silent);
        client_session& s = make_session();
        LogCapture log(LOG_INFO);
        const std::string armed_after = k.armed_after;
        if (armed_after.empty()) {
            recorder.after_event = [&](const std::string& event) {
                if (event == "status 1") fail_next_allocation_from(k.from);
            };
        } else {
            log.on_line([&](const std::string& line) {
                if (line.find(armed_after) != std::string::npos) fail_next_allocation_from(k.from);
            });
        }
        client_session::channel_list channels = {{"media/film.ts", 1000}};
        if (k.download) {
            ASSERT_TRUE(s.connect_download(node_guid(), session_guid(), channels, 0, qos_of(1000), "127.0.0.1",
                                           server.port(), "", nullptr));
        } else {
            ASSERT_TRUE(s.connect_udp(node_guid(), session_guid(), channels, -1, qos_of(1000), "127.0.0.1",
                                      server.port(), false, "", -1.0f, nullptr));
        }
        // Disarmed, should the step not have allocated what it was to.
        on_job_thread([] { fail_next_allocation_from(SIZE_MAX); });
        recorder.after_event = nullptr;
        log.on_line(nullptr);
        EXPECT_EQ(recorder.events(), (std::vector<std::string>{"status 1", "connect_failed 0"}));
        const std::string impl = k.download ? "connect_download_impl" : "connect_udp_impl";
        EXPECT_EQ(log.count("client_session::" + impl + " - the source failed: std::bad_alloc"), 1u);
        bool ran = false;
        on_job_thread([&] { ran = true; });
        EXPECT_TRUE(ran);
        EXPECT_EQ(free_buffers(*pool), pool->get_total());
        recorder.clear();
    }
}

}  // namespace
