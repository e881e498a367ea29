#include "media/demux_progressive.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "foundation/buffer_pool.h"
#include "foundation/bytes.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "media/demux_handler.h"
#include "media/file_queue.h"
#include "media/media_header.h"
#include "media/memory_queue.h"
#include "media/mpegts.h"

namespace {

constexpr uint32_t kReadBuffers = 8;
constexpr uint32_t kSpeedCheckIntervalMs = 1000;

// The file-transfer header: seek sequence in bits 0-1, a flag in bit 2 and
// the length of an extra header behind it in bits 3-7.
uint32_t file_header_size(const uint8_t* payload) { return 1 + (payload[0] >> 3); }

}  // namespace

std::shared_ptr<demux_progressive> demux_progressive::create(unsigned duration_s, demux_handler* handler,
                                                             FILE* cache_file, uint32_t cache_size,
                                                             const speed_limits& fill, const speed_limits& drain,
                                                             bool file_transfer, bool parse_pts,
                                                             unsigned char* buffer, job_poster post) {
    try {
        std::shared_ptr<demux_progressive> d(new demux_progressive(duration_s, handler, file_transfer, std::move(post)));
        progressive_queue_provider* provider = d.get();
        if (buffer)
            d->m_queue = memory_queue::create(cache_size, provider, parse_pts, file_transfer, buffer);
        else if (cache_file)
            d->m_queue = file_queue::create(cache_size, provider, parse_pts, file_transfer, cache_file);
        else
            d->m_queue = memory_queue::create(cache_size, provider, parse_pts, file_transfer, nullptr);
        d->m_read_pool->set_size(kReadBuffers);
        if (d->m_queue && d->m_read_pool->get_total() >= kReadBuffers) {
            d->m_queue->set_speed_limits(fill, drain);
            return d;
        }
    } catch (const std::exception& e) {
        KEST_LOG(LOG_ERROR) << "demux_progressive::create - " << e.what();
    }
    KEST_LOG(LOG_ERROR) << "demux_progressive::create - no cache of " << cache_size << " bytes";
    return nullptr;
}

demux_progressive::demux_progressive(unsigned duration_s, demux_handler* handler, bool file_transfer,
                                     job_poster post)
    : demux(handler, true),
      m_read_pool(std::make_shared<CBufferPool>(progressive_queue::kSlotSize, uint16_t(0))),
      m_seek_buffer(progressive_queue::kSlotSize),
      m_duration_s(duration_s),
      m_file_transfer(file_transfer),
      m_post(std::move(post)) {}

demux_progressive::~demux_progressive() = default;

int demux_progressive::GetPayloadStart() { return m_file_transfer ? 0 : 2; }

CBuffer* demux_progressive::get_read_buffer() { return m_read_pool->GetBuffer(); }

void demux_progressive::queueBuffer(CBuffer* payload, int index) {
    if (!payload) return;
    if (!m_file_transfer) {
        demux::queueBuffer(payload, index);
        return;
    }
    if (payload->length == 0) {
        payload->release();
        return;
    }
    frame_ready(payload, index);
    first_payload_notice();
}

void demux_progressive::frame_ready(CBuffer* payload, int index) {
    if (!payload) return;
    uint8_t* bytes = payload->data + payload->offset;
    const uint32_t length = payload->length;
    bool speed_due = false;
    bool speed_changed = false;
    double speed = 1.0;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        const uint32_t header = m_file_transfer ? (length ? file_header_size(bytes) : 1) : MediaHeader::kSize;
        if (length < header) {
            KEST_LOG(LOG_WARNING) << "demux_progressive::frame_ready payload too small. file_transfer="
                                  << m_file_transfer << " size=" << length;
            payload->release();
            return;
        }
        // The server's sequence, moved on by the seeks served here, so that
        // its payloads still pass after one.
        uint8_t& seq_bits = m_file_transfer ? bytes[0] : bytes[4];
        const uint8_t seq = uint8_t((seq_bits & 3) + m_fake_seq) & 3;
        seq_bits = uint8_t((seq_bits & ~3) | seq);
        if (seq != m_expected_seek_seq) {
            KEST_LOG(LOG_WARNING) << "demux_progressive::frame_ready - invalid seek sequence m_expected_seek_seq="
                                  << int(m_expected_seek_seq) << " seekseq=" << int(seq)
                                  << " m_fake_seq=" << int(m_fake_seq);
            payload->release();
            return;
        }
        const int64_t time = m_file_transfer ? 0 : int64_t(load_u64le(bytes + 8));
        m_queue->insert(index, time, payload);
        speed_due = speed_check_due();
        if (speed_due) speed_changed = m_queue->get_speed(speed);
    }
    payload->release();
    if (!speed_due) return;
    if (speed_changed) {
        KEST_LOG(LOG_INFO) << "demux_progressive::frame_ready - updating speed; speed=" << speed;
    }
    m_handler->on_rate_adjust(speed);
}

bool demux_progressive::speed_check_due() {
    const uint32_t now = Clock::coarse_ms();
    if (!m_speed_clock_started) {
        m_speed_clock_started = true;
        m_last_speed_check = now;
    }
    if (!m_handler || uint32_t(now - m_last_speed_check) <= kSpeedCheckIntervalMs) return false;
    m_last_speed_check = now;
    return true;
}

void demux_progressive::check_speed(const char* caller) {
    double speed = 1.0;
    bool changed;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        changed = m_queue->get_speed(speed);
    }
    if (changed) {
        KEST_LOG(LOG_INFO) << "demux_progressive::" << caller << " - updating speed; speed=" << speed;
    }
    m_handler->on_rate_adjust(speed);
}

CBuffer* demux_progressive::GetFrame(bool* audio, long long* pts, bool* key, unsigned* seek_sequence, int*,
                                     int* frame_sequence, bool* flag, int* level) {
    CBuffer* packet;
    bool speed_due;
    bool migrated = false;
    int new_level = 0;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        packet = m_queue->pop();
        if (!packet) return nullptr;
        speed_due = speed_check_due();
        uint8_t* bytes = packet->data + packet->offset;
        if (m_file_transfer) {
            // A file has no media header: every packet is a key packet of no
            // time at level 0.
            MediaHeader h;
            h.key = true;
            h.seek_sequence = bytes[0] & 3;
            h.frame_flag = (bytes[0] & 4) != 0;
            report(h, audio, pts, key, seek_sequence, frame_sequence, flag, level);
            KEST_LOG(LOG_DEBUG) << "demux_progressive::GetFrame extra_header=" << (bytes[0] >> 3);
            const uint32_t skip = file_header_size(bytes);
            packet->addOffset(int(skip));
            packet->length -= skip;
        } else {
            MediaHeader h;
            MediaHeader::read(bytes, packet->length, h);
            KEST_LOG(LOG_DEBUG) << "demux_progressive::GetFrame MediaHeader frameSize="
                                << (packet->length - MediaHeader::kSize);
            if (h.media_type != MEDIA_WHOLE_FRAME && h.media_type != MEDIA_TRANSPORT_STREAM) {
                packet->release();
                packet = nullptr;
            } else {
                report(h, audio, pts, key, seek_sequence, frame_sequence, flag, level);
                packet->addOffset(int(MediaHeader::kSize));
                packet->length -= uint32_t(MediaHeader::kSize);
                if (h.media_type == MEDIA_TRANSPORT_STREAM) {
                    new_level = h.level;
                    migrated = m_continuity.rewrite(packet->data + packet->offset, packet->length, new_level,
                                                    m_last_level);
                }
            }
        }
        if (packet) DemuxCounters::add(m_stats.video_frames_read);
    }
    // The reading thread must not wait for the speed choice or the handler:
    // the job thread makes it.
    if (speed_due && m_post) {
        std::weak_ptr<demux_progressive> weak = weak_from_this();
        m_post([weak] {
            if (std::shared_ptr<demux_progressive> self = weak.lock()) self->check_speed("GetFrame");
        });
    }
    if (migrated && m_handler) m_handler->on_migrate_done(new_level);
    return packet;
}

bool demux_progressive::seek(float percent) {
    // A file transfer cannot be searched for a time: the server seeks.
    if (m_file_transfer) return seek_by_bytes(0);
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (seek_in_cache(percent)) {
        m_fake_seq = (m_fake_seq + 1) & 3;
        return true;
    }
    m_queue->clear();
    return false;
}

bool demux_progressive::seek_in_cache(float percent) {
    const float scaled = float(uint32_t(m_duration_s * 1000u)) * percent;
    const double target_ms = double(scaled) / 100.0;
    m_expected_seek_seq = (m_expected_seek_seq + 1) & 3;
    // NaN, or a time no 64-bit count holds, lies outside any cache.
    const double limit = std::ldexp(1.0, 63);
    if (!(target_ms > -limit && target_ms < limit)) return false;
    const int64_t target = int64_t(target_ms);
    const int64_t first_time = m_queue->time_at(m_queue->first());
    const int64_t last_time = m_queue->time_at(m_queue->last());
    if (first_time < 0 || last_time < 0 || target < first_time || target > last_time) return false;
    for (;;) {
        const int64_t t = m_queue->time_at(m_queue->first());
        if (t < 0) return false;
        if (t >= target) break;
        if (!m_queue->drop()) return false;
    }
    return seek_to_key();
}

bool demux_progressive::seek_to_key() {
    for (;;) {
        const int32_t index = m_queue->first();
        m_seek_buffer.offset = 0;
        if (!m_queue->pop_into(m_seek_buffer)) return false;
        uint8_t* bytes = m_seek_buffer.data;
        const uint32_t length = m_seek_buffer.length;
        if (length < MediaHeader::kSize) continue;
        const uint32_t packets = (length - uint32_t(MediaHeader::kSize)) / TS_PACKET_SIZE;
        for (uint32_t k = 0; k < packets; ++k) {
            uint8_t* packet = bytes + MediaHeader::kSize + size_t(k) * TS_PACKET_SIZE;
            if (!is_key(packet)) continue;
            const uint32_t kept = packets - k;
            std::memmove(bytes + MediaHeader::kSize, packet, size_t(kept) * TS_PACKET_SIZE);
            m_seek_buffer.length = uint32_t(MediaHeader::kSize) + kept * uint32_t(TS_PACKET_SIZE);
            const int64_t pts = int64_t(load_u64le(bytes + 8));
            return m_queue->step_back() && m_queue->insert(index, pts, &m_seek_buffer);
        }
    }
}

bool demux_progressive::seek_by_bytes(long long) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_expected_seek_seq = (m_expected_seek_seq + 1) & 3;
    m_queue->clear();
    return false;
}

double demux_progressive::buffer_fullness(unsigned& ms, double* max_percent, long* last) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_queue->buffer_fullness(ms, max_percent, last);
}

void demux_progressive::buffer_status(long& first, long& last, long& max) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_queue->buffer_status(first, last, max);
}
