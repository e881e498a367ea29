#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class CBufferPool;

// A block of bytes with a payload window and a reference count. Pool buffers
// are shared by reference: GetBuffer hands out the first reference, a holder
// that keeps a buffer it also hands on takes another with addRef, and every
// reference is given back with release exactly once. The release that brings
// the count to 0 makes the buffer free in its pool; its holder must not touch
// it afterwards, since another thread may claim it at once.
//
// A buffer built directly (outside a pool) is not reference counted: its
// count stays 0 and whoever built it deletes it.
class CBuffer {
public:
    // Over storage owned by someone else (a pool's block).
    CBuffer(uint8_t* memory, uint32_t capacity);
    // Allocates its own storage, not cleared.
    explicit CBuffer(uint32_t capacity);
    virtual ~CBuffer();
    CBuffer(const CBuffer&) = delete;
    CBuffer& operator=(const CBuffer&) = delete;

    // Moves the payload start; the length stays as it is.
    void addOffset(int n) { offset += uint32_t(n); }
    uint32_t getPayloadLength() const { return length; }

    void addRef();
    // Returns the new count.
    uint32_t release();

    // Start of the payload within the storage.
    uint32_t offset = 0;
    uint8_t* data;
    // Payload length, set by whoever fills the buffer.
    uint32_t length = 0;
    std::atomic<uint32_t> refcount{0};
    // Set while the buffer is claimed, so that the pool outlives its buffers.
    std::shared_ptr<CBufferPool> pool;
    bool owns_data;
    uint32_t capacity;
};
