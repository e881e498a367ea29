// The statistics records the session fills for the host: which internal
// word lands where, what a missing source or demultiplexer gives, and that
// a null record is left alone.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "client/kest_stats.h"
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

}  // namespace
