/*
 * Keeps freed blocks in a linked list threaded through the blocks themselves and serves requests
 * of one size from it before turning to the heap.
 */
#include "qos/node_recycler.h"

#include <algorithm>
#include <new>

node_recycler::~node_recycler() {
    while (m_free) {
        free_block* next = m_free->next;
        ::operator delete(m_free);
        m_free = next;
    }
}

void* node_recycler::take(std::size_t size) {
    if (m_size == 0) m_size = size;
    if (size == m_size && m_free) {
        free_block* block = m_free;
        m_free = block->next;
        return block;
    }
    // At least the size of a link, since give writes one into the block.
    return ::operator new(std::max(size, sizeof(free_block)));
}

void node_recycler::give(void* block, std::size_t size) noexcept {
    if (size != m_size) {
        ::operator delete(block);
        return;
    }
    m_free = new (block) free_block{m_free};
}
