/*
 * Passes frame references from insert to read through a bounded list in which an entry owns its
 * reference until read, the overflow handling or the destructor takes it out. An insert that meets
 * a full list makes room first, and trimming video there sets m_paused. From then on read discards
 * video frames until a key frame clears the flag. Trim and read change the flag while they hold
 * m_removal, so it stays in step with the order in which entries leave the list.
 */
#include "media/frames_queue.h"

#include <algorithm>

#include <boost/thread/locks.hpp>

#include "foundation/buffer.h"
#include "foundation/log.h"
#include "media/media_header.h"

namespace {

// The defaults describe a payload too short for a media header: the trim treats it as video that
// may go, while read hands it out even when paused.
struct frame_kind {
    uint8_t media_type = MEDIA_WHOLE_FRAME;
    bool key = false;
};

frame_kind kind_of(const CBuffer& frame) {
    frame_kind kind;
    MediaHeader h;
    if (frame_header(frame, h)) {
        kind.media_type = h.media_type;
        kind.key = h.key;
    }
    return kind;
}

}  // namespace

frames_queue::frames_queue(int max) : m_max(max) {}

frames_queue::~frames_queue() {
    CBuffer* frame = nullptr;
    while (m_list.pop(frame))
        if (frame) frame->release();
}

bool frames_queue::pause() {
    m_paused.store(true, std::memory_order_relaxed);
    return true;
}

void frames_queue::insert(CBuffer* frame) {
    if (m_list.size() >= m_max) {
        KEST_LOG(LOG_WARNING) << "frames_queue::insert OVERFLOW";
        CBuffer* oldest = nullptr;
        {
            boost::lock_guard<boost::mutex> hold(m_removal);
            m_list.pop(oldest);
        }
        if (oldest) oldest->release();
        // With m_max 100, a full list drops to 99 by the pop above and then shrinks to 50, unless
        // trim_one stops earlier.
        while (m_list.size() > m_max / 2 && trim_one()) {
        }
    }
    if (!m_list.push(frame)) {
        KEST_LOG(LOG_ERROR) << "frames_queue::insert - out of memory, frame dropped";
        if (frame) frame->release();
    }
}

bool frames_queue::trim_one() {
    CBuffer* oldest = nullptr;
    bool video = false;
    {
        // The look and the removal in one hold: otherwise the reader could
        // take the entry looked at, and the trim would drop the next one,
        // perhaps the key frame it meant to keep.
        boost::lock_guard<boost::mutex> hold(m_removal);
        if (!m_list.front(oldest)) return false;
        if (oldest) {
            const frame_kind kind = kind_of(*oldest);
            video = kind.media_type == MEDIA_WHOLE_FRAME || kind.media_type == MEDIA_VIDEO;
            // The key frame stays at the front, so the reader can resume from it.
            if (video && kind.key) return false;
        }
        m_list.pop(oldest);
        // Before the reader can take the frame that follows the dropped one.
        if (video) m_paused.store(true, std::memory_order_relaxed);
    }
    if (oldest) oldest->release();
    if (video) {
        KEST_LOG(LOG_DEBUG) << "VIDEO Paused!";
    }
    return true;
}

CBuffer* frames_queue::read(int* remaining) {
    CBuffer* frame = nullptr;
    CBuffer* skipped = nullptr;
    {
        boost::lock_guard<boost::mutex> hold(m_removal);
        if (!m_list.pop(frame)) {
            *remaining = 0;
            return nullptr;
        }
        *remaining = std::max(0, m_list.size());
        if (!frame) {
            m_paused.store(true, std::memory_order_relaxed);
            return nullptr;
        }
        const frame_kind kind = kind_of(*frame);
        // Frames marked as whole frames and audio bypass the pause and do not end it either.
        if (kind.media_type == MEDIA_VIDEO) {
            if (kind.key)
                m_paused.store(false, std::memory_order_relaxed);
            else if (m_paused.load(std::memory_order_relaxed))
                std::swap(frame, skipped);
        }
    }
    // After the swap frame is null, so the caller gets null for a skipped frame; its reference is
    // given up outside the lock.
    if (skipped) skipped->release();
    return frame;
}
