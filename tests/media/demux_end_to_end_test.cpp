/*
 * Sends a recorded stream through a simulated lossy link and compares what the demultiplexer makes
 * of it with what the arrived payloads allow. The link's sink marks each arriving payload's index,
 * strips the packet header, queues the payload and reads frames until none remain. After the run
 * the test derives the expected frames or bytes from those marks alone. It checks them against the
 * handler's record, the frames read, the statistics and, for the proxy, the forwarded datagrams
 * and the written file. The payload index ties these together: it is the position in the payload
 * list, in the chunks and in the arrival marks.
 */
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/clock.h"
#include "media/demux.h"
#include "support/link_simulation.h"
#include "support/loopback_peer.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"

// An H.264 + AAC transport stream and its elementary streams, sent as data
// packets over the simulated lossy link through the receiver into the
// demultiplexer in each of its modes.
namespace {

// Seven packets of 188 bytes make chunks of 1316 bytes.
constexpr size_t kTsPacketsPerPayload = 7;
constexpr size_t kTsPacket = 188;
constexpr size_t kFragmentData = 1422;
constexpr size_t kRtpHeader = 12;

// Stream buffer iterators copy raw bytes without skipping whitespace. A file that cannot be opened
// gives an empty result, not an error.
Bytes read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One encoded frame with the properties the demultiplexer should report for it. The packets list
// stays empty until elementary_stream cuts the frame into payloads.
struct EsFrame {
    bool audio;
    int64_t pts;
    int64_t dts;
    bool key;
    uint8_t sequence;
    Bytes data;
    // Payload indices of its fragments.
    std::vector<uint32_t> packets;
};

// ffprobe's packet list (pts,dts,size,flags) cut out of the stream's bytes.
std::vector<EsFrame> es_frames(const std::string& name, bool audio) {
    // The list gives sizes but no offsets, so the frames must lie in the stream back to back and
    // in list order; the running offset depends on it.
    const Bytes es = read_file(std::string(KEST_FIXTURES) + "/ts/av." + name + ".es");
    std::ifstream list(std::string(KEST_FIXTURES) + "/ts/av." + name + ".frames.csv");
    std::vector<EsFrame> frames;
    std::string line;
    size_t at = 0;
    while (std::getline(list, line)) {
        if (line.empty()) continue;
        // Turns a line such as "3600,0,512,K__" into fields that stream extraction can split at
        // spaces: pts 3600, dts 0, size 512, flags "K__".
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream fields(line);
        EsFrame f{};
        size_t size = 0;
        std::string flags;
        fields >> f.pts >> f.dts >> size >> flags;
        f.audio = audio;
        f.key = flags.find('K') != std::string::npos;
        // Numbered within its own stream, audio and video apart, and wrapping: frame 256 has
        // sequence 0 again.
        f.sequence = uint8_t(frames.size());
        // Checked before the copy, which would otherwise run past the end of the stream's bytes.
        if (at + size > es.size()) throw std::runtime_error("frame list longer than the stream");
        f.data.assign(es.begin() + long(at), es.begin() + long(at + size));
        at += size;
        frames.push_back(f);
    }
    // Left-over bytes mean that list and stream do not belong together, and every later comparison
    // would rest on wrong frames.
    if (at != es.size()) throw std::runtime_error("frame list shorter than the stream");
    return frames;
}

// The order matters: case_name uses the value as an index into its table of names.
enum class Mode { reassembly, pass_through, proxy };

// The payload list is shared because the link settings hold the same vector; an index reported by
// the link is a position in it.
struct Stream {
    std::shared_ptr<std::vector<Bytes>> payloads = std::make_shared<std::vector<Bytes>>();
    // Reassembly: the frames in sending order.
    std::vector<EsFrame> frames;
    // Transport stream: the bytes behind each payload's header.
    std::vector<Bytes> chunks;
};

Stream elementary_stream() {
    Stream s;
    std::vector<EsFrame> video = es_frames("video", false);
    std::vector<EsFrame> audio = es_frames("audio", true);
    // Both lists must be in dts order for the merge. On equal dts the video frame goes first,
    // since std::merge takes from the first range on a tie.
    std::merge(video.begin(), video.end(), audio.begin(), audio.end(), std::back_inserter(s.frames),
               [](const EsFrame& a, const EsFrame& b) { return a.dts < b.dts; });
    for (EsFrame& f : s.frames) {
        MediaHeader h = f.audio ? audio_header(f.sequence) : video_header(f.sequence, f.key);
        // Sets the flag for audio as well, whose header is built without it, because the test
        // later compares the key flag of both kinds.
        h.key = f.key;
        h.pts = f.pts;
        for (Bytes& p : fragment_frame(h, f.data, kFragmentData)) {
            // The size before the push is the index this fragment is about to get.
            f.packets.push_back(uint32_t(s.payloads->size()));
            s.payloads->push_back(std::move(p));
        }
    }
    return s;
}

// Cuts the file into chunks and puts the same header before each. The uncut bytes go back through
// the parameter for the comparison when nothing is lost.
Stream transport_stream(Bytes& whole) {
    Stream s;
    whole = read_file(std::string(KEST_FIXTURES) + "/ts/av.ts");
    const size_t step = kTsPacketsPerPayload * kTsPacket;
    MediaHeader h;
    h.media_type = MEDIA_TRANSPORT_STREAM;
    for (size_t at = 0; at < whole.size(); at += step) {
        // The minimum lets the last chunk be shorter when the file is no multiple of 1316 bytes.
        s.chunks.emplace_back(whole.begin() + long(at), whole.begin() + long(std::min(whole.size(), at + step)));
        s.payloads->push_back(media_payload(h, s.chunks.back()));
    }
    return s;
}

struct Read {
    bool audio;
    long long pts;
    bool key;
    Bytes data;
};

class DemuxEndToEndTest : public ::testing::TestWithParam<std::tuple<Mode, bool>> {
protected:
    void SetUp() override {
        FakeClock::enable();
        // mkdtemp writes the unique name over the X's, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/kest-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        FakeClock::disable();
        std::system(("rm -rf " + dir).c_str());
    }

    // 5 % random loss, a burst of 20 in the middle, neighbours swapped and
    // varying delay; with lossy_retransmissions half the retransmissions are
    // lost as well.
    LinkSettings link(const Stream& s, bool lossy_retransmissions) {
        LinkSettings settings;
        settings.payloads = s.payloads;
        settings.loss = 0.05;
        settings.burst_every = uint32_t(s.payloads->size() / 2);
        settings.reorder = 0.05;
        settings.jitter_ms = 5;
        settings.qos.jitter = 5;
        settings.retransmission_loss = lossy_retransmissions ? 0.5 : 0.0;
        // A fixed seed repeats the same losses in each run, so that the test's demands on the
        // number of lost packets do not depend on chance.
        settings.seed = 7;
        return settings;
    }

    std::string dir;
};

// Runs one mode with one kind of link. The two transport stream modes share their input and the
// expected chunks, and differ in where the output appears.
TEST_P(DemuxEndToEndTest, FixtureThroughTheLossyLink) {
    const Mode mode = std::get<0>(GetParam());
    const bool lossy_retransmissions = std::get<1>(GetParam());
    Bytes whole_ts;
    const Stream stream = mode == Mode::reassembly ? elementary_stream() : transport_stream(whole_ts);

    // The service and the handler are declared before the demultiplexer that is given them, so
    // they are destroyed after it.
    boost::asio::io_service io;
    LoopbackPeer peer;
    const std::string prefix = dir + "/rec";
    RecordingDemuxHandler handler;
    std::unique_ptr<demux> d;
    if (mode == Mode::proxy)
        d = std::make_unique<demux>(&handler, io, peer.endpoint(), prefix, "");
    else
        d = std::make_unique<demux>(&handler, mode == Mode::pass_through);

    std::vector<Read> reads;
    std::vector<uint8_t> arrived(stream.payloads->size(), 0);
    LinkSettings settings = link(stream, lossy_retransmissions);
    settings.sink = [&](CBuffer* datagram, uint32_t index) {
        arrived[index] = 1;
        // Moving the start by 12 bytes and cutting the length by 12 keeps the end of the data in
        // place.
        datagram->addOffset(int(kRtpHeader));
        datagram->length -= uint32_t(kRtpHeader);
        d->queueBuffer(datagram, int(index));
        // No frame together with a nonzero remaining count is not the end: the loop asks again
        // until the count is zero too.
        for (;;) {
            Read r{};
            int remaining = 0;
            CBuffer* f = d->GetFrame(&r.audio, &r.pts, &r.key, nullptr, &remaining, nullptr, nullptr, nullptr);
            if (f) {
                // The bytes are copied out before the release, after which the buffer may be used
                // for something else.
                r.data = payload_bytes(f);
                f->release();
                reads.push_back(r);
            } else if (remaining == 0) {
                break;
            }
        }
    };
    LinkResult result;
    {
        LinkSimulation simulation(settings);
        result = simulation.run();
    }
    // The burst alone loses 20 packets, so more than 20 shows that random loss took part. Without
    // these preconditions the comparisons below could pass on an undisturbed link.
    ASSERT_GT(result.lost_first, 20u);
    ASSERT_GT(result.swapped, 0u);
    if (lossy_retransmissions) {
        ASSERT_GT(result.missing, 0u);
    } else {
        ASSERT_EQ(result.missing, 0u);
    }
    EXPECT_EQ(result.repeated, 0u);

    DemuxStats stats;
    d->getStats(&stats);
    if (mode == Mode::reassembly) {
        // What the demultiplexer must make of what arrived: the frames whose
        // every fragment arrived, from the first such video key frame on.
        std::vector<const EsFrame*> expected;
        uint32_t broken = 0, lost_packets = 0, early_video = 0, early_audio = 0, gaps = 0;
        bool started = false;
        uint8_t last = 0;
        // Repeats the demultiplexer's decisions with nothing but the arrival marks as input, so
        // that frames and counters can be predicted exactly.
        for (const EsFrame& f : stream.frames) {
            uint32_t missing = 0;
            for (uint32_t p : f.packets) missing += arrived[p] ? 0 : 1;
            lost_packets += missing;
            // A frame of three fragments with one missing counts as broken. With all three missing
            // it does not, as no fragment arrived that could reveal it; it still adds 3 to the
            // lost packets.
            if (missing) {
                if (missing < f.packets.size()) ++broken;
                continue;
            }
            if (!f.audio && f.key) {
                started = true;
                // Set to one before the key frame so that the test below sees no gap at it. For
                // sequence 0 this is 255, and 255 + 1 wraps to 0.
                last = uint8_t(f.sequence - 1);
            }
            if (!started) {
                ++(f.audio ? early_audio : early_video);
                continue;
            }
            if (!f.audio) {
                // Adds the whole step in sequence: from 5 to 8 adds 3, and from 254 to 1 also adds
                // 3, because the difference wraps at 256.
                if (f.sequence != uint8_t(last + 1)) gaps += uint8_t(f.sequence - last);
                last = f.sequence;
            }
            expected.push_back(&f);
        }
        std::vector<const RecordingDemuxHandler::Frame*> offered;
        for (const RecordingDemuxHandler::Frame& f : handler.frames)
            if (!f.marker) offered.push_back(&f);
        ASSERT_EQ(offered.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            const EsFrame& e = *expected[i];
            SCOPED_TRACE(i);
            EXPECT_EQ(offered[i]->audio, e.audio);
            EXPECT_EQ(offered[i]->pts, e.pts);
            EXPECT_EQ(offered[i]->key, e.key);
            // The handler's copy still starts with the media header, which is skipped to compare
            // the frame data alone.
            EXPECT_EQ(Bytes(offered[i]->bytes.begin() + MediaHeader::kSize, offered[i]->bytes.end()), e.data);
        }
        // The reader gets these, but skips video behind a gap up to a key
        // frame.
        size_t next = 0;
        // The reads must be a subsequence of the expected frames. The position only moves forward,
        // so a frame out of order or never expected runs off the end and fails the assertion.
        for (const Read& r : reads) {
            while (next < expected.size() && (expected[next]->pts != r.pts || expected[next]->audio != r.audio))
                ++next;
            ASSERT_LT(next, expected.size());
            EXPECT_EQ(r.audio, expected[next]->audio);
            EXPECT_EQ(r.key, expected[next]->key);
            EXPECT_EQ(r.data, expected[next]->data);
        }
        uint32_t video = 0;
        for (const EsFrame* e : expected) video += e->audio ? 0 : 1;
        EXPECT_EQ(stats.video_frames, video);
        EXPECT_EQ(stats.audio_frames, expected.size() - video);
        EXPECT_EQ(stats.video_frames_dropped, early_video + gaps);
        EXPECT_EQ(stats.audio_frames_dropped, early_audio);
        EXPECT_EQ(stats.video_frames_read + stats.audio_frames_read, reads.size());
        // Each broken frame counts at least once, each lost fragment at most
        // twice.
        std::printf("%u payloads, %u lost for good: %u frames broken, %zu delivered, %u fragment errors, "
                    "%u video dropped\n",
                    result.sent, result.missing, broken, expected.size(), stats.fragment_errors,
                    stats.video_frames_dropped);
        EXPECT_GE(stats.fragment_errors, broken);
        EXPECT_LE(stats.fragment_errors, 2 * lost_packets);
        if (!lossy_retransmissions) {
            EXPECT_EQ(reads.size(), stream.frames.size());
            EXPECT_EQ(stats.fragment_errors, 0u);
            EXPECT_EQ(stats.video_frames_dropped, 0u);
        }
    } else {
        Bytes expected_bytes;
        std::vector<Bytes> expected_chunks;
        for (size_t i = 0; i < stream.chunks.size(); ++i) {
            // Chunks lost for good are left out and the rest stay in index order, which is the
            // order the output must have despite swapped packets.
            if (!arrived[i]) continue;
            expected_chunks.push_back(stream.chunks[i]);
            expected_bytes.insert(expected_bytes.end(), stream.chunks[i].begin(), stream.chunks[i].end());
        }
        if (!lossy_retransmissions) {
            EXPECT_EQ(expected_bytes, whole_ts);
        }
        if (mode == Mode::pass_through) {
            ASSERT_EQ(reads.size(), expected_chunks.size());
            // One payload in gives one frame out: chunk boundaries must survive, not just the
            // sequence of bytes.
            for (size_t i = 0; i < reads.size(); ++i) EXPECT_EQ(reads[i].data, expected_chunks[i]) << i;
            EXPECT_EQ(stats.video_frames_read, reads.size());
        } else {
            std::vector<Bytes> datagrams;
            Bytes datagram;
            // Stops at the expected number or at the first receive that fails, so a missing
            // datagram ends in a failed comparison and not in an endless wait.
            while (datagrams.size() < expected_chunks.size() && peer.receive(datagram, 1000))
                datagrams.push_back(datagram);
            EXPECT_EQ(datagrams, expected_chunks);
            EXPECT_TRUE(reads.empty());
            // The demultiplexer goes first, so that its recording is finished before the file is
            // read back.
            d.reset();
            std::vector<std::string> files;
            for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
            ASSERT_EQ(files.size(), 1u);
            // Searching backwards from position 0 can match at the start alone, which makes this a
            // test for the prefix.
            EXPECT_EQ(files[0].rfind(prefix + "-", 0), 0u);
            EXPECT_EQ(read_file(files[0]), expected_bytes);
        }
    }
}

std::string case_name(const ::testing::TestParamInfo<DemuxEndToEndTest::ParamType>& info) {
    const char* modes[] = {"Reassembly", "PassThrough", "Proxy"};
    return std::string(modes[int(std::get<0>(info.param))]) +
           (std::get<1>(info.param) ? "RetransmissionsLost" : "Recovered");
}

// Three modes, each with and without lost retransmissions: six cases.
INSTANTIATE_TEST_SUITE_P(Modes, DemuxEndToEndTest,
                         ::testing::Combine(::testing::Values(Mode::reassembly, Mode::pass_through, Mode::proxy),
                                            ::testing::Bool()),
                         case_name);

}  // namespace
