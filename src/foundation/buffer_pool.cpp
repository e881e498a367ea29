#include "foundation/buffer_pool.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include <boost/thread/locks.hpp>

#include "foundation/log.h"

namespace {

// One zero-filled block, or null when it cannot be had (also when its size
// does not fit this platform's address space).
uint8_t* allocate_block(uint64_t bytes) {
    if (bytes > std::numeric_limits<size_t>::max()) return nullptr;
    return static_cast<uint8_t*>(std::calloc(std::max<size_t>(size_t(bytes), 1), 1));
}

}  // namespace

CBufferPool::CBufferPool(uint32_t buffer_size, uint16_t min_chunk)
    : buffer_size(buffer_size), min_chunk(min_chunk) {
    for (std::atomic<const Chunk*>& slot : chunks) slot.store(nullptr, std::memory_order_relaxed);
}

CBufferPool::~CBufferPool() {
    KEST_LOG(LOG_DEBUG) << "CBufferPool::~CBufferPool " << get_total();
    for (std::atomic<const Chunk*>& slot : chunks) {
        const Chunk* chunk = slot.load(std::memory_order_relaxed);
        if (!chunk) break;
        delete chunk;
    }
}

void CBufferPool::set_size(uint32_t n) {
    boost::lock_guard<boost::mutex> hold(size_mutex);
    const uint32_t old_total = total.load(std::memory_order_relaxed);
    if (n <= old_total) return;
    uint32_t slot = 0;
    while (slot < s_slots && chunks[slot].load(std::memory_order_relaxed)) ++slot;
    if (slot == s_slots) {
        KEST_LOG(LOG_FATAL) << "CBufferPool::set_size - chunks overflow";
        return;
    }
    const uint32_t count = std::max<uint32_t>(n - old_total, min_chunk);
    if (count > s_max_chunk) {
        KEST_LOG(LOG_FATAL) << "CBufferPool::set_size - " << count << " buffers do not fit in one chunk";
        return;
    }
    const uint64_t bytes = uint64_t(count) * buffer_size;
    KEST_LOG(LOG_DEBUG) << "CBufferPool::set_size allocating " << bytes;

    std::unique_ptr<uint8_t, void (*)(void*)> block(allocate_block(bytes), &std::free);
    std::unique_ptr<Chunk> chunk;
    if (block) {
        try {
            chunk = make_chunk(block.get(), count);
            blocks.reserve(blocks.size() + 1);
        } catch (const std::bad_alloc&) {
            chunk.reset();
        }
    }
    if (!chunk) {
        KEST_LOG(LOG_FATAL) << "CBufferPool::set_size - out of memory for " << count << " buffers of "
                            << buffer_size << " bytes";
        return;
    }
    blocks.push_back(std::move(block));
    total.store(n, std::memory_order_relaxed);
    // Last, so that a scan never sees a chunk before it is complete.
    chunks[slot].store(chunk.release(), std::memory_order_release);
}

std::unique_ptr<CBufferPool::Chunk> CBufferPool::make_chunk(uint8_t* block, uint32_t count) const {
    std::unique_ptr<Chunk> chunk(new Chunk);
    chunk->reserve(count);
    for (uint32_t i = 0; i < count; ++i)
        chunk->emplace_back(new CBuffer(block + size_t(uint64_t(i) * buffer_size), buffer_size));
    return chunk;
}

CBuffer* CBufferPool::GetBuffer() {
    std::shared_ptr<CBufferPool> self = weak_from_this().lock();
    if (!self) {
        KEST_LOG(LOG_ERROR) << "CBufferPool::GetBuffer - pool not owned by a shared pointer";
        return nullptr;
    }
    // From the buffer after the one handed out last, round the filled chunks,
    // and the start position itself last.
    const uint32_t start = cursor.load(std::memory_order_relaxed);
    uint32_t position = start;
    do {
        position = next_position(position);
        CBuffer* buffer = buffer_at(position);
        if (buffer && claim(buffer)) {
            cursor.store(position, std::memory_order_relaxed);
            buffer->offset = 0;
            buffer->pool = std::move(self);
            return buffer;
        }
    } while (position != start);
    KEST_LOG(LOG_ERROR) << "CBufferPool::GetBuffer - out of buffers";
    return nullptr;
}

uint32_t CBufferPool::next_position(uint32_t position) const {
    const uint32_t slot = position % s_slots;
    const uint32_t index = position / s_slots;
    const Chunk* chunk = chunks[slot].load(std::memory_order_acquire);
    if (chunk && index + 1 < chunk->size()) return (index + 1) * s_slots + slot;
    const uint32_t next_slot = (slot + 1) % s_slots;
    return chunks[next_slot].load(std::memory_order_acquire) ? next_slot : 0;
}

CBuffer* CBufferPool::buffer_at(uint32_t position) const {
    const Chunk* chunk = chunks[position % s_slots].load(std::memory_order_acquire);
    const uint32_t index = position / s_slots;
    return chunk && index < chunk->size() ? (*chunk)[index].get() : nullptr;
}

bool CBufferPool::claim(CBuffer* buffer) {
    // A plain read first keeps a scan over busy buffers from writing to
    // their cache lines.
    if (buffer->refcount.load(std::memory_order_relaxed) != 0) return false;
    uint32_t expected = 0;
    return buffer->refcount.compare_exchange_strong(expected, 1, std::memory_order_acquire,
                                                    std::memory_order_relaxed);
}
