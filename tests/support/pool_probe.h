#pragma once

#include <cstddef>

class CBufferPool;

// Number of buffers the pool can hand out right now: claims them all, then
// gives them back. Call it only while nothing else takes buffers.
size_t free_buffers(CBufferPool& pool);
