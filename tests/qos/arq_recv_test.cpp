/*
 * Drives the receiving side of retransmission through Put, Get and Update and checks what leaves,
 * what is requested and what is counted. Two clocks run independently: at_ms sets the engine's
 * millisecond clock, which paces requests and measures recovery, while the argument of Get is the
 * sender's time in 90 kHz ticks, which decides when a packet may leave. A gap seen by Put is
 * listed, Update turns the list into request packets for the handler, and Get hands packets out or
 * gives a gap up. Handler and factory outlive the engine, so recorded requests carry over when a
 * test builds another one.
 */
#include "qos/arq_recv.h"

#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "qos_test_peers.h"
#include "support/fake_ticks.h"
#include "support/log_capture.h"
#include "support/rtp_packets.h"

namespace {

constexpr uint32_t kTicksPerMs = 90;

QoSSettings fixed_latency(uint32_t ms, uint32_t rtt = 40, uint32_t jitter = 10) {
    return qos_settings(ms, rtt, jitter, false);
}

QoSSettings adaptive(uint32_t max_ms, uint32_t rtt, uint32_t jitter) {
    return qos_settings(max_ms, rtt, jitter, true);
}

struct Out {
    uint32_t seq;
    // Second header byte as it stands: the type in the low 7 bits, and on top the marker (live) or
    // bit 24 of the number (progressive).
    uint8_t type_byte;
};

class ArqRecvTest : public ::testing::Test {
protected:
    void SetUp() override { at_ms(1000); }

    // The engine's millisecond clock reads ms from here on.
    void at_ms(int64_t ms) { m_clock.at_ms(ms); }

    // Replaces any engine from before. The mode is remembered because packet and drain must write
    // and read sequence numbers in the layout this engine works with.
    void make(const QoSSettings& qos, uint16_t rate, uint16_t max_latency, bool progressive = false) {
        engine = std::make_unique<CArqRecv>(&handler, qos, rate, max_latency, progressive);
        m_progressive = progressive;
    }

    CBuffer* packet(uint32_t seq, uint8_t pt = PT_DATA, uint32_t ts = 0, bool marker = false) {
        TestPacket p;
        p.payload_type = pt;
        p.seq = seq;
        p.timestamp = ts;
        p.marker = marker;
        p.progressive = m_progressive;
        return factory.make(p);
    }
    // For packets the engine is expected to keep or drop itself. A progressive engine may hand a
    // packet straight back from Put, and then the caller has to release it, so such tests call Put
    // directly.
    void put(uint32_t seq, uint8_t pt = PT_DATA, uint32_t ts = 0) {
        EXPECT_EQ(engine->Put(packet(seq, pt, ts)), nullptr) << seq;
    }

    // Everything Get hands out at remote_now, in order.
    std::vector<Out> drain(uint32_t remote_now) {
        std::vector<Out> out;
        while (CBuffer* b = engine->Get(remote_now)) {
            const uint8_t* p = packet_start(b);
            uint32_t seq = uint32_t(p[2] | (p[3] << 8));
            // Progressive numbers have 25 bits: 0x1000001 arrives as p[2] = 1, p[3] = 0, p[0] = 0
            // and the top bit of p[1] set.
            if (m_progressive) seq |= (uint32_t(p[0]) << 16) | (uint32_t(p[1] >> 7) << 24);
            out.push_back(Out{seq, p[1]});
            b->release();
        }
        return out;
    }
    std::vector<uint32_t> drain_seqs(uint32_t remote_now) {
        std::vector<uint32_t> seqs;
        for (const Out& o : drain(remote_now)) seqs.push_back(o.seq);
        return seqs;
    }

    ArqRecvStats stats() const {
        ArqRecvStats s;
        engine->GetStats(&s);
        return s;
    }
    // query_qos reports the latency in force in max_latency, not the configured ceiling, which is
    // what makes an adaptive rise visible here.
    uint32_t current_latency() const {
        QoSSettings q;
        engine->query_qos(q);
        return q.max_latency;
    }

    FakeTicks m_clock;
    PacketFactory factory{4096};
    RecordingArqHandler handler{factory};
    std::unique_ptr<CArqRecv> engine;
    bool m_progressive = false;
};

std::vector<uint32_t> range(uint32_t first, uint32_t count) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < count; ++i) v.push_back(first + i);
    return v;
}

TEST_F(ArqRecvTest, LiveGapIsRequestedWholeUpToMaxLost) {
    // R 100, M 1000: at most 100 numbers are requested at once.
    struct Case {
        uint32_t second;
        uint32_t listed;
    };
    // After 0 the expected number is 1, so 101 leaves 1..100 missing, exactly the limit, and 102
    // leaves 101, one too many. A gap over the limit is not listed even in part.
    for (const Case c : {Case{101, 100}, Case{102, 0}}) {
        make(fixed_latency(1000), 100, 1000);
        LogCapture log(LOG_WARNING);
        put(0);
        put(c.second);
        EXPECT_EQ(stats().Requested, c.listed) << c.second;
        EXPECT_EQ(log.count("CArqRecv::Request - Too many lost; lost=101 max=100"), c.listed ? 0u : 1u);
        // Either way the expected sequence moved past the gap.
        put(c.second + 1);
        EXPECT_EQ(stats().Requested, c.listed);
        EXPECT_EQ(stats().MaxBurstLoss, c.second - 1);
    }
}

TEST_F(ArqRecvTest, CreditBoundsEachPass) {
    make(fixed_latency(1000, 40, 10), 100, 1000);  // credit 50 of at most 100
    put(0);
    put(80);  // lists 1..79
    engine->Update();
    ASSERT_EQ(handler.requests.size(), 1u);
    EXPECT_EQ(handler.entries(0), range(1, 56));  // 50 + 2 + 2 + 2 for the pass
    at_ms(1020);
    engine->Update();
    ASSERT_EQ(handler.requests.size(), 2u);
    // 1..56 are not due again before 1050, so this pass goes on at 57, and the credit gained since
    // covers only 2 of the remaining 23.
    EXPECT_EQ(handler.entries(1), (std::vector<uint32_t>{57, 58}));
    EXPECT_EQ(stats().RequestsSent, 58u);
}

TEST_F(ArqRecvTest, RequestsAreBatchedIntoPacketsOf1380Bytes) {
    struct Case {
        bool progressive;
        uint32_t missing;
        std::vector<size_t> sizes;
    };
    // Each packet is 16 bytes of header and count plus up to 1380 of entries: 690 x 2 or 345 x 4.
    // One entry more starts a second packet of 16 + 2 = 18 or 16 + 4 = 20 bytes.
    const Case cases[] = {
        {false, 690, {1396}},
        {false, 691, {1396, 18}},
        {true, 345, {1396}},
        {true, 346, {1396, 20}},
    };
    for (const Case& c : cases) {
        handler.requests.clear();
        make(fixed_latency(3000), 1000, 3000, c.progressive);
        engine->increase_credit(1000);
        put(0);
        put(c.missing + 1);
        engine->Update();
        ASSERT_EQ(handler.requests.size(), c.sizes.size()) << c.missing;
        for (size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(handler.requests[i].size(), c.sizes[i]);

        const std::vector<uint8_t>& first = handler.requests[0];
        const uint32_t per_packet = c.progressive ? 345 : 690;
        const std::vector<uint8_t> count_bytes = {uint8_t(per_packet & 0xFF), uint8_t(per_packet >> 8), 0, 0};
        EXPECT_EQ(std::vector<uint8_t>(first.begin() + 12, first.begin() + 16), count_bytes);
        const std::vector<uint8_t> entries =
            c.progressive ? std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0} : std::vector<uint8_t>{1, 0, 2, 0};
        EXPECT_EQ(std::vector<uint8_t>(first.begin() + 16, first.begin() + 16 + entries.size()), entries);
        // The last number in the first packet is 345 = 0x159 or 690 = 0x2B2, low byte first.
        const std::vector<uint8_t> last_entry =
            c.progressive ? std::vector<uint8_t>{0x59, 0x01, 0, 0} : std::vector<uint8_t>{0xB2, 0x02};
        EXPECT_EQ(std::vector<uint8_t>(first.end() - std::ptrdiff_t(last_entry.size()), first.end()), last_entry);
        EXPECT_EQ(handler.all_entries(c.progressive), range(1, c.missing));
    }
}

TEST_F(ArqRecvTest, UpdateRunsAtMostEvery20Ms) {
    make(fixed_latency(1000, 0, 0), 100, 1000);  // an entry is due again at once
    put(0);
    put(2);
    engine->Update();
    at_ms(1019);
    engine->Update();
    EXPECT_EQ(handler.requests.size(), 1u);
    at_ms(1020);
    engine->Update();
    EXPECT_EQ(handler.requests.size(), 2u);
}

TEST_F(ArqRecvTest, EntriesAreResentAfterRttPlusJitter) {
    make(fixed_latency(1000, 40, 10), 100, 1000);
    put(0);
    put(2);
    // The entry goes out at 1000 and is due at 1050. The passes at 1020 and 1040 come too early,
    // and as passes are 20 ms apart the repeat has to wait for 1060.
    for (int64_t ms : {1000, 1020, 1040}) {
        at_ms(ms);
        engine->Update();
    }
    EXPECT_EQ(handler.requests.size(), 1u);
    at_ms(1060);  // 1000 + 40 + 10 has passed at the first pass after it
    engine->Update();
    EXPECT_EQ(handler.requests.size(), 2u);
}

TEST_F(ArqRecvTest, DueTimesStayOrderedAcrossTheClockWrap) {
    const int64_t wrap = int64_t(1) << 32;
    // Sent 30 ms before the 32-bit millisecond count wraps, the entry is due at a small number,
    // 20. A plain unsigned comparison would find 20 below the clock and resend it already at wrap
    // - 10.
    at_ms(wrap - 30);
    make(fixed_latency(1000, 40, 10), 100, 1000);
    put(0);
    put(2);
    engine->Update();  // due again at 20 after the wrap
    ASSERT_EQ(handler.requests.size(), 1u);
    at_ms(wrap - 10);
    engine->Update();
    at_ms(wrap + 10);
    engine->Update();
    EXPECT_EQ(handler.requests.size(), 1u);
    at_ms(wrap + 30);
    engine->Update();
    EXPECT_EQ(handler.requests.size(), 2u);
}

TEST_F(ArqRecvTest, NoBufferEndsThePassAndTheEntryWaitsItsNewTime) {
    make(fixed_latency(1000, 40, 10), 100, 1000);
    LogCapture log(LOG_ERROR);
    put(0);
    put(2);
    // The due time moves on to 1050 even though no packet could be built. So the pass at 1020 is
    // silent despite the new buffers, and 1060 is the first to send.
    handler.buffers_left = 0;
    engine->Update();
    EXPECT_EQ(log.count("CArqRecv::Update - no requests buffer"), 1u);
    handler.buffers_left = 10;
    at_ms(1020);
    engine->Update();
    EXPECT_TRUE(handler.requests.empty());
    at_ms(1060);
    engine->Update();
    EXPECT_EQ(handler.requests.size(), 1u);
}

TEST_F(ArqRecvTest, FirstDueEntryGoesOutWithoutCredit) {
    // Progressive, M 0: the ceiling is 0, so the credit never rises above 0.
    make(fixed_latency(0), 100, 0, true);
    put(0);
    put(4);
    // 1..3 are due, yet only 1 goes out: the first due entry is exempt from the credit, otherwise
    // a receiver with none would never ask for anything.
    engine->Update();
    ASSERT_EQ(handler.requests.size(), 1u);
    EXPECT_EQ(handler.entries(0, true), std::vector<uint32_t>{1});
}

TEST_F(ArqRecvTest, ListedNumbersAreNotListedTwice) {
    make(fixed_latency(1000), 100, 1000);
    EXPECT_EQ(engine->Request_(1, 4), 1);
    // The end is exclusive: the first call lists 1..3, this one covers 1..5 and adds just 4 and 5,
    // giving 5 in total.
    EXPECT_EQ(engine->Request_(1, 6), 1);
    EXPECT_EQ(stats().Requested, 5u);
    engine->Update();
    EXPECT_EQ(handler.all_entries(), range(1, 5));
}

TEST_F(ArqRecvTest, EarlierDataThanExpectedIsQueuedWithAWarning) {
    make(fixed_latency(100), 100, 1000);
    LogCapture log(LOG_WARNING);
    put(10);
    put(11);
    // 12 is expected, so 5 gives 5 - 12 = -7, a negative gap. It lists nothing and leaves the
    // expected number alone.
    put(5);
    EXPECT_EQ(log.count("CArqRecv::Request: Internal error (increase jitter?) , lost_count=-7"), 1u);
    put(12);  // still the expected one: nothing listed
    EXPECT_EQ(stats().Requested, 0u);
    // 5 became the head and, older than the next to hand out, is dropped.
    EXPECT_EQ(drain_seqs(100 * kTicksPerMs), (std::vector<uint32_t>{10, 11, 12}));
    EXPECT_EQ(stats().ArqDuplicates, 1u);
}

TEST_F(ArqRecvTest, RetransmissionsMergeAcrossTheSequenceWrap) {
    struct Case {
        bool progressive;
        uint32_t last;  // the highest number of the space
        uint8_t data_type;
    };
    for (const Case c : {Case{false, 0xFFFF, PT_DATA}, Case{true, 0x1FFFFFF, PT_PROGRESSIVE_DATA}}) {
        handler.requests.clear();
        make(fixed_latency(500), 100, 500, c.progressive);
        engine->Reset();  // a progressive transfer then starts where it is
        put(c.last - 2);
        // The gap spans the wrap: in the 16-bit space, 65533 and then 2 leave 65534, 65535, 0 and
        // 1 missing.
        put(2);
        engine->Update();
        const std::vector<uint32_t> missing = {c.last - 1, c.last, 0, 1};
        EXPECT_EQ(handler.all_entries(c.progressive), missing);
        // Answers arrive newest first, so the order at the exit comes from the merge and not from
        // arrival.
        for (auto it = missing.rbegin(); it != missing.rend(); ++it) put(*it, PT_ARQ);
        // Live packets wait out the latency; progressive ones in order do not.
        if (!c.progressive) {
            EXPECT_TRUE(drain(499 * kTicksPerMs).empty());
        }
        const std::vector<Out> out = drain(c.progressive ? 0 : 500 * kTicksPerMs);
        const std::vector<uint32_t> order = {c.last - 2, c.last - 1, c.last, 0, 1, 2};
        ASSERT_EQ(out.size(), order.size());
        for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].seq, order[i]);
        // Retransmissions leave under the plain data type. The top bit is masked off because in
        // progressive packets it belongs to the number: set for 0x1FFFFFF, clear for 0.
        for (size_t i = 1; i <= missing.size(); ++i) EXPECT_EQ(out[i].type_byte & 0x7F, c.data_type);
        EXPECT_EQ(stats().Recovered, 4u);
        EXPECT_EQ(stats().Lost, 0u);
    }
}

TEST_F(ArqRecvTest, RecoveredPacketLeavesAsDataWithItsMarker) {
    struct Case {
        bool progressive;
        uint32_t first;
        uint8_t recovered_type_byte;
    };
    // Live: the marker of the retransmission is kept. Progressive: the
    // marker is bit 24 of the number, which must survive the rewrite.
    for (const Case c : {Case{false, 10, 0x80 | PT_DATA}, Case{true, 0x1000000, 0x80 | PT_PROGRESSIVE_DATA}}) {
        make(fixed_latency(100), 100, 1000, c.progressive);
        engine->Reset();
        put(c.first);
        put(c.first + 2);
        EXPECT_EQ(engine->Put(packet(c.first + 1, PT_ARQ, 0, true)), nullptr);
        const std::vector<Out> out = drain(100 * kTicksPerMs);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1].seq, c.first + 1);
        EXPECT_EQ(out[1].type_byte, c.recovered_type_byte) << c.progressive;
        EXPECT_EQ(stats().Recovered, 1u);
    }
}

TEST_F(ArqRecvTest, ReleaseFollowsTheSenderClock) {
    // Fixed latency 100 ms; age is remote time minus timestamp.
    struct Case {
        uint32_t timestamp;
        int32_t age_ms;
        bool released;
        bool stale;
    };
    // From 100 ms on a packet leaves. A negative age means a timestamp ahead of the sender's time:
    // at 199 ms ahead it is held, at 200 it is flushed with a warning. Otherwise a sender clock
    // that jumped back would hold the queue for as long as the jump.
    const Case cases[] = {
        {1000, 0, false, false},        {1000, 99, false, false},  {1000, 100, true, false},
        {1000, 5000, true, false},      {900000, -199, false, false}, {900000, -200, true, true},
        {0xFFFFFF00u, 99, false, false}, {0xFFFFFF00u, 100, true, false},
    };
    for (const Case& c : cases) {
        make(fixed_latency(100), 100, 1000);
        LogCapture log(LOG_WARNING);
        put(7, PT_DATA, c.timestamp);
        // The sum may wrap: 0xFFFFFF00 plus 100 x 90 gives 8744, and the age must still come out
        // as 100 ms.
        const uint32_t now = c.timestamp + uint32_t(c.age_ms * int32_t(kTicksPerMs));
        EXPECT_EQ(drain(now).size(), c.released ? 1u : 0u) << c.timestamp << " age " << c.age_ms;
        EXPECT_EQ(log.count("CArqRecv::Get Flushed stale packet, diff=-200"), c.stale ? 1u : 0u);
    }
}

TEST_F(ArqRecvTest, LatencyRisesFastWhileAGapWaitsAtTheHead) {
    // Adaptive latency starts at twice the rtt plus the jitter: 2 x 10 + 0 = 20 ms.
    make(adaptive(100, 10, 0), 100, 1000);  // starts at 20
    put(0, PT_DATA, 0);
    EXPECT_EQ(drain_seqs(20 * kTicksPerMs), std::vector<uint32_t>{0});
    EXPECT_EQ(handler.updated, std::vector<unsigned long>{20});  // the initial latency

    put(2, PT_DATA, 0);
    EXPECT_EQ(engine->Get(19 * kTicksPerMs), nullptr);  // not due: no rise
    EXPECT_EQ(current_latency(), 20u);
    // The packet is long due, but 1 is listed and may still arrive, so each Get adds 10 ms and
    // returns nothing: eight calls go from 20 to 100. The engine's clock stands still, so no rise
    // comes from elapsed time.
    for (uint32_t expected = 30; expected <= 100; expected += 10) {
        EXPECT_EQ(engine->Get(1000 * kTicksPerMs), nullptr);
        EXPECT_EQ(current_latency(), expected);
    }
    // The whole climb is announced once, when it begins; the final value is reported when a packet
    // leaves again.
    EXPECT_EQ(handler.updating, 1);
    // At the maximum the packet leaves and the gap is lost.
    EXPECT_EQ(drain_seqs(1000 * kTicksPerMs), std::vector<uint32_t>{2});
    EXPECT_EQ(handler.updated, (std::vector<unsigned long>{20, 100}));
    EXPECT_EQ(handler.updating, 1);
    EXPECT_EQ(stats().Lost, 1u);
}

TEST_F(ArqRecvTest, LatencyCreepsWhenNothingChangedFor150Ms) {
    struct Case {
        int64_t quiet_ms;
        bool creeps;
    };
    for (const Case c : {Case{150, false}, Case{151, true}}) {
        at_ms(1000);
        handler.updating = 0;
        handler.updated.clear();
        make(adaptive(100, 10, 0), 100, 1000);
        put(0, PT_DATA, 0);
        drain(20 * kTicksPerMs);
        at_ms(1000 + c.quiet_ms);
        put(1, PT_DATA, 0);
        if (!c.creeps) {
            EXPECT_EQ(drain_seqs(20 * kTicksPerMs), std::vector<uint32_t>{1});
            EXPECT_EQ(current_latency(), 20u);
            continue;
        }
        // Get raises the latency first and then judges the packet, so at an age of 20 it has just
        // become 1 ms too young. The second drain does not raise again, since the clock has not
        // moved since the change.
        EXPECT_TRUE(drain(20 * kTicksPerMs).empty());
        EXPECT_EQ(current_latency(), 21u);
        EXPECT_EQ(handler.updating, 1);
        EXPECT_TRUE(drain(20 * kTicksPerMs).empty());  // now 21 ms are due
        EXPECT_EQ(drain_seqs(21 * kTicksPerMs), std::vector<uint32_t>{1});
        EXPECT_EQ(handler.updated, (std::vector<unsigned long>{20, 21}));
    }
}

TEST_F(ArqRecvTest, UnrequestedGapNeitherHoldsNorRaises) {
    make(adaptive(1000, 10, 0), 100, 1000);  // starts at 20, at most 100 listed
    put(0, PT_DATA, 0);
    drain(20 * kTicksPerMs);
    // 199 numbers are missing, more than the 100 that may be listed. With no answer to wait for,
    // the packet leaves on its normal latency and the gap is counted as lost.
    put(200, PT_DATA, 0);
    EXPECT_EQ(drain_seqs(20 * kTicksPerMs), std::vector<uint32_t>{200});
    EXPECT_EQ(current_latency(), 20u);
    EXPECT_EQ(handler.updating, 0);
    EXPECT_EQ(stats().Lost, 199u);
}

TEST_F(ArqRecvTest, GivenUpNumbersAreNoLongerRequested) {
    make(fixed_latency(100, 40, 10), 100, 1000);
    put(0);
    put(3);
    // Handing 3 out gives up 1 and 2, which also takes them off the request list.
    EXPECT_EQ(drain_seqs(100 * kTicksPerMs), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(stats().Lost, 2u);
    engine->Update();
    EXPECT_TRUE(handler.requests.empty());
}

TEST_F(ArqRecvTest, DuplicatesAreDroppedOnce) {
    make(fixed_latency(100), 100, 1000);
    LogCapture log(LOG_DEBUG);
    put(5);
    // Counted as a duplicate although neither copy is a retransmission; with the late one below
    // that makes 2.
    put(5);  // same slot
    EXPECT_EQ(log.count("CArqRecv::Put - dropping duplicate; pt=0x56 new seq=5 old seq=5"), 1u);
    EXPECT_EQ(drain_seqs(100 * kTicksPerMs), std::vector<uint32_t>{5});
    put(5, PT_ARQ);  // a late retransmission of what already left
    EXPECT_TRUE(drain(100 * kTicksPerMs).empty());
    EXPECT_EQ(log.count("CArqRecv: (1) Duplicate ARQ seq #5 (6) => try larger RTT"), 1u);
    EXPECT_EQ(log.count("ms Dropping Recovered seq #5"), 1u);
    EXPECT_EQ(stats().ArqDuplicates, 2u);
}

// Live, 256 slots (100 packets/s, up to 280 ms), packet n stamped n x 10 ms.
class ArqRecvQueueSidesTest : public ArqRecvTest {
protected:
    void SetUp() override {
        ArqRecvTest::SetUp();
        make(fixed_latency(100), 100, 280);
    }
    void put_stamped(uint32_t seq, uint8_t pt = PT_DATA) { put(seq, pt, seq * 10 * kTicksPerMs); }
    // Past every hold the engine may still apply.
    std::vector<uint32_t> drain_all() { return drain_seqs(100000 * kTicksPerMs); }
};

TEST_F(ArqRecvQueueSidesTest, LateSecondAnswerFarBehindLeavesTheHeldSpanWhole) {
    std::vector<uint32_t> out;
    for (uint32_t seq = 0; seq <= 280; ++seq) {
        put_stamped(seq);
        for (uint32_t left : drain_all()) out.push_back(left);
    }
    EXPECT_EQ(out, range(0, 281));
    for (uint32_t seq = 281; seq <= 290; ++seq) {
        if (seq != 285) put_stamped(seq);
    }
    // More than half of the 256 slots behind: by slot alone 160 would look like 416, only 126
    // ahead of 290. It has to be dropped as old, without disturbing the held span 281..290.
    put_stamped(160, PT_ARQ);  // a second answer, 130 behind
    put_stamped(285, PT_ARQ);
    EXPECT_EQ(drain_all(), range(281, 10));
    EXPECT_EQ(stats().ArqDuplicates, 1u);
    EXPECT_EQ(stats().Lost, 0u);
    // Destroys the engine, unlike engine->Reset(), which restarts the stream. Whatever it still
    // holds must return to the pool, so all 4096 buffers are free.
    engine.reset();
    EXPECT_EQ(free_buffers(*factory.pool()), 4096u);
}

TEST_F(ArqRecvQueueSidesTest, OutageLongerThanHalfTheQueueHandsTheHeldPacketsOnFirst) {
    for (uint32_t seq = 0; seq < 10; ++seq) put_stamped(seq);
    // 139 is 130 past 9, more than half the slots, so its place in the ring alone would make it
    // look older. It has to count as ahead: 0..9 leave first, and then 10..138 are lost.
    put_stamped(139);  // 129 lost without a datagram
    std::vector<uint32_t> expected = range(0, 10);
    expected.push_back(139);
    EXPECT_EQ(drain_all(), expected);
    EXPECT_EQ(stats().Lost, 129u);
    EXPECT_EQ(stats().ArqDuplicates, 0u);
    put_stamped(140);
    EXPECT_EQ(drain_all(), std::vector<uint32_t>{140});
}

TEST_F(ArqRecvQueueSidesTest, RetransmissionFirstAfterAResetIsReleased) {
    for (uint32_t seq = 0; seq < 95; ++seq) put_stamped(seq);
    put_stamped(100);
    engine->Update();
    EXPECT_EQ(handler.all_entries(false), range(95, 5));
    for (uint32_t seq = 95; seq < 100; ++seq) put_stamped(seq, PT_ARQ);
    std::vector<uint32_t> before = range(0, 101);
    EXPECT_EQ(drain_all(), before);

    engine->Reset();
    handler.requests.clear();
    // Far enough on for Update to run a pass, so that no requests means nothing was listed.
    at_ms(2000);
    // Must not set the expected number of the restarted stream, or 101 would list 96..100. It is
    // dropped, not delivered, and its buffer goes back to the pool.
    put_stamped(95, PT_ARQ);  // a second answer, to a request from before the reset
    for (uint32_t seq = 101; seq <= 103; ++seq) put_stamped(seq);
    engine->Update();
    EXPECT_TRUE(handler.requests.empty());
    EXPECT_EQ(drain_all(), range(101, 3));
    engine.reset();
    EXPECT_EQ(free_buffers(*factory.pool()), 4096u);
}

TEST_F(ArqRecvTest, SlotStillHoldingAnOlderNumberIsHandedOnFirst) {
    make(fixed_latency(100), 2, 250);  // 8 slots
    for (uint32_t seq : {3u, 6u, 9u}) put(seq);
    // 3 and 11 share a slot, as 11 mod 8 = 3. The old packet makes room for the new one and is
    // still handed out, though at age 0 it is not due.
    put(11);  // 3's slot
    EXPECT_EQ(drain_seqs(0), std::vector<uint32_t>{3});  // out of its turn, nothing else is due
    EXPECT_EQ(drain_seqs(100 * kTicksPerMs), (std::vector<uint32_t>{6, 9, 11}));
    EXPECT_EQ(stats().ArqDuplicates, 0u);
}

TEST_F(ArqRecvTest, FullQueueInPutDropsEverything) {
    make(fixed_latency(0), 1, 0);  // two slots
    LogCapture log(LOG_ERROR);
    std::vector<CBuffer*> held = {packet(0), packet(1), packet(2)};
    // The third packet finds both slots taken. Put then empties the queue and drops the new packet
    // as well, so each reference count falls to 0.
    for (CBuffer* b : held) EXPECT_EQ(engine->Put(b), nullptr);
    for (CBuffer* b : held) EXPECT_EQ(b->refcount.load(), 0u);
    EXPECT_EQ(stats().QueueFull, 1u);
    EXPECT_EQ(log.count("CArqRecv::Put: ARQ buffer full"), 1u);
    EXPECT_EQ(engine->Get(0), nullptr);
}

TEST_F(ArqRecvTest, FullQueueReleasesAtOnceWithoutRaisingTheLatency) {
    make(adaptive(250, 10, 0), 2, 250);  // 8 slots, gaps of 1 listed, latency 20
    put(0);
    drain(20 * kTicksPerMs);
    handler.updated.clear();
    for (uint32_t seq = 2; seq <= 9; ++seq) put(seq);  // 1 missing; 2..9 fill every slot
    EXPECT_EQ(stats().Requested, 1u);
    const std::vector<uint32_t> out = drain_seqs(0);  // nothing is due by age
    // How many leave is left open; what counts is that 2 goes although its age is 0 and 1 is still
    // awaited. A full queue cannot wait, and a higher latency would only keep it full for longer.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0], 2u);
    EXPECT_EQ(stats().Lost, 1u);
    EXPECT_EQ(stats().QueueFull, 1u);
    EXPECT_EQ(current_latency(), 20u);
    EXPECT_EQ(handler.updating, 0);
}

TEST_F(ArqRecvTest, ProgressiveDeliversInOrderAtOnceAndKeepsRequesting) {
    make(fixed_latency(100, 40, 10), 100, 1000, true);
    put(0);
    EXPECT_EQ(drain_seqs(0), std::vector<uint32_t>{0});  // no wait for the next in order
    put(3);                                                // 1 and 2 listed
    EXPECT_TRUE(drain(0).empty());

    CBuffer* at_once = packet(1, PT_PROGRESSIVE_ARQ);
    // 1 is the next in order, so Put returns it to the caller together with its reference, and Get
    // does not deliver it again.
    EXPECT_EQ(engine->Put(at_once), at_once);
    at_once->release();
    EXPECT_TRUE(drain(0).empty());  // 2 is still awaited

    // The latency still bounds the wait for 2. Unlike in live mode, passing it over leaves it on
    // the list, while 1 went off it on arrival.
    EXPECT_EQ(drain_seqs(100 * kTicksPerMs), std::vector<uint32_t>{3});
    engine->Update();
    EXPECT_EQ(handler.all_entries(true), std::vector<uint32_t>{2});  // still requested

    CBuffer* late = packet(2, PT_ARQ);
    EXPECT_EQ(engine->Put(late), late);  // older than the next out: at once
    late->release();
    // A repeat would be due at 1050; none is sent, because the arrival of 2 took it off the list.
    at_ms(1100);
    engine->Update();
    EXPECT_EQ(handler.requests.size(), 1u);
}

TEST_F(ArqRecvTest, ProgressiveTransferStartsAtZeroUntilReset) {
    make(fixed_latency(100), 100, 1000, true);
    put(5);
    EXPECT_EQ(stats().Requested, 5u);  // 0..4
    engine->Reset();
    put(1000);
    EXPECT_EQ(drain_seqs(0), std::vector<uint32_t>{1000});
    EXPECT_EQ(stats().Requested, 5u);
}

TEST_F(ArqRecvTest, ProgressiveGapLargerThanTheQueueListsNothing) {
    make(fixed_latency(1000), 100, 1000, true);  // 512 slots
    LogCapture log(LOG_WARNING);
    put(0);
    put(600);
    // 600 moved the expected number to 601, hence 16777216 - 601 = 16776615. That is just under
    // half of the 25-bit space, so it still reads as a jump ahead.
    put(0x1000000);  // a stray number 2^24 ahead
    EXPECT_EQ(stats().Requested, 0u);
    EXPECT_EQ(log.count("CArqRecv::Request - Too many lost; lost=599 max=512"), 1u);
    EXPECT_EQ(log.count("CArqRecv::Request - Too many lost; lost=16776615 max=512"), 1u);
}

TEST_F(ArqRecvTest, RecoveryTimeHistogram) {
    struct Case {
        uint16_t max_latency;
        int64_t after_ms;
        int bin;
    };
    // The bin is the recovery time as a percentage of the maximum latency, capped at 99: 123 of
    // 1000 ms gives 12, 5000 of 100 ms gives 99. A maximum of 0 cannot be divided by and goes to
    // bin 99.
    const Case cases[] = {{100, 0, 0}, {100, 50, 50}, {100, 99, 99}, {100, 100, 99}, {100, 5000, 99},
                          {1000, 123, 12}, {0, 0, 99}, {0, 7, 99}};
    for (const Case& c : cases) {
        at_ms(1000);
        // Progressive, so that a max latency of 0 still lists its gaps.
        make(fixed_latency(c.max_latency), 100, c.max_latency, true);
        put(0);
        put(2);
        at_ms(1000 + c.after_ms);
        // Update never ran, so the time counts from when the gap was listed and not from a request
        // being sent.
        put(1, PT_ARQ);
        uint16_t bins[100];
        ASSERT_TRUE(engine->get_recovery_histogram(bins, 100));
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(bins[i], i == c.bin ? 1 : 0) << c.max_latency << "/" << c.after_ms << " bin " << i;
    }
    EXPECT_FALSE(engine->get_recovery_histogram(nullptr, 99));
}

TEST_F(ArqRecvTest, QoSQueriesAndUpdates) {
    make(adaptive(100, 20, 10), 100, 1000);
    QoSSettings q;
    ASSERT_TRUE(engine->query_qos(q));
    EXPECT_EQ(q.max_latency, 50u);
    EXPECT_EQ(q.rtt, 20u);
    EXPECT_EQ(q.jitter, 10u);
    EXPECT_TRUE(q.adaptive_latency);

    // The new ceiling of 40 lies below the 50 in force. The update is refused as a whole, so rtt
    // and jitter keep their values too.
    EXPECT_FALSE(engine->update_qos(adaptive(40, 5, 5)));
    engine->query_qos(q);
    EXPECT_EQ(q, adaptive(50, 20, 10));

    EXPECT_TRUE(engine->update_qos(adaptive(200, 50, 20)));
    EXPECT_EQ(current_latency(), 120u);
    // The starting value would now be 20, but this update does not lower the latency already in
    // force.
    EXPECT_TRUE(engine->update_qos(adaptive(200, 10, 0)));  // lower: kept
    EXPECT_EQ(current_latency(), 120u);
    EXPECT_TRUE(engine->update_qos(fixed_latency(300)));
    EXPECT_EQ(current_latency(), 300u);
}

TEST_F(ArqRecvTest, StartingLatencyIsCappedAtTheMaximum) {
    make(adaptive(200, 100, 50), 100, 1000);
    EXPECT_EQ(current_latency(), 200u);
    EXPECT_TRUE(engine->update_qos(adaptive(300, 100, 50)));
    // 2 x 100 + 50 = 250: the old ceiling had cut it to 200, the new one lets it through.
    EXPECT_EQ(current_latency(), 250u);
    // Sums that do not fit 32 bits neither wrap nor exceed the maximum.
    make(adaptive(1000, 0xF0000000u, 0xF0000000u), 100, 1000);
    EXPECT_EQ(current_latency(), 1000u);
}

TEST_F(ArqRecvTest, ResetRestartsTheStreamAndTheLatency) {
    make(adaptive(100, 10, 0), 100, 1000);
    put(0);
    drain(20 * kTicksPerMs);
    put(2);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(engine->Get(1000 * kTicksPerMs), nullptr);
    EXPECT_EQ(current_latency(), 50u);
    engine->Reset();
    EXPECT_EQ(current_latency(), 20u);
    put(500);  // the first packet after a reset sets the expected sequence
    EXPECT_EQ(drain_seqs(20 * kTicksPerMs), std::vector<uint32_t>{500});
    engine->Update();
    EXPECT_TRUE(handler.requests.empty());
    EXPECT_EQ(stats().Requested, 1u);  // counters stay
}

TEST_F(ArqRecvTest, LostCountWrapsAt16Bits) {
    make(fixed_latency(100), 100, 1000);  // gaps of 29999 are never listed
    put(0);
    drain(100 * kTicksPerMs);
    // Steps of 30000 stay under half the 16-bit space, so each reads as a jump ahead, the last one
    // across the wrap: 90000 - 65536 = 24464. The total of 89997 then shows as 24461.
    for (uint32_t seq : {30000u, 60000u, 24464u}) {
        put(seq);
        drain(100 * kTicksPerMs);
    }
    EXPECT_EQ(stats().Lost, (3u * 29999u) & 0xFFFF);
}

TEST_F(ArqRecvTest, ClearStatsZeroesCountersAndHistogram) {
    make(fixed_latency(100), 100, 1000);
    put(0);
    put(2);
    put(1, PT_ARQ);
    // The first copy of 1 is counted as recovered and fills bin 0, this one as a duplicate, so the
    // clear below has something to erase.
    put(1, PT_ARQ);
    engine->Update();
    ArqRecvStats before = stats();
    EXPECT_EQ(before.Requested, 1u);
    EXPECT_EQ(before.ArqDuplicates, 1u);
    engine->ClearStats();
    EXPECT_EQ(stats(), ArqRecvStats());
    uint16_t bins[100];
    engine->get_recovery_histogram(bins, 100);
    EXPECT_EQ(bins[0], 0);
}

}  // namespace
