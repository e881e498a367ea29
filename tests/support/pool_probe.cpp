/*
 * Counts a pool's free buffers and moves bytes into and out of them, with a payload running from
 * data + offset for length bytes.
 */
#include "support/pool_probe.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"

size_t free_buffers(CBufferPool& pool) {
    std::vector<CBuffer*> claimed;
    while (CBuffer* buffer = pool.GetBuffer()) claimed.push_back(buffer);
    // Buffers go back only after the pool has run dry; releasing them during the count would let
    // the same one be claimed again.
    for (CBuffer* buffer : claimed) buffer->release();
    return claimed.size();
}

CBuffer* buffer_with(CBufferPool& pool, const std::vector<uint8_t>& bytes) {
    CBuffer* buf = pool.GetBuffer();
    if (!buf || bytes.size() > buf->capacity - buf->offset) throw std::runtime_error("buffer_with: no room");
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(buf->data + buf->offset, bytes.data(), bytes.size());
    buf->length = uint32_t(bytes.size());
    return buf;
}

std::vector<uint8_t> payload_bytes(const CBuffer* buf) {
    const uint8_t* start = buf->data + buf->offset;
    return std::vector<uint8_t>(start, start + buf->length);
}
