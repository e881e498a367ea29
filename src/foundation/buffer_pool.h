#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "foundation/buffer.h"

// Equal-sized buffers allocated in chunks that are kept until the pool is
// destroyed. GetBuffer claims a free buffer (count 0) with one
// compare-and-swap, without a lock, and may run on any thread, also while
// set_size grows the pool. Every claimed buffer holds a shared reference to
// its pool, so the pool must be owned by a std::shared_ptr, and it lives
// until its owner has dropped it and every buffer is free again.
class CBufferPool : public std::enable_shared_from_this<CBufferPool> {
public:
    CBufferPool(uint32_t buffer_size, uint16_t min_chunk);
    virtual ~CBufferPool();
    CBufferPool(const CBufferPool&) = delete;
    CBufferPool& operator=(const CBufferPool&) = delete;

    // Grows the pool so that it can hand out at least n buffers; never
    // shrinks. A growth that cannot be made is logged and leaves the pool as
    // it was.
    void set_size(uint32_t n);
    // A claimed buffer (count 1, offset 0, pool set) whose reference passes
    // to the caller, or null when every buffer is in use.
    CBuffer* GetBuffer();
    // The size asked for by the last growing set_size.
    uint32_t get_total() const { return total.load(std::memory_order_relaxed); }

private:
    using Chunk = std::vector<std::unique_ptr<CBuffer>>;
    static const uint32_t s_slots = 256;
    // A position packs the chunk slot into bits 0-7 and the index within the
    // chunk into bits 8-31.
    static const uint32_t s_max_chunk = uint32_t(1) << 24;

    // Buffers side by side over block; throws std::bad_alloc.
    std::unique_ptr<Chunk> make_chunk(uint8_t* block, uint32_t count) const;
    uint32_t next_position(uint32_t position) const;
    CBuffer* buffer_at(uint32_t position) const;
    bool claim(CBuffer* buffer);

    // Filled in order from slot 0; a chunk is published complete (release
    // store), never changes afterwards and is deleted with the pool.
    std::array<std::atomic<const Chunk*>, s_slots> chunks;
    // Where the last claim succeeded; a stale value only moves where the
    // next scan starts.
    std::atomic<uint32_t> cursor{0};
    std::atomic<uint32_t> total{0};
    boost::mutex size_mutex;
    std::vector<std::unique_ptr<uint8_t, void (*)(void*)>> blocks;
    const uint32_t buffer_size;
    const uint16_t min_chunk;
};
