/*
 * Checks the slot arithmetic and buffer ownership of indexed_queue, a ring in which a packet's
 * slot is its sequence number modulo the capacity. The fixture draws real pool buffers, writes the
 * sequence number into each payload and hands them to put; drain pops them back and reads the
 * numbers, so one vector comparison shows both content and order. A buffer belongs to the queue
 * from put until it is popped, displaced or cleared, and whoever gets it back must release it.
 * Several tests therefore end by counting the pool's free buffers, which exposes a leaked packet.
 */
#include "qos/indexed_queue.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer_pool.h"
#include "foundation/bytes.h"
#include "support/pool_probe.h"

namespace {

TEST(IndexedQueueCapacity, TwicePacketsOfLatencyPlusASecond) {
    struct Case {
        uint32_t rate, latency_ms;
        int32_t capacity;
    };
    // The size is 2 x (packets in the latency + packets in one second), rounded up to a power of
    // two and kept within 2 to 65536. For 1024 and 2000 ms that is 2 x (2048 + 1024) = 6144, hence
    // 8192. The doubling comes before the fraction is cut: at rate 1, 499 ms gives 2.998, cut to
    // 2, while 500 ms gives 3, rounded up to 4.
    const Case cases[] = {
        {1024, 2000, 8192},   {100, 500, 512},      {8192, 8000, 65536},  {1, 0, 2},
        {4096, 0, 8192},      {4097, 0, 16384},     {1, 499, 2},          {1, 500, 4},
        {32768, 65535, 65536}, {65535, 65535, 65536}, {0, 0, 2},
        // Above 65535 the latency is clamped, not cut to its low 16 bits
        // (70000 would become 4464 and give 2048).
        {100, 70000, 16384},  {100, UINT32_MAX, 16384},
    };
    for (const Case& c : cases)
        EXPECT_EQ(indexed_queue_capacity(c.rate, c.latency_ms), c.capacity) << c.rate << ", " << c.latency_ms;
}

TEST(IndexedQueue, CapacityMustBeAPowerOfTwoUpTo65536) {
    // 131072 is a power of two as well, but over the limit, so both conditions are covered.
    for (int32_t bad : {0, -8, 3, 12, 131072}) EXPECT_THROW(indexed_queue<CBuffer>{bad}, std::invalid_argument) << bad;
    for (int32_t good : {1, 2, 8, 65536}) EXPECT_EQ(indexed_queue<CBuffer>(good).capacity(), good);
}

// Packets from a real pool, each carrying its sequence number as payload.
class IndexedQueueTest : public ::testing::Test {
protected:
    static constexpr uint32_t kPoolSize = 16;

    void SetUp() override { m_pool->set_size(kPoolSize); }

    // The caller holds the buffer's one reference, which put passes on to the queue.
    CBuffer* packet(uint32_t seq) {
        CBuffer* b = m_pool->GetBuffer();
        EXPECT_NE(b, nullptr);
        store_u32le(b->data, seq);
        b->length = 4;
        return b;
    }

    // Pops everything, releasing each packet, and gives the sequence numbers.
    static std::vector<uint32_t> drain(indexed_queue<CBuffer>& q) {
        std::vector<uint32_t> seqs;
        while (!q.empty()) {
            CBuffer* b = q.pop_front();
            if (b == nullptr) {
                ADD_FAILURE() << "a non-empty queue gave no packet";
                // Without this exit a queue that reports packets but yields none would loop
                // forever.
                break;
            }
            // The number is read before the release, after which the pool may hand the buffer out
            // again.
            seqs.push_back(seq_of(b));
            b->release();
        }
        return seqs;
    }

    static uint32_t seq_of(const CBuffer* b) { return load_u32le(b->data); }

    std::shared_ptr<CBufferPool> m_pool = std::make_shared<CBufferPool>(64, kPoolSize);
};

// With 8 slots, 13, 15, 12 and 14 land in slots 5, 7, 4 and 6. The first packet sets both ends,
// and each later one either extends an end or fills a slot between them.
TEST_F(IndexedQueueTest, PacketsFillTheirSlotsAndLeaveInOrder) {
    indexed_queue<CBuffer> q(8);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.front(), nullptr);
    EXPECT_EQ(q.put(13, packet(13)), nullptr);
    EXPECT_EQ(seq_of(q.front()), 13u);
    EXPECT_EQ(q.put(15, packet(15)), nullptr);  // ahead: moves the tail
    EXPECT_EQ(seq_of(q.front()), 13u);
    EXPECT_EQ(q.put(12, packet(12)), nullptr);  // behind: moves the head
    EXPECT_EQ(seq_of(q.front()), 12u);
    EXPECT_EQ(q.put(14, packet(14)), nullptr);  // between: fills the hole
    EXPECT_EQ(seq_of(q.front()), 12u);
    EXPECT_FALSE(q.full());
    EXPECT_EQ(drain(q), (std::vector<uint32_t>{12, 13, 14, 15}));
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.front(), nullptr);
    EXPECT_EQ(q.pop_front(), nullptr);
    EXPECT_EQ(free_buffers(*m_pool), kPoolSize);
}

TEST_F(IndexedQueueTest, PopSkipsHolesToTheNextPacket) {
    indexed_queue<CBuffer> q(8);
    q.put(10, packet(10));
    q.put(12, packet(12));
    CBuffer* first = q.pop_front();
    EXPECT_EQ(seq_of(first), 10u);
    first->release();
    EXPECT_FALSE(q.empty());
    EXPECT_EQ(seq_of(q.front()), 12u);
    EXPECT_EQ(drain(q), std::vector<uint32_t>{12});
}

// A put into an occupied slot replaces the packet and hands the old one back. The queue can't tell
// a repeat of 13 from 21, since both are 5 modulo 8, so the caller has to look at the returned
// buffer and release it.
TEST_F(IndexedQueueTest, PutReturnsThePreviousOccupantOfTheSlot) {
    indexed_queue<CBuffer> q(8);
    CBuffer* first13 = packet(13);
    q.put(13, first13);
    CBuffer* second13 = packet(13);
    EXPECT_EQ(q.put(13, second13), first13);
    first13->release();
    EXPECT_EQ(q.put(21, packet(21)), second13) << "21 and 13 share slot 5";
    second13->release();
    EXPECT_EQ(drain(q), std::vector<uint32_t>{21});
    EXPECT_EQ(free_buffers(*m_pool), kPoolSize);
}

TEST_F(IndexedQueueTest, FullWhenHeadToTailSpansEverySlot) {
    // Slots 4 to 7 fill first, then 0 to 3. Up to 10 one slot is still outside the span; 11 takes
    // slot 3, just behind the head, which closes the ring.
    indexed_queue<CBuffer> q(8);
    for (uint32_t seq = 4; seq <= 10; ++seq) {
        q.put(seq, packet(seq));
        EXPECT_FALSE(q.full()) << seq;
    }
    q.put(11, packet(11));  // head slot 4, tail slot 3
    EXPECT_TRUE(q.full());
    EXPECT_EQ(drain(q), (std::vector<uint32_t>{4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_FALSE(q.full()) << "an empty queue of more than one slot is never full";
}

TEST_F(IndexedQueueTest, SpanBeyondHalfMovesOnlyTheTail) {
    // 7 is both ahead of the tail (4) and, the short way round, behind the
    // head (0); moving both would orphan 0 and 4.
    indexed_queue<CBuffer> q(8);
    for (uint32_t seq : {0u, 4u, 7u}) q.put(seq, packet(seq));
    EXPECT_EQ(seq_of(q.front()), 0u);
    // Only three packets are held, yet the span from slot 0 to slot 7 leaves no slot outside it:
    // full is about the span, not the count.
    EXPECT_TRUE(q.full());
    EXPECT_EQ(drain(q), (std::vector<uint32_t>{0, 4, 7}));
    EXPECT_EQ(free_buffers(*m_pool), kPoolSize);
}

TEST_F(IndexedQueueTest, SequenceWrapKeepsOrder) {
    struct Case {
        std::vector<uint32_t> puts;
        std::vector<uint32_t> order;
    };
    // The capacity divides both 2^16 and 2^25, so slots stay adjacent across either wrap: 65535
    // and 2^25 - 1 fall in slot 7, and 0 follows in slot 0. One queue thus serves both number
    // widths.
    const Case cases[] = {
        {{65534, 65535, 0, 1}, {65534, 65535, 0, 1}},
        {{0, 65535, 1, 65534}, {65534, 65535, 0, 1}},
        {{(1u << 25) - 1, 0, (1u << 25) - 2}, {(1u << 25) - 2, (1u << 25) - 1, 0}},
    };
    for (const Case& c : cases) {
        indexed_queue<CBuffer> q(8);
        for (uint32_t seq : c.puts) q.put(seq, packet(seq));
        EXPECT_EQ(drain(q), c.order);
    }
}

TEST_F(IndexedQueueTest, ClearReturnsEveryBufferToThePool) {
    indexed_queue<CBuffer> q(32);
    std::vector<CBuffer*> held;
    // Numbers 100 to 115 without 105 make 15 packets; the one kept outside the queue is the
    // sixteenth and empties the pool.
    for (uint32_t seq = 100; seq < 100 + kPoolSize; seq += 1) {
        if (seq == 105) continue;  // a hole
        held.push_back(packet(seq));
        q.put(seq, held.back());
    }
    CBuffer* kept = packet(200);  // one the queue does not hold
    EXPECT_EQ(m_pool->GetBuffer(), nullptr) << "every buffer is in use";
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.front(), nullptr);
    for (CBuffer* b : held) {
        // A buffer back in the pool has no references and no pool pointer, which tells it from one
        // merely dropped by the queue.
        EXPECT_EQ(b->refcount.load(), 0u);
        EXPECT_EQ(b->pool, nullptr);
    }
    EXPECT_EQ(kept->refcount.load(), 1u);
    kept->release();
    EXPECT_EQ(free_buffers(*m_pool), kPoolSize);

    // The cleared queue starts afresh.
    q.put(7, packet(7));
    EXPECT_EQ(seq_of(q.front()), 7u);
    q.clear();
    EXPECT_EQ(free_buffers(*m_pool), kPoolSize);
}

}  // namespace
