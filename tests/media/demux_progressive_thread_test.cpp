#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "media/demux_progressive.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"
#include "support/progressive_payloads.h"
#include "support/wait.h"

namespace {

constexpr uint32_t kSlot = 1452;

// Which threads the speed reaches the handler on.
class ThreadRecordingHandler : public RecordingDemuxHandler {
public:
    void on_video_started() override {}
    void on_audio_started() override {}
    void on_rate_adjust(double) override {
        std::lock_guard<std::mutex> hold(m_mutex);
        threads.push_back(std::this_thread::get_id());
    }
    void on_migrate_done(int) override {}
    std::vector<std::thread::id> rate_threads() {
        std::lock_guard<std::mutex> hold(m_mutex);
        return threads;
    }

private:
    std::mutex m_mutex;
    std::vector<std::thread::id> threads;
};

// A reader with its own reference loops GetFrame and the fullness, holding a
// few packets at a time, while the job thread feeds the cache, seeks inside
// it and out of it; at the end the demultiplexer goes while the reader
// still holds packets. Time is the fake clock, moved on by the feeder.
TEST(DemuxProgressiveThreads, ReaderAgainstFeederAndSeeks) {
    FakeClock::enable();
    auto payload_pool = std::make_shared<CBufferPool>(kSlot, uint16_t(0));
    payload_pool->set_size(64);
    ThreadRecordingHandler handler;
    client_thread thread;
    thread.start();
    std::thread::id job_thread;
    std::atomic<bool> known{false};
    thread.add_job([&] {
        job_thread = std::this_thread::get_id();
        known = true;
    });
    ASSERT_TRUE(wait_until([&] { return known.load(); }));

    std::shared_ptr<demux_progressive> d = demux_progressive::create(
        600, &handler, nullptr, 64 * kSlot, {}, {}, false, false, nullptr,
        [&thread](const std::function<void()>& job) { thread.add_job(job); });
    ASSERT_NE(d, nullptr);

    std::atomic<bool> reading{true};
    std::atomic<bool> let_go{false};
    std::atomic<uint32_t> read{0};
    std::thread reader([mine = d, &reading, &let_go, &read]() mutable {
        std::deque<CBuffer*> held;
        while (reading) {
            if (CBuffer* packet =
                    mine->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
                ++read;
                held.push_back(packet);
                if (held.size() > 5) {
                    held.front()->release();
                    held.pop_front();
                }
            }
            unsigned ms = 0;
            double max_percent = 0;
            long last = 0;
            mine->buffer_fullness(ms, &max_percent, &last);
        }
        while (!let_go) std::this_thread::yield();
        // The last reference, with packets still out.
        mine.reset();
        for (CBuffer* packet : held) packet->release();
    });

    // The server's seek sequence and the payload times, on the job thread.
    struct Feed {
        int index = 0;
        uint8_t seek = 0;
        int64_t ms = 299000;
    };
    auto feed = std::make_shared<Feed>();
    std::atomic<int> rounds_done{0};
    const int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        thread.add_job([d, feed, round, &payload_pool, &rounds_done] {
            for (int i = 0; i < 8; ++i) {
                // A key packet first, so that a seek to any of them is served.
                Bytes packets = pes_start_packet(0x100, uint8_t(i), 0xE0, 0, true);
                packets.resize(7 * 188, 0);
                d->queueBuffer(buffer_with(*payload_pool, media_payload(ts_header_of(0, feed->ms, feed->seek), packets)),
                               feed->index++);
                feed->ms += 100;
            }
            if (round % 5 == 2 && !d->seek(50.0f)) feed->seek = (feed->seek + 1) & 3;
            if (round % 5 == 4) {
                d->seek_by_bytes(0);
                feed->seek = (feed->seek + 1) & 3;
                feed->ms = 299000;
            }
            FakeClock::advance_ms(300);
            ++rounds_done;
        });
        // Let the reader in on the packets of every round that does not seek.
        const uint32_t before = read.load();
        ASSERT_TRUE(wait_until([&] { return rounds_done.load() == round + 1; }));
        if (round % 5 != 2 && round % 5 != 4) {
            EXPECT_TRUE(wait_until([&] { return read.load() > before; })) << round;
        }
    }
    reading = false;
    d.reset();
    let_go = true;
    reader.join();
    thread.stop();
    EXPECT_GT(read.load(), 0u);
    const std::vector<std::thread::id> rate_threads = handler.rate_threads();
    EXPECT_GT(rate_threads.size(), 2u);
    for (const std::thread::id& id : rate_threads) EXPECT_EQ(id, job_thread);
    EXPECT_EQ(free_buffers(*payload_pool), 64u);
    FakeClock::disable();
}

}  // namespace
