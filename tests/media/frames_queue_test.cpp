/*
 * Checks the node-recycling FIFO atomic_dynamic_queue and then frames_queue, which holds media
 * frames and decides what to drop or skip when the reader falls behind. On overflow an insert
 * trims the oldest entries, and dropping video pauses the queue. While it is paused, reads consume
 * non-key video without handing it out until a video key frame arrives. Each frame carries its
 * sequence number, so the tests follow the result through plain numbers. Pool counts taken after a
 * queue is destroyed show whether dropped, skipped and unread frames were all released.
 */
#include "media/frames_queue.h"

#include <memory>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "support/log_capture.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"

namespace {

TEST(AtomicDynamicQueueTest, PopOnEmptyLeavesTheValue) {
    atomic_dynamic_queue<int> q;
    int value = 42;
    EXPECT_FALSE(q.pop(value));
    EXPECT_FALSE(q.front(value));
    EXPECT_EQ(value, 42);
    EXPECT_EQ(q.size(), 0);
}

TEST(AtomicDynamicQueueTest, FifoWithFrontAndCount) {
    atomic_dynamic_queue<int> q;
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(q.push(i));
    EXPECT_EQ(q.size(), 5);
    int value = 0;
    ASSERT_TRUE(q.front(value));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(q.size(), 5);
    for (int i = 1; i <= 5; ++i) {
        ASSERT_TRUE(q.pop(value));
        EXPECT_EQ(value, i);
        EXPECT_EQ(q.size(), 5 - i);
    }
    EXPECT_FALSE(q.pop(value));
}

// Consumed nodes are taken back by later pushes instead of being freed and
// allocated again, so the list stops growing at its working size.
TEST(AtomicDynamicQueueTest, ConsumedNodesAreReused) {
    atomic_dynamic_queue<int> q;
    const int n = 10;
    for (int i = 0; i < n; ++i) q.push(i);
    int value;
    for (int i = 0; i < n; ++i) q.pop(value);
    // Ten pushes with nothing consumed yet need ten nodes, and the queue holds one more besides,
    // so the count is 11. Popping does not lower it, because consumed nodes stay for later pushes.
    EXPECT_EQ(q.nodes(), n + 1);
    for (int round = 0; round < 1000; ++round) {
        for (int i = 0; i < n; ++i) q.push(i);
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(q.pop(value));
            ASSERT_EQ(value, i);
        }
    }
    // Another 10000 pushes have gone through by now, never more than ten waiting at once, and the
    // count is still 11.
    EXPECT_EQ(q.nodes(), n + 1);
}

class FramesQueueTest : public ::testing::Test {
protected:
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(64, 0);
    // The largest fill in these tests is 300 frames at a time, so 700 buffers are enough and the
    // pool does not run out.
    void SetUp() override { pool->set_size(700); }

    CBuffer* frame(const MediaHeader& h) { return buffer_with(*pool, queued_frame(h, {uint8_t(h.frame_sequence)})); }
    CBuffer* video(uint8_t seq, bool key = false) { return frame(video_header(seq, key)); }
    CBuffer* audio(uint8_t seq) { return frame(audio_header(seq)); }
    // Starts from a video header and replaces only the type, so that other media types can carry
    // the key flag as well.
    CBuffer* of_type(uint8_t type, uint8_t seq, bool key = false) {
        MediaHeader h = video_header(seq, key);
        h.media_type = type;
        return frame(h);
    }

    // The frame sequence of what read gives, -1 for null.
    static int read_one(frames_queue& q, int& remaining) {
        CBuffer* f = q.read(&remaining);
        if (!f) return -1;
        MediaHeader h;
        frame_header(*f, h);
        f->release();
        return h.frame_sequence;
    }
};

// 64 non-key video frames with one key frame among them: the trim stops at
// the key frame (kept as the oldest) or at half the capacity, whichever
// comes first.
TEST_F(FramesQueueTest, OverflowTrimsToTheKeyFrameOrToHalf) {
    struct Case {
        int key_position;  // 1-based from the oldest, 0 for none
        int left_after_trim;
        int paused_lines;
    };
    // With the key frame at 20, frames 1 to 19 are dropped and 64 - 19 = 45 stay. With it at 40,
    // or with none, the trim ends at half of 64 after dropping 32. The expected pause lines are
    // one fewer than the dropped frames: 18 for 19, and 31 for 32.
    const Case cases[] = {{20, 45, 18}, {40, 32, 31}, {0, 32, 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key_position);
        LogCapture log;
        {
            frames_queue q(64);
            for (int i = 1; i <= 64; ++i) q.insert(video(uint8_t(i), i == c.key_position));
            EXPECT_EQ(log.count("OVERFLOW"), 0u);
            // The first 64 frames just fill the queue without a warning. This one triggers the
            // trim and is then added behind what is left, hence the + 1 in the size below.
            q.insert(video(100));
            EXPECT_EQ(log.count("[W] frames_queue::insert OVERFLOW"), 1u);
            EXPECT_EQ(log.count("[D] VIDEO Paused!"), size_t(c.paused_lines));
            EXPECT_EQ(q.size(), c.left_after_trim + 1);
            EXPECT_TRUE(q.paused());
            int remaining = 0;
            if (c.key_position == 20) {
                EXPECT_EQ(read_one(q, remaining), 20);
                EXPECT_FALSE(q.paused());
                // The queue held the 45 frames that were kept and the new one, 46 in all, and this
                // read took one.
                EXPECT_EQ(remaining, 45);
                EXPECT_EQ(read_one(q, remaining), 21);
            } else {
                // Non-key video is skipped until a key frame comes.
                const int first = 64 - c.left_after_trim + 1;
                for (int seq = first; seq <= 64; ++seq) {
                    const int got = read_one(q, remaining);
                    EXPECT_EQ(got, seq == c.key_position ? seq : -1) << seq;
                    if (seq == c.key_position) break;
                }
            }
        }
        // The queue has gone out of scope with frames still in it, so a full pool proves that
        // trimming, skipping and destruction each released theirs.
        EXPECT_EQ(free_buffers(*pool), 700u);
    }
}

TEST_F(FramesQueueTest, AudioAndTransportStreamAreTrimmedWithoutPausing) {
    LogCapture log;
    frames_queue q(8);
    for (int i = 1; i <= 8; ++i) q.insert(i % 2 ? audio(uint8_t(i)) : of_type(MEDIA_TRANSPORT_STREAM, uint8_t(i)));
    // The ninth insert trims eight entries to half the capacity, dropping 1 to 4. The new frame
    // makes five, and the oldest is now 5.
    q.insert(audio(9));
    EXPECT_EQ(q.size(), 5);
    EXPECT_FALSE(q.paused());
    EXPECT_EQ(log.count("VIDEO Paused!"), 0u);
    int remaining;
    EXPECT_EQ(read_one(q, remaining), 5);
}

// The trim treats a whole frame like video: a key one stops it, others
// pause; the reader resumes only at a video key frame.
TEST_F(FramesQueueTest, WholeFramesCountAsVideoInTheTrim) {
    frames_queue q(4);
    q.insert(of_type(MEDIA_WHOLE_FRAME, 1));
    q.insert(of_type(MEDIA_WHOLE_FRAME, 2));
    q.insert(of_type(MEDIA_WHOLE_FRAME, 3, true));
    q.insert(of_type(MEDIA_WHOLE_FRAME, 4));
    // Frames 1 and 2 are dropped and the trim stops at the key frame 3, which leaves 3, 4 and the
    // new 5.
    q.insert(video(5));
    EXPECT_EQ(q.size(), 3);
    EXPECT_TRUE(q.paused());
    int remaining;
    // Whole frames are handed out even while the queue is paused, so 3 and 4 come through.
    // Although 3 is a key frame it does not end the pause, and the non-key video 5 is therefore
    // skipped.
    EXPECT_EQ(read_one(q, remaining), 3);
    EXPECT_TRUE(q.paused());
    EXPECT_EQ(read_one(q, remaining), 4);
    EXPECT_EQ(read_one(q, remaining), -1);
    EXPECT_EQ(remaining, 0);
}

TEST_F(FramesQueueTest, MarkerPausesVideoUntilAKeyFrame) {
    frames_queue q(64);
    q.insert(video(1, true));
    // A null frame is the marker. It takes a place in the queue and counts in remaining until a
    // read consumes it.
    q.insert(nullptr);
    q.insert(video(2));
    q.insert(audio(3));
    q.insert(video(4));
    q.insert(video(5, true));
    q.insert(video(6));
    // The second read consumes the marker and gives nothing. Video 2 and 4 are then skipped while
    // audio 3 passes, and key frame 5 resumes video, so 6 is delivered too. Every read uses up
    // exactly one entry, so remaining falls by one each time, skipped or not.
    const int expected[] = {1, -1, -1, 3, -1, 5, 6};
    int remaining = 0;
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(read_one(q, remaining), expected[i]) << i;
        EXPECT_EQ(remaining, 6 - i);
    }
    EXPECT_EQ(read_one(q, remaining), -1);
    EXPECT_EQ(remaining, 0);
    EXPECT_EQ(free_buffers(*pool), 700u);
}

TEST_F(FramesQueueTest, PauseSkipsNonKeyVideoOnly) {
    frames_queue q(64);
    // The pause is set while the queue is still empty and applies to frames inserted afterwards.
    EXPECT_TRUE(q.pause());
    q.insert(video(1));
    q.insert(audio(2));
    q.insert(of_type(MEDIA_WHOLE_FRAME, 3));
    q.insert(of_type(MEDIA_TRANSPORT_STREAM, 4));
    int remaining;
    EXPECT_EQ(read_one(q, remaining), -1);
    EXPECT_EQ(read_one(q, remaining), 2);
    EXPECT_EQ(read_one(q, remaining), 3);
    EXPECT_EQ(read_one(q, remaining), 4);
}

TEST_F(FramesQueueTest, DestructorReleasesEveryFrameOnce) {
    {
        frames_queue q(64);
        for (int i = 0; i < 10; ++i) {
            q.insert(video(uint8_t(i), i == 0));
            q.insert(nullptr);
        }
        int remaining;
        // One read leaves 19 entries, nine frames and ten markers, so the destructor has to cope
        // with null entries between the frames.
        EXPECT_EQ(read_one(q, remaining), 0);
    }
    EXPECT_EQ(free_buffers(*pool), 700u);
}

// A queue that fills and empties over and over keeps its nodes.
TEST_F(FramesQueueTest, SteadyUseReusesNodes) {
    frames_queue q(512);
    int remaining;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 300; ++i) q.insert(audio(uint8_t(i)));
        // Reading ends only when a read gives nothing and nothing remains. The last frame already
        // reports 0 remaining but has a valid sequence, so one more read finds the queue empty and
        // stops the loop.
        while (read_one(q, remaining) != -1 || remaining > 0) {
        }
        // At most 300 frames wait at once, below the capacity of 512, so nothing is trimmed. The
        // bound allows two nodes beyond those 300, however many rounds have run.
        ASSERT_LE(q.nodes(), 302);
    }
}

}  // namespace
