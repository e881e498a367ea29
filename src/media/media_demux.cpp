/*
 * Rebuilds frames from fragments: add sends each one to first_fragment or continuation, which copy
 * its data behind the header in m_frame and let completion decide whether the frame is done. A
 * non-zero m_frame_size means that a frame is in progress; m_frame alone may be a buffer kept for
 * reuse after an abandoned frame. m_next_offset is the position expected next and m_received the
 * number of bytes placed, and a frame is handed out only when both equal its size.
 */
#include "media/media_demux.h"

#include <cstring>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"
#include "media/media_header.h"

namespace {
void log_encrypted() {
    KEST_LOG(LOG_ERROR) << "demux::GetReassembledFrame - oopsy! encription not supported";
}
}  // namespace

MediaDemux::MediaDemux(int count, int buffer_size, bool audio)
    : m_pool(std::make_shared<CBufferPool>(uint32_t(buffer_size), uint16_t(0))), m_audio(audio) {
    m_pool->set_size(uint32_t(count));
}

MediaDemux::~MediaDemux() {
    if (m_frame) m_frame->release();
}

// Needs a held buffer; the callers ask only after m_frame has been obtained.
uint32_t MediaDemux::room() const { return m_frame->capacity - uint32_t(MediaHeader::kSize); }

// Forgets the buffer without releasing it, which completion relies on when it passes the reference
// to its caller. Use drop_frame when the reference must be given up.
void MediaDemux::clear() {
    m_frame = nullptr;
    m_received = 0;
    m_next_offset = 0;
    m_frame_size = 0;
}

void MediaDemux::drop_frame() {
    if (m_frame) m_frame->release();
    clear();
}

CBuffer* MediaDemux::add(const MediaHeader& h, const uint8_t* header, const uint8_t* data, uint32_t n,
                         uint32_t& errors) {
    return h.is_continuation() ? continuation(h, data, n, errors) : first_fragment(h, header, data, n, errors);
}

CBuffer* MediaDemux::first_fragment(const MediaHeader& h, const uint8_t* header, const uint8_t* data,
                                    uint32_t n, uint32_t& errors) {
    // A frame still in progress lost its end; its buffer is reused.
    if (m_frame_size != 0) ++errors;
    if (!m_frame) {
        m_frame = m_pool->GetBuffer();
        if (!m_frame) {
            ++errors;
            clear();
            return nullptr;
        }
    }
    // Copied before the data checks, because continuation reads the frame sequence back from this
    // copy to tell whether a fragment belongs here.
    std::memcpy(m_frame->data, header, MediaHeader::kSize);
    m_frame_size = h.size_or_offset;
    m_received = 0;
    m_next_offset = 0;
    if (h.encrypted) {
        ++errors;
        drop_frame();
        log_encrypted();
        return nullptr;
    }
    // Size 0 announces no frame at all.
    if (m_frame_size == 0) return nullptr;
    if (n > m_frame_size || n > room()) {
        ++errors;
        // Only the frame is abandoned, not the buffer: later continuations are counted as errors
        // until a new first fragment starts over in the same memory.
        m_frame_size = 0;
        return nullptr;
    }
    std::memcpy(m_frame->data + MediaHeader::kSize, data, n);
    m_received = n;
    m_next_offset = n;
    return completion(errors);
}

CBuffer* MediaDemux::continuation(const MediaHeader& h, const uint8_t* data, uint32_t n, uint32_t& errors) {
    if (m_frame_size == 0) {
        ++errors;
        return nullptr;
    }
    if (h.encrypted) {
        log_encrypted();
        return nullptr;
    }
    const uint32_t offset = h.size_or_offset;
    if (offset < m_next_offset) {
        // Over data already placed: the sizes could still add up to a frame
        // with a hole of stale bytes.
        ++errors;
        m_frame_size = 0;
        return nullptr;
    }
    // A gap ahead: placed all the same, the shortfall shows at completion.
    if (offset != m_next_offset) ++errors;
    m_next_offset = offset + n;
    // Added in 64 bits, so a large n cannot wrap the sum past the two limits.
    if (uint64_t(offset) + n > m_frame_size || uint64_t(offset) + n > room()) {
        ++errors;
        m_frame_size = 0;
        return nullptr;
    }
    MediaHeader frame;
    MediaHeader::read(m_frame->data, MediaHeader::kSize, frame);
    if (h.frame_sequence != frame.frame_sequence) {
        ++errors;
        m_frame_size = 0;
        return nullptr;
    }
    std::memcpy(m_frame->data + MediaHeader::kSize + offset, data, n);
    m_received += n;
    return completion(errors);
}

CBuffer* MediaDemux::completion(uint32_t& errors) {
    if (m_next_offset == 0 || m_next_offset != m_frame_size) return nullptr;
    // With a frame size of 3000 and 1000-byte fragments at 0 and 2000, m_next_offset reaches 3000
    // but m_received only 2000, so the frame is dropped here. The fragment at 1000 was the one
    // lost.
    if (m_received != m_frame_size) {
        ++errors;
        drop_frame();
        return nullptr;
    }
    CBuffer* frame = m_frame;
    frame->length = m_frame_size + uint32_t(MediaHeader::kSize);
    clear();
    return frame;
}
