#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CBuffer;
class CBufferPool;

// Number of buffers the pool can hand out right now: claims them all, then
// gives them back. Call it only while nothing else takes buffers.
size_t free_buffers(CBufferPool& pool);

// A pool buffer holding bytes from its payload start, its length set.
CBuffer* buffer_with(CBufferPool& pool, const std::vector<uint8_t>& bytes);
// A copy of the buffer's payload bytes.
std::vector<uint8_t> payload_bytes(const CBuffer* buf);
