/*
 * Drives CBufferPool through growth, claiming, release and destruction, and checks the results
 * through buffer fields, pool totals and captured log lines. set_size() adds chunks of equally
 * sized buffers, GetBuffer() scans them for a free one, and release() on the buffer gives it back.
 * A claimed buffer holds a shared reference to its pool, so the pool outlives its last outside
 * owner until the final release. Tests therefore have to release what they claim, or the pool is
 * never destroyed.
 */
#include "foundation/buffer_pool.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

const char* const s_out_of_buffers = "[E] CBufferPool::GetBuffer - out of buffers";

// The pool has to be owned by a shared pointer, since GetBuffer() returns null for one that is
// not.
std::shared_ptr<CBufferPool> make_pool(uint32_t buffer_size, uint16_t min_chunk) {
    return std::make_shared<CBufferPool>(buffer_size, min_chunk);
}

// Claims buffers until the pool has none left.
std::vector<CBuffer*> claim_all(CBufferPool& pool) {
    // The loop ends only on a null result, so the buffers stay claimed until the caller releases
    // them, and the final failed attempt logs one out-of-buffers line.
    std::vector<CBuffer*> claimed;
    while (CBuffer* buffer = pool.GetBuffer()) claimed.push_back(buffer);
    return claimed;
}

void release_all(const std::vector<CBuffer*>& buffers) {
    for (CBuffer* buffer : buffers) buffer->release();
}

// One run of set_size() calls. The entries in sizes are wanted totals, not increments.
struct GrowthCase {
    const char* name;
    uint32_t buffer_size;
    uint16_t min_chunk;
    std::vector<uint32_t> sizes;
    // The byte counts of the "allocating" lines, in order.
    std::vector<std::string> allocations;
    // Expected get_total(): the largest size asked for, without the extra buffers a minimum chunk
    // brings.
    uint32_t total;
    // Number of buffers that can really be claimed, which exceeds total when a chunk was rounded
    // up to the minimum.
    size_t buffers;
};

TEST(CBufferPool, SetSizeGrowsByChunks) {
    // Each growth is the wanted size minus the current total, raised to min_chunk if smaller. With
    // a minimum of 64, sizes 10, 20, 100 grow by 10, 10 and 80, giving chunks of 64, 64 and 80
    // buffers. At 100 bytes each that is 6400, 6400 and 8000 bytes, and 208 buffers against a
    // total of 100.
    const GrowthCase cases[] = {
        {"network pool", 1452, 0, {8192}, {"11894784"}, 8192, 8192},
        {"not above total", 1452, 0, {8192, 8192, 100}, {"11894784"}, 8192, 8192},
        {"minimum chunk", 100, 64, {10, 20}, {"6400", "6400"}, 20, 128},
        {"minimum chunk, then above it", 100, 64, {10, 20, 100}, {"6400", "6400", "8000"}, 100, 208},
        {"growth by the difference", 16, 0, {3, 5}, {"48", "32"}, 5, 5},
    };
    for (const GrowthCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::shared_ptr<CBufferPool> pool = make_pool(c.buffer_size, c.min_chunk);
        for (uint32_t n : c.sizes) pool->set_size(n);
        std::vector<std::string> allocations;
        for (const std::string& line : log.lines()) {
            const std::string prefix = "[D] CBufferPool::set_size allocating ";
            if (line.compare(0, prefix.size(), prefix) == 0) allocations.push_back(line.substr(prefix.size()));
        }
        EXPECT_EQ(allocations, c.allocations);
        EXPECT_EQ(pool->get_total(), c.total);
        std::vector<CBuffer*> claimed = claim_all(*pool);
        EXPECT_EQ(claimed.size(), c.buffers);
        for (CBuffer* buffer : claimed) {
            EXPECT_EQ(buffer->capacity, c.buffer_size);
            // The bytes belong to the pool's chunk, so the buffer must not free them itself.
            EXPECT_FALSE(buffer->owns_data);
        }
        release_all(claimed);
    }
}

TEST(CBufferPool, NewPoolHasNoBuffers) {
    LogCapture log;
    std::shared_ptr<CBufferPool> pool = make_pool(1452, 0);
    EXPECT_EQ(pool->GetBuffer(), nullptr);
    EXPECT_EQ(log.count(s_out_of_buffers), 1u);
}

TEST(CBufferPool, ChunkOfThreeHandsOutOneTwoThenZero) {
    LogCapture log;
    std::shared_ptr<CBufferPool> pool = make_pool(100, 0);
    pool->set_size(3);
    CBuffer* first = pool->GetBuffer();
    CBuffer* second = pool->GetBuffer();
    CBuffer* third = pool->GetBuffer();
    ASSERT_TRUE(first && second && third);
    // The scan moves on before it tries a slot, so the order is 1, 2, 0. In a 300-byte chunk these
    // start at bytes 100, 200 and 0, which puts the third buffer 100 bytes before the first.
    EXPECT_EQ(second->data, first->data + 100);
    EXPECT_EQ(third->data, first->data - 100);
    EXPECT_EQ(pool->GetBuffer(), nullptr);
    EXPECT_EQ(log.count(s_out_of_buffers), 1u);
    release_all({first, second, third});
}

TEST(CBufferPool, ClaimedBufferIsReferencedOnceWithItsPool) {
    std::shared_ptr<CBufferPool> pool = make_pool(64, 0);
    pool->set_size(2);
    CBuffer* buffer = pool->GetBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->refcount.load(), 1u);
    EXPECT_EQ(buffer->offset, 0u);
    EXPECT_EQ(buffer->pool, pool);
    EXPECT_EQ(buffer->release(), 0u);
    // An idle buffer drops its pool reference; if it kept one, the pool would hold itself alive.
    // Reading the field after the release works because the test still owns the pool.
    EXPECT_EQ(buffer->pool, nullptr);
}

TEST(CBufferPool, ReleasedBufferIsHandedOutAgainReset) {
    std::shared_ptr<CBufferPool> pool = make_pool(64, 0);
    pool->set_size(1);
    CBuffer* buffer = pool->GetBuffer();
    ASSERT_NE(buffer, nullptr);
    // Gives the next claim an offset to reset. The data pointer does not move with it: the four
    // bytes set below are read back through data[3] once the offset is 0 again.
    buffer->addOffset(12);
    buffer->length = 7;
    std::memset(buffer->data, 0x5A, 4);
    EXPECT_EQ(buffer->release(), 0u);
    // A pool of one buffer: the scan must try the buffer it handed out last.
    CBuffer* again = pool->GetBuffer();
    ASSERT_EQ(again, buffer);
    EXPECT_EQ(again->offset, 0u);
    EXPECT_EQ(again->refcount.load(), 1u);
    EXPECT_EQ(again->pool, pool);
    // Length and bytes stay from the previous use until the new holder sets them.
    EXPECT_EQ(again->length, 7u);
    EXPECT_EQ(again->data[3], 0x5A);
    again->release();
}

TEST(CBufferPool, OnlyFreeBufferAtTheCursorIsFound) {
    std::shared_ptr<CBufferPool> pool = make_pool(8, 0);
    pool->set_size(3);
    std::vector<CBuffer*> claimed = claim_all(*pool);
    ASSERT_EQ(claimed.size(), 3u);
    // The last one handed out is where the next scan starts.
    CBuffer* last = claimed.back();
    last->release();
    // Slots were handed out as 1, 2, 0, so this scan tries 1 and 2, both taken, and must still
    // come round to 0. The buffer is claimed again here, which is why release_all() may release
    // the whole list.
    EXPECT_EQ(pool->GetBuffer(), last);
    release_all(claimed);
}

TEST(CBufferPool, AddedReferenceKeepsTheBufferClaimed) {
    std::shared_ptr<CBufferPool> pool = make_pool(8, 0);
    pool->set_size(1);
    CBuffer* buffer = pool->GetBuffer();
    ASSERT_NE(buffer, nullptr);
    // The count goes from 1 to 2, and the first release only brings it back to 1, so the pool of
    // one still has nothing to give. Only the release that returns 0 frees the buffer.
    buffer->addRef();
    EXPECT_EQ(buffer->release(), 1u);
    EXPECT_EQ(pool->GetBuffer(), nullptr);
    EXPECT_EQ(buffer->release(), 0u);
    EXPECT_EQ(pool->GetBuffer(), buffer);
    buffer->release();
}

TEST(CBufferPool, AllTwoHundredFiftySixChunksAreUsed) {
    LogCapture log;
    std::shared_ptr<CBufferPool> pool = make_pool(4, 0);
    // Growing by one each time makes every call add its own chunk of a single 4-byte buffer, so
    // 256 calls use up all the chunks and the next is refused.
    for (uint32_t n = 1; n <= 256; ++n) pool->set_size(n);
    EXPECT_EQ(log.count("CBufferPool::set_size allocating 4"), 256u);
    pool->set_size(257);
    EXPECT_EQ(log.count("[F] CBufferPool::set_size - chunks overflow"), 1u);
    EXPECT_EQ(pool->get_total(), 256u);
    std::vector<CBuffer*> claimed = claim_all(*pool);
    EXPECT_EQ(claimed.size(), 256u);
    release_all(claimed);
}

struct RefusalCase {
    const char* name;
    uint32_t buffer_size;
    // Buffers asked for on top of the one already in the pool.
    uint32_t growth;
    const char* line;
};

TEST(CBufferPool, GrowthThatCannotBeMadeLeavesThePoolUnchanged) {
    // The refusal names the difference, not the wanted total: the first case calls
    // set_size(16777218) on a pool of 1 and logs 16777217. The second grows by exactly 2^24, which
    // still fits one chunk, so it gets as far as the allocation.
    const RefusalCase cases[] = {
        // A chunk index has 24 bits.
        {"too many buffers for one chunk", 1, (1u << 24) + 1,
         "[F] CBufferPool::set_size - 16777217 buffers do not fit in one chunk"},
        // 2^48 bytes: beyond the address space of either target (and beyond
        // what a 32-bit size can express).
        {"allocation fails", 1u << 24, 1u << 24,
         "[F] CBufferPool::set_size - out of memory for 16777216 buffers of 16777216 bytes"},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        std::shared_ptr<CBufferPool> pool = make_pool(c.buffer_size, 0);
        pool->set_size(1);
        pool->set_size(1 + c.growth);
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(pool->get_total(), 1u);
        std::vector<CBuffer*> claimed = claim_all(*pool);
        EXPECT_EQ(claimed.size(), 1u);
        release_all(claimed);
        // The pool still grows afterwards, counting from its old total.
        log.clear();
        pool->set_size(2);
        EXPECT_EQ(log.count("[D] CBufferPool::set_size allocating " + std::to_string(c.buffer_size)), 1u);
        claimed = claim_all(*pool);
        EXPECT_EQ(claimed.size(), 2u);
        release_all(claimed);
    }
}

TEST(CBufferPool, LastReleaseDestroysAnAbandonedPool) {
    LogCapture log;
    std::shared_ptr<CBufferPool> pool = make_pool(32, 0);
    pool->set_size(5);
    // A weak pointer observes the pool without keeping it alive.
    std::weak_ptr<CBufferPool> watch = pool;
    CBuffer* first = pool->GetBuffer();
    CBuffer* second = pool->GetBuffer();
    ASSERT_TRUE(first && second);
    pool.reset();
    EXPECT_FALSE(watch.expired());
    first->release();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(log.count("[D] CBufferPool::~CBufferPool"), 0u);
    // Destroys the pool, and the buffer inside its own release.
    EXPECT_EQ(second->release(), 0u);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(log.count("[D] CBufferPool::~CBufferPool 5"), 1u);
}

TEST(CBufferPool, PoolWithoutSharedOwnerHandsOutNothing) {
    LogCapture log;
    CBufferPool pool(16, 0);
    pool.set_size(2);
    // Two buffers exist, but a claimed one needs a shared reference to its pool and an object on
    // the stack has none to give.
    EXPECT_EQ(pool.GetBuffer(), nullptr);
    EXPECT_EQ(log.count("[E] CBufferPool::GetBuffer - pool not owned by a shared pointer"), 1u);
}

// Claimers stamp every buffer they hold with their own mark and check it
// before giving it back, while another thread grows the pool: a buffer with
// two owners at once shows as a foreign mark (and as a race under TSan).
TEST(CBufferPool, ConcurrentClaimsNeverShareABuffer) {
    const int claimers = 4;
    const int rounds = 20000;
    const uint32_t buffer_size = 16;
    std::shared_ptr<CBufferPool> pool = make_pool(buffer_size, 0);
    // Four claimers want two buffers each, eight in all, so at first some claims come back null
    // and are skipped.
    pool->set_size(4);
    std::atomic<int> faults{0};
    std::atomic<bool> claiming{true};

    std::thread grower([&] {
        // Adds at most 44 one-buffer chunks, well below the limit of 256, and stops early once the
        // claimers are done.
        for (uint32_t n = 5; n <= 48 && claiming.load(); ++n) {
            pool->set_size(n);
            std::this_thread::yield();
        }
    });
    auto check = [&](CBuffer* buffer, uint8_t mark) {
        for (uint32_t i = 0; i < buffer_size; ++i)
            if (buffer->data[i] != mark) ++faults;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < claimers; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                // Each thread has its own range of 64 marks: thread 3 in round 130 uses 192 + 2 =
                // 194. The highest is 255, so a fifth claimer would wrap round into the marks of
                // thread 0.
                const uint8_t mark = uint8_t(t * 64 + round % 64);
                CBuffer* held[2] = {pool->GetBuffer(), pool->GetBuffer()};
                for (CBuffer* buffer : held) {
                    if (!buffer) continue;
                    if (buffer->refcount.load() != 1 || buffer->offset != 0 || buffer->pool != pool) ++faults;
                    std::memset(buffer->data, mark, buffer_size);
                    // Leaves a non-zero offset behind, so the offset check above fails if a later
                    // claim does not reset it.
                    buffer->addOffset(4);
                }
                // Yields while the buffers are held, giving other threads a chance to overwrite
                // them before the check.
                std::this_thread::yield();
                for (CBuffer* buffer : held) {
                    if (!buffer) continue;
                    check(buffer, mark);
                    buffer->addRef();
                    if (buffer->release() != 1) ++faults;
                    buffer->release();
                }
            }
        });
    }
    // The claimers are joined before the flag is cleared, so growth can overlap their work; the
    // grower is joined before the pool is counted.
    for (std::thread& thread : threads) thread.join();
    claiming.store(false);
    grower.join();
    EXPECT_EQ(faults.load(), 0);
    std::vector<CBuffer*> claimed = claim_all(*pool);
    // Only the first four buffers are certain, since the grower may have been stopped at any size.
    EXPECT_GE(claimed.size(), 4u);
    release_all(claimed);
}

}  // namespace
