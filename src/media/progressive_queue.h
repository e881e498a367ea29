#pragma once

#include <cstdint>
#include <vector>

#include "media/speed_limit.h"

class CBuffer;
class progressive_queue_provider;

// The progressive download cache: a ring of 1452-byte slots addressed by
// packet index (slot = index mod slot count), each holding one payload as
// received with the first and last presentation time it carries. Packets
// leave in index order up to the end of the gap-free run; from how far
// ahead packets have arrived it chooses the sending speed to ask for, with
// one ladder while the queue fills and one while it drains.
//
// No lock: the owner serialises every call.
class progressive_queue {
public:
    static constexpr uint32_t kSlotSize = 1452;

    struct packet {
        int32_t index = -1;
        int32_t size = 0;
        // Milliseconds when taken from the payload, else the caller's time;
        // -1 when unknown.
        int64_t first_time = -1;
        int64_t last_time = -1;
    };

    virtual ~progressive_queue();
    progressive_queue(const progressive_queue&) = delete;
    progressive_queue& operator=(const progressive_queue&) = delete;

    // Stores a copy of the payload; true when stored now or already stored.
    // The buffer stays the caller's.
    bool insert(int32_t index, int64_t time, CBuffer* buf);
    // The next packet in a provider buffer, removed from the queue; null when
    // the run holds none or the provider has no buffer.
    CBuffer* pop();
    // The same into the caller's buffer, which needs room for a slot behind
    // its payload start; false when nothing was taken out.
    bool pop_into(CBuffer& buf);
    // Removes the next packet unread; false when there is none.
    bool drop();
    // Moves the next index back by one, so that a packet just taken out can
    // be inserted again as the next; false when that slot is not free.
    bool step_back();
    // A copy of the slot of index in a provider buffer; null when none.
    CBuffer* at(int32_t index);
    // The first time of the slot of index: 0 for a negative index, -1 for an
    // empty slot.
    int64_t time_at(int32_t index) const;
    int32_t first() const { return m_first; }
    int32_t last() const { return m_last; }
    uint32_t slot_count() const { return m_count; }
    void buffer_status(long& first, long& last, long& max) const;
    // Percent of the slots held in the gap-free run; ms: the play time it
    // holds; max_percent: percent up to the highest index; last: the run's
    // end.
    double buffer_fullness(unsigned& ms, double* max_percent, long* last) const;
    // True when the speed chosen differs from the one chosen before.
    bool get_speed(double& speed);
    // An empty list keeps its ladder; false when a list is refused.
    bool set_speed_limits(const speed_limits& fill, const speed_limits& drain);
    const speed_limits& fill_ladder() const { return m_fill_ladder; }
    const speed_limits& drain_ladder() const { return m_drain_ladder; }
    // Empties every slot; the next insert sets where the queue starts.
    void clear();

protected:
    progressive_queue(uint32_t slot_count, progressive_queue_provider* provider, bool parse_pts,
                      bool file_transfer);

    // The slot count for a cache of bytes, or 0 (with an error line) when
    // the cache cannot hold one slot.
    static uint32_t slots_for(uint32_t bytes);

    // Both return the count of bytes moved.
    virtual int write(uint32_t slot, const uint8_t* data, int len) = 0;
    virtual int read(uint32_t slot, uint8_t* data, int len) = 0;
    // The first and last video presentation time of the whole transport
    // packets in data, in ms, or -1; true when one was found.
    virtual bool get_pts_times(uint8_t* data, int len, int64_t& first, int64_t& last);

private:
    static bool fill_q(speed_limits& ladder, const speed_limits& given);

    // Indexes are never negative here; 32 bits keep the division cheap on
    // the target.
    uint32_t slot_of(int32_t index) const { return uint32_t(index) % m_count; }
    bool holds(uint32_t slot, int32_t index) const;
    void set_times(packet& p, CBuffer& buf, int64_t time);
    void advance_run();
    void back_fill(int32_t index, int64_t t);
    // Copies the slot into buf; a failed read loses the packet.
    bool read_slot(uint32_t slot, CBuffer& buf);

    std::vector<packet> m_slots;
    progressive_queue_provider* m_provider;
    const uint32_t m_count;
    int32_t m_first = 0;
    int32_t m_max = -1;
    int32_t m_last = -1;
    double m_speed = 1.0;
    double m_previous_fill = 0.0;
    const bool m_parse_pts;
    const bool m_file_transfer;
    bool m_reset = true;
    speed_limits m_fill_ladder;
    speed_limits m_drain_ladder;
};
