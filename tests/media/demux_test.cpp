/*
 * Drives a demultiplexer synchronously: payloads go in through queueBuffer, frames come back
 * through GetFrame, and both sides run on the test's own thread. Each test compares the frame data
 * with what was sent, then checks the handler's record, the counters, the log lines or the buffer
 * pools. A null from GetFrame does not mean that the queue is empty, since markers and skipped
 * frames also read as null, so draining depends on the remaining count. The pool checks come after
 * the reads, because a frame still queued keeps its buffer out.
 */
#include "media/demux.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "support/log_capture.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"

namespace {

// Frame bytes per full fragment. With the 18 header bytes in front, a full fragment is a 1440-byte
// payload.
constexpr size_t kFragmentData = 1422;

// Googletest builds a new fixture for each test, so the payload pool and the recorded events start
// fresh. The demultiplexer is a local of each test, because its mode is a constructor argument.
class DemuxTest : public ::testing::Test {
protected:
    // Payload buffers larger than the network's, so that oversized fragments
    // can be fed too.
    std::shared_ptr<CBufferPool> net = std::make_shared<CBufferPool>(20000, 0);
    // The demultiplexer is given a raw pointer to this. As a fixture member it outlives every
    // demultiplexer that is a local of a test body.
    RecordingDemuxHandler handler;

    // 600 buffers cover the longest run without a read, the 513 payloads of the stalled
    // pass-through test, even if every one of them stays out until the drain.
    void SetUp() override { net->set_size(600); }

    // The index stays 0 unless a test passes one; the overload for a list feeds every payload with
    // index 0.
    void feed(demux& d, const Bytes& payload, int index = 0) { d.queueBuffer(buffer_with(*net, payload), index); }
    void feed(demux& d, const std::vector<Bytes>& payloads) {
        for (const Bytes& p : payloads) feed(d, p);
    }

    // One GetFrame call with all its outputs. When got is false the other fields still matter:
    // remaining tells a marker or a skipped frame from an empty queue.
    struct Read {
        bool got;
        bool audio;
        long long pts;
        bool key;
        unsigned seek;
        int remaining;
        int sequence;
        bool flag;
        int level;
        Bytes data;
    };
    static Read read(demux& d) {
        // Zeroed first, so an output that GetFrame leaves alone shows as 0 or false and not as
        // garbage.
        Read r{};
        CBuffer* f = d.GetFrame(&r.audio, &r.pts, &r.key, &r.seek, &r.remaining, &r.sequence, &r.flag, &r.level);
        r.got = f != nullptr;
        if (f) {
            // The bytes are copied before the release, because the buffer may be reused as soon as
            // it is back in its pool.
            r.data = payload_bytes(f);
            f->release();
        }
        return r;
    }
    // Every frame the reader gets until nothing is left.
    static std::vector<Read> read_all(demux& d) {
        std::vector<Read> frames;
        for (;;) {
            Read r = read(d);
            if (r.got) frames.push_back(r);
            // Both conditions are needed. Stopping at the first null would end at a discontinuity
            // marker and leave the frames behind it in the queue, with their buffers still out.
            if (!r.got && r.remaining == 0) return frames;
        }
    }

    // Call it only once the queue is drained. The 600 is the size set in SetUp, and 64 is the size
    // of each frame pool.
    void expect_pools_full(const demux& d) {
        EXPECT_EQ(free_buffers(*net), 600u);
        // A demultiplexer may have no frame pool of a kind, and this helper also runs on
        // pass-through ones, so a null pool is passed over.
        if (auto video = d.frame_pool(false)) {
            EXPECT_EQ(free_buffers(*video), 64u);
        }
        if (auto audio = d.frame_pool(true)) {
            EXPECT_EQ(free_buffers(*audio), 64u);
        }
    }
};

// The default 1000 bytes are under the 1422 of a full fragment, so a single payload carries the
// whole frame. Sizes given here should stay within one payload buffer.
Bytes key_frame_payload(uint8_t sequence, size_t size = 1000) {
    return media_payload(video_header(sequence, true, uint32_t(size)), frame_data(sequence, size));
}

std::vector<Bytes> video_fragments(uint8_t sequence, bool key, size_t size) {
    return fragment_frame(video_header(sequence, key), frame_data(sequence, size), kFragmentData);
}

// Simulates the loss of one payload. The list is taken by value, so the caller's copy is kept;
// index must be below the number of payloads.
std::vector<Bytes> without(std::vector<Bytes> payloads, size_t index) {
    payloads.erase(payloads.begin() + long(index));
    return payloads;
}

// Sets only the encryption bit in the third header byte. The frame data stays in clear, so a
// refusal can only come from the flag.
Bytes encrypted(Bytes payload) {
    payload[2] |= 0x08;
    return payload;
}

// Each case's payloads, the frame data the reader gets and the fragment
// errors counted.
struct ReassemblyCase {
    const char* name;
    // A function and not a ready list, so the payloads, over 250 KB for the largest frame, exist
    // only while their own case is fed.
    std::function<std::vector<Bytes>()> payloads;
    std::vector<Bytes> frames;
    uint32_t fragment_errors;
};

std::vector<Bytes> concat(std::initializer_list<std::vector<Bytes>> parts) {
    std::vector<Bytes> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST_F(DemuxTest, Reassembly) {
    const Bytes key1 = frame_data(1, 1000);
    // The sizes 255984 and 255985 both need 181 fragments; the extra byte only makes the last one
    // 25 bytes long instead of 24. The refused frame must still count as one error, not one for
    // each fragment.
    const ReassemblyCase cases[] = {
        {"one-fragment key frame", [] { return std::vector<Bytes>{key_frame_payload(1)}; }, {key1}, 0},
        {"largest video frame, 181 fragments", [] { return video_fragments(7, true, 255984); },
         {frame_data(7, 255984)}, 0},
        {"one byte past the video room", [] { return video_fragments(7, true, 255985); }, {}, 1},
        {"largest audio frame",
         [] {
             // The key frame goes first because audio is dropped until one has arrived. The 16384
             // bytes make 12 fragments: 11 full ones hold 15642 and the last holds 742.
             return concat({{key_frame_payload(1)},
                            fragment_frame(audio_header(3), frame_data(3, 16384), kFragmentData)});
         },
         {key1, frame_data(3, 16384)}, 0},
        {"one byte past the audio room",
         [] {
             return concat({{key_frame_payload(1)},
                            fragment_frame(audio_header(3), frame_data(3, 16385), kFragmentData)});
         },
         {key1}, 1},
        {"first fragment past the audio room",
         [] {
             // The whole 16385 bytes sit in a single payload, which fits only because the test's
             // payload buffers hold 20000. The size limit is therefore met on the first fragment
             // and not on a later one.
             return std::vector<Bytes>{key_frame_payload(1),
                                       media_payload(audio_header(3, 16385), frame_data(3, 16385))};
         },
         {key1}, 1},
        {"first fragment longer than its frame",
         [] { return std::vector<Bytes>{media_payload(video_header(1, true, 100), frame_data(1, 101))}; }, {},
         1},
        {"middle fragment lost", [] { return without(video_fragments(2, true, 3 * kFragmentData), 1); }, {}, 2},
        {"last fragment lost, then the next frame",
         [] { return concat({without(video_fragments(2, true, 3 * kFragmentData), 2), {key_frame_payload(3)}}); },
         {frame_data(3, 1000)}, 1},
        {"continuation of another frame",
         [] {
             std::vector<Bytes> a = video_fragments(2, true, 3 * kFragmentData);
             std::vector<Bytes> b = video_fragments(9, false, 3 * kFragmentData);
             // b[1] has the right position but belongs to sequence 9, so it must not be joined to
             // frame 2. The closing key frame shows that reassembly recovers.
             return std::vector<Bytes>{a[0], b[1], a[2], key_frame_payload(3)};
         },
         {frame_data(3, 1000)}, 2},
        {"continuation with no frame in progress",
         [] { return std::vector<Bytes>{video_fragments(2, true, 2 * kFragmentData)[1]}; }, {}, 1},
        {"size 0",
         [] {
             // A frame of size 0 is ignored without an error, whether or not data follows its
             // header, and does not disturb the next frame.
             return std::vector<Bytes>{media_payload(video_header(1, true, 0), {}),
                                       media_payload(video_header(1, true, 0), frame_data(1, 50)),
                                       key_frame_payload(2)};
         },
         {frame_data(2, 1000)}, 0},
        {"encrypted first fragment",
         [] {
             std::vector<Bytes> f = video_fragments(2, true, 2 * kFragmentData);
             // With its first fragment refused, f[1] has no frame to continue, so frame 2 is lost
             // and only frame 3 is read.
             return std::vector<Bytes>{encrypted(f[0]), f[1], key_frame_payload(3)};
         },
         {frame_data(3, 1000)}, 2},
        {"encrypted continuation skipped",
         [] {
             std::vector<Bytes> f = video_fragments(2, true, 2 * kFragmentData);
             // The encrypted copy is passed over without ending the frame in progress, so the
             // clear copy of the same fragment still completes it, with no error counted.
             return std::vector<Bytes>{f[0], encrypted(f[1]), f[1]};
         },
         {frame_data(2, 2 * kFragmentData)}, 0},
        {"overlap that would add up to the size",
         [] {
             std::vector<Bytes> f = video_fragments(2, true, 3 * kFragmentData);
             MediaHeader h = video_header(2, true, 1000);
             h.fragment_kind = MediaHeader::kContinuation;
             // The false middle fragment carries 1000 where the real one would carry 1422, so it
             // falls inside data already stored. The lengths still add up to 3 * 1422 = 4266, so a
             // check on the total alone would accept a corrupt frame.
             return std::vector<Bytes>{f[0], media_payload(h, frame_data(5, kFragmentData)), f[2]};
         },
         {}, 2},
        {"17-byte payload", [] { return std::vector<Bytes>{Bytes(17, 0x24)}; }, {}, 0},
    };
    for (const ReassemblyCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDemuxHandler h;
        // These references keep the frame pools alive past the demultiplexer, so that their
        // buffers can be counted after it is gone.
        std::shared_ptr<CBufferPool> video, audio;
        {
            demux d(&h, false);
            video = d.frame_pool(false);
            audio = d.frame_pool(true);
            feed(d, c.payloads());
            std::vector<Read> got = read_all(d);
            // Fatal on purpose: the loop below indexes both lists by the same i.
            ASSERT_EQ(got.size(), c.frames.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, c.frames[i]) << i;
            DemuxStats s;
            d.getStats(&s);
            // Errors are not one per lost frame. Losing the middle one of three fragments counts
            // 2, while losing the last counts 1, once the next frame starts.
            EXPECT_EQ(s.fragment_errors, c.fragment_errors);
            EXPECT_EQ(s.video_frames + s.audio_frames, c.frames.size());
        }
        // An abandoned frame keeps its buffer for the next one while the
        // demultiplexer lives.
        EXPECT_EQ(free_buffers(*net), 600u);
        EXPECT_EQ(free_buffers(*video), 64u);
        EXPECT_EQ(free_buffers(*audio), 64u);
    }
}

// 180 full fragments carry 255960 bytes and the last one the remaining 24. The reassembly case for
// the largest frame relies on this split.
TEST_F(DemuxTest, FragmentCountOfTheLargestFrame) {
    EXPECT_EQ(video_fragments(7, true, 255984).size(), 181u);
    EXPECT_EQ(video_fragments(7, true, 255984)[1].size(), 1440u);
}

TEST_F(DemuxTest, DeliveredFrameCarriesItsHeader) {
    LogCapture log;
    demux d(&handler, false);
    MediaHeader h = video_header(5, true, 1000);
    h.seek_sequence = 2;
    h.level = 3;
    h.frame_flag = true;
    // Negative and wider than 32 bits, so a lost sign or a truncation on the way would show.
    h.pts = -123456789012345;
    feed(d, media_payload(h, frame_data(5, 1000)));
    ASSERT_EQ(handler.frames.size(), 1u);
    const RecordingDemuxHandler::Frame& f = handler.frames[0];
    // The handler sees the frame with its header still in front, while the reader further down
    // gets the frame data alone.
    EXPECT_EQ(f.bytes, queued_frame(h, frame_data(5, 1000)));
    EXPECT_FALSE(f.audio);
    EXPECT_EQ(f.pts, -123456789012345);
    EXPECT_TRUE(f.key);
    EXPECT_EQ(f.frame_sequence, 5);
    EXPECT_EQ(f.seek_sequence, 2);
    EXPECT_TRUE(f.flag);
    EXPECT_EQ(f.level, 3);
    EXPECT_EQ(handler.count("video started"), 1u);
    EXPECT_EQ(log.count("[I] demux::GetReassembledFrame - Video Started"), 1u);

    Read r = read(d);
    ASSERT_TRUE(r.got);
    EXPECT_EQ(r.data, frame_data(5, 1000));
    EXPECT_EQ(r.pts, -123456789012345);
    EXPECT_TRUE(r.key);
    EXPECT_FALSE(r.audio);
    EXPECT_EQ(r.seek, 2u);
    EXPECT_EQ(r.sequence, 5);
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.level, 3);
    EXPECT_EQ(r.remaining, 0);
    DemuxStats s;
    d.getStats(&s);
    EXPECT_EQ(s.video_frames, 1u);
    EXPECT_EQ(s.video_frames_read, 1u);
}

TEST_F(DemuxTest, EncryptedFragmentsLogTheirLine) {
    LogCapture log;
    demux d(&handler, false);
    std::vector<Bytes> f = video_fragments(2, true, 2 * kFragmentData);
    feed(d, encrypted(f[0]));
    // The clear first fragment opens a frame, so the encrypted one after it is tested as a
    // continuation. The line is thus expected once for each kind of fragment.
    feed(d, f[0]);
    feed(d, encrypted(f[1]));
    EXPECT_EQ(log.count("[E] demux::GetReassembledFrame - oopsy! encription not supported"), 2u);
}

TEST_F(DemuxTest, NothingFlowsBeforeTheFirstKeyFrame) {
    LogCapture log;
    demux d(&handler, false);
    feed(d, video_fragments(1, false, 3000));
    feed(d, fragment_frame(audio_header(1), frame_data(1, 500), kFragmentData));
    feed(d, video_fragments(2, false, 100));
    feed(d, fragment_frame(audio_header(2), frame_data(2, 500), kFragmentData));
    DemuxStats s;
    d.getStats(&s);
    // Drops are counted by frame: the 3000-byte frame came in three fragments and counts once.
    EXPECT_EQ(s.video_frames_dropped, 2u);
    EXPECT_EQ(s.audio_frames_dropped, 2u);
    EXPECT_TRUE(handler.events.empty());
    EXPECT_TRUE(handler.frames.empty());

    for (uint8_t seq = 3; seq < 6; ++seq) {
        feed(d, key_frame_payload(seq));
        feed(d, fragment_frame(audio_header(seq), frame_data(seq, 500), kFragmentData));
    }
    // Three frames of each kind were delivered, but each start is announced only for the first.
    EXPECT_EQ(handler.events, (std::vector<std::string>{"video started", "audio started"}));
    EXPECT_EQ(log.count("Video Started"), 1u);
    EXPECT_EQ(log.count("Audio Started"), 1u);
    d.getStats(&s);
    EXPECT_EQ(s.video_frames, 3u);
    EXPECT_EQ(s.audio_frames, 3u);
    EXPECT_EQ(read_all(d).size(), 6u);
    expect_pools_full(d);
}

TEST_F(DemuxTest, SequenceGapMarksADiscontinuity) {
    demux d(&handler, false);
    feed(d, key_frame_payload(5));
    feed(d, video_fragments(6, false, 2000));
    feed(d, video_fragments(9, false, 2000));
    feed(d, fragment_frame(audio_header(1), frame_data(1, 300), kFragmentData));
    DemuxStats s;
    d.getStats(&s);
    // The count is the step in sequence numbers, 9 - 6 = 3.
    EXPECT_EQ(s.video_frames_dropped, 3u);
    EXPECT_EQ(s.video_frames, 3u);
    // Five entries for four frames: the marker is delivered to the handler too, between frames 6
    // and 9.
    ASSERT_EQ(handler.frames.size(), 5u);
    EXPECT_TRUE(handler.frames[2].marker);
    EXPECT_EQ(handler.frames[3].frame_sequence, 9);

    EXPECT_EQ(read(d).sequence, 5);
    EXPECT_EQ(read(d).sequence, 6);
    Read marker = read(d);
    EXPECT_FALSE(marker.got);
    EXPECT_EQ(marker.pts, 0);
    EXPECT_GT(marker.remaining, 0);
    // Frame 9 is not a key frame, so after the gap the reader gets null for it. The 1 remaining is
    // the audio frame, which a video gap does not hold back.
    Read skipped = read(d);
    EXPECT_FALSE(skipped.got);
    EXPECT_EQ(skipped.remaining, 1);
    Read audio = read(d);
    ASSERT_TRUE(audio.got);
    EXPECT_TRUE(audio.audio);
    EXPECT_EQ(audio.data, frame_data(1, 300));
    d.getStats(&s);
    // Neither the marker nor the skipped frame 9 counts as read, although frame 9 was counted as
    // delivered.
    EXPECT_EQ(s.video_frames_read, 2u);
    EXPECT_EQ(s.audio_frames_read, 1u);
    expect_pools_full(d);
}

TEST_F(DemuxTest, SequenceWrapAndKeyFramesShowNoGap) {
    demux d(&handler, false);
    feed(d, key_frame_payload(254));
    feed(d, video_fragments(255, false, 100));
    // Sequence numbers are 8 bits wide, so going from 255 to 0 is a step of one and not a gap.
    feed(d, video_fragments(0, false, 100));
    feed(d, video_fragments(1, false, 100));
    // A key frame restarts the numbering wherever it is.
    feed(d, key_frame_payload(77));
    feed(d, video_fragments(78, false, 100));
    DemuxStats s;
    d.getStats(&s);
    EXPECT_EQ(s.video_frames_dropped, 0u);
    EXPECT_EQ(s.video_frames, 6u);
    EXPECT_EQ(read_all(d).size(), 6u);
}

TEST_F(DemuxTest, LevelChangeIsReportedOnceWhenRead) {
    demux d(&handler, false);
    const uint8_t levels[] = {0, 0, 2, 2};
    for (uint8_t i = 0; i < 4; ++i) {
        MediaHeader h = video_header(i, i == 0, 100);
        h.level = levels[i];
        feed(d, media_payload(h, frame_data(i, 100)));
    }
    for (int i = 0; i < 4; ++i) {
        Read r = read(d);
        EXPECT_EQ(r.level, levels[i]);
        // All four frames are queued before the first read, so a count of 0 for the first two
        // shows that the report waits for the reader. The second frame of level 2 must not repeat
        // it.
        EXPECT_EQ(handler.count("migrated 2"), i >= 2 ? 1u : 0u);
    }
    EXPECT_EQ(handler.events, (std::vector<std::string>{"video started", "migrated 2"}));
}

TEST_F(DemuxTest, EmptyQueueReadsNull) {
    demux d(&handler, false);
    Read r{};
    // GetFrame is called directly here because the read helper zeroes its result first. Starting
    // from 99 proves that the call itself writes the zeros.
    r.pts = 99;
    r.remaining = 99;
    CBuffer* f = d.GetFrame(&r.audio, &r.pts, &r.key, &r.seek, &r.remaining, &r.sequence, &r.flag, &r.level);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(r.pts, 0);
    EXPECT_EQ(r.remaining, 0);
}

TEST_F(DemuxTest, HandlerThatTakesFramesGetsThemAll) {
    handler.take = true;
    {
        demux d(&handler, false);
        feed(d, key_frame_payload(1));
        // Sequence 2 is missing, but a key frame shows no gap, so the handler gets two frames and
        // no marker.
        feed(d, key_frame_payload(3));
        EXPECT_EQ(handler.frames.size(), 2u);
        EXPECT_FALSE(read(d).got);
        expect_pools_full(d);
    }
}

// A reader that stops reading: the queue overflows once, trims to half, and
// video waits for a key frame while audio goes on.
TEST_F(DemuxTest, StalledReaderOverflowsOnce) {
    LogCapture log;
    demux d(&handler, false);
    for (uint8_t i = 1; i <= 32; ++i) {
        feed(d, media_payload(video_header(i, i == 1, 100), frame_data(i, 100)));
        // Adding 1000 to the number gives audio its own range, so audio contents can be told from
        // video contents.
        feed(d, media_payload(audio_header(i, 50), frame_data(1000 + i, 50)));
    }
    // The 65th frame. 33 video and 32 audio frames stay below the 64 buffers of each pool, so it
    // is the queue that fills up here and not a pool.
    feed(d, media_payload(video_header(33, false, 100), frame_data(33, 100)));
    EXPECT_EQ(log.count("frames_queue::insert OVERFLOW"), 1u);
    std::vector<Read> got = read_all(d);
    ASSERT_EQ(got.size(), 16u);
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_TRUE(got[i].audio);
        // The oldest 32 entries go, which are video and audio 1 to 16. Audio 17 to 32 is left,
        // hence 1017 for the first one read. No later video frame is a key frame, so none is read.
        EXPECT_EQ(got[i].data, frame_data(uint32_t(1017 + i), 50));
    }
    expect_pools_full(d);
}

// With the reader stalled the frame pool runs dry before the queue
// overflows: the frames that find no buffer count as fragment errors.
TEST_F(DemuxTest, PoolExhaustionBeforeOverflow) {
    LogCapture log;
    demux d(&handler, false);
    for (uint32_t i = 1; i <= 100; ++i)
        feed(d, media_payload(video_header(uint8_t(i), i == 1, 100), frame_data(i, 100)));
    DemuxStats s;
    d.getStats(&s);
    EXPECT_EQ(s.video_frames, 64u);
    // 100 frames fed less the 64 that found a buffer.
    EXPECT_EQ(s.fragment_errors, 36u);
    EXPECT_EQ(log.count("OVERFLOW"), 0u);
    for (uint32_t i = 1; i <= 64; ++i) {
        Read r = read(d);
        ASSERT_TRUE(r.got) << i;
        EXPECT_EQ(r.data, frame_data(i, 100));
    }
    // Reading the 64 frames has freed the pool, so this one finds a buffer. It follows 64 in the
    // queue's order, so the loss shows as a gap only now.
    feed(d, media_payload(video_header(101, false, 100), frame_data(101, 100)));
    // Keeps the size() - 2 below from wrapping around.
    ASSERT_GE(handler.frames.size(), 2u);
    EXPECT_TRUE(handler.frames[handler.frames.size() - 2].marker);
    EXPECT_EQ(handler.frames.back().frame_sequence, 101);
    d.getStats(&s);
    // The step from 64 to 101, counted as for any other gap.
    EXPECT_EQ(s.video_frames_dropped, 37u);
    Read marker = read(d);
    EXPECT_FALSE(marker.got);
    EXPECT_EQ(marker.remaining, 1);
    read_all(d);
    expect_pools_full(d);
}

TEST_F(DemuxTest, PassThroughStalledKeepsTheNewestHalf) {
    LogCapture log;
    demux d(&handler, true);
    for (uint32_t i = 1; i <= 513; ++i) {
        MediaHeader h;
        h.media_type = MEDIA_TRANSPORT_STREAM;
        feed(d, media_payload(h, frame_data(i, 1316)), int(i));
    }
    EXPECT_EQ(log.count("OVERFLOW"), 1u);
    EXPECT_EQ(log.count("VIDEO Paused!"), 0u);
    std::vector<Read> got = read_all(d);
    // The 513th payload overflows the queue and the oldest 256 go: 513 - 256 = 257 are left,
    // numbers 257 to 513.
    ASSERT_EQ(got.size(), 257u);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, frame_data(uint32_t(257 + i), 1316));
    DemuxStats s;
    d.getStats(&s);
    EXPECT_EQ(s.video_frames_read, 257u);
    expect_pools_full(d);
}

TEST_F(DemuxTest, PassThroughModes) {
    struct Case {
        const char* name;
        bool pass_through;
        uint8_t media_type;
        bool frame_read;
    };
    const Case cases[] = {
        {"reassembly, whole frame", false, MEDIA_WHOLE_FRAME, true},
        {"reassembly, transport stream", false, MEDIA_TRANSPORT_STREAM, true},
        {"pass-through, whole frame", true, MEDIA_WHOLE_FRAME, true},
        {"pass-through, transport stream", true, MEDIA_TRANSPORT_STREAM, true},
        {"pass-through, audio", true, MEDIA_AUDIO, false},
        {"pass-through, video", true, MEDIA_VIDEO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingDemuxHandler h;
        {
            demux d(&h, c.pass_through);
            MediaHeader header = video_header(4, true, 1000);
            header.media_type = c.media_type;
            header.level = 1;
            // Fed twice with the same level, so that the expected events also show the level
            // change reported once for two frames.
            for (int i = 0; i < 2; ++i) feed(d, media_payload(header, frame_data(4, 1000)));
            std::vector<Read> got = read_all(d);
            ASSERT_EQ(got.size(), c.frame_read ? 2u : 0u);
            DemuxStats s;
            d.getStats(&s);
            if (c.frame_read) {
                EXPECT_EQ(got[0].data, frame_data(4, 1000));
                EXPECT_EQ(s.video_frames_read, 2u);
                EXPECT_EQ(h.events, (std::vector<std::string>{"video started", "audio started", "migrated 1"}));
                EXPECT_EQ(h.frames[0].bytes, queued_frame(header, frame_data(4, 1000)));
            } else {
                // In pass-through mode, separate audio and video payloads leave no trace: no
                // counter moves, no event is raised, and the buffers go back.
                EXPECT_EQ(s, DemuxStats());
                EXPECT_TRUE(h.events.empty());
            }
            expect_pools_full(d);
        }
        EXPECT_EQ(free_buffers(*net), 600u);
    }
}

TEST_F(DemuxTest, DefaultsOfThePlainDemultiplexer) {
    demux d(nullptr, false);
    EXPECT_FALSE(d.set_decryption("0123456789abcdef", "fedcba9876543210"));
    // Values that the call would hardly produce itself, to show that it returns -1 and leaves all
    // three outputs untouched.
    unsigned ms = 7;
    double max_percent = 8;
    long last = 9;
    EXPECT_EQ(d.buffer_fullness(ms, &max_percent, &last), -1.0);
    EXPECT_EQ(ms, 7u);
    EXPECT_EQ(max_percent, 8);
    EXPECT_EQ(last, 9);
    EXPECT_TRUE(d.start());
    EXPECT_TRUE(d.stop());
    EXPECT_FALSE(d.seek(50));
    EXPECT_FALSE(d.seek_by_bytes(1000));
    EXPECT_EQ(d.GetPayloadStart(), 2);

    // Without a handler everything is queued.
    feed(d, key_frame_payload(1));
    // Sequence 2 is missing, so a marker goes in ahead of frame 3, and the drop count is 3 - 1 =
    // 2.
    feed(d, video_fragments(3, false, 100));
    DemuxStats s;
    d.getStats(&s);
    EXPECT_EQ(s.video_frames, 2u);
    EXPECT_EQ(s.video_frames_dropped, 2u);
    // Frame 3 comes behind a marker and is skipped.
    EXPECT_EQ(read_all(d).size(), 1u);
    d.getStats(&s);
    EXPECT_EQ(s.video_frames_read, 1u);
    d.resetStats();
    d.getStats(&s);
    EXPECT_EQ(s, DemuxStats());
}

}  // namespace
