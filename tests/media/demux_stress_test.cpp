#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "media/demux.h"
#include "support/log_capture.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"

namespace {

// Every video frame is a key frame with an audio frame between, so that the
// reader never skips a frame and every frame that leaves the queue unread
// was released by an insert. An insert may release at most one key frame,
// the oldest entry an overflow drops, and only before anything else it
// drops; the trim stops at every key frame.
constexpr uint32_t kFrames = 60000;
constexpr uint32_t kAudioPerVideo = 1;

struct FrameRecord {
    CBuffer* buffer = nullptr;
    bool key = false;
};

uint32_t number_of(const uint8_t* data) { return load_u32le(data); }

class BufferRecorder : public demux_handler {
public:
    explicit BufferRecorder(std::vector<FrameRecord>& frames) : m_frames(frames) {}
    void on_video_started() override {}
    void on_audio_started() override {}
    bool on_demuxed_frame(CBuffer* frame, bool, long long, bool key, int, int, bool, int) override {
        if (frame) {
            const uint32_t n = number_of(frame->data + frame->offset + MediaHeader::kSize);
            m_frames[n].buffer = frame;
            m_frames[n].key = key;
            delivered.push_back(n);
        }
        return false;
    }
    void on_rate_adjust(double) override {}
    void on_migrate_done(int) override {}

    std::vector<uint32_t> delivered;

private:
    std::vector<FrameRecord>& m_frames;
};

Bytes numbered(uint32_t n, size_t length) {
    Bytes data = frame_data(n, length);
    store_u32le(data.data(), n);
    return data;
}

TEST(DemuxStressTest, ReaderTrimsAndStatisticsOnThreeThreads) {
    LogCapture log(LOG_WARNING);
    std::vector<FrameRecord> frames(kFrames);
    std::vector<std::atomic<uint8_t>> read_flags(kFrames);
    for (auto& f : read_flags) f.store(0);
    BufferRecorder recorder(frames);
    auto net = std::make_shared<CBufferPool>(1452, 0);
    net->set_size(64);
    std::shared_ptr<CBufferPool> video_pool, audio_pool;

    std::vector<uint32_t> read_order;
    uint32_t violations = 0;
    uint32_t key_frames_dropped = 0;
    DemuxStats final_stats;
    {
        demux d(&recorder, false);
        video_pool = d.frame_pool(false);
        audio_pool = d.frame_pool(true);
        std::atomic<bool> done{false};
        std::atomic<uint32_t> inserted{0};

        std::thread reader([&] {
            uint32_t reads = 0;
            for (;;) {
                const bool finished = done.load();
                bool audio;
                long long pts;
                int remaining = 0;
                CBuffer* f = d.GetFrame(&audio, &pts, nullptr, nullptr, &remaining, nullptr, nullptr, nullptr);
                if (f) {
                    const uint32_t n = number_of(f->data + f->offset);
                    read_order.push_back(n);
                    read_flags[n].store(1, std::memory_order_relaxed);
                    f->release();
                    // A little slower than the producer, at a rate of its
                    // own, so that the queue stays at the brim and inserts
                    // trim while this thread reads; now and then it stops
                    // until the queue has overflowed for sure.
                    const uint32_t mark = inserted.load();
                    if (++reads % 1024 == 0) {
                        while (!done.load() && inserted.load() < mark + 80) std::this_thread::yield();
                    } else {
                        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(300 * (n % 7));
                        while (std::chrono::steady_clock::now() < until) {
                        }
                    }
                } else if (finished && remaining == 0) {
                    return;
                } else {
                    std::this_thread::yield();
                }
            }
        });
        std::thread statistics([&] {
            DemuxStats s;
            while (!done.load()) {
                d.getStats(&s);
                std::this_thread::yield();
            }
        });

        // Frames handed to the queue and not yet seen to leave it, oldest
        // first.
        std::deque<uint32_t> live;
        size_t seen = 0;
        for (uint32_t n = 0; n < kFrames; ++n) {
            const bool video = n % (kAudioPerVideo + 1) == 0;
            const MediaHeader h = video ? video_header(uint8_t(n), true, 200) : audio_header(uint8_t(n), 100);
            d.queueBuffer(buffer_with(*net, media_payload(h, numbered(n, video ? 200 : 100))), int(n));
            inserted.fetch_add(1);
            const size_t older = live.size();
            std::vector<CBuffer*> claimed;
            for (; seen < recorder.delivered.size(); ++seen) {
                live.push_back(recorder.delivered[seen]);
                claimed.push_back(frames[recorder.delivered[seen]].buffer);
            }

            // What left the queue during this call without being read; a
            // buffer freed (or claimed again by a newer frame) was released.
            std::vector<uint32_t> released;
            size_t position = 0;
            for (auto it = live.begin(); it != live.end(); ++position) {
                const FrameRecord& f = frames[*it];
                const bool reused = position < older && std::find(claimed.begin(), claimed.end(), f.buffer) !=
                                                            claimed.end();
                if (f.buffer->refcount.load(std::memory_order_acquire) != 0 && !reused) {
                    ++it;
                    continue;
                }
                if (!read_flags[*it].load(std::memory_order_relaxed)) released.push_back(*it);
                it = live.erase(it);
            }
            std::this_thread::yield();
            for (size_t i = 0; i < released.size(); ++i) {
                if (!frames[released[i]].key) continue;
                ++key_frames_dropped;
                if (i != 0) ++violations;
            }
        }
        done.store(true);
        reader.join();
        statistics.join();
        d.getStats(&final_stats);
    }
    EXPECT_EQ(violations, 0u);
    // Read at most once, in the order sent.
    for (size_t i = 1; i < read_order.size(); ++i) ASSERT_LT(read_order[i - 1], read_order[i]) << i;
    EXPECT_EQ(final_stats.video_frames_read + final_stats.audio_frames_read, read_order.size());
    EXPECT_EQ(final_stats.video_frames + final_stats.audio_frames, recorder.delivered.size());
    EXPECT_GT(log.count("OVERFLOW"), 0u) << "no trim was forced";
    EXPECT_EQ(log.count("not referenced"), 0u);
    EXPECT_EQ(free_buffers(*net), 64u);
    EXPECT_EQ(free_buffers(*video_pool), 64u);
    EXPECT_EQ(free_buffers(*audio_pool), 64u);
    std::printf("%zu of %u frames read, %u key frames dropped as an overflow's oldest\n", read_order.size(),
                kFrames, key_frames_dropped);
}

}  // namespace
