/*
 * Keeps the slots back to back in one block of memory, slot n at n * kSlotSize, and copies packets
 * in and out of it. Accesses go through m_storage, whether the block came from the caller or was
 * allocated here; m_owned only decides whether it is freed with the queue.
 */
#include "media/memory_queue.h"

#include <cstring>
#include <new>

#include "foundation/log.h"

std::unique_ptr<memory_queue> memory_queue::create(uint32_t bytes, progressive_queue_provider* provider,
                                                   bool parse_pts, bool file_transfer, uint8_t* storage) {
    const uint32_t slots = slots_for(bytes);
    if (slots == 0) return nullptr;
    try {
        std::unique_ptr<uint8_t[]> owned;
        if (storage == nullptr) {
            owned.reset(new uint8_t[size_t(slots) * kSlotSize]);
            storage = owned.get();
        }
        // Moving owned does not move the array, so the address taken from it above stays valid in
        // the new queue.
        return std::unique_ptr<memory_queue>(
            new memory_queue(slots, provider, parse_pts, file_transfer, storage, std::move(owned)));
    } catch (const std::bad_alloc&) {
        KEST_LOG(LOG_ERROR) << "memory_queue - cannot allocate a cache of " << slots << " packets";
        return nullptr;
    }
}

memory_queue::memory_queue(uint32_t slots, progressive_queue_provider* provider, bool parse_pts, bool file_transfer,
                           uint8_t* storage, std::unique_ptr<uint8_t[]> owned)
    : progressive_queue(slots, provider, parse_pts, file_transfer), m_owned(std::move(owned)), m_storage(storage) {}

// No bounds are tested here or in read: slot must be below the slot count and len between 0 and
// kSlotSize.
int memory_queue::write(uint32_t slot, const uint8_t* data, int len) {
    std::memcpy(m_storage + size_t(slot) * kSlotSize, data, size_t(len));
    return len;
}

int memory_queue::read(uint32_t slot, uint8_t* data, int len) {
    std::memcpy(data, m_storage + size_t(slot) * kSlotSize, size_t(len));
    return len;
}
