#pragma once

#include <cstdint>
#include <memory>

#include "media/progressive_queue.h"

// A progressive queue whose slots live in memory: an array of its own, or
// the host application's buffer, which it never frees.
class memory_queue final : public progressive_queue {
public:
    // storage: the host's buffer of at least bytes bytes, or null for an
    // array of the queue's own. Null (with an error line) when the cache
    // holds no slot or the memory cannot be had.
    static std::unique_ptr<memory_queue> create(uint32_t bytes, progressive_queue_provider* provider, bool parse_pts,
                                                bool file_transfer, uint8_t* storage);

private:
    memory_queue(uint32_t slots, progressive_queue_provider* provider, bool parse_pts, bool file_transfer,
                 uint8_t* storage, std::unique_ptr<uint8_t[]> owned);

    int write(uint32_t slot, const uint8_t* data, int len) override;
    int read(uint32_t slot, uint8_t* data, int len) override;

    std::unique_ptr<uint8_t[]> m_owned;
    uint8_t* m_storage;
};
