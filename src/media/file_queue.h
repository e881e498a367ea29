#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "media/progressive_queue.h"

// A progressive queue whose slots live in a cache file that the client
// opened; the queue neither closes it nor owns it.
class file_queue final : public progressive_queue {
public:
    // Null (with an error line) without a file, when the cache holds no slot
    // or the memory for the slot table cannot be had.
    static std::unique_ptr<file_queue> create(uint32_t bytes, progressive_queue_provider* provider, bool parse_pts,
                                              bool file_transfer, FILE* file);

private:
    file_queue(uint32_t slots, progressive_queue_provider* provider, bool parse_pts, bool file_transfer, FILE* file);

    // A seek, write or read that fails or comes up short is logged; the
    // count tells the queue.
    int write(uint32_t slot, const uint8_t* data, int len) override;
    int read(uint32_t slot, uint8_t* data, int len) override;
    bool seek_to(uint32_t slot, const char* what);

    FILE* m_file;
};
