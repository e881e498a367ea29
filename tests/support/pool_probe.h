#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class CBuffer;
class CBufferPool;

// Number of free buffers: claims them all, then gives them back. Only for a
// pool that nothing else claims from meanwhile.
size_t free_buffers(CBufferPool& pool);

// A pool buffer holding bytes from its payload start, its length set.
CBuffer* buffer_with(CBufferPool& pool, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> payload_of(const CBuffer* buf);
