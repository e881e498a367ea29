// The statistics records the session fills for the host: which internal
// word lands where, what a missing source or demultiplexer gives, and that
// a null record is left alone.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "client/kest_stats.h"
#include "client/live_loopback.h"
#include "client/test_source_session.h"
#include "media/demux.h"
#include "media/demux_stats.h"

namespace {

using SessionStatistics = TestSourceSession;

template <typename Record>
std::vector<uint32_t> words(const Record& r) {
    std::vector<uint32_t> out(sizeof r / 4);
    std::memcpy(out.data(), &r, sizeof r);
    return out;
}

template <typename Record>
Record filled_with(uint8_t byte) {
    Record r;
    std::memset(&r, byte, sizeof r);
    return r;
}

// A demultiplexer whose counters the test chooses.
class CountedDemux : public demux {
public:
    CountedDemux(demux_handler* handler, const DemuxStats& counters) : demux(handler, false), m_counters(counters) {}
    void getStats(DemuxStats* out) override { *out = m_counters; }

private:
    DemuxStats m_counters;
};

// Every word differs, so a word taken from the wrong place shows.
NetRecvStats distinct_net() {
    NetRecvStats n;
    n.OutOfOrder = 101;
    n.Dropped = 102;
    n.Duplicates = 103;
    n.Packets = 104;
    n.PacketRate = 105;
    n.Jitter = 106;
    n.Bitrate = 107;
    n.MaxReorder = 108;
    n.MaxDropBurst = 109;
    n.KBytes = 110;
    return n;
}

ArqRecvStats distinct_arq() {
    ArqRecvStats a;
    a.Lost = 11;
    a.Requested = 7;
    a.RequestsSent = 9;
    a.MaxBurstLoss = 13;
    a.Reserved = 99;
    a.QueueFull = 15;
    a.Recovered = 16;
    a.ArqDuplicates = 17;
    return a;
}

DemuxStats distinct_demux() {
    DemuxStats d;
    d.reserved = 20;
    d.fragment_errors = 21;
    d.video_frames = 22;
    d.video_frames_read = 23;
    d.video_frames_dropped = 24;
    d.audio_frames = 25;
    d.audio_frames_read = 26;
    d.audio_frames_dropped = 27;
    return d;
}

const std::vector<uint32_t> QOS_WORDS = {101, 102, 103, 104, 105, 106, 107, 108, 109, 110};
const std::vector<uint32_t> ARQ_WORDS = {11, 9, 13, 7, 15, 16, 17};
const std::vector<uint32_t> DEMUX_WORDS = {20, 21, 22, 23, 24, 25, 26, 27};

TEST_F(SessionStatistics, EachWordLandsInItsPlaceAndANullRecordIsLeftAlone) {
    start(1000, false);
    set_recv_stats(distinct_net(), distinct_arq());
    on_job_thread([&] {
        client_session_peer::use_demux(*session, std::make_shared<CountedDemux>(session.get(), distinct_demux()));
    });
    for (int given = 0; given < 8; ++given) {
        SCOPED_TRACE(given);
        arqStats arq = filled_with<arqStats>(0xA5);
        qosStats qos = filled_with<qosStats>(0xA5);
        demuxStats dmx = filled_with<demuxStats>(0xA5);
        session->GetStats(given & 1 ? &arq : nullptr, given & 2 ? &qos : nullptr, given & 4 ? &dmx : nullptr);
        EXPECT_EQ(words(arq), given & 1 ? ARQ_WORDS : words(filled_with<arqStats>(0xA5)));
        EXPECT_EQ(words(qos), given & 2 ? QOS_WORDS : words(filled_with<qosStats>(0xA5)));
        EXPECT_EQ(words(dmx), given & 4 ? DEMUX_WORDS : words(filled_with<demuxStats>(0xA5)));
    }
}

TEST_F(SessionStatistics, ZerosForWhatDoesNotExistYet) {
    const std::vector<uint32_t> zeros(10, 0);
    auto expect_records = [&](const std::vector<uint32_t>& arq_words, const std::vector<uint32_t>& qos_words,
                              const std::vector<uint32_t>& demux_words) {
        arqStats arq = filled_with<arqStats>(0xA5);
        qosStats qos = filled_with<qosStats>(0xA5);
        demuxStats dmx = filled_with<demuxStats>(0xA5);
        session->GetStats(&arq, &qos, &dmx);
        EXPECT_EQ(words(arq), arq_words);
        EXPECT_EQ(words(qos), qos_words);
        EXPECT_EQ(words(dmx), demux_words);
    };
    // Before any connect: no source, no demultiplexer.
    session = std::make_shared<client_session>(&recorder, &recorder, thread, previous_ssrc, pool, true);
    expect_records(std::vector<uint32_t>(7, 0), zeros, std::vector<uint32_t>(8, 0));
    // A source, but no stream information yet.
    connect_with_source(1000, false);
    set_recv_stats(distinct_net(), distinct_arq());
    expect_records(ARQ_WORDS, QOS_WORDS, std::vector<uint32_t>(8, 0));
    // The stream started: the demultiplexer's own counters, none moved yet.
    on_job_thread([&] {
        const Bytes block = sw::info_block();
        SourceInfo info;
        info.read(block.data(), block.size());
        ASSERT_TRUE(session->on_data_source_new_info(source, &info));
    });
    expect_records(ARQ_WORDS, QOS_WORDS, std::vector<uint32_t>(8, 0));
    // Gone again after a disconnect; the demultiplexer stays until the next
    // stream replaces it.
    on_job_thread([&] { session->disconnect(false); });
    expect_records(std::vector<uint32_t>(7, 0), zeros, std::vector<uint32_t>(8, 0));
}

using StatisticsLoopback = LiveLoopback;

// On loopback at a seeded 5 % loss the records tell what the server did:
// every dropped packet came back by retransmission but those it refused,
// which are lost, and the records are the words of the source's last
// keep-alive.
TEST_F(StatisticsLoopback, TheRecordsMatchWhatTheServerSawAndSent) {
    const struct {
        const char* what;
        uint32_t refused;
    } cases[] = {{"all repaired", 0}, {"three refused", 3}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ScriptedServer server;
        serve_live(server);
        connect(server, false);
        const uint32_t count = 400;
        const Run run = frames(0, count, 0);
        ScriptedServer::Data data = data_of(run, 60000);  // the numbers wrap on the way
        data.loss = 0.05;
        // A seed that spares the first and the last packet: no other packet
        // would show them missing.
        data.seed = 12;
        data.refused_from = 200;
        data.refused_count = k.refused;
        server.start_data(data);
        std::vector<Bytes> reads = read_until(run.frames.back());
        ASSERT_FALSE(reads.empty());
        const std::vector<int> read_positions = positions(reads, run.frames);
        ASSERT_EQ(read_positions.back(), int(count - 1))
            << reads.size() << " read; the run's last packet must not be a drop";

        uint32_t first_transmissions = 0;
        for (const Record& r : server.records()) {
            if (!r.inbound && !r.control && r.data.payload_type == sw::PT_LIVE) ++first_transmissions;
        }
        const uint32_t drops = count - first_transmissions - k.refused;
        ASSERT_GT(drops, 5u);
        EXPECT_EQ(reads.size(), count - k.refused);

        // The copy is the last keep-alive pass's: take one that no pass
        // followed while it was taken.
        arqStats arq{};
        qosStats qos{};
        demuxStats dmx{};
        sw::KeepAlive last;
        const bool settled = wait_until([&] {
            const size_t passes = server.records(ScriptedServer::inbound(sw::KEEP_ALIVE)).size();
            session->GetStats(&arq, &qos, &dmx);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const std::vector<Record> keep_alives = server.records(ScriptedServer::inbound(sw::KEEP_ALIVE));
            if (keep_alives.size() != passes || !sw::read_keep_alive(keep_alives.back().bytes, last)) return false;
            return arq.Recovered == drops;
        });
        ASSERT_TRUE(settled) << "Recovered " << arq.Recovered << " drops " << drops;
        EXPECT_EQ(arq.Lost, k.refused);
        EXPECT_EQ(words(qos), std::vector<uint32_t>(std::begin(last.net), std::end(last.net)));
        EXPECT_EQ(words(arq), (std::vector<uint32_t>{last.arq[0], last.arq[2], last.arq[3], last.arq[1], last.arq[5],
                                                     last.arq[6], last.arq[7]}));
        EXPECT_EQ(dmx.video_frames, count - k.refused);
        EXPECT_EQ(dmx.video_frames_read, uint32_t(reads.size()));
        EXPECT_EQ(dmx.audio_frames, 0u);
        on_job_thread([&] { session->disconnect(false); });
        session.reset();
    }
}

}  // namespace
