#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "batch_meter.h"
#include "foundation/clock.h"
#include "support/link_simulation.h"

namespace {

// Datagrams handed over per timed batch: 16 ms of stream, less than one way
// on the link, so that no request made in a batch could be answered in it.
constexpr int kBatch = 8;
constexpr int kWarmUpDatagrams = 20000;

// The receiver with its engine in steady state on the simulated link: only
// the queueBuffer calls are timed and their allocations counted; building
// and scheduling the datagrams is not. Each call also sets the fake clock,
// which BM_FakeClockSet measures alone. With jitter_ms, the link delays each
// datagram by up to that much more and the receiver holds packets as long.
void BM_QueueBuffer(benchmark::State& state) {
    FakeClock::enable();
    LinkSettings settings;
    settings.packets = 1000000;
    settings.loss = double(state.range(0)) / 100;
    settings.jitter_ms = uint32_t(state.range(1));
    settings.qos.jitter = settings.jitter_ms;
    std::unique_ptr<LinkSimulation> link;
    CBuffer* datagrams[kBatch];
    int64_t times[kBatch];

    auto restart = [&] {
        link.reset();
        link = std::make_unique<LinkSimulation>(settings);
        CBuffer* datagram = nullptr;
        int64_t at = 0;
        for (int i = 0; i < kWarmUpDatagrams && link->next_arrival(datagram, at); ++i) {
            FakeClock::set_monotonic_us(at);
            link->receiver().queueBuffer(datagram);
        }
    };
    restart();

    batch_meter meter;
    for (auto _ : state) {
        int n = 0;
        while (n < kBatch) {
            if (link->next_arrival(datagrams[n], times[n])) {
                ++n;
                continue;
            }
            for (int i = 0; i < n; ++i) datagrams[i]->release();
            n = 0;
            restart();
        }
        meter.measure(state, kBatch, [&] {
            for (int i = 0; i < kBatch; ++i) {
                FakeClock::set_monotonic_us(times[i]);
                link->receiver().queueBuffer(datagrams[i]);
            }
        });
    }
    meter.report(state, "packet");
    link.reset();
    FakeClock::disable();
}
BENCHMARK(BM_QueueBuffer)
    ->ArgNames({"loss_pct", "jitter_ms"})
    ->Args({0, 0})
    ->Args({0, 10})
    ->Args({5, 0})
    ->Args({5, 10})
    ->UseManualTime();

void BM_FakeClockSet(benchmark::State& state) {
    FakeClock::enable();
    int64_t us = 1000000;
    for (auto _ : state) FakeClock::set_monotonic_us(us += 2000);
    FakeClock::disable();
}
BENCHMARK(BM_FakeClockSet);

// Residual loss of 10^5 packets at 500 packets per second, 20 ms each way,
// a fixed release delay of 4 x RTT (160 ms): first transmissions lost at
// loss_pct, retransmissions lost at the same rate when retx_lossy is set,
// requests never.
void BM_ResidualLoss(benchmark::State& state) {
    LinkResult result;
    for (auto _ : state) {
        FakeClock::enable();
        LinkSettings settings;
        settings.packets = 100000;
        settings.loss = double(state.range(0)) / 100;
        settings.retransmission_loss = state.range(1) ? settings.loss : 0;
        LinkSimulation link(settings);
        result = link.run();
        FakeClock::disable();
    }
    state.counters["lost_first"] = result.lost_first;
    state.counters["missing"] = result.missing;
    state.counters["residual_pct"] = 100 * result.residual_loss();
    state.counters["recovered"] = result.arq.Recovered;
    state.counters["retransmissions"] = result.retransmissions;
}
BENCHMARK(BM_ResidualLoss)
    ->ArgNames({"loss_pct", "retx_lossy"})
    ->ArgsProduct({{1, 5, 10, 20}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
