#include "foundation/buffer.h"

#include "foundation/log.h"

CBuffer::CBuffer(uint8_t* memory, uint32_t capacity) : data(memory), owns_data(false), capacity(capacity) {}

CBuffer::CBuffer(uint32_t capacity) : data(new uint8_t[capacity]), owns_data(true), capacity(capacity) {}

CBuffer::~CBuffer() {
    if (owns_data) delete[] data;
}

void CBuffer::addRef() { refcount.fetch_add(1, std::memory_order_relaxed); }

uint32_t CBuffer::release() {
    uint32_t count = refcount.load(std::memory_order_acquire);
    for (;;) {
        if (count == 0) {
            KEST_LOG(LOG_ERROR) << "CBuffer::release - buffer is not referenced";
            return 0;
        }
        if (count == 1) break;
        if (refcount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire))
            return count - 1;
    }
    // The last holder is alone with the buffer: it resets it while the count
    // still keeps other claimers away, then publishes it as free. The pool
    // reference is dropped only after that, as the very last step, because
    // it may destroy the pool and this buffer with it.
    offset = 0;
    std::shared_ptr<CBufferPool> keep_alive = std::move(pool);
    refcount.store(0, std::memory_order_release);
    return 0;
}
