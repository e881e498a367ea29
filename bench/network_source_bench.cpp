#include <chrono>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>
#include <boost/asio/io_service.hpp>

#include "allocation_counter.h"
#include "foundation/buffer.h"
#include "foundation/clock.h"
#include "network/send_recv_interface.h"
#include "sources/network_source.h"
#include "support/link_simulation.h"

namespace {

constexpr int kBatch = 8;
constexpr int kWarmUpDatagrams = 20000;

// The control channel as far as the data path uses it: retransmission
// requests go to the simulated server, everything else is dropped.
class LinkChannel : public SendRecvInterface {
public:
    explicit LinkChannel(LinkSimulation& link) : m_link(link) {}
    void getLocalEndpoint(address_v4*, uint16_t*) override {}
    void getEndpoint(address_v4*, uint16_t*) override {}
    void setEndpoint(address_v4, uint16_t) override {}
    bool send_ravo_message(CBuffer* msg, bool, bool, bool, bool) override {
        msg->release();
        return true;
    }
    bool send_message(CBuffer* first, CBuffer* second, bool, bool) override {
        if (second) second->release();
        return m_link.accept_request(first);
    }

private:
    LinkSimulation& m_link;
};

class Sink : public data_source_data_handler {
public:
    void on_data_source_new_data(CBuffer* payload, int, unsigned long) override {
        ++packets;
        payload->release();
    }
    bool on_data_source_new_info(std::shared_ptr<data_source>, SourceInfo*) override { return true; }
    uint64_t packets = 0;
};

// The same stream and link as the receiver's own benchmark (BM_QueueBuffer
// in qos_bench), handed to the source's on_message instead: the difference
// is what the source adds per packet on the way to its data handler.
void BM_SourceOnMessage(benchmark::State& state) {
    FakeClock::enable();
    LinkSettings settings;
    settings.packets = 1000000;
    settings.loss = double(state.range(0)) / 100;
    boost::asio::io_service io;
    Sink sink;
    std::unique_ptr<LinkSimulation> link;
    std::shared_ptr<network_source> source;
    std::shared_ptr<LinkChannel> channel;
    CBuffer* datagrams[kBatch];
    int64_t times[kBatch];

    auto restart = [&] {
        if (source) source->stop();
        source.reset();
        link.reset();
        link = std::make_unique<LinkSimulation>(settings);
        channel = std::make_shared<LinkChannel>(*link);
        source = std::make_shared<network_source>(nullptr, &sink, stream_guid("bench", 5), io);
        source->init_network(LinkSimulation::ssrc(), channel);
        source->init_qos(LinkSimulation::ssrc(), settings.qos, settings.packet_rate, false);
        source->start();
        CBuffer* datagram = nullptr;
        int64_t at = 0;
        for (int i = 0; i < kWarmUpDatagrams && link->next_arrival(datagram, at); ++i) {
            FakeClock::set_monotonic_us(at);
            source->on_message(datagram);
        }
    };
    restart();

    uint64_t packets = 0;
    uint64_t allocations = 0;
    double seconds = 0;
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
        const uint64_t allocations_before = heap_allocations();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            FakeClock::set_monotonic_us(times[i]);
            source->on_message(datagrams[i]);
        }
        const auto end = std::chrono::steady_clock::now();
        allocations += heap_allocations() - allocations_before;
        const double elapsed = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        packets += kBatch;
    }
    state.SetItemsProcessed(int64_t(packets));
    state.counters["ns_per_packet"] = seconds * 1e9 / double(packets);
    state.counters["allocs_per_packet"] = double(allocations) / double(packets);
    state.counters["delivered"] = double(sink.packets);
    source->stop();
    source.reset();
    link.reset();
    FakeClock::disable();
}
BENCHMARK(BM_SourceOnMessage)->ArgNames({"loss_pct"})->Arg(0)->Arg(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
