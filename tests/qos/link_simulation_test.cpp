#include "support/link_simulation.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"

namespace {

class LinkSimulationTest : public ::testing::Test {
protected:
    void SetUp() override { FakeClock::enable(); }
    void TearDown() override { FakeClock::disable(); }

    static LinkResult run(const LinkSettings& settings) {
        LinkSimulation simulation(settings);
        return simulation.run();
    }
};

// 500 packets per second, 20 ms each way, release after 4 x RTT.
LinkSettings lossy(double loss) {
    LinkSettings s;
    s.packets = 20000;
    s.loss = loss;
    return s;
}

void expect_every_packet_once_in_order(const LinkResult& r) {
    EXPECT_EQ(r.missing, 0u);
    EXPECT_EQ(r.delivered, r.sent);
    EXPECT_EQ(r.repeated, 0u);
    EXPECT_EQ(r.out_of_order, 0u);
    EXPECT_EQ(r.arq.Recovered, r.lost_first);
    EXPECT_EQ(r.arq.Lost, 0u);
}

TEST_F(LinkSimulationTest, RandomLossIsRecoveredExactlyOnceInOrder) {
    // Also with a delay that varies by up to 10 ms, held out by the receiver.
    for (uint32_t jitter : {0u, 10u}) {
        LinkSettings s = lossy(0.05);
        s.jitter_ms = jitter;
        s.qos.jitter = jitter;
        const LinkResult r = run(s);
        EXPECT_GT(r.lost_first, 800u);
        expect_every_packet_once_in_order(r);
    }
}

TEST_F(LinkSimulationTest, BurstsOfTwentyAreRecoveredExactlyOnceInOrder) {
    LinkSettings s = lossy(0.0);
    s.burst_every = 500;
    const LinkResult r = run(s);
    EXPECT_EQ(r.lost_first, (s.packets / 500 - 1) * 20);
    EXPECT_EQ(r.arq.MaxBurstLoss, 20u);
    expect_every_packet_once_in_order(r);
}

// Silences longer than half the receiver's queues (2048 slots each at 500
// packets per second and 160 ms): what arrived around them still arrives
// once and in order, and only what fell into them is missing.
TEST_F(LinkSimulationTest, LongOutagesLoseOnlyWhatFellIntoThem) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        LinkSettings s = lossy(0.01);
        s.seed = seed;
        s.packets = 30000;
        s.outage_every = 8000;
        s.outage_min = 1100;
        s.outage_max = 3000;
        const LinkResult r = run(s);
        EXPECT_GT(r.lost_in_outages, 0u);
        EXPECT_EQ(r.repeated, 0u);
        EXPECT_EQ(r.out_of_order, 0u);
        EXPECT_EQ(r.delivered + r.missing, r.sent);
        // Beyond the outages, at most the packets lost just before one,
        // whose retransmissions it swallowed.
        EXPECT_GE(r.missing, r.lost_in_outages);
        EXPECT_LE(r.missing, r.lost_in_outages + 40);
        EXPECT_EQ(r.arq.Lost, r.missing);
    }
}

// Given payloads ride the packets, the link swaps neighbours now and then,
// and the sink sees every payload once, in order, byte for byte.
TEST_F(LinkSimulationTest, CarriedPayloadsReachTheSinkInOrderDespiteSwaps) {
    auto payloads = std::make_shared<std::vector<std::vector<uint8_t>>>();
    for (uint32_t i = 0; i < 3000; ++i) {
        std::vector<uint8_t> p(1 + i % 1400);
        for (size_t j = 0; j < p.size(); ++j) p[j] = uint8_t(i * 7 + j);
        payloads->push_back(p);
    }
    LinkSettings s = lossy(0.05);
    s.payloads = payloads;
    s.reorder = 0.05;
    s.jitter_ms = 5;
    s.qos.jitter = 5;
    std::vector<uint32_t> order;
    uint32_t mismatches = 0;
    s.sink = [&](CBuffer* datagram, uint32_t index) {
        const std::vector<uint8_t>& expected = (*payloads)[index];
        const uint8_t* start = datagram->data + datagram->offset;
        if (datagram->length != 12 + expected.size() ||
            !std::equal(expected.begin(), expected.end(), start + 12))
            ++mismatches;
        order.push_back(index);
        datagram->release();
    };
    LinkSimulation simulation(s);
    const LinkResult r = simulation.run();
    EXPECT_GT(r.lost_first, 100u);
    EXPECT_GT(r.swapped, 100u);
    expect_every_packet_once_in_order(r);
    EXPECT_EQ(mismatches, 0u);
    ASSERT_EQ(order.size(), payloads->size());
    for (uint32_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
}

TEST_F(LinkSimulationTest, SameSeedSameRun) {
    LinkSettings s = lossy(0.05);
    s.packets = 3000;
    s.retransmission_loss = 0.2;
    const LinkResult a = run(s);
    const LinkResult b = run(s);
    EXPECT_EQ(a.lost_first, b.lost_first);
    EXPECT_EQ(a.lost_retransmissions, b.lost_retransmissions);
    EXPECT_EQ(a.missing, b.missing);
    EXPECT_EQ(a.arq, b.arq);
}

// With retransmissions lost too, some packets cannot make it within the
// latency; what is left over is reported, and what does arrive still
// arrives once and in order.
TEST_F(LinkSimulationTest, ResidualLossWhenRetransmissionsAreLostToo) {
    LinkSettings s = lossy(0.05);
    s.retransmission_loss = 0.05;
    const LinkResult r = run(s);
    EXPECT_EQ(r.delivered + r.missing, r.sent);
    EXPECT_EQ(r.repeated, 0u);
    EXPECT_EQ(r.out_of_order, 0u);
    EXPECT_EQ(r.arq.Lost, r.missing);
    RecordProperty("residual_loss_ppm", int(r.residual_loss() * 1e6));
    std::printf("5%% loss, retransmissions lost at 5%%: %u of %u packets missing (%.4f%%)\n", r.missing, r.sent,
                100 * r.residual_loss());
}

// A progressive stream: 25-bit numbers, delivered as they come and
// retransmissions at once, so order is not kept, but every packet must
// arrive; overtaken packets and copies that arrive late are not losses.
LinkSettings progressive(uint32_t first_seq) {
    LinkSettings s;
    s.progressive = true;
    s.packets = 70000;
    s.packet_rate = 2000;
    s.first_seq = first_seq;
    s.loss = 0.05;
    s.reorder = 0.02;
    s.duplicate = 0.02;
    s.duplicate_delay_ms = 300;
    return s;
}

// From 0, as a fresh transfer, across bit 16; after a reset (a seek), across
// bit 24 and the wrap of the 25-bit space.
TEST_F(LinkSimulationTest, ProgressiveNumbersReachTheReceiverWholeAcrossTheirWraps) {
    for (uint32_t first_seq : {0u, (1u << 24) - 30000, (1u << 25) - 30000}) {
        LinkSimulation simulation(progressive(first_seq));
        if (first_seq != 0) simulation.receiver().Reset(0);
        const LinkResult r = simulation.run();
        EXPECT_GT(r.lost_first, 3000u) << first_seq;
        EXPECT_EQ(r.missing, 0u) << first_seq;
        EXPECT_EQ(r.delivered - r.repeated, r.sent) << first_seq;
        EXPECT_GT(r.out_of_order, 0u) << first_seq;
    }
}

}  // namespace
