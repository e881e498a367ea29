/*
 * Drives QoSRecv on a fake clock and checks what reaches a recording source, when and in which
 * order. Packets carry a sender timestamp built from the local clock, so each test chooses their
 * apparent delay. They pass header checks, wait in a jitter buffer until the clock offset is
 * settled and their hold time is over, and then go to the source, by way of the retransmission
 * engine if configure_qos has set one up. No timer runs: packets leave only within queueBuffer,
 * which tests call with nullptr to poll. Most tests therefore call make, then settle, then
 * alternate arrivals with clock steps.
 */
#include "qos/qos_recv.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "qos/media_time.h"
#include "qos_test_peers.h"
#include "support/fake_ticks.h"
#include "support/log_capture.h"
#include "support/pool_probe.h"
#include "support/rtp_packets.h"

namespace {

constexpr uint32_t kSsrc = 0x1234;
// The sender's 90 kHz clock minus the local one; bit 30 set, so that the
// 31-bit arithmetic of the offset is exercised.
constexpr uint32_t kSenderOffset = 0x40000000u + 12345;
constexpr uint32_t kTicksPerMs = 90;

QoSSettings settings(uint32_t max_latency, uint32_t rtt, uint32_t jitter, bool adaptive = false) {
    return qos_settings(max_latency, rtt, jitter, adaptive);
}

class QoSRecvTest : public ::testing::Test {
protected:
    void SetUp() override { at_ms(10000); }

    void at_ms(int64_t ms) { m_clock.at_ms(ms); }
    void advance_ms(int64_t ms) { m_clock.advance_ms(ms); }
    uint32_t local_tick() const { return m_clock.ticks90k(); }

    // Builds a new receiver, so counters, clock offset and queues start empty. The recording
    // source is kept, and loops that call this more than once have to clear its delivered list
    // themselves.
    void make(uint16_t rate = 100, uint16_t latency = 1000, bool progressive = false) {
        recv = std::make_unique<QoSRecv>(&source, &source, rate, latency, progressive);
        recv->SetSSRC(kSsrc);
        m_progressive = progressive;
    }

    // A packet that left the sender transit_ms ago, the least transit being 0.
    TestPacket data(uint32_t seq, int32_t transit_ms = 0, uint8_t pt = PT_DATA) const {
        TestPacket p;
        p.payload_type = pt;
        p.seq = seq;
        // A positive transit moves the timestamp into the past, a negative one into the future:
        // -20 ms adds 1800 ticks. The unsigned arithmetic wraps as the sender's clock does.
        p.timestamp = local_tick() - uint32_t(transit_ms * int32_t(kTicksPerMs)) + kSenderOffset;
        p.ssrc = kSsrc;
        p.progressive = m_progressive;
        return p;
    }
    // Queueing hands the buffer over, so the returned pointer may already be back in the pool.
    // Tests use it only to look at the reference count.
    CBuffer* arrive(const TestPacket& p) {
        CBuffer* b = factory.make(p);
        recv->queueBuffer(b);
        return b;
    }
    CBuffer* arrive(uint32_t seq, int32_t transit_ms = 0, uint8_t pt = PT_DATA) {
        return arrive(data(seq, transit_ms, pt));
    }
    // Two clock-sync samples more than 10 ms apart with the least transit.
    void settle() {
        arrive(0, 0, PT_SYNC);
        // A sample has to come more than 10 ms after the last one to count, hence 11.
        advance_ms(11);
        arrive(0, 0, PT_SYNC);
    }

    NetRecvStats net() {
        NetRecvStats s;
        recv->GetNetworkStats(&s);
        return s;
    }
    std::vector<uint32_t> delivered() const { return source.delivered_seqs(); }

    FakeTicks m_clock;
    PacketFactory factory{4096};
    RecordingSource source{factory};
    // Declared after the factory and the source so that it is destroyed before them; its remaining
    // buffers still need the pool at that point.
    std::unique_ptr<QoSRecv> recv;
    bool m_progressive = false;
};

TEST(MediaTime, AgeAcrossTheWrapOfEitherClock) {
    // The difference is taken modulo the clock's range: 900 - (2^32 - 900) is 1800 ticks, or 20 ms
    // at 90 ticks each. The last case shows 89 ticks cut to 0 ms.
    EXPECT_EQ(age_ms(900, 0xFFFFFFFFu - 899), 20);
    EXPECT_EQ(age_ms(0x7FFFFFFFu, 0x7FFFFFFFu - 1800), 20);
    EXPECT_EQ(age_ms(0, 1800), -20);
    EXPECT_EQ(age_ms(89, 0), 0);
}

TEST_F(QoSRecvTest, RefusedDatagramsAreCountedAndReleased) {
    struct Case {
        const char* name;
        TestPacket packet;
        uint32_t size;
        const char* line;
    };
    TestPacket bad_ssrc = data(1);
    bad_ssrc.ssrc = 0xDEADBEEF;
    // The order of checks shows here: the length comes before any header field is read, and 11
    // bytes is one short of the 12-byte header.
    const Case cases[] = {
        {"short", data(1), 11, "QoSRecv::queueBuffer - pBuffer->getPayloadLength() < sizeof(RtpHeader)"},
        {"ssrc", bad_ssrc, 100, "QoSRecv::queueBuffer - Bad SSRC pkt:0xdeadbeef, stream:0x1234"},
        {"0x57", data(1, 0, 0x57), 100, "QoSRecv::queueBuffer - Bad payload type:0x57"},
        {"control", data(1, 0, 0x60), 100, "QoSRecv::queueBuffer - Bad payload type:0x60"},
        // A live stream has no use for packets delivered out of order.
        {"0x62 live", data(1, 0, PT_PROGRESSIVE_ARQ), 100, "QoSRecv::queueBuffer - Bad payload type:0x62"},
    };
    make();
    settle();
    uint32_t packets = net().Packets;
    for (const Case& c : cases) {
        LogCapture log(LOG_WARNING);
        CBuffer* b = factory.make(c.packet);
        b->length = c.size;
        recv->queueBuffer(b);
        EXPECT_EQ(b->refcount.load(), 0u) << c.name;
        EXPECT_EQ(log.count(c.line), 1u) << c.name;
        // Refused datagrams still raise the packet count, because it measures what the link
        // carried and not what was accepted.
        EXPECT_EQ(net().Packets, ++packets) << c.name;
    }
    EXPECT_TRUE(source.delivered.empty());
    arrive(2);
    EXPECT_EQ(delivered(), std::vector<uint32_t>{2});
}

TEST_F(QoSRecvTest, EveryDatagramCountsItsLengthPlus28Bytes) {
    for (uint32_t n : {25u, 26u}) {
        make();
        // Even a datagram too short for a header counts: 11 + 28 = 39 bytes. The total is kept in
        // bytes and divided only when read, so 25 give 0 KBytes and 26 give 1; dividing per packet
        // would stay at 0.
        for (uint32_t i = 0; i < n; ++i) recv->queueBuffer(buffer_with(*factory.pool(), std::vector<uint8_t>(11, 0)));
        EXPECT_EQ(net().Packets, n);
        EXPECT_EQ(net().KBytes, n * 39 / 1000);  // 975 bytes, then 1014
    }
}

TEST_F(QoSRecvTest, NothingLeavesBeforeTheSecondSyncSampleThenFourPerCall) {
    make();
    // Ordinary data packets serve as clock samples too. The one at 10 ms is not yet more than 10
    // ms after the first, so it doesn't count, and the whole run stays held.
    for (uint32_t seq = 0; seq < 6; ++seq) {  // 0..10 ms: one sample only
        arrive(seq);
        advance_ms(2);
    }
    EXPECT_TRUE(source.delivered.empty());
    arrive(6);  // 12 ms after the first sample
    // One call releases at most four packets here, so the backlog of seven needs a second call,
    // which also takes the new packet 7.
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{0, 1, 2, 3}));
    advance_ms(2);
    arrive(7);
    EXPECT_EQ(delivered().size(), 8u);
    EXPECT_EQ(source.delivered[0].seq, -1);  // no engine
}

TEST_F(QoSRecvTest, SyncPacketsSettleTheClockAndNeverLeave) {
    make();
    recv->update_qos(settings(1000, 0, 50));  // hold 50 ms
    arrive(0, 0, PT_SYNC);
    advance_ms(10);
    arrive(0, -20, PT_SYNC);  // within 10 ms of the last sample: ignored
    advance_ms(11);
    arrive(0, 0, PT_SYNC);
    EXPECT_TRUE(source.delivered.empty());
    arrive(1);
    const uint32_t arrival = local_tick();
    // Steps of one millisecond make the time of leaving exact. The upper bound ends the loop if
    // the packet never leaves.
    for (int ms = 1; ms <= 60 && source.delivered.empty(); ++ms) {
        advance_ms(1);
        recv->queueBuffer(nullptr);
    }
    ASSERT_EQ(delivered(), std::vector<uint32_t>{1});
    // With the ignored sample in the offset it would have left 20 ms early.
    EXPECT_EQ(source.delivered[0].time90k - arrival, 50 * kTicksPerMs);
}

TEST_F(QoSRecvTest, PacketsLeaveAfterTheHoldTimeFromTheirLeastDelay) {
    make();
    recv->update_qos(settings(1000, 0, 50));
    settle();
    // Polls every millisecond, so a recorded leaving time is at most one step after the due time.
    auto poll_for = [&](int ms) {
        for (int i = 0; i < ms; ++i) {
            advance_ms(1);
            recv->queueBuffer(nullptr);
        }
    };
    arrive(0);
    const uint32_t first = local_tick();
    poll_for(100);
    // The hold time counts from when the packet would have arrived at the least delay seen, so a
    // late packet has used up part of it: 50 - 30 = 20 ms. This evens out the spacing at the
    // output.
    arrive(1, 30);  // 30 ms later than the least delay: 20 ms left to wait
    const uint32_t second = local_tick();
    poll_for(100);
    ASSERT_EQ(delivered(), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(source.delivered[0].time90k - first, 50 * kTicksPerMs);
    EXPECT_EQ(source.delivered[1].time90k - second, 20 * kTicksPerMs);

    // The late packet was a sync sample: its transit makes the jitter once
    // its period has closed.
    advance_ms(3000);
    arrive(2);
    EXPECT_EQ(net().Jitter, 30u);
}

TEST_F(QoSRecvTest, JitterIsCappedAtTheMaximumLatency) {
    for (uint16_t max_latency : {100, 1000}) {
        at_ms(10000);
        make(100, max_latency);
        settle();
        // Moves past the 10 ms sample gap so that the packet with 120 ms of transit counts as a
        // sample.
        advance_ms(11);
        arrive(1, 120);
        advance_ms(3000);
        arrive(2);
        advance_ms(1000);
        // The same 120 ms reads as 100 under the smaller limit and unchanged under the larger one.
        EXPECT_EQ(net().Jitter, std::min<uint32_t>(120, max_latency));
    }
}

TEST_F(QoSRecvTest, HoldTimeIsCappedAtTheMaximumLatency) {
    make(100, 100);
    // A hold of 5000 ms is asked for, but the receiver's limit is 100: the packet is still held at
    // 99 ms and leaves at 100.
    recv->update_qos(settings(100, 0, 5000));
    settle();
    arrive(1);
    advance_ms(99);
    recv->queueBuffer(nullptr);
    EXPECT_TRUE(source.delivered.empty());
    advance_ms(1);
    recv->queueBuffer(nullptr);
    EXPECT_EQ(delivered(), std::vector<uint32_t>{1});
}

TEST_F(QoSRecvTest, ReorderedPacketsLeaveInOrder) {
    make();
    recv->update_qos(settings(1000, 0, 50));
    settle();
    // When 3 arrives, 2 looks lost; its late arrival takes that loss back, so Dropped ends at 0
    // while OutOfOrder records the event.
    for (uint32_t seq : {1u, 3u, 2u}) arrive(seq);
    advance_ms(50);
    recv->queueBuffer(nullptr);
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{1, 2, 3}));
    const NetRecvStats s = net();
    EXPECT_EQ(s.OutOfOrder, 1u);
    EXPECT_EQ(s.MaxReorder, 2u);
    EXPECT_EQ(s.Dropped, 0u);
}

TEST_F(QoSRecvTest, SkippedNumbersCountAsDropped) {
    make();
    settle();
    // The gaps are 3 to 4 and 7 to 9: two and three numbers, five in all, with a longest run of
    // three.
    for (uint32_t seq : {1u, 2u, 5u, 6u, 10u}) arrive(seq);
    const NetRecvStats s = net();
    EXPECT_EQ(s.Dropped, 5u);
    EXPECT_EQ(s.MaxDropBurst, 3u);
    // A copy of a packet that already left passes again, uncounted.
    arrive(5);
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{1, 2, 5, 6, 10, 5}));
    EXPECT_EQ(net().Dropped, 5u);
}

TEST_F(QoSRecvTest, DuplicateAndAliasedPacketsInTheJitterBuffer) {
    // The capacity is 2 x (0 + 4) = 8 slots, small enough for numbers to share one.
    make(4, 0);  // 8 slots; nothing leaves before the clock settles
    LogCapture log(LOG_INFO);
    // Packets with the same number are told from those that merely share a slot. The second 3 is
    // dropped and counted as a duplicate; 11 also maps to slot 3 but is new, so the held 3 is
    // passed on early to make room.
    arrive(3);
    arrive(3);
    EXPECT_EQ(log.count("QoSRecv::queueBuffer - Dropped duplicate data packet 3"), 1u);
    arrive(6);
    arrive(9);
    arrive(11);  // 3's slot, eight numbers on: 3 goes on first
    EXPECT_EQ(delivered(), std::vector<uint32_t>{3});
    EXPECT_EQ(net().Duplicates, 1u);
    settle();
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{3, 6, 9, 11}));
}

// No engine, 256 slots (100 packets/s, up to 280 ms), packets held 50 ms.
class QoSRecvQueueSidesTest : public QoSRecvTest {
protected:
    void SetUp() override {
        QoSRecvTest::SetUp();
        // 2 x (28 + 100) is exactly 256 slots, so numbers more than 128 apart no longer show from
        // their slots which one is older.
        make(100, 280);
        recv->update_qos(settings(280, 0, 50));
        settle();
    }
    // Polls until everything held is due and out.
    void release_all() {
        advance_ms(100);
        // One call releases only a few packets, so many polls are needed to empty the buffer once
        // everything is due.
        for (int i = 0; i < 100; ++i) recv->queueBuffer(nullptr);
    }
};

TEST_F(QoSRecvQueueSidesTest, LateCopyFarBehindLeavesTheHeldSpanWhole) {
    // A run longer than the buffer makes the slots wrap, so the numbers that follow reuse slots
    // that held earlier packets.
    for (uint32_t seq = 0; seq <= 280; ++seq) {
        arrive(seq);
        advance_ms(10);
    }
    release_all();
    for (uint32_t seq = 281; seq <= 290; ++seq) {
        // 285 is left out as a hole and put in after the stray copy, to show that the held span
        // still accepts a packet in its middle.
        if (seq != 285) arrive(seq);
    }
    arrive(160);  // a copy 130 behind, long after the first one left
    arrive(285);
    release_all();
    std::vector<uint32_t> expected;
    for (uint32_t seq = 0; seq <= 280; ++seq) expected.push_back(seq);
    expected.push_back(160);  // passes on at once, as a copy does without an engine
    for (uint32_t seq = 281; seq <= 290; ++seq) expected.push_back(seq);
    EXPECT_EQ(delivered(), expected);
    // The gap at 285 was filled later and the copy of 160 was no gap, so nothing is left as lost.
    EXPECT_EQ(net().Dropped, 0u);
    recv.reset();
    // Destroying the receiver must return whatever it still holds; only then can all 4096 buffers
    // be free.
    EXPECT_EQ(free_buffers(*factory.pool()), 4096u);
}

TEST_F(QoSRecvQueueSidesTest, OutageLongerThanHalfTheBufferHandsTheHeldPacketsOnFirst) {
    for (uint32_t seq = 0; seq < 10; ++seq) arrive(seq);
    EXPECT_TRUE(delivered().empty());
    // 139 is 130 numbers after 9, beyond half of the 256 slots, where it could be taken for an
    // older packet. Handing on the ten held packets first, although they are not yet due, lets it
    // enter an empty buffer with the order kept. It then waits for its own hold time.
    arrive(139);  // 129 lost without a datagram
    std::vector<uint32_t> expected;
    for (uint32_t seq = 0; seq < 10; ++seq) expected.push_back(seq);
    EXPECT_EQ(delivered(), expected);
    release_all();
    expected.push_back(139);
    EXPECT_EQ(delivered(), expected);
    EXPECT_EQ(net().Dropped, 129u);
}

TEST_F(QoSRecvTest, FullJitterBufferIsClearedForTheNextPacket) {
    make(4, 0);  // 8 slots
    LogCapture log(LOG_WARNING);
    std::vector<CBuffer*> held;
    // The clock has not settled, so nothing can leave and the span grows to all 8 slots with just
    // three packets. Filling it causes no warning; the next arrival finds it full and clears it.
    for (uint32_t seq : {0u, 4u, 7u}) held.push_back(arrive(seq));  // head 0, tail 7: full
    EXPECT_EQ(log.count("m_jitterBuffer overflowing"), 0u);
    arrive(8);
    EXPECT_EQ(log.count("QoSRecv::queueBuffer - m_jitterBuffer overflowing ?"), 1u);
    // The cleared packets are released without reaching the source, so only 8 is delivered.
    for (CBuffer* b : held) EXPECT_EQ(b->refcount.load(), 0u);
    settle();
    EXPECT_EQ(delivered(), std::vector<uint32_t>{8});
    EXPECT_EQ(net().Dropped, 0u);
}

TEST_F(QoSRecvTest, PacketFromTheFarFutureIsFlushedAsStale) {
    make();
    recv->update_qos(settings(1000, 0, 50));
    settle();
    LogCapture log(LOG_WARNING);
    arrive(1, -100);  // within 10 ms of the last sample: no new offset
    // Its timestamp lies 100 ms ahead of the settled clock, which would mean a wait of 150 ms.
    // Flushing here passes the packet on to the source at once; it is not thrown away.
    EXPECT_EQ(delivered(), std::vector<uint32_t>{1});
    EXPECT_EQ(log.count("QoSRecv::GetBuffer Flushed stale packet, diff=-100, offset="), 1u);
}

TEST_F(QoSRecvTest, TimestampJumpAheadReleasesTheOlderPacketsAtOnce) {
    make();
    recv->update_qos(settings(1000, 0, 50));
    settle();
    arrive(1);
    // The step past 10 ms lets packet 2 count as a clock sample, unlike a packet that comes right
    // after the last one.
    advance_ms(11);
    arrive(2, -200);  // the sender's clock jumped 200 ms: a new, larger offset
    // With the offset raised by 200 ms, packet 1 now appears 11 + 200 = 211 ms old and is overdue.
    // Packet 2 has age 0 under the new offset and serves the full 50 ms.
    EXPECT_EQ(delivered(), std::vector<uint32_t>{1});
    advance_ms(49);
    recv->queueBuffer(nullptr);
    EXPECT_EQ(delivered().size(), 1u);
    advance_ms(1);
    recv->queueBuffer(nullptr);
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(QoSRecvTest, PollAfterASilenceDrainsMore) {
    make(100, 1000);  // a poll after a silence releases up to 10
    recv->update_qos(settings(1000, 0, 50));
    settle();
    for (uint32_t seq = 0; seq < 30; ++seq) arrive(seq);
    advance_ms(50);
    recv->queueBuffer(nullptr);  // datagrams came since the last poll
    EXPECT_EQ(delivered().size(), 4u);
    // No datagram came between this poll and the last, so it counts as a poll after silence and
    // takes 10 instead of 4. Without this larger step a quiet stream would empty slowly.
    recv->queueBuffer(nullptr);
    EXPECT_EQ(delivered().size(), 14u);
}

// A stream that starts with a short burst and goes quiet gets only the
// source's tail polls from then on; those must release the burst, whether or
// not the clock sync settled while it lasted.
TEST_F(QoSRecvTest, BurstThenSilenceLeavesOnThePolls) {
    struct Case {
        const char* name;
        uint32_t packets;
        int64_t spacing_us;
        int32_t first_transit_ms;
        bool settled_before;
    };
    // The cases differ in whether a second clock sample can occur within the burst. Nine packets
    // at 2.5 ms span 20 ms and give one; two packets, or nine at the same instant, don't. In the
    // case with a late first packet, the least delay comes from a later one.
    const Case cases[] = {
        {"1, one sample", 1, 2500, 0, false},
        {"2 within 10 ms, one sample", 2, 2500, 0, false},
        {"9 read at once, one sample", 9, 0, 0, false},
        {"9 at 400/s, the first 5 ms late", 9, 2500, 5, false},
        {"1, settled", 1, 2500, 0, true},
        {"2, settled", 2, 2500, 0, true},
        {"9 at 400/s, settled", 9, 2500, 0, true},
    };
    constexpr int64_t kPollMs = 100;
    constexpr uint16_t kMaxLatency = 1000;
    for (const Case& c : cases) {
        source.delivered.clear();
        make(400, kMaxLatency);
        recv->configure_qos(settings(kMaxLatency, 40, 50));
        if (c.settled_before) {
            settle();
            advance_ms(11);
        }
        std::vector<uint32_t> sent;
        for (uint32_t seq = 0; seq < c.packets; ++seq) {
            // The clock moves only between packets, not before the first.
            if (seq) FakeClock::advance_us(c.spacing_us);
            arrive(seq, seq == 0 ? c.first_transit_ms : 0);
            sent.push_back(seq);
        }
        int64_t quiet_ms = 0;
        // The limit of 5000 ms ends the loop for a burst that never leaves, so the case fails with
        // its name instead of hanging.
        while (delivered() != sent && quiet_ms < 5000) {
            advance_ms(kPollMs);
            quiet_ms += kPollMs;
            recv->queueBuffer(nullptr);
        }
        EXPECT_EQ(delivered(), sent) << c.name;
        // The limit is the maximum latency plus two poll intervals, 1200 ms, because a packet that
        // falls due just after a poll has to wait for the next one.
        EXPECT_LE(quiet_ms, kMaxLatency + 2 * kPollMs) << c.name;
    }
}

TEST_F(QoSRecvTest, TimestampsAndNumbersWrap) {
    make();
    settle();
    // The sender's clock passes 2^32 and the numbers pass 65535.
    const uint32_t ticks_to_wrap = 0u - (local_tick() + kSenderOffset);
    // Stops just over 5 ms before the sender's 32-bit timestamp wraps. With packets 11 ms apart,
    // the second one is already past it.
    advance_ms(int64_t(ticks_to_wrap / kTicksPerMs) - 5);
    std::vector<uint32_t> seqs;
    for (uint32_t i = 0; i < 10; ++i) {
        // The sixteen-bit mask takes the numbers from 65535 to 0 at the seventh packet, so both
        // wraps fall in the same short run.
        seqs.push_back((65530 + i) & 0xFFFF);
        arrive(seqs.back());
        advance_ms(11);
    }
    EXPECT_EQ(delivered(), seqs);
    EXPECT_EQ(net().Dropped, 0u);
}

TEST_F(QoSRecvTest, NetworkStatisticsIntervals) {
    make();
    LogCapture log(LOG_INFO);
    // The first query has no earlier time to measure from, so it only starts the first interval
    // and logs that.
    EXPECT_EQ(net().Packets, 0u);
    EXPECT_EQ(log.count("QoSRecv::GetNetworkStats - m_PreviousTime == 0"), 1u);

    // Foreign datagrams of 100 bytes: counted, nothing else.
    auto send = [&](uint32_t n) {
        TestPacket p = data(0);
        p.ssrc = 7;
        const int64_t start = Clock::monotonic_us();
        for (uint32_t i = 0; i < n; ++i) {
            // Spreads the packets evenly over the second.
            FakeClock::set_monotonic_us(start + int64_t(i) * 1000000 / n);
            arrive(p);
        }
        // Ends at exactly one second after the start, whatever n is, so that each interval divides
        // by 1000 ms.
        FakeClock::set_monotonic_us(start + 1000000);
    };
    struct Interval {
        uint32_t packets;
        uint32_t rate;
        uint32_t bitrate;
    };
    // 128 bytes on the link each: bits per ms truncated, then times 1000;
    // from the fifth interval on, the averages of the last five.
    const Interval intervals[] = {{100, 100, 102000}, {200, 200, 204000}, {300, 300, 307000},
                                  {400, 400, 409000}, {500, 300, 306800}, {600, 400, 409200}};
    // 100 packets are 100 x 128 x 8 = 102400 bits in 1000 ms, cut to 102 per ms and reported as
    // 102000. The fifth interval gives 512 of its own, and the average (102 + 204 + 307 + 409 +
    // 512) / 5 = 306.8 yields 306800. The sixth drops the 102 and adds 614, for 409200.
    for (const Interval& i : intervals) {
        send(i.packets);
        const NetRecvStats s = net();
        EXPECT_EQ(s.PacketRate, i.rate) << i.packets;
        EXPECT_EQ(s.Bitrate, i.bitrate) << i.packets;
    }
    advance_ms(300);
    // 300 ms is too short an interval for a new rate, so the last averages stay, while the totals
    // are still brought up to date.
    const NetRecvStats early = net();
    EXPECT_EQ(log.count("QoSRecv::GetNetworkStats - deltaTimeMs < 500"), 1u);
    EXPECT_EQ(early.PacketRate, 400u);
    EXPECT_EQ(early.Packets, 2100u);
    EXPECT_EQ(early.KBytes, 2100u * 128 / 1000);
}

TEST_F(QoSRecvTest, WithoutEngine) {
    // A receiver whose engine was stopped must behave like one that never had any, so both go
    // through the same checks.
    for (bool configured : {false, true}) {
        make();
        if (configured) {
            recv->configure_qos(settings(100, 40, 0));
            recv->stop();
        }
        settle();
        arrive(1);
        CBuffer* arq = arrive(2, 0, PT_ARQ);
        // A retransmission is of use only to the engine; without one it is released and never
        // reaches the source.
        EXPECT_EQ(arq->refcount.load(), 0u);
        ASSERT_EQ(delivered(), std::vector<uint32_t>{1});
        EXPECT_EQ(source.delivered[0].seq, -1);
        QoSSettings q;
        EXPECT_FALSE(recv->query_qos(q));
        ArqRecvStats s;
        // A non-zero value beforehand shows that the call overwrites the structure even when there
        // is nothing to report.
        s.Lost = 5;
        EXPECT_TRUE(recv->GetArqStats(&s));
        EXPECT_EQ(s, ArqRecvStats());
        uint16_t bins[100];
        EXPECT_FALSE(recv->get_recovery_histogram(bins, 100));
        EXPECT_TRUE(recv->update_qos(settings(100, 40, 0)));
        source.delivered.clear();
    }
}

TEST_F(QoSRecvTest, EngineRequestsRecoversAndReleasesInOrder) {
    make(100, 1000);
    // Without a hold time, packets pass straight into the engine, and the 100 ms until release are
    // all spent there.
    recv->configure_qos(settings(100, 40, 0));  // no hold, release after 100 ms
    settle();
    arrive(0);
    advance_ms(20);
    arrive(2);  // 1 is missing: requested in the same call
    ASSERT_EQ(source.sent.size(), 1u);
    // Bytes 8 to 11 are the stream's kSsrc, 0x1234, low byte first.
    const std::vector<uint8_t> request = {0x80, 0x58, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0, 0, 1, 0, 0, 0, 1, 0};
    EXPECT_EQ(source.sent[0], request);

    advance_ms(40);
    // It arrives 60 ms after packet 0 but was stamped 10 ms after it, and the engine goes by the
    // timestamp.
    const TestPacket retransmission = data(1, 50, PT_ARQ);  // sent between 0 and 2
    arrive(retransmission);
    // Now 99 ms after packet 0, one short of its release.
    advance_ms(39);
    recv->queueBuffer(nullptr);
    EXPECT_TRUE(source.delivered.empty());
    advance_ms(1);
    recv->queueBuffer(nullptr);
    EXPECT_EQ(delivered(), std::vector<uint32_t>{0});
    // At 120 ms both others are due: packet 1, stamped at 10 ms, since 110 ms, and packet 2, which
    // came at 20 ms, just now.
    advance_ms(20);
    recv->queueBuffer(nullptr);
    ASSERT_EQ(delivered(), (std::vector<uint32_t>{0, 1, 2}));
    // A recovered packet reaches the source with the ordinary data type, so the source can't tell
    // it from one that came first time.
    EXPECT_EQ(source.delivered[1].bytes[1], PT_DATA);
    EXPECT_EQ(source.delivered[1].seq, 1);
    EXPECT_EQ(source.delivered[1].time90k, retransmission.timestamp);
    EXPECT_EQ(source.updated, std::vector<unsigned long>{100});

    ArqRecvStats s;
    recv->GetArqStats(&s);
    EXPECT_EQ(s.Requested, 1u);
    EXPECT_EQ(s.RequestsSent, 1u);
    EXPECT_EQ(s.Recovered, 1u);
    uint16_t bins[100];
    // The 100 bins cover the 1000 ms given to the constructor, not the 100 ms configured later, so
    // each is 10 ms wide. The packet was requested at 20 ms and came at 60 ms.
    ASSERT_TRUE(recv->get_recovery_histogram(bins, 100));
    EXPECT_EQ(bins[4], 1);  // 40 ms of 1000
    QoSSettings q;
    ASSERT_TRUE(recv->query_qos(q));
    EXPECT_EQ(q.max_latency, 100u);
}

TEST_F(QoSRecvTest, ResetReleasesHeldPacketsAndRestartsTheOrder) {
    make();
    recv->configure_qos(settings(100, 40, 50));
    settle();
    std::vector<CBuffer*> held = {arrive(10), arrive(11)};
    advance_ms(50);
    held.push_back(arrive(12));  // 10 and 11 went on into the engine
    // At this point packets sit in two places, 12 in the jitter buffer and 10 and 11 in the
    // engine; the reset has to empty both.
    recv->Reset(0);
    for (CBuffer* b : held) EXPECT_EQ(b->refcount.load(), 0u);
    arrive(500);
    // Long enough for the 50 ms hold and the 100 ms in the engine.
    advance_ms(150);
    arrive(501);
    EXPECT_EQ(delivered(), std::vector<uint32_t>{500});
    // The jump from 12 to 500 would be 487 lost numbers if the reset kept the old position; it
    // causes neither a loss count nor a request.
    EXPECT_EQ(net().Dropped, 0u);
    EXPECT_TRUE(source.sent.empty());
}

class ProgressiveRecvTest : public QoSRecvTest {
protected:
    void SetUp() override {
        QoSRecvTest::SetUp();
        make(100, 1000, true);
        settle();
    }
    // A media packet of size bytes with the seek sequence given.
    CBuffer* media(uint32_t seq, uint8_t seek, uint32_t size = 100, uint8_t pt = PT_PROGRESSIVE_DATA) {
        TestPacket p = data(seq, 0, pt);
        p.size = size;
        CBuffer* b = factory.make(p);
        // The seek sequence is in the two lowest bits of byte 18. The other bits are set so that a
        // check comparing the whole byte would fail.
        if (size > 18) packet_start(b)[18] = uint8_t(0xFC | seek);
        recv->queueBuffer(b);
        return b;
    }
    CBuffer* file(uint32_t seq, std::vector<uint8_t> header, uint32_t size = 100) {
        TestPacket p = data(seq, 0, PT_PROGRESSIVE_DATA);
        p.size = size;
        CBuffer* b = factory.make(p);
        // The given bytes go right after the 12-byte packet header, and the size test keeps short
        // packets from being written past their end.
        for (size_t i = 0; i < header.size() && 12 + i < size; ++i) packet_start(b)[12 + i] = header[i];
        recv->queueBuffer(b);
        return b;
    }
};

TEST_F(ProgressiveRecvTest, PacketsOfAnotherSeekAreRefused) {
    recv->Reset(1);
    EXPECT_EQ(recv->expected_progressive_seek_sequence(), 1);
    media(0, 0);
    // The seek byte is looked at only from 31 bytes on, so this one passes with the old sequence,
    // while the 31-byte packet below is refused for it.
    media(1, 0, 30);  // too short to carry one: unchecked
    media(2, 1);
    media(3, 0, 31);
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(ProgressiveRecvTest, ProgressiveRetransmissionsAreCheckedAndDeliveredAtOnce) {
    recv->configure_qos(settings(100, 40, 0));
    recv->Reset(2);
    media(7, 1, 100, PT_PROGRESSIVE_ARQ);  // from before the seek
    media(8, 2, 100, PT_PROGRESSIVE_ARQ);
    ASSERT_EQ(delivered(), std::vector<uint32_t>{8});
    // An engine is configured, yet the packet doesn't wait the 100 ms: a progressive stream is
    // delivered as it comes.
    EXPECT_EQ(source.delivered[0].seq, 8);
    EXPECT_EQ(source.delivered[0].time90k, local_tick());
}

TEST_F(ProgressiveRecvTest, FileTransferSeekAndFlowControl) {
    recv->set_file_transfer(true);
    EXPECT_TRUE(recv->file_transfer());
    // -1 means that no packet has carried a flow control value yet.
    EXPECT_EQ(recv->flow_control(), -1);
    file(0, {0x00});
    EXPECT_EQ(source.stats_resets, 0);
    // Flow control is the top three bits of byte 13: 0x60 >> 5 is 3 and 0xE0 >> 5 is 7. It is read
    // when byte 12 has 0x08 or 0x80 set, and only a changed value resets the source's statistics.
    file(1, {0x08, 0x60});  // flow control 3
    EXPECT_EQ(source.stats_resets, 1);
    EXPECT_EQ(recv->flow_control(), 3);
    file(2, {0x08, 0x7F});  // still 3: bits 0-4 of byte 13 do not count
    EXPECT_EQ(source.stats_resets, 1);
    // The low two bits of byte 12 are the seek sequence, here 1 where 0 is expected. If the value
    // 7 were taken over anyway, packet 4 would cause no reset.
    file(3, {0x81, 0xE0});  // seek 1: refused before its flow control is read
    EXPECT_EQ(source.stats_resets, 1);
    file(4, {0x80, 0xE0});
    EXPECT_EQ(recv->flow_control(), 7);
    EXPECT_EQ(source.stats_resets, 2);
    EXPECT_EQ(delivered(), (std::vector<uint32_t>{0, 1, 2, 4}));
}

TEST_F(ProgressiveRecvTest, FileTransferPacketTooShortForItsHeaderIsRefused) {
    recv->set_file_transfer(true);
    LogCapture log(LOG_WARNING);
    struct Case {
        std::vector<uint8_t> header;
        uint32_t size;
        bool accepted;
    };
    // How long the header must be depends on its first byte. That byte is always needed, so 12
    // bytes are too few; 0x00 needs no more, so 13 are enough; 0x08 announces a flow control byte,
    // so 14 are needed.
    const Case cases[] = {{{}, 12, false}, {{0x00}, 13, true}, {{0x08}, 13, false}, {{0x08, 0x20}, 14, true}};
    uint32_t seq = 0;
    for (const Case& c : cases) {
        source.delivered.clear();
        file(seq++, c.header, c.size);
        EXPECT_EQ(source.delivered.size(), c.accepted ? 1u : 0u) << c.size;
    }
    EXPECT_EQ(log.count("QoSRecv::VerifySeekSequence - file_transfer packet too short"), 2u);
}

TEST_F(ProgressiveRecvTest, FlowControlChangeRestartsTheRateInterval) {
    recv->set_file_transfer(true);
    advance_ms(1000);
    LogCapture log(LOG_WARNING);
    // The change starts a new interval at this moment. The 1000 ms before it no longer count, so a
    // query 400 ms later is still too early and one at 500 ms is accepted.
    file(0, {0x08, 0x20});
    EXPECT_EQ(source.stats_resets, 1);
    advance_ms(400);
    net();
    EXPECT_EQ(log.count("QoSRecv::GetNetworkStats - deltaTimeMs < 500"), 1u);
    advance_ms(100);
    EXPECT_EQ(net().PacketRate, 0u);  // nothing since the change
}

TEST_F(QoSRecvTest, LatencyChangesReachTheProvider) {
    make();
    recv->configure_qos(settings(200, 10, 0, true));  // 20, rising to 200
    settle();
    arrive(0);
    advance_ms(20);
    // Packet 1 is skipped here and never sent, so the engine has a loss it can't recover in time
    // and raises the latency.
    arrive(2);
    EXPECT_EQ(source.updated, std::vector<unsigned long>{20});
    advance_ms(200);
    for (uint32_t seq = 3; seq < 40; ++seq) {
        advance_ms(1);
        arrive(seq);
    }
    // The provider gets one notice that a change is under way, and the last value it is told is
    // the configured maximum of 200.
    EXPECT_EQ(source.updating, 1);
    EXPECT_EQ(source.updated.back(), 200u);
}

// update_qos and query_qos come from host threads while the job thread
// receives and replaces the engine.
TEST_F(QoSRecvTest, HostThreadsChangeAndQueryWhileTheStreamRuns) {
    make(500, 1000);
    recv->configure_qos(settings(300, 40, 10, true));
    std::atomic<bool> done{false};
    std::thread host([&] {
        uint32_t i = 0;
        while (!done.load()) {
            // The values change with each pass: the latency runs from 200 to 499 and adaptive mode
            // switches on and off, so queries meet many different states.
            recv->update_qos(settings(200 + (i % 300), 20 + (i % 40), i % 20, (i & 1) != 0));
            QoSSettings q;
            if (recv->query_qos(q)) {
                // Holds for whichever settings are in force, since the constructor's 1000 ms is
                // the upper limit.
                EXPECT_LE(q.max_latency, 1000u);
            }
            ++i;
        }
    });
    for (uint32_t seq = 0; seq < 3000; ++seq) {
        advance_ms(2);
        // Each seventeenth number is missing, which keeps the engine requesting packets while its
        // settings change.
        if (seq % 17 != 0) arrive(seq);
        // Replaces the engine three times during the run, while the host thread may be in the
        // middle of a query.
        if (seq % 1000 == 999) recv->configure_qos(settings(300, 40, 10, true));
    }
    // The host thread loops until it sees this, so it has to be set before the join.
    done.store(true);
    host.join();
    // How the threads interleave differs from run to run, so only a lower bound on the deliveries
    // can be checked.
    EXPECT_GT(delivered().size(), 1000u);
}

}  // namespace
