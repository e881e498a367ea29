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

// One way into the receiver: its own (as in qos_bench's BM_QueueBuffer) or
// through a source's on_message. Each has its own simulated link; the same
// settings and seed give both the same datagrams.
class Path {
public:
    Path(const LinkSettings& settings, bool through_source) : m_settings(settings), m_through_source(through_source) {
        restart();
    }
    ~Path() { drop(); }

    // The next batch of datagrams and their arrival times, restarting the
    // stream when it ends.
    void fill(CBuffer* (&datagrams)[kBatch], int64_t (&times)[kBatch]) {
        int n = 0;
        while (n < kBatch) {
            if (m_link->next_arrival(datagrams[n], times[n])) {
                ++n;
                continue;
            }
            for (int i = 0; i < n; ++i) datagrams[i]->release();
            n = 0;
            restart();
        }
    }
    void feed(CBuffer* datagram) {
        if (m_through_source)
            m_source->on_message(datagram);
        else
            m_link->receiver().queueBuffer(datagram);
    }

private:
    void drop() {
        if (m_source) m_source->stop();
        m_source.reset();
        m_link.reset();
    }
    void restart() {
        drop();
        m_link = std::make_unique<LinkSimulation>(m_settings);
        if (m_through_source) {
            m_channel = std::make_shared<LinkChannel>(*m_link);
            m_source = std::make_shared<network_source>(nullptr, &m_sink, stream_guid("bench", 5), m_io);
            m_source->init_network(LinkSimulation::ssrc(), m_channel);
            m_source->init_qos(LinkSimulation::ssrc(), m_settings.qos, m_settings.packet_rate, false);
            m_source->start();
        }
        CBuffer* datagram = nullptr;
        int64_t at = 0;
        for (int i = 0; i < kWarmUpDatagrams && m_link->next_arrival(datagram, at); ++i) {
            FakeClock::set_monotonic_us(at);
            feed(datagram);
        }
    }

    LinkSettings m_settings;
    bool m_through_source;
    boost::asio::io_service m_io;
    Sink m_sink;
    std::unique_ptr<LinkSimulation> m_link;
    std::shared_ptr<LinkChannel> m_channel;
    std::shared_ptr<network_source> m_source;
};

// What the source adds per packet on the way from on_message to its data
// handler, over the receiver's own queueBuffer on the same stream and link.
// The two paths take turns batch by batch, so that a busy machine slows both
// alike; only the feeding is timed and its allocations counted.
void BM_SourceOnMessage(benchmark::State& state) {
    FakeClock::enable();
    LinkSettings settings;
    settings.packets = 1000000;
    settings.loss = double(state.range(0)) / 100;
    {
        Path paths[2] = {Path(settings, false), Path(settings, true)};
        CBuffer* datagrams[kBatch];
        int64_t times[kBatch];
        double seconds[2] = {0, 0};
        uint64_t allocations[2] = {0, 0};
        uint64_t packets = 0;
        for (auto _ : state) {
            for (int p = 0; p < 2; ++p) {
                paths[p].fill(datagrams, times);
                const uint64_t allocations_before = heap_allocations();
                const auto start = std::chrono::steady_clock::now();
                for (int i = 0; i < kBatch; ++i) {
                    FakeClock::set_monotonic_us(times[i]);
                    paths[p].feed(datagrams[i]);
                }
                const auto end = std::chrono::steady_clock::now();
                allocations[p] += heap_allocations() - allocations_before;
                seconds[p] += std::chrono::duration<double>(end - start).count();
            }
            packets += kBatch;
        }
        state.SetItemsProcessed(int64_t(packets));
        state.counters["receiver_ns"] = seconds[0] * 1e9 / double(packets);
        state.counters["source_ns"] = seconds[1] * 1e9 / double(packets);
        state.counters["added_ns"] = (seconds[1] - seconds[0]) * 1e9 / double(packets);
        state.counters["source_allocs_per_packet"] = double(allocations[1]) / double(packets);
    }
    FakeClock::disable();
}
BENCHMARK(BM_SourceOnMessage)->ArgNames({"loss_pct"})->Arg(0)->Arg(5);

}  // namespace

BENCHMARK_MAIN();
