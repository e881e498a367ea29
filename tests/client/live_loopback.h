#pragma once

// A client session on the real clock against a scripted server that
// accepts a live pull and streams numbered video frames, one key frame per
// payload, and answers every migrate request with success.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/test_source_session.h"
#include "support/scripted_server/scripted_server.h"
#include "support/wait.h"

class LiveLoopback : public TestSourceSession {
protected:
    using Record = ScriptedServer::Record;
    static constexpr uint32_t STREAM_SSRC = 0x5EED0002;
    static constexpr uint32_t FRAME_SIZE = 300;

    LiveLoopback() : TestSourceSession(false) {}

    static QoSSettings live_qos() {
        QoSSettings q;
        q.max_latency = 300;
        q.rtt = 20;
        q.jitter = 20;
        q.adaptive_latency = false;
        return q;
    }

    // The server accepts a live pull (a progressive one when asked) and
    // answers every migrate request with success for the index asked for.
    void serve_live(ScriptedServer& server, bool progressive = false) {
        sw::PullAccept accept;
        accept.ssrc = STREAM_SSRC;
        accept.progressive = progressive;
        accept.max_latency = live_qos().max_latency;
        accept.block = sw::info_block();
        accept.block[740] = uint8_t(400);
        accept.block[741] = uint8_t(400 >> 8);
        server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
        ScriptedServer::Answer migrated;
        migrated.body = [](const Record& request) {
            sw::Migrate m;
            sw::read_migrate(request.bytes, m);
            return sw::migrate_reply(0, 40, 0, m.index);
        };
        server.answer(sw::MIGRATE_REQUEST, migrated);
    }

    // By default the ladder low 500 / mid 1000 / top 100,000,000 and its top
    // step: any measured bitrate of this stream picks mid.
    void connect(ScriptedServer& server, bool auto_migrate,
                 client_session::channel_list channels = {{"low", 500}, {"mid", 1000}, {"top", 100000000}},
                 int channel = 2, bool progressive = false) {
        recorder.clear();
        session = std::make_shared<client_session>(&recorder, &recorder, thread, previous_ssrc, pool, auto_migrate);
        if (progressive) session->configure_progressive(nullptr, 8 << 20, false, nullptr);
        ASSERT_TRUE(session->connect_udp(node_guid("node", 4), session_guid("sess", 4), channels, channel,
                                         live_qos(), "127.0.0.1", server.port(), false, "", -1.0f, nullptr));
        ASSERT_TRUE(wait_until([&] { return recorder.count("connect_ok 0 0") == 1; }));
    }

    // count whole key frames, one payload each, numbered from first.
    struct Run {
        std::vector<Bytes> payloads;
        std::vector<Bytes> frames;
    };
    static Run frames(uint32_t first, uint32_t count, uint8_t level) {
        Run run;
        for (uint32_t i = first; i < first + count; ++i) {
            MediaHeader h = video_header(uint8_t(i), true, FRAME_SIZE);
            h.level = level;
            run.frames.push_back(frame_data(i, FRAME_SIZE));
            run.payloads.push_back(media_payload(h, run.frames.back()));
        }
        return run;
    }

    static ScriptedServer::Data data_of(const Run& run, uint32_t first_seq) {
        ScriptedServer::Data data;
        data.rate = 200;
        data.first_seq = first_seq;
        data.payloads = run.payloads;
        return data;
    }

    // Reads until `last` has been read or nothing came for a while.
    std::vector<Bytes> read_until(const Bytes& last, int timeout_ms = 10000) {
        std::vector<Bytes> reads;
        wait_until(
            [&] {
                while (CBuffer* frame =
                           session->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
                    reads.emplace_back(frame->data + frame->offset, frame->data + frame->offset + frame->length);
                    frame->release();
                    if (reads.back() == last) return true;
                }
                return false;
            },
            timeout_ms);
        return reads;
    }

    // One record per request: a resent copy carries the first one's counter.
    static std::vector<Record> migrate_requests(const ScriptedServer& server) {
        std::vector<Record> requests;
        for (const Record& r : server.records(ScriptedServer::inbound(sw::MIGRATE_REQUEST))) {
            if (std::none_of(requests.begin(), requests.end(),
                             [&](const Record& seen) { return seen.header.counter == r.header.counter; }))
                requests.push_back(r);
        }
        return requests;
    }
};

// Where in `run` each read sits; -1 for a read that is not in it.
inline std::vector<int> positions(const std::vector<Bytes>& reads, const std::vector<Bytes>& run) {
    std::vector<int> out;
    for (const Bytes& r : reads) {
        auto it = std::find(run.begin(), run.end(), r);
        out.push_back(it == run.end() ? -1 : int(it - run.begin()));
    }
    return out;
}

inline std::vector<int> in_order(size_t n) {
    std::vector<int> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = int(i);
    return out;
}

// Strictly: nothing read twice, nothing out of order, nothing foreign (-1).
inline bool increasing(const std::vector<int>& positions) {
    for (size_t i = 0; i < positions.size(); ++i) {
        if (positions[i] < 0 || (i && positions[i] <= positions[i - 1])) return false;
    }
    return true;
}
