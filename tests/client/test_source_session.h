#pragma once

// A client session whose source is a test source over a recording channel,
// on the fake clock: the test sets the source's receive statistics, drives
// the session's handler entries on the job thread and reads back what the
// source sent. Everything that touches the source or the channel runs on the
// job thread.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_session.h"
#include "client/client_session_peer.h"
#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "media/media_header.h"
#include "sources/network_source_peers.h"
#include "sources/source_info.h"
#include "support/media_payloads.h"
#include "support/recording_channel.h"
#include "support/scripted_server/server_wire.h"
#include "support/session_recorder.h"

namespace sw = server_wire;

class TestSourceSession : public ::testing::Test {
protected:
    // Loopback cases run on the real clock.
    explicit TestSourceSession(bool fake_clock = true) : m_fake_clock(fake_clock) {}

    static constexpr uint32_t SSRC = 0x5EED0001;
    static constexpr int64_t SECOND_US = 1000000;
    static inline const client_session::channel_list THREE_STEPS = {{"low", 500}, {"mid", 1000}, {"high", 2000}};

    static NetRecvStats measured(uint32_t bitrate, uint32_t packet_rate = 77) {
        NetRecvStats net;
        net.Bitrate = bitrate;
        net.PacketRate = packet_rate;
        return net;
    }

    void SetUp() override {
        if (m_fake_clock) FakeClock::enable();
        pool->set_size(256);
        thread.start();
    }

    void TearDown() override {
        if (session) {
            on_job_thread([this] {
                session->disconnect(false);
                if (source) source->stop();
            });
        }
        thread.stop();
        thread.m_io_service->restart();
        thread.m_io_service->poll();
        session.reset();
        source.reset();
        channel_to_server = std::make_shared<RecordingChannel>(pool);
        FakeClock::disable();
    }

    void on_job_thread(const std::function<void()>& work) {
        std::promise<void> done;
        thread.add_job([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // A session on the ladder with rate `current` being received: it connects
    // to nothing, then takes a test source over a recording channel and the
    // stream information of a live or a progressive stream.
    void start(unsigned current, bool progressive, bool auto_migrate = true,
               client_session::channel_list channels = THREE_STEPS) {
        connect_with_source(current, progressive, auto_migrate, channels);
        bool started = false;
        on_job_thread([&] {
            const Bytes block = sw::info_block();
            SourceInfo info;
            info.read(block.data(), block.size());
            started = session->on_data_source_new_info(source, &info);
        });
        ASSERT_TRUE(started);
        recorder.clear();
    }

    // The session with its test source, before any stream information.
    void connect_with_source(unsigned current, bool progressive, bool auto_migrate = true,
                             client_session::channel_list channels = THREE_STEPS) {
        session = std::make_shared<client_session>(&recorder, &recorder, thread, previous_ssrc, pool, auto_migrate);
        if (progressive) session->configure_progressive(nullptr, 8 << 20, false, nullptr);
        int channel = 0;
        while (size_t(channel) < channels.size() && channels[size_t(channel)].second != current) ++channel;
        ASSERT_TRUE(session->connect_udp(node_guid(), session_guid(), channels, channel, qos(), "127.0.0.1", 9, false,
                                         "", -1.0f, nullptr));
        source = std::make_shared<TestSource>(nullptr, session.get(), stream_guid("fake-id", 7), *thread.m_io_service);
        source->set_progressive(progressive);
        on_job_thread([&] {
            source->init_network(SSRC, channel_to_server);
            source->connected();
            source->start();
            client_session_peer::use_source(*session, source);
        });
    }

    static QoSSettings qos() {
        QoSSettings q;
        q.max_latency = 100;
        q.rtt = 20;
        q.jitter = 20;
        return q;
    }

    void set_bitrate(uint32_t bitrate) { set_recv_stats(measured(bitrate), ArqRecvStats()); }
    void set_recv_stats(const NetRecvStats& net, const ArqRecvStats& arq) {
        on_job_thread([&] { source->set_recv_stats(net, arq); });
    }

    // One payload through the session's data path, on the job thread.
    void feed(int seq) {
        on_job_thread([&] {
            const Bytes payload = media_payload(ts_header(), Bytes(188, 0x47));
            CBuffer* b = pool->GetBuffer();
            ASSERT_NE(b, nullptr);
            std::copy(payload.begin(), payload.end(), b->data);
            b->length = uint32_t(payload.size());
            session->on_data_source_new_data(b, seq, 0);
        });
    }
    void feed(std::initializer_list<int> seqs) {
        for (int seq : seqs) feed(seq);
    }

    // The server's answer to a migrate request, through the source.
    void reply(uint32_t status, uint32_t interval, uint8_t index) {
        on_job_thread([&] { channel_to_server->reply(sw::migrate_reply(status, interval, 0, index)); });
    }

    std::vector<sw::Migrate> migrates() {
        std::vector<sw::Migrate> out;
        on_job_thread([&] {
            for (const auto& sent : channel_to_server->sent(sw::MIGRATE_REQUEST)) {
                sw::Migrate m;
                EXPECT_TRUE(sw::read_migrate(sent.bytes, m));
                out.push_back(m);
            }
            channel_to_server->clear();
        });
        return out;
    }

    static MediaHeader ts_header() {
        MediaHeader h;
        h.media_type = MEDIA_TRANSPORT_STREAM;
        return h;
    }

    client_thread thread;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    std::shared_ptr<RecordingChannel> channel_to_server = std::make_shared<RecordingChannel>(pool);
    SessionRecorder recorder;
    unsigned long previous_ssrc = 0;
    std::shared_ptr<client_session> session;
    std::shared_ptr<TestSource> source;

private:
    bool m_fake_clock;
};
