#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "batch_meter.h"
#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "media/demux_handler.h"
#include "media/demux_progressive.h"
#include "support/progressive_payloads.h"

namespace {

constexpr int kBatch = 8;
constexpr uint32_t kSlot = 1452;
constexpr size_t kPacketsPerPayload = 7;

class SpeedSink : public demux_handler {
public:
    void on_video_started() override {}
    void on_audio_started() override {}
    bool on_demuxed_frame(CBuffer*, bool, long long, bool, int, int, bool, int) override { return false; }
    void on_rate_adjust(double) override {}
    void on_migrate_done(int) override {}
};

// One payload into the cache and one packet out to the host per step, in
// steady state: only queueBuffer and GetFrame (with the host's release) are
// timed and their allocations counted, not filling the network buffers.
void BM_QueueBufferGetFrame(benchmark::State& state) {
    const bool in_file = state.range(0) != 0;
    // av.ts as the source hands it on: two bytes, then 1332 bytes of media
    // header and seven transport packets (the last, shorter one left out).
    std::vector<Bytes> payloads = ts_media_payloads(read_ts_fixture("av.ts"), kPacketsPerPayload, ts_header_of(0, 0), 40);
    payloads.pop_back();
    auto pool = std::make_shared<CBufferPool>(kSlot, uint16_t(0));
    pool->set_size(kBatch);
    FILE* file = in_file ? std::tmpfile() : nullptr;
    SpeedSink handler;
    auto d = demux_progressive::create(600, &handler, file, 256 * kSlot, {}, {}, false, state.range(1) != 0, nullptr, nullptr);
    if (!d) {
        state.SkipWithError("no demultiplexer");
        return;
    }
    CBuffer* in[kBatch];
    int index = 0;
    size_t next = 0;
    batch_meter meter;
    for (auto _ : state) {
        for (CBuffer*& buf : in) {
            buf = pool->GetBuffer();
            const Bytes& p = payloads[next++ % payloads.size()];
            std::memcpy(buf->data, p.data(), p.size());
            buf->length = uint32_t(p.size());
        }
        meter.measure(state, kBatch, [&] {
            for (CBuffer* buf : in) d->queueBuffer(buf, index++);
            for (int i = 0; i < kBatch; ++i) {
                CBuffer* out = d->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
                if (out) out->release();
            }
        });
    }
    meter.report(state, "packet");
    d.reset();
    if (file) std::fclose(file);
}
BENCHMARK(BM_QueueBufferGetFrame)->ArgNames({"file_queue", "parse_pts"})->Args({0, 1})->Args({0, 0})->Args({1, 1})->UseManualTime();

}  // namespace
