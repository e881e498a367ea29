#pragma once

// What the client session's test programs share: a fixture with a running
// job thread, a recorder for both upward handlers and a growing pool, the
// blocks and payloads its cases build, and the row of a loopback stream.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_session.h"
#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "media/media_header.h"
#include "sources/network_source_peers.h"
#include "sources/source_info.h"
#include "support/media_payloads.h"
#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"
#include "support/session_recorder.h"
#include "support/ts_fixtures.h"

namespace sw = server_wire;

// Named, not anonymous: both programs' cases share the fixture classes.
namespace client_session_testing {

using Record = ScriptedServer::Record;

constexpr uint32_t STREAM_SSRC = 0x5EED0001;

inline QoSSettings qos_of(uint32_t max_latency, uint32_t rtt = 20, uint32_t jitter = 20) {
    QoSSettings qos;
    qos.max_latency = max_latency;
    qos.rtt = rtt;
    qos.jitter = jitter;
    qos.adaptive_latency = true;
    return qos;
}

// A stream information block as the server sends it.
inline Bytes block_bytes(uint16_t packet_rate, uint8_t stream_type, uint32_t duration = 0) {
    Bytes b = sw::info_block();
    b[740] = uint8_t(packet_rate);
    b[741] = uint8_t(packet_rate >> 8);
    for (int i = 0; i < 4; ++i) b[1235 + i] = uint8_t(duration >> (8 * i));
    b[1239] = stream_type;
    return b;
}

inline SourceInfo block(uint16_t packet_rate, uint8_t stream_type, uint32_t duration = 0) {
    const Bytes b = block_bytes(packet_rate, stream_type, duration);
    SourceInfo info;
    info.read(b.data(), b.size());
    return info;
}

// The bytes of a frame or payload as the reader gets them.
inline Bytes bytes_of(CBuffer* b) { return Bytes(b->data + b->offset, b->data + b->offset + b->length); }

inline MediaHeader ts_header() {
    MediaHeader h;
    h.media_type = MEDIA_TRANSPORT_STREAM;
    return h;
}

class ClientSession : public ::testing::Test {
protected:
    explicit ClientSession(bool fake_clock = true) : m_fake_clock(fake_clock) {}

    void SetUp() override {
        if (m_fake_clock) FakeClock::enable();
        // The client's pool holds thousands; the session only grows it.
        pool->set_size(256);
        thread.start();
    }

    void TearDown() override {
        on_job_thread([this] {
            for (auto& s : sessions) s->disconnect(false);
        });
        thread.stop();
        thread.m_io_service->restart();
        thread.m_io_service->poll();
        sessions.clear();
        FakeClock::disable();
    }

    client_session& make_session() {
        sessions.push_back(std::make_shared<client_session>(&recorder, &recorder, thread, previous_ssrc, pool, false));
        return *sessions.back();
    }

    void on_job_thread(const std::function<void()>& work) {
        std::promise<void> done;
        thread.add_job([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Connects to a server that does not answer, and waits until the pull
    // request has arrived: the session has run its connect step.
    client_session& connected_to_silence(ScriptedServer& server, uint32_t max_latency = 8000,
                                         client_session::channel_list channels = {{"chan-a", 2000}}) {
        ScriptedServer::Answer silent;
        silent.silent = true;
        server.answer(sw::PULL_SOURCE, silent);
        client_session& s = make_session();
        EXPECT_TRUE(s.connect_udp(node_guid("node", 4), session_guid("sess", 4), channels, -1, qos_of(max_latency),
                                  "127.0.0.1", server.port(), false, "", -1.0f, nullptr));
        EXPECT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PULL_SOURCE), 1, 5000));
        on_job_thread([] {});
        recorder.clear();
        return s;
    }

    std::shared_ptr<TestSource> fake_source(bool progressive = false) {
        auto source = std::make_shared<TestSource>(nullptr, nullptr, stream_guid("fake-id", 7), *thread.m_io_service);
        source->set_progressive(progressive);
        return source;
    }

    bool new_info(client_session& s, const std::shared_ptr<TestSource>& source, SourceInfo* info) {
        bool handled = false;
        on_job_thread([&] { handled = s.on_data_source_new_info(source, info); });
        return handled;
    }

    void feed(client_session& s, const Bytes& payload, int seq = 0) {
        on_job_thread([&] {
            CBuffer* b = pool->GetBuffer();
            ASSERT_NE(b, nullptr);
            std::copy(payload.begin(), payload.end(), b->data);
            b->length = uint32_t(payload.size());
            s.on_data_source_new_data(b, seq, 0);
        });
    }

    std::vector<Bytes> read_all(client_session& s) {
        std::vector<Bytes> reads;
        while (CBuffer* frame = s.GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            reads.push_back(bytes_of(frame));
            frame->release();
        }
        return reads;
    }

    client_thread thread;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    SessionRecorder recorder;
    unsigned long previous_ssrc = 0;
    std::vector<std::shared_ptr<client_session>> sessions;

private:
    bool m_fake_clock;
};

class ClientSessionLive : public ClientSession {
protected:
    ClientSessionLive() : ClientSession(false) {}
};

// Loopback: a scripted server accepts the connect and streams.

struct StreamCase {
    const char* name;
    uint8_t type;
    bool proxy;
    std::vector<Bytes> payloads;
    // What the reader gets, in order, and what the proxy's peer gets.
    std::vector<Bytes> reads;
    std::vector<Bytes> proxied;
    // How the server sends: 0 live, 1 progressive, 2 file transfer (the
    // speed of a download's reply).
    uint8_t speed = 0;
    bool download = false;
    uint32_t duration_ms = 0;
    // When not negative, the reader waits until the progressive cache holds
    // the whole stream and seeks there first; reads is what follows.
    float seek = -1.0f;
};

inline StreamCase ts_case(const char* name, bool proxy) {
    StreamCase k{name, 0x02, proxy, {}, {}, {}};
    const Bytes ts = read_ts_fixture("av.ts");
    const size_t step = 7 * 188;
    for (size_t at = 0; at < std::min(ts.size(), 40 * step); at += step) {
        const Bytes chunk(ts.begin() + long(at), ts.begin() + long(std::min(ts.size(), at + step)));
        k.payloads.push_back(media_payload(ts_header(), chunk));
        (proxy ? k.proxied : k.reads).push_back(chunk);
    }
    return k;
}

}  // namespace client_session_testing
