#include "support/pool_probe.h"

#include <vector>

#include "foundation/buffer_pool.h"

size_t free_buffers(CBufferPool& pool) {
    std::vector<CBuffer*> claimed;
    while (CBuffer* buffer = pool.GetBuffer()) claimed.push_back(buffer);
    for (CBuffer* buffer : claimed) buffer->release();
    return claimed.size();
}
