/*
 * Stores the packets of a progressive queue in a stdio file supplied by the caller, one fixed-size
 * slot after another, so that slot n begins at byte n * kSlotSize. Creation checks the file and
 * the slot count before it allocates and turns a failed allocation into a null result. Writes and
 * reads share the stream's single position, so both seek first and then transfer. A failed seek
 * comes back as a count of 0.
 */
#include "media/file_queue.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "foundation/log.h"

std::unique_ptr<file_queue> file_queue::create(uint32_t bytes, progressive_queue_provider* provider, bool parse_pts,
                                               bool file_transfer, FILE* file) {
    if (file == nullptr) {
        KEST_LOG(LOG_ERROR) << "file_queue - no cache file";
        return nullptr;
    }
    const uint32_t slots = slots_for(bytes);
    if (slots == 0) return nullptr;
    try {
        // The constructor is private, so std::make_unique could not reach it.
        return std::unique_ptr<file_queue>(new file_queue(slots, provider, parse_pts, file_transfer, file));
    } catch (const std::bad_alloc&) {
        KEST_LOG(LOG_ERROR) << "file_queue - cannot allocate the table of " << slots << " packets";
        return nullptr;
    }
}

file_queue::file_queue(uint32_t slots, progressive_queue_provider* provider, bool parse_pts, bool file_transfer,
                       FILE* file)
    : progressive_queue(slots, provider, parse_pts, file_transfer), m_file(file) {}

bool file_queue::seek_to(uint32_t slot, const char* what) {
    // 64-bit offsets: a cache file may pass 2 GiB on a 32-bit target.
    const off64_t at = off64_t(slot) * kSlotSize;
    if (fseeko64(m_file, at, SEEK_SET) == 0) return true;
    KEST_LOG(LOG_ERROR) << "file_queue::" << what << " - seek to " << at << " failed: " << std::strerror(errno);
    return false;
}

int file_queue::write(uint32_t slot, const uint8_t* data, int len) {
    if (!seek_to(slot, "write")) return 0;
    size_t written = std::fwrite(data, 1, size_t(len), m_file);
    // Flushed here, so that a full disk fails this packet and not, unnoticed,
    // the one whose seek would flush it.
    if (std::fflush(m_file) != 0) written = 0;
    if (written != size_t(len)) {
        KEST_LOG(LOG_ERROR) << "file_queue::write - wrote " << written << " of " << len << " bytes at slot " << slot
                            << ": " << std::strerror(errno);
        // The stream's error flag is sticky: left set, it would make a later short read at the end
        // of the file be logged as a read error.
        std::clearerr(m_file);
    }
    return int(written);
}

int file_queue::read(uint32_t slot, uint8_t* data, int len) {
    // The seek is needed even for consecutive slots, because C requires a reposition or a flush
    // between writing and reading the same stream.
    if (!seek_to(slot, "read")) return 0;
    const size_t got = std::fread(data, 1, size_t(len), m_file);
    if (got != size_t(len)) {
        KEST_LOG(LOG_ERROR) << "file_queue::read - read " << got << " of " << len << " bytes at slot " << slot
                            << (std::ferror(m_file) ? ": read error" : ": end of file");
        std::clearerr(m_file);
    }
    return int(got);
}
