/*
 * Reorders indexed packets in a fixed ring of slots and hands them out in index order. insert
 * passes a payload to write, records its index, size and times in m_slots, then extends the
 * unbroken run that ends at m_last; m_max is the highest index accepted so far, gaps included.
 * pop, pop_into and drop consume from m_first and free the slot, while at and time_at look without
 * moving anything. The same three indexes give the fullness figures and the fill level from which
 * get_speed picks a speed limit. After clear, the next accepted index becomes the new start.
 */
#include "media/progressive_queue.h"

#include <algorithm>
#include <cstdint>

#include "foundation/buffer.h"
#include "foundation/log.h"
#include "media/mpegts.h"
#include "media/progressive_queue_provider.h"

namespace {
// In front of the transport packets of a stored payload.
constexpr int kMediaHeaderSize = 16;

// With file transfer, a first byte of 0x1A gives 26 >> 3 = 3 extra bytes, so the transport packets
// begin at offset 4. Reads payload[0], so the payload must not be empty.
int header_size(const uint8_t* payload, bool file_transfer) {
    // The file-transfer byte carries the length of an extra header in bits 3-7.
    return file_transfer ? 1 + (payload[0] >> 3) : kMediaHeaderSize;
}
}  // namespace

// Ladder entries pair a fill fraction with a speed. Both ladders must stay in ascending order of
// fraction, because get_speed stops at the first step that matches.
progressive_queue::progressive_queue(uint32_t slot_count, progressive_queue_provider* provider, bool parse_pts,
                                     bool file_transfer)
    : m_slots(slot_count),
      m_provider(provider),
      m_count(slot_count),
      m_parse_pts(parse_pts),
      m_file_transfer(file_transfer),
      m_fill_ladder{{0.2, 1.0}, {0.5, 0.5}, {0.75, 0.0}},
      m_drain_ladder{{0.1, 1.15}, {0.35, 1.0}, {0.65, 0.5}} {
    clear();
}

progressive_queue::~progressive_queue() = default;

// Rounds down, so a remainder smaller than a slot is left unused. Zero is logged and still
// returned, leaving the decision to the caller.
uint32_t progressive_queue::slots_for(uint32_t bytes) {
    const uint32_t slots = bytes / kSlotSize;
    if (slots == 0) {
        KEST_LOG(LOG_ERROR) << "progressive_queue - a cache of " << bytes << " bytes holds no packet of "
                            << kSlotSize << " bytes";
    }
    return slots;
}

// Comparing the index as well as the size matters because different indexes share a slot over
// time.
bool progressive_queue::holds(uint32_t slot, int32_t index) const {
    const packet& p = m_slots[slot];
    return p.size > 0 && p.index == index;
}

bool progressive_queue::insert(int32_t index, int64_t time, CBuffer* buf) {
    if (buf == nullptr) return false;
    const uint32_t size = buf->length;
    // A packet without an index (the receiver's -1) or one that cannot fit a
    // slot must not move the queue, not even re-base it.
    if (index < 0 || size == 0 || size > kSlotSize) {
        KEST_LOG(LOG_WARNING) << "progressive_queue::insert - refused; index=" << index << " size=" << size;
        return false;
    }
    const uint32_t slot = slot_of(index);
    KEST_LOG(LOG_DEBUG) << "progressive_queue::insert - index=" << index << " file index=" << slot
                        << " last good=" << m_last;
    // The run starts wherever the stream does. m_last names this packet before it is stored, so
    // advance_run only has to look at what follows it.
    if (m_reset) {
        m_reset = false;
        m_first = m_max = m_last = index;
    }
    // A packet a whole cache ahead has no slot of its own; letting it raise
    // the highest index would report the queue full, and stop the sender,
    // for good.
    if (int64_t(index) >= int64_t(m_first) + m_count) {
        KEST_LOG(LOG_WARNING) << "progressive_queue::insert - beyond the cache; index=" << index
                              << " first=" << m_first << " slots=" << m_count;
        return false;
    }
    if (index > m_max) m_max = index;
    if (index < m_first) {
        KEST_LOG(LOG_DEBUG) << "progressive_queue::insert - late (duplicate); index=" << index
                            << " file index=" << slot;
        return false;
    }
    packet& p = m_slots[slot];
    if (p.size > 0) {
        KEST_LOG(LOG_WARNING) << "progressive_queue::insert - overwrite; index=" << index << " file index=" << slot;
        if (p.index != index) {
            KEST_LOG(LOG_FATAL) << "progressive_queue::insert - overwrite at " << slot << " new=" << index
                                << " queue=" << p.index;
            return false;
        }
        // A repeat of a packet still held counts as success; the stored copy and its times stay.
        return true;
    }
    const uint8_t* payload = buf->data + buf->offset;
    if (write(slot, payload, int(size)) != int(size)) {
        // A run just re-based on this packet is empty without it.
        if (m_last == index) m_last = index - 1;
        return false;
    }
    // Recorded only after the write succeeded, so a failed write leaves the slot empty and the
    // index can be sent again.
    p.index = index;
    p.size = int32_t(size);
    set_times(p, *buf, time);
    // Must run before back_fill: it may give this packet its predecessor's time, which back_fill
    // then passes on.
    advance_run();
    back_fill(index, p.first_time);
    return true;
}

// Without PTS parsing the caller's time serves as both first and last. Otherwise both are -1 when
// the payload yields no video PTS, and advance_run or back_fill may supply them later.
void progressive_queue::set_times(packet& p, CBuffer& buf, int64_t time) {
    if (!m_parse_pts) {
        p.first_time = p.last_time = time;
        return;
    }
    uint8_t* payload = buf.data + buf.offset;
    const int size = int(buf.length);
    const int header = header_size(payload, m_file_transfer);
    p.first_time = p.last_time = -1;
    if (header < size) get_pts_times(payload + header, size - header, p.first_time, p.last_time);
}

// Moves m_last over packets that arrived ahead of a gap: with the run ending at 5 and 7 and 8
// stored, inserting 6 takes it to 8. A packet without a time inherits the last time of the one
// before it.
void progressive_queue::advance_run() {
    // Every index of the run has a slot of its own, so this ends within the
    // slot count.
    while (m_last < INT32_MAX) {
        const int32_t next = m_last + 1;
        const uint32_t next_slot = slot_of(next);
        if (!holds(next_slot, next)) break;
        const int64_t previous_last_time = m_last >= 0 ? m_slots[slot_of(m_last)].last_time : 0;
        packet& p = m_slots[next_slot];
        if (p.first_time < 0) p.first_time = p.last_time = previous_last_time;
        m_last = next;
    }
}

// Gives the first known time to the untimed slots at the head. If 5 and 6 came without a PTS and 7
// brings 400 ms, both become 400. The walk stops at the first slot that already has a time.
void progressive_queue::back_fill(int32_t index, int64_t t) {
    if (t < 0) return;
    // index lies within a slot count of first, so the walk does too.
    for (int32_t p = m_first; p < index; ++p) {
        packet& slot = m_slots[slot_of(p)];
        if (slot.first_time >= 0) break;
        slot.first_time = slot.last_time = t;
    }
}

// Finds the first and last video PTS among whole transport packets; a partial one at the end is
// ignored. A PTS of 180000 becomes 2000 ms.
bool progressive_queue::get_pts_times(uint8_t* data, int len, int64_t& first, int64_t& last) {
    first = last = -1;
    for (int at = 0; at + TS_PACKET_SIZE <= len; at += TS_PACKET_SIZE) {
        bool video = false;
        long long pts = 0;
        // Only a packet that starts a unit can carry a PES header.
        if (!reinterpret_cast<const ts_header*>(data + at)->payload_unit_start_indicator()) continue;
        if (!ts_parse_pes_pts_with_stream_type(data + at, video, &pts, nullptr) || !video) continue;
        // 90 kHz to ms.
        const int64_t ms = int64_t(pts) / 90;
        if (first < 0) first = ms;
        last = ms;
    }
    return first >= 0 || last >= 0;
}

bool progressive_queue::read_slot(uint32_t slot, CBuffer& buf) {
    packet& p = m_slots[slot];
    // The offset is tested first because the unsigned subtraction would wrap if it exceeded the
    // capacity. This refusal keeps the packet, unlike a failed read below.
    if (buf.offset > buf.capacity || buf.capacity - buf.offset < uint32_t(p.size)) {
        KEST_LOG(LOG_ERROR) << "progressive_queue - read buffer too small; capacity=" << buf.capacity
                            << " needed=" << p.size;
        return false;
    }
    if (read(slot, buf.data + buf.offset, p.size) != p.size) {
        // Whatever the storage gave back is not the packet: it is lost.
        p = packet();
        return false;
    }
    buf.length = uint32_t(p.size);
    return true;
}

CBuffer* progressive_queue::at(int32_t index) {
    if (index < 0) return nullptr;
    const uint32_t slot = slot_of(index);
    if (m_slots[slot].size <= 0 || m_provider == nullptr) return nullptr;
    CBuffer* buf = m_provider->get_read_buffer();
    if (buf == nullptr) return nullptr;
    if (read_slot(slot, *buf)) return buf;
    // The buffer taken from the provider goes back on failure; on success the caller receives it.
    buf->release();
    return nullptr;
}

CBuffer* progressive_queue::pop() {
    // Checked before asking the provider, so an empty queue takes no buffer.
    if (m_first > m_last || !holds(slot_of(m_first), m_first) || m_provider == nullptr) return nullptr;
    CBuffer* buf = m_provider->get_read_buffer();
    if (buf == nullptr) return nullptr;
    if (pop_into(*buf)) return buf;
    buf->release();
    return nullptr;
}

bool progressive_queue::pop_into(CBuffer& buf) {
    if (m_first > m_last) return false;
    const uint32_t slot = slot_of(m_first);
    if (!holds(slot, m_first)) return false;
    const bool read = read_slot(slot, buf);
    // A failed read has emptied the slot; the reader moves on past the loss.
    if (read || m_slots[slot].size == 0) {
        m_slots[slot] = packet();
        ++m_first;
    }
    return read;
}

bool progressive_queue::drop() {
    if (m_first > m_last) return false;
    const uint32_t slot = slot_of(m_first);
    if (!holds(slot, m_first)) return false;
    m_slots[slot] = packet();
    ++m_first;
    return true;
}

// Reopens the index before m_first so that insert no longer rejects it as late. Refused while that
// slot is occupied. Until the packet arrives, pop and drop find nothing at the head.
bool progressive_queue::step_back() {
    if (m_reset || m_first <= 0 || m_slots[slot_of(m_first - 1)].size > 0) return false;
    --m_first;
    return true;
}

// Returns 0 for a negative index and -1 for an empty slot or a packet whose time is still unknown.
int64_t progressive_queue::time_at(int32_t index) const {
    if (index < 0) return 0;
    const packet& p = m_slots[slot_of(index)];
    return p.size > 0 ? p.first_time : -1;
}

void progressive_queue::buffer_status(long& first, long& last, long& max) const {
    first = m_first;
    last = m_last;
    max = m_max;
}

// With m_first 10, m_last 19 and 100 slots the result is 10 percent; max_percent measures up to
// m_max instead. ms is the time span of the run, left at 0 when either end lacks a usable time.
double progressive_queue::buffer_fullness(unsigned& ms, double* max_percent, long* last) const {
    if (max_percent) *max_percent = 100.0 * (double(m_max) - m_first + 1) / m_count;
    if (last) *last = m_last;
    ms = 0;
    if (!m_reset && m_last >= 0) {
        const int64_t last_time = m_slots[slot_of(m_last)].last_time;
        const int64_t first_time = m_slots[slot_of(m_first)].first_time;
        if (last_time > 0 && first_time >= 0 && last_time >= first_time)
            ms = unsigned(uint64_t(last_time - first_time));
    }
    return 100.0 * (double(m_last) - m_first + 1) / m_count;
}

// Returns true only when the limit differs from the previous one; speed is set either way. The two
// ladders make the answer depend on direction: with the defaults, a fill of 0.4 gives 1.0 while
// rising but 0.5 while falling. An unchanged fill counts as rising.
bool progressive_queue::get_speed(double& speed) {
    // Up to the highest index, not the run's end: packets beyond a gap are
    // on their way in and count.
    const double fill = (double(m_max) - m_first + 1) / m_count;
    double chosen;
    if (fill < m_previous_fill) {
        // Stays 0 when the fill is at or above the highest drain step.
        chosen = 0.0;
        for (const speed_limit& step : m_drain_ladder) {
            if (step.fill_fraction > fill) {
                chosen = step.speed;
                break;
            }
        }
        KEST_LOG(LOG_DEBUG) << "progressive_queue::get_speed - drying queue; filled=" << fill
                            << " new limit: " << chosen;
    } else {
        // Applies when the fill has not passed even the lowest step.
        chosen = m_fill_ladder.front().speed;
        for (auto step = m_fill_ladder.rbegin(); step != m_fill_ladder.rend(); ++step) {
            if (step->fill_fraction < fill) {
                chosen = step->speed;
                break;
            }
        }
        KEST_LOG(LOG_DEBUG) << "progressive_queue::get_speed - filling queue; filled=" << fill
                            << " new limit: " << chosen;
    }
    m_previous_fill = fill;
    speed = chosen;
    if (chosen == m_speed) return false;
    m_speed = chosen;
    return true;
}

bool progressive_queue::fill_q(speed_limits& ladder, const speed_limits& given) {
    // Validated before the assignment, so a rejected list leaves the ladder as it was.
    if (!limits_list_ok(given)) return false;
    ladder = given;
    // std::list::sort is stable: equal fractions keep their given order.
    ladder.sort([](const speed_limit& a, const speed_limit& b) { return a.fill_fraction < b.fill_fraction; });
    return true;
}

// An empty list means keep the current ladder.
bool progressive_queue::set_speed_limits(const speed_limits& fill, const speed_limits& drain) {
    if (!fill.empty() && !fill_q(m_fill_ladder, fill)) return false;
    if (!drain.empty()) return fill_q(m_drain_ladder, drain);
    return true;
}

void progressive_queue::clear() {
    std::fill(m_slots.begin(), m_slots.end(), packet());
    // m_first one above m_last is how an empty run is expressed, and it makes the fullness come
    // out as 0.
    m_first = 0;
    m_max = -1;
    m_last = -1;
    m_reset = true;
}
