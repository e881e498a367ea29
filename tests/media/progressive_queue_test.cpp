/*
 * Exercises the ring of fixed-size slots that puts packets back in index order, mostly through its
 * in-memory form. A shared fixture supplies the read buffers from a small pool and gives each
 * packet bytes computed from its index, so a packet taken from the wrong slot is noticed. Tests
 * insert in and out of order, then compare what is popped, the reported range, fill and play time,
 * and the log lines. One subclass makes slot writes fail on demand. Two derived fixtures cover the
 * playback speed chosen from the fill and the times read from transport packets.
 */
#include "media/progressive_queue.h"

#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"
#include "media/memory_queue.h"
#include "media/progressive_queue_provider.h"
#include "support/log_capture.h"
#include "support/pool_probe.h"
#include "support/progressive_payloads.h"

namespace {

constexpr uint32_t kSlot = progressive_queue::kSlotSize;

// Supplies the buffers that popped packets are returned in. The pool has a fixed number of them,
// so a test can use it up or detect a leak by counting the free ones.
class PoolProvider : public progressive_queue_provider {
public:
    explicit PoolProvider(uint32_t buffers) : pool(std::make_shared<CBufferPool>(kSlot, uint16_t(0))) {
        pool->set_size(buffers);
    }
    CBuffer* get_read_buffer() override { return pool->GetBuffer(); }

    std::shared_ptr<CBufferPool> pool;
};

// A payload that names its index in every byte, so that a packet read back
// shows where it came from.
std::vector<uint8_t> payload_of(int32_t index, size_t size = 1332) {
    std::vector<uint8_t> bytes(size);
    // The sum wraps at 256. Neighbouring indexes differ by 7 at every position, so a packet read
    // from the next slot cannot match. The bytes do not depend on the size, so a shorter payload
    // is a prefix of a longer one.
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(index * 7 + int32_t(i));
    return bytes;
}

class ProgressiveQueueTest : public ::testing::Test {
protected:
    std::unique_ptr<memory_queue> make(uint32_t slots) {
        // Times come from the caller, payloads carry no extra header, and the queue allocates its
        // own memory. Tests that need one of these changed call create themselves.
        return memory_queue::create(slots * kSlot, &m_provider, false, false, nullptr);
    }

    bool insert(progressive_queue& q, int32_t index, int64_t time = 0, size_t size = 1332) {
        CBuffer* buf = buffer_with(*m_provider.pool, payload_of(index, size));
        const bool stored = q.insert(index, time, buf);
        // The test gives up its buffer at once, stored or not. What a later pop returns must
        // therefore come from the slot and not from this buffer.
        buf->release();
        return stored;
    }

    // Pops one packet, checks that its bytes are those of index, releases it.
    void expect_pop(progressive_queue& q, int32_t index, size_t size = 1332) {
        CBuffer* buf = q.pop();
        ASSERT_NE(buf, nullptr) << "expected " << index;
        EXPECT_EQ(payload_bytes(buf), payload_of(index, size)) << index;
        buf->release();
    }

    struct Status {
        // first is the next index to hand out, last the end of the run without gaps, and max the
        // highest index stored, which may lie beyond a gap.
        long first, last, max;
    };
    static Status status(const progressive_queue& q) {
        Status s{};
        q.buffer_status(s.first, s.last, s.max);
        return s;
    }

    // Several tests compare the free count with 16 at the end to show that no buffer stayed
    // behind.
    PoolProvider m_provider{16};
};

TEST_F(ProgressiveQueueTest, SlotCountIsTheCacheInWholePackets) {
    struct Case {
        uint32_t bytes, slots;
    };
    // The division rounds down: ten slots and 100 bytes give ten, and one byte short of two slots
    // gives one. A cache below one slot gives no queue and one log line for each attempt.
    for (const Case& c : {Case{10 * kSlot + 100, 10}, Case{kSlot, 1}, Case{2 * kSlot - 1, 1}}) {
        auto q = memory_queue::create(c.bytes, &m_provider, false, false, nullptr);
        ASSERT_NE(q, nullptr) << c.bytes;
        EXPECT_EQ(q->slot_count(), c.slots) << c.bytes;
    }
    LogCapture log(LOG_ERROR);
    for (uint32_t bytes : {0u, kSlot - 1}) EXPECT_EQ(memory_queue::create(bytes, &m_provider, false, false, nullptr), nullptr);
    EXPECT_EQ(log.count("holds no packet of 1452 bytes"), 2u);
}

TEST_F(ProgressiveQueueTest, CacheThatCannotBeAllocatedGivesNoQueue) {
    LogCapture log(LOG_ERROR);
    EXPECT_EQ(memory_queue::create(UINT32_MAX, &m_provider, false, false, nullptr) == nullptr,
              log.count("memory_queue - cannot allocate") == 1)
        << "either the 4 GiB cache was made or its failure was logged";
}

TEST_F(ProgressiveQueueTest, HostBufferHoldsTheSlots) {
    std::vector<uint8_t> host(3 * kSlot, 0);
    // With a host pointer the slots lie in the caller's memory, which must stay alive as long as
    // the queue does.
    auto q = memory_queue::create(uint32_t(host.size()), &m_provider, false, false, host.data());
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(insert(*q, 4, 0, 100));
    // Index 4 of three slots lives in slot 1.
    EXPECT_EQ(std::vector<uint8_t>(host.begin() + kSlot, host.begin() + kSlot + 100), payload_of(4, 100));
    expect_pop(*q, 4, 100);
    q.reset();
    EXPECT_EQ(host[kSlot], payload_of(4)[0]) << "the host's buffer outlives the queue";
}

TEST_F(ProgressiveQueueTest, FreshQueueIsEmpty) {
    auto q = make(10);
    // The outputs start at values an empty queue would not report, so a result that was never
    // written is noticed. An empty run reports -1 as its last index.
    unsigned ms = 77;
    double max_percent = -1;
    long last = 0;
    EXPECT_EQ(q->buffer_fullness(ms, &max_percent, &last), 0.0);
    EXPECT_EQ(ms, 0u);
    EXPECT_EQ(max_percent, 0.0);
    EXPECT_EQ(last, -1);
    EXPECT_EQ(q->pop(), nullptr);
    EXPECT_EQ(free_buffers(*m_provider.pool), 16u);
}

TEST_F(ProgressiveQueueTest, FirstInsertSetsTheStartAndEarlierIndexesAreLate) {
    auto q = make(10);
    LogCapture log(LOG_DEBUG);
    EXPECT_TRUE(insert(*q, 700));
    EXPECT_EQ(status(*q).first, 700);
    EXPECT_EQ(status(*q).last, 700);
    EXPECT_EQ(status(*q).max, 700);
    EXPECT_EQ(log.count("[D] progressive_queue::insert - index=700 file index=0 last good=-1"), 1u);
    // The first insert fixes the start at 700, so anything lower counts as already passed and is
    // refused. The file index in the log is the slot: 700 mod 10 is 0, 699 mod 10 is 9.
    EXPECT_FALSE(insert(*q, 699));
    EXPECT_EQ(log.count("progressive_queue::insert - late (duplicate); index=699 file index=9"), 1u);
    expect_pop(*q, 700);
    EXPECT_EQ(q->pop(), nullptr);
}

TEST_F(ProgressiveQueueTest, RunWaitsForTheGap) {
    auto q = make(10);
    struct Step {
        int32_t index;
        long last, max;
    };
    // 12 is stored but does not extend the run, so last stays at 10 while max moves on. When 11
    // arrives, last jumps over both to 12.
    for (const Step& s : {Step{10, 10, 10}, Step{12, 10, 12}, Step{11, 12, 12}}) {
        EXPECT_TRUE(insert(*q, s.index));
        EXPECT_EQ(status(*q).last, s.last) << s.index;
        EXPECT_EQ(status(*q).max, s.max) << s.index;
    }
    for (int32_t i : {10, 11, 12}) expect_pop(*q, i);
    EXPECT_EQ(q->pop(), nullptr);
}

TEST_F(ProgressiveQueueTest, PacketBeyondTheGapIsNotHandedOut) {
    auto q = make(10);
    insert(*q, 0);
    insert(*q, 2);
    expect_pop(*q, 0);
    // The queue waits at the gap instead of skipping to 2, and the failed pop does not move the
    // start, so 1 can still come.
    EXPECT_EQ(q->pop(), nullptr);
    insert(*q, 1);
    expect_pop(*q, 1);
    expect_pop(*q, 2);
}

TEST_F(ProgressiveQueueTest, DuplicateIsAcceptedAndChangesNothing) {
    auto q = make(10);
    insert(*q, 5, 1000);
    LogCapture log(LOG_WARNING);
    // Other bytes and another time under the same index.
    CBuffer* other = buffer_with(*m_provider.pool, payload_of(99, 50));
    // The first copy wins. The caller is told true, since the index is held, but neither the bytes
    // nor the time of the second copy replace the stored ones.
    EXPECT_TRUE(q->insert(5, 2000, other));
    other->release();
    EXPECT_EQ(log.count("[W] progressive_queue::insert - overwrite; index=5 file index=5"), 1u);
    EXPECT_EQ(log.count("overwrite at"), 0u);
    EXPECT_EQ(q->time_at(5), 1000);
    expect_pop(*q, 5);
}

TEST_F(ProgressiveQueueTest, PacketWithoutIndexIsRefusedBeforeAnything) {
    auto q = make(10);
    LogCapture log(LOG_WARNING);
    // Before the first insert it must not set the start.
    EXPECT_FALSE(insert(*q, -1));
    EXPECT_TRUE(insert(*q, 40));
    EXPECT_EQ(status(*q).first, 40);
    EXPECT_FALSE(insert(*q, -1));
    EXPECT_FALSE(insert(*q, INT32_MIN));
    EXPECT_EQ(status(*q).first, 40);
    EXPECT_EQ(status(*q).last, 40);
    EXPECT_EQ(status(*q).max, 40);
    EXPECT_EQ(log.count("progressive_queue::insert - refused; index=-1 size=1332"), 2u);
}

TEST_F(ProgressiveQueueTest, PayloadThatFitsNoSlotIsRefused) {
    auto q = make(4);
    // A buffer larger than a network buffer.
    CBuffer big(2 * kSlot);
    // One byte more than a slot would run into the next one, so the size is checked before
    // anything is stored. Empty and null buffers are refused in the same way, while a payload of
    // exactly one slot is accepted.
    big.length = kSlot + 1;
    EXPECT_FALSE(q->insert(3, 0, &big));
    big.length = 0;
    EXPECT_FALSE(q->insert(3, 0, &big));
    EXPECT_FALSE(q->insert(3, 0, nullptr));
    EXPECT_TRUE(insert(*q, 8, 0, kSlot));
    EXPECT_EQ(status(*q).first, 8) << "refused packets set no start";
    expect_pop(*q, 8, kSlot);
}

TEST_F(ProgressiveQueueTest, IndexAWholeCacheAheadIsRefusedAndKeepsTheMaximum) {
    auto q = make(10);
    insert(*q, 100);
    insert(*q, 101);
    LogCapture log(LOG_WARNING);
    // 110 would share slot 0 with 100; 5000 has an empty slot but no place.
    for (int32_t far : {110, 5000, INT32_MAX}) {
        EXPECT_FALSE(insert(*q, far)) << far;
        EXPECT_EQ(status(*q).max, 101) << far;
    }
    EXPECT_EQ(log.count("progressive_queue::insert - beyond the cache; index=110 first=100 slots=10"), 1u);
    EXPECT_EQ(log.count("overwrite at"), 0u);
    // The last index of the cache is taken, and one more after a pop.
    EXPECT_TRUE(insert(*q, 109));
    expect_pop(*q, 100);
    // Popping 100 moved the window to 101 to 110, and 110 now reuses the slot that 100 left.
    EXPECT_TRUE(insert(*q, 110));
    EXPECT_EQ(status(*q).max, 110);
}

TEST_F(ProgressiveQueueTest, PacketsFollowEachOtherRoundTheRing) {
    auto q = make(4);
    int32_t next_in = 1000, next_out = 1000;
    // 50 packets through 4 slots, with the queue at most three ahead.
    while (next_out < 1050) {
        while (next_in < next_out + 3) ASSERT_TRUE(insert(*q, next_in++));
        expect_pop(*q, next_out++);
        expect_pop(*q, next_out++);
    }
    // Packet 1050 is still stored here, yet all 16 buffers are free: a slot keeps the bytes, not
    // the buffer.
    EXPECT_EQ(free_buffers(*m_provider.pool), 16u);
}

TEST_F(ProgressiveQueueTest, CallersTimesAndTheHeldPlayTime) {
    auto q = make(10);
    insert(*q, 20, 40000);
    insert(*q, 21, 40040);
    insert(*q, 23, 40200);
    unsigned ms = 0;
    double max_percent = 0;
    long last = 0;
    // The run is 20 and 21, two of ten slots, and its play time is 40040 - 40000. The maximum
    // counts from 20 to 23 with the gap included, four of ten.
    EXPECT_DOUBLE_EQ(q->buffer_fullness(ms, &max_percent, &last), 20.0);
    EXPECT_EQ(ms, 40u);
    EXPECT_DOUBLE_EQ(max_percent, 40.0);
    EXPECT_EQ(last, 21);
    insert(*q, 22, 40100);
    EXPECT_DOUBLE_EQ(q->buffer_fullness(ms, nullptr, nullptr), 40.0);
    EXPECT_EQ(ms, 200u);
    EXPECT_EQ(q->time_at(22), 40100);
    // A negative index gives 0, while an index without a packet gives -1.
    EXPECT_EQ(q->time_at(-3), 0);
    EXPECT_EQ(q->time_at(25), -1);
    // A time that runs backwards holds no play time.
    auto r = make(10);
    insert(*r, 0, 500);
    insert(*r, 1, 400);
    EXPECT_DOUBLE_EQ(r->buffer_fullness(ms, nullptr, nullptr), 20.0);
    // The difference would be -100. It is reported as 0, since the unsigned result would otherwise
    // wrap to a huge time.
    EXPECT_EQ(ms, 0u);
}

TEST_F(ProgressiveQueueTest, ReadPoolExhaustedLosesNothing) {
    PoolProvider one(1);
    auto q = memory_queue::create(4 * kSlot, &one, false, false, nullptr);
    CBuffer* held = one.pool->GetBuffer();
    // The input buffer comes from the other pool, so only the read side has run out.
    CBuffer* buf = buffer_with(*m_provider.pool, payload_of(3));
    q->insert(3, 0, buf);
    buf->release();
    LogCapture quiet(LOG_FATAL);
    EXPECT_EQ(q->pop(), nullptr);
    EXPECT_EQ(q->at(3), nullptr);
    // A pop that gets no buffer must leave the start where it is; otherwise packet 3 would be
    // skipped although nobody received it.
    EXPECT_EQ(status(*q).first, 3);
    held->release();
    CBuffer* out = q->pop();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(payload_bytes(out), payload_of(3));
    out->release();
}

TEST_F(ProgressiveQueueTest, ClearEmptiesAndTheNextInsertSetsTheStart) {
    auto q = make(10);
    for (int32_t i = 0; i < 6; ++i) insert(*q, i, i * 40);
    double speed = 0;
    // Six of ten slots is a fill of 0.6, which lowers the speed from 1.0 to 0.5, and that change
    // is reported. The check after the second clear relies on it: the same fill picks the same
    // speed again and returns false.
    EXPECT_TRUE(q->get_speed(speed));
    q->clear();
    EXPECT_EQ(q->pop(), nullptr);
    unsigned ms = 1;
    long last = 0;
    EXPECT_EQ(q->buffer_fullness(ms, nullptr, &last), 0.0);
    EXPECT_EQ(ms, 0u);
    EXPECT_EQ(last, -1);
    // Far below the old start: the first insert re-bases.
    EXPECT_TRUE(insert(*q, 2));
    EXPECT_EQ(status(*q).first, 2);
    expect_pop(*q, 2);
    // The chosen speed survives: the same speed again is no change.
    q->clear();
    for (int32_t i = 0; i < 6; ++i) insert(*q, i);
    EXPECT_FALSE(q->get_speed(speed));
}

TEST_F(ProgressiveQueueTest, DropAndStepBackPutAPacketBackAsTheNext) {
    auto q = make(8);
    for (int32_t i = 10; i < 14; ++i) insert(*q, i, i);
    EXPECT_TRUE(q->drop());
    CBuffer own(kSlot);
    // Copies into a buffer the caller owns, so no pool buffer is needed.
    ASSERT_TRUE(q->pop_into(own));
    EXPECT_EQ(payload_bytes(&own), payload_of(11));
    EXPECT_EQ(q->first(), 12);
    // Returns the start to 11 and leaves its slot free. The insert that follows is then stored as
    // new; a slot still marked as held would treat it as a duplicate and keep the old bytes.
    ASSERT_TRUE(q->step_back());
    EXPECT_EQ(q->first(), 11);
    own.length = 100;
    EXPECT_TRUE(q->insert(11, 11, &own));
    expect_pop(*q, 11, 100);
    expect_pop(*q, 12);
    // Its slot is taken by a packet a whole cache ahead: no step back.
    auto r = make(2);
    insert(*r, 0);
    insert(*r, 1);
    r->drop();
    // Index 2 mod 2 is slot 0, which held packet 0. Stepping back from 1 would need that slot, so
    // it is refused and the start stays. After a clear there is no start to step back from.
    insert(*r, 2);
    EXPECT_FALSE(r->step_back());
    EXPECT_EQ(r->first(), 1);
    r->clear();
    EXPECT_FALSE(r->step_back());
    EXPECT_EQ(free_buffers(*m_provider.pool), 16u);
}

// Slots in memory whose writes fail while told to.
class FailingQueue : public progressive_queue {
public:
    FailingQueue(uint32_t slots, progressive_queue_provider* provider)
        : progressive_queue(slots, provider, false, false), m_bytes(size_t(slots) * kSlot) {}
    bool fail = false;

private:
    int write(uint32_t slot, const uint8_t* data, int len) override {
        // Failure is reported as a short count, so the queue has to compare the result with the
        // length it asked for.
        if (fail) return len / 2;
        std::memcpy(&m_bytes[size_t(slot) * kSlot], data, size_t(len));
        return len;
    }
    int read(uint32_t slot, uint8_t* data, int len) override {
        std::memcpy(data, &m_bytes[size_t(slot) * kSlot], size_t(len));
        return len;
    }
    std::vector<uint8_t> m_bytes;
};

TEST_F(ProgressiveQueueTest, FirstPacketLostToAFailedWriteIsWaitedFor) {
    // Seven slots, so that the slot arithmetic has no power of two to lean on.
    FailingQueue q(7, &m_provider);
    q.fail = true;
    // The failed write still fixes the start at 0, with last one below it to mark an empty run. If
    // packet 1 were allowed to set the start instead, the repeated packet 0 would be refused as
    // late.
    EXPECT_FALSE(insert(q, 0));
    EXPECT_EQ(status(q).last, -1) << "an empty run";
    q.fail = false;
    EXPECT_TRUE(insert(q, 1, 40));
    EXPECT_EQ(q.pop(), nullptr);
    // The retransmission fills the hole.
    EXPECT_TRUE(insert(q, 0, 0));
    EXPECT_EQ(status(q).last, 1);
    expect_pop(q, 0);
    expect_pop(q, 1);
}

// Both ends of the range are allowed, equal fractions are allowed, and so is an empty list. Speeds
// are not checked, as -3 and 99 show. NaN compares false with everything, so a test for values
// outside the range would let it pass; the condition has to be that the value lies inside.
TEST(LimitsListOk, FillFractionsFromZeroToOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        speed_limits ladder;
        bool ok;
    };
    const Case cases[] = {
        {{}, true},
        {{{0.0, 1.0}, {1.0, 0.0}}, true},
        {{{0.5, -3.0}, {0.5, 99.0}}, true},
        {{{0.2, 1.0}, {1.2, 0.0}}, false},
        {{{-0.01, 1.0}}, false},
        {{{0.3, 1.0}, {nan, 0.5}}, false},
        {{{std::numeric_limits<double>::infinity(), 1.0}}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(limits_list_ok(c.ladder), c.ok) << c.ladder.size();
}

// Twenty slots, so that every twentieth of the cache is one packet.
class SpeedLadderTest : public ProgressiveQueueTest {
protected:
    void SetUp() override {
        m_queue = make(20);
        for (int32_t i = 0; i < 20; ++i) insert(*m_queue, i);
    }

    // Drops packets from the front until those up to the highest index (19)
    // fill the given twentieths, then asks for the speed.
    void expect_speed(int twentieths, double speed, bool changed) {
        while (20 - m_queue->first() > twentieths) m_queue->drop();
        double chosen = -1;
        // The speed is written out on every call. The return value tells whether it differs from
        // the one chosen before.
        const bool reported = m_queue->get_speed(chosen);
        EXPECT_EQ(chosen, speed) << twentieths << "/20";
        EXPECT_EQ(reported, changed) << twentieths << "/20";
    }

    std::unique_ptr<memory_queue> m_queue;
};

TEST_F(SpeedLadderTest, DefaultLaddersFillingThenDraining) {
    struct Step {
        int twentieths;
        double speed;
        bool changed;
    };
    // Filling: fill = the packets up to the highest index over the slots.
    // Built with clear and re-insert, since the fill only rises that way.
    const Step filling[] = {{10, 1.0, false}, {11, 0.5, true}, {15, 0.5, false}, {16, 0.0, true}};
    for (const Step& s : filling) {
        m_queue->clear();
        for (int32_t i = 0; i < s.twentieths; ++i) insert(*m_queue, i);
        double chosen = -1;
        EXPECT_EQ(m_queue->get_speed(chosen), s.changed) << s.twentieths;
        EXPECT_EQ(chosen, s.speed) << s.twentieths;
    }
    // Draining from a full cache as the reader takes packets.
    m_queue->clear();
    for (int32_t i = 0; i < 20; ++i) insert(*m_queue, i);
    double chosen = -1;
    m_queue->get_speed(chosen);
    EXPECT_EQ(chosen, 0.0);
    // The drain steps lie lower than the fill steps. At 13 of 20 a draining queue still has speed
    // 0.0, where a filling one would have 0.5, so a fill that wavers round a threshold does not
    // switch the speed back and forth.
    const Step draining[] = {{13, 0.0, false}, {12, 0.5, true}, {7, 0.5, false}, {6, 1.0, true},
                             {2, 1.0, false},  {1, 1.15, true}};
    for (const Step& s : draining) expect_speed(s.twentieths, s.speed, s.changed);
}

TEST_F(SpeedLadderTest, SteadyFillUsesTheFillLadderAndTheStepBelowAnEqualFraction) {
    // Fill 0.5 held: not draining, so the fill ladder, and 0.5 itself belongs
    // to the step below it.
    m_queue->clear();
    for (int32_t i = 0; i < 10; ++i) insert(*m_queue, i);
    double chosen = -1;
    m_queue->get_speed(chosen);
    EXPECT_EQ(chosen, 1.0);
    // The second call sees the same fill as the first. An unchanged fill is not draining, so the
    // fill ladder stays in use.
    m_queue->get_speed(chosen);
    EXPECT_EQ(chosen, 1.0);
    // Drained to 0.35 it is the drain ladder's step above.
    for (int i = 0; i < 3; ++i) m_queue->drop();
    // Seven of twenty is 0.35. The fill ladder would give 1.0 here, so 0.5 proves that the drain
    // ladder was used.
    m_queue->get_speed(chosen);
    EXPECT_EQ(chosen, 0.5);
}

TEST_F(SpeedLadderTest, BelowEveryFillStepTheLowestApplies) {
    // The steps are given in descending order and are sorted on the way in. One packet of twenty
    // is a fill of 0.05, below both steps, so the speed of the lowest one, 0.75, is used.
    ASSERT_TRUE(m_queue->set_speed_limits({{0.7, 0.25}, {0.3, 0.75}}, {}));
    m_queue->clear();
    insert(*m_queue, 0);
    double chosen = -1;
    EXPECT_TRUE(m_queue->get_speed(chosen));
    EXPECT_EQ(chosen, 0.75);
}

TEST_F(SpeedLadderTest, RefusedLadderChangesNeither) {
    const speed_limits fill_before = m_queue->fill_ladder();
    const speed_limits drain_before = m_queue->drain_ladder();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const speed_limits good = {{0.4, 2.0}};
    for (const speed_limits& bad : {speed_limits{{0.5, 1.0}, {1.2, 0.0}}, speed_limits{{nan, 1.0}}}) {
        // The drain list is valid on its own, but both lists have to pass before either is stored.
        // Otherwise a refused call would leave half of the new setting behind.
        EXPECT_FALSE(m_queue->set_speed_limits(bad, good));
        EXPECT_EQ(m_queue->fill_ladder().size(), fill_before.size());
        EXPECT_EQ(m_queue->fill_ladder().back().fill_fraction, fill_before.back().fill_fraction);
        EXPECT_EQ(m_queue->drain_ladder().front().speed, drain_before.front().speed);
    }
}

// Steps are sorted by ascending fraction, and the two at 0.6 keep the order they were given in,
// 0.1 before 0.2. An empty list means that its ladder stays as it is, so two empty lists are
// accepted and change nothing.
TEST_F(SpeedLadderTest, EmptyFillListReplacesTheDrainLadderOnlyStablySorted) {
    const speed_limits given = {{0.6, 0.1}, {0.2, 1.3}, {0.6, 0.2}, {0.0, 2.0}};
    EXPECT_TRUE(m_queue->set_speed_limits({}, given));
    std::vector<std::pair<double, double>> drain;
    for (const speed_limit& s : m_queue->drain_ladder()) drain.emplace_back(s.fill_fraction, s.speed);
    const std::vector<std::pair<double, double>> expected = {{0.0, 2.0}, {0.2, 1.3}, {0.6, 0.1}, {0.6, 0.2}};
    EXPECT_EQ(drain, expected);
    ASSERT_EQ(m_queue->fill_ladder().size(), 3u);
    EXPECT_EQ(m_queue->fill_ladder().front().fill_fraction, 0.2);
    EXPECT_TRUE(m_queue->set_speed_limits({}, {}));
}

}  // namespace

namespace {

// Payloads of a cache that reads slot times from the transport packets.
class PtsQueueTest : public ProgressiveQueueTest {
protected:
    static Bytes join(std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
    // 16 header bytes, then the packets.
    static Bytes media(std::initializer_list<Bytes> packets) { return join({Bytes(16, 0), join(packets)}); }

    bool put(progressive_queue& q, int32_t index, const Bytes& payload) {
        CBuffer* buf = buffer_with(*m_provider.pool, payload);
        // The caller's time is not used when the packets carry their own.
        const bool stored = q.insert(index, 777, buf);
        buf->release();
        return stored;
    }

    // The third argument makes the queue take slot times from the video PTS in the packets instead
    // of from the caller.
    std::unique_ptr<memory_queue> q = memory_queue::create(10 * kSlot, &m_provider, true, false, nullptr);
};

TEST_F(PtsQueueTest, FirstAndLastVideoPtsInMilliseconds) {
    struct Case {
        const char* what;
        Bytes payload;
        int64_t first, last;
    };
    const Bytes start = pes_start_packet(0x100, 1, 0xE0, 90000);
    // 100 of a packet's 188 bytes. Its PTS lies inside that part, so a reader that ignored the
    // packet's end would report 1000 instead of -1.
    const Bytes cut_start(start.begin(), start.begin() + 100);
    // A PTS counts 90 ticks to the millisecond and is rounded down: 180089 / 90 is 2000.98,
    // reported as 2000. In the mixed row the audio time would be 500, so the 100 shows that it
    // comes from the video packet. -1 stands for no time found.
    const Case cases[] = {
        {"two video starts", media({pes_start_packet(0x100, 0, 0xE0, 90000), ts_packet_bytes(0x100, false, 1, {}),
                                    pes_start_packet(0x100, 2, 0xE1, 180089)}),
         1000, 2000},
        {"audio only counts for nothing", media({pes_start_packet(0x101, 0, 0xC0, 90000)}), -1, -1},
        {"audio beside video", media({pes_start_packet(0x101, 0, 0xC0, 45000), pes_start_packet(0x100, 0, 0xE0, 9000)}),
         100, 100},
        {"a cut packet at the end is not read",
         media({ts_packet_bytes(0x100, false, 0, {}), cut_start}),
         -1, -1},
        {"header only", Bytes(16, 0), -1, -1},
        {"shorter than its header", Bytes(10, 0), -1, -1},
    };
    int32_t index = 0;
    for (const Case& c : cases) {
        // Without the clear, a payload that has no time would take one from the packet before it
        // in the run.
        q->clear();
        ASSERT_TRUE(put(*q, index, c.payload)) << c.what;
        EXPECT_EQ(q->time_at(index), c.first) << c.what;
        CBuffer* out = q->pop();
        ASSERT_NE(out, nullptr);
        out->release();
        ++index;
    }
    // The last time shows through the play time of a one-packet run.
    q->clear();
    put(*q, 0, cases[0].payload);
    unsigned ms = 0;
    q->buffer_fullness(ms, nullptr, nullptr);
    // The packet runs from 1000 to 2000 ms, so a single packet can hold play time of its own.
    EXPECT_EQ(ms, 1000u);
}

TEST_F(PtsQueueTest, PacketsWithoutTimesTakeThemFromTheRunOrALaterPacket) {
    const Bytes no_pes = media({ts_packet_bytes(0x100, false, 3, {})});
    // Packet 0 runs from 1000 to 1100 ms, and a packet without a time takes the last one, 1100,
    // not the first.
    put(*q, 0, media({pes_start_packet(0x100, 0, 0xE0, 90000), pes_start_packet(0x100, 1, 0xE0, 99000)}));
    // Within the run: the previous slot's last time.
    put(*q, 1, no_pes);
    EXPECT_EQ(q->time_at(1), 1100);
    // Beyond a gap: unknown until the run reaches it...
    put(*q, 3, no_pes);
    EXPECT_EQ(q->time_at(3), -1);
    // Packet 2 closes the gap. It takes 1100 from packet 1, the run then reaches 3, and 3 takes
    // the same time in turn.
    put(*q, 2, no_pes);
    EXPECT_EQ(q->time_at(2), 1100);
    EXPECT_EQ(q->time_at(3), 1100);
    // ...or until a later packet with a time fills the unknown ones before
    // it, from the first index on.
    auto r = memory_queue::create(10 * kSlot, &m_provider, true, false, nullptr);
    put(*r, 10, no_pes);
    put(*r, 11, no_pes);
    EXPECT_EQ(r->time_at(10), -1);
    // 450000 / 90 is 5000. The time is carried back to 10 and 11 although 12 has not arrived, so
    // this direction does not wait for the gap to close.
    put(*r, 13, media({pes_start_packet(0x100, 0, 0xE0, 450000)}));
    EXPECT_EQ(r->time_at(10), 5000);
    EXPECT_EQ(r->time_at(11), 5000);
    unsigned ms = 1;
    r->buffer_fullness(ms, nullptr, nullptr);
    EXPECT_EQ(ms, 0u) << "10 and 11 both at 5000 ms";
}

TEST_F(PtsQueueTest, FileTransferTimesStartBehindTheExtraHeader) {
    // The fourth argument tells the queue that each payload has an extra header of varying length
    // in front of its packets.
    auto f = memory_queue::create(10 * kSlot, &m_provider, true, true, nullptr);
    const Bytes packet = pes_start_packet(0x100, 0, 0xE0, 90000);
    // Sync bytes in the extra header: read from any other offset, no packet
    // would carry the PTS.
    put(*f, 0, file_transfer_payload(0, Bytes(5, 0x47), packet));
    EXPECT_EQ(f->time_at(0), 1000);
    // An extra header longer than the payload leaves nothing to read.
    Bytes cut = file_transfer_payload(0, Bytes(31, 0), {});
    // The header announces 31 extra bytes, but the payload ends after 10. The reader must notice
    // that before it works out how much is left for packets, since the difference would be
    // negative.
    cut.resize(10);
    put(*f, 1, cut);
    EXPECT_EQ(f->time_at(1), 1000) << "taken from the run";
}

}  // namespace
