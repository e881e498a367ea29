#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "batch_meter.h"
#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "media/demux.h"
#include "support/media_payloads.h"

namespace {

constexpr int kBatch = 16;
constexpr size_t kFragmentData = 1422;

// The demultiplexer with a reader that takes every frame as soon as it is
// complete: only queueBuffer and the reads after it are timed and their
// allocations counted; copying the payloads into network buffers is not.
void run(benchmark::State& state, bool pass_through, const std::vector<Bytes>& cycle) {
    auto net = std::make_shared<CBufferPool>(1452, 0);
    net->set_size(kBatch * 2);
    demux d(nullptr, pass_through);
    CBuffer* batch[kBatch];
    size_t next = 0;
    uint64_t frames = 0;
    // The first batches grow the queue's list to its working size.
    batch_meter meter(4096);
    auto read_all = [&] {
        for (;;) {
            bool audio;
            long long pts;
            int remaining = 0;
            CBuffer* f = d.GetFrame(&audio, &pts, nullptr, nullptr, &remaining, nullptr, nullptr, nullptr);
            if (f) {
                ++frames;
                f->release();
            } else if (remaining == 0) {
                return;
            }
        }
    };
    for (auto _ : state) {
        for (CBuffer*& b : batch) {
            const Bytes& p = cycle[next];
            next = (next + 1) % cycle.size();
            b = net->GetBuffer();
            std::memcpy(b->data, p.data(), p.size());
            b->length = uint32_t(p.size());
        }
        meter.measure(state, kBatch, [&] {
            for (CBuffer* b : batch) {
                d.queueBuffer(b, 0);
                read_all();
            }
        });
    }
    meter.report(state, "payload");
    state.counters["frames_per_payload"] = double(frames) / double(meter.items());
}

// Video key frames of ten 1422-byte fragments, numbered in turn.
void BM_Reassembly(benchmark::State& state) {
    std::vector<Bytes> cycle;
    for (uint32_t n = 0; n < 256; ++n) {
        const std::vector<Bytes> fragments =
            fragment_frame(video_header(uint8_t(n), true), frame_data(n, 10 * kFragmentData), kFragmentData);
        cycle.insert(cycle.end(), fragments.begin(), fragments.end());
    }
    run(state, false, cycle);
}
BENCHMARK(BM_Reassembly)->UseManualTime();

// Transport-stream payloads of 7 x 188 bytes passed through.
void BM_PassThrough(benchmark::State& state) {
    MediaHeader h;
    h.media_type = MEDIA_TRANSPORT_STREAM;
    std::vector<Bytes> cycle;
    for (uint32_t n = 0; n < 64; ++n) cycle.push_back(media_payload(h, frame_data(n, 7 * 188)));
    run(state, true, cycle);
}
BENCHMARK(BM_PassThrough)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
