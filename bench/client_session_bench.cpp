#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "batch_meter.h"
#include "client/client_session.h"
#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "media/demux.h"
#include "qos/qos_settings.h"
#include "sources/data_source.h"
#include "sources/source_info.h"
#include "support/media_payloads.h"

namespace {

constexpr int kBatch = 16;
constexpr size_t kFragmentData = 1422;

// Hands the session its stream information and nothing else.
class InfoSource : public data_source {
public:
    InfoSource() : data_source(nullptr, stream_guid("bench", 5)) {}
    int get_type() override { return 0; }
};

struct Bench {
    // watched: automatic migration on, over a ladder of three steps.
    explicit Bench(int stream_type, bool watched = false)
        : session(std::make_shared<client_session>(nullptr, nullptr, thread, previous_ssrc, net, watched)) {
        net->set_size(kBatch * 2);
        if (watched) {
            // The connect's job never runs: the job thread is not started.
            client_session::channel_list ladder = {{"low", 500000}, {"mid", 1000000}, {"high", 2000000}};
            session->connect_udp(node_guid(), session_guid(), ladder, 2, QoSSettings(), "127.0.0.1", 9, false, "",
                                 -1.0f, nullptr);
        }
        if (stream_type < 0) return;
        SourceInfo info;
        info.streamType = uint8_t(stream_type);
        session->on_data_source_new_info(std::make_shared<InfoSource>(), &info);
    }

    client_thread thread;
    unsigned long previous_ssrc = 0;
    std::shared_ptr<CBufferPool> net = std::make_shared<CBufferPool>(1452, 0);
    std::shared_ptr<client_session> session;
};

// Only the delivery (and the reads after each payload, unless
// delivery_only) is timed and its allocations counted; copying the payloads
// into network buffers is not. delivery_only reads after the whole batch.
void run(benchmark::State& state, const std::shared_ptr<CBufferPool>& net, const std::vector<Bytes>& cycle,
         const std::function<void(CBuffer*)>& deliver, const std::function<uint64_t()>& read_all,
         bool delivery_only = false) {
    CBuffer* batch[kBatch];
    size_t next = 0;
    uint64_t frames = 0;
    // The first batches grow the frame queue's list to its working size.
    batch_meter meter(4096);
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
                deliver(b);
                if (!delivery_only) frames += read_all();
            }
        });
        if (delivery_only) frames += read_all();
    }
    meter.report(state, "payload");
    state.counters["frames_per_payload"] = double(frames) / double(meter.items());
}

uint64_t drain(const std::function<CBuffer*(int*)>& get) {
    uint64_t frames = 0;
    for (;;) {
        int remaining = 0;
        CBuffer* f = get(&remaining);
        if (f) {
            ++frames;
            f->release();
        } else if (remaining == 0) {
            return frames;
        }
    }
}

std::vector<Bytes> video_cycle() {
    std::vector<Bytes> cycle;
    for (uint32_t n = 0; n < 256; ++n) {
        const std::vector<Bytes> fragments =
            fragment_frame(video_header(uint8_t(n), true), frame_data(n, 10 * kFragmentData), kFragmentData);
        cycle.insert(cycle.end(), fragments.begin(), fragments.end());
    }
    return cycle;
}

std::vector<Bytes> ts_cycle() {
    MediaHeader h;
    h.media_type = MEDIA_TRANSPORT_STREAM;
    std::vector<Bytes> cycle;
    for (uint32_t n = 0; n < 64; ++n) cycle.push_back(media_payload(h, frame_data(n, 7 * 188)));
    return cycle;
}

// With the migration watch on, each payload carries the next sequence
// number, so that the watch runs its whole check and finds no gap.
void session_path(benchmark::State& state, int stream_type, const std::vector<Bytes>& cycle, bool watched = false,
                  bool delivery_only = false) {
    Bench b(stream_type, watched);
    client_session& s = *b.session;
    uint32_t seq = 0;
    run(
        state, b.net, cycle, [&](CBuffer* p) { s.on_data_source_new_data(p, int(seq++ & 0xFFFF), 0); },
        [&] {
            return drain([&](int* remaining) {
                return s.GetFrame(nullptr, nullptr, nullptr, nullptr, remaining, nullptr, nullptr, nullptr);
            });
        },
        delivery_only);
}

void demux_path(benchmark::State& state, bool pass_through, const std::vector<Bytes>& cycle,
                bool delivery_only = false) {
    auto net = std::make_shared<CBufferPool>(1452, 0);
    net->set_size(kBatch * 2);
    demux d(nullptr, pass_through);
    run(
        state, net, cycle, [&](CBuffer* p) { d.queueBuffer(p, 0); },
        [&] {
            return drain([&](int* remaining) {
                return d.GetFrame(nullptr, nullptr, nullptr, nullptr, remaining, nullptr, nullptr, nullptr);
            });
        },
        delivery_only);
}

// Video key frames of ten fragments through the session and the reassembling
// demultiplexer, read as they complete.
void BM_SessionPlain(benchmark::State& state) { session_path(state, 0x00, video_cycle()); }
BENCHMARK(BM_SessionPlain)->UseManualTime();

void BM_SessionPlainWatched(benchmark::State& state) { session_path(state, 0x00, video_cycle(), true); }
BENCHMARK(BM_SessionPlainWatched)->UseManualTime();

void BM_DemuxPlainAlone(benchmark::State& state) { demux_path(state, false, video_cycle()); }
BENCHMARK(BM_DemuxPlainAlone)->UseManualTime();

// Transport-stream payloads passed through to the reader.
void BM_SessionPassThrough(benchmark::State& state) { session_path(state, 0x02, ts_cycle()); }
BENCHMARK(BM_SessionPassThrough)->UseManualTime();

void BM_SessionPassThroughWatched(benchmark::State& state) { session_path(state, 0x02, ts_cycle(), true); }
BENCHMARK(BM_SessionPassThroughWatched)->UseManualTime();

void BM_DemuxPassThroughAlone(benchmark::State& state) { demux_path(state, true, ts_cycle()); }
BENCHMARK(BM_DemuxPassThroughAlone)->UseManualTime();

// The data path alone, the migration watch on, against the demultiplexer
// alone: the difference is the session's share of each payload.
void BM_SessionPlainWatchedDelivery(benchmark::State& state) { session_path(state, 0x00, video_cycle(), true, true); }
BENCHMARK(BM_SessionPlainWatchedDelivery)->UseManualTime();

void BM_DemuxPlainDelivery(benchmark::State& state) { demux_path(state, false, video_cycle(), true); }
BENCHMARK(BM_DemuxPlainDelivery)->UseManualTime();

void BM_SessionPassThroughWatchedDelivery(benchmark::State& state) {
    session_path(state, 0x02, ts_cycle(), true, true);
}
BENCHMARK(BM_SessionPassThroughWatchedDelivery)->UseManualTime();

void BM_DemuxPassThroughDelivery(benchmark::State& state) { demux_path(state, true, ts_cycle(), true); }
BENCHMARK(BM_DemuxPassThroughDelivery)->UseManualTime();

// The session's own share: without a demultiplexer it releases each payload,
// against the bare release of the same buffers.
void BM_SessionReleasing(benchmark::State& state) {
    Bench b(-1);
    client_session& s = *b.session;
    run(
        state, b.net, ts_cycle(), [&](CBuffer* p) { s.on_data_source_new_data(p, 0, 0); },
        [] { return uint64_t(0); });
}
BENCHMARK(BM_SessionReleasing)->UseManualTime();

void BM_ReleaseAlone(benchmark::State& state) {
    auto net = std::make_shared<CBufferPool>(1452, 0);
    net->set_size(kBatch * 2);
    run(
        state, net, ts_cycle(), [](CBuffer* p) { p->release(); }, [] { return uint64_t(0); });
}
BENCHMARK(BM_ReleaseAlone)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
