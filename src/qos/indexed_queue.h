#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

constexpr int32_t kIndexedQueueMaxCapacity = 65536;

// Slots needed for the packets of max_latency_ms + 1000 ms at
// max_packet_rate: the smallest power of two at least twice their number,
// at least 2 and at most 65536. Each argument counts up to 65535 at most.
int32_t indexed_queue_capacity(uint32_t max_packet_rate, uint32_t max_latency_ms);

// Packet slots indexed by sequence number: a packet lives in slot
// seq mod capacity. The capacity is a power of two dividing both sequence
// spaces, so a packet keeps its slot when the numbers wrap. Slots alone tell
// the side of a packet only within half the capacity: the owners, who know
// the numbers, put nothing further ahead of the tail nor behind what they
// already took out. The queue holds
// one reference of each buffer in its slots; destruction does not release
// them, owners clear() first.
template <typename Buffer>
class indexed_queue {
public:
    explicit indexed_queue(int32_t capacity) : m_capacity(capacity) {
        if (capacity < 1 || capacity > kIndexedQueueMaxCapacity || (capacity & (capacity - 1)) != 0)
            throw std::invalid_argument("indexed_queue: capacity must be a power of two up to 65536");
        m_slots.assign(size_t(capacity), nullptr);
    }
    virtual ~indexed_queue() = default;
    indexed_queue(const indexed_queue&) = delete;
    indexed_queue& operator=(const indexed_queue&) = delete;

    int32_t capacity() const { return m_capacity; }
    bool empty() const { return m_empty; }
    // The packets from head to tail span every slot.
    bool full() const { return ((m_tail + 1) & mask()) == m_head; }

    // Takes buf's reference; returns the slot's previous occupant, whose
    // reference passes to the caller, or null.
    Buffer* put(uint32_t seq, Buffer* buf) {
        int32_t i = int32_t(seq & uint32_t(mask()));
        if (m_empty) {
            m_empty = false;
            m_head = m_tail = i;
        }
        Buffer* previous = m_slots[size_t(i)];
        m_slots[size_t(i)] = buf;
        // Head moves only when the tail did not: once the span passes half
        // the slots, a packet can look both ahead of the tail and behind the
        // head, and moving both would orphan every packet between them.
        if (wrapped(i - m_tail) > 0)
            m_tail = i;
        else if (wrapped(i - m_head) < 0)
            m_head = i;
        return previous;
    }

    // The head packet, or null when empty; the queue keeps its reference.
    Buffer* front() const { return m_empty ? nullptr : m_slots[size_t(m_head)]; }
    // The packet in seq's slot, whatever its number, or null.
    Buffer* at(uint32_t seq) const { return m_slots[size_t(seq & uint32_t(mask()))]; }
    // The tail packet, or null when empty; the queue keeps its reference.
    Buffer* back() const { return m_empty ? nullptr : m_slots[size_t(m_tail)]; }

    // Takes the head packet out and moves the head across any holes to the
    // next packet; the reference passes to the caller. Null when empty.
    Buffer* pop_front() {
        if (m_empty) return nullptr;
        Buffer* b = m_slots[size_t(m_head)];
        m_slots[size_t(m_head)] = nullptr;
        if (m_head == m_tail) {
            m_empty = true;
            return b;
        }
        do {
            m_head = (m_head + 1) & mask();
        } while (m_slots[size_t(m_head)] == nullptr && m_head != m_tail);
        return b;
    }

    // Releases every buffer held and empties the queue.
    void clear() {
        for (Buffer*& slot : m_slots) {
            if (slot != nullptr) slot->release();
            slot = nullptr;
        }
        m_head = m_tail = 0;
        m_empty = true;
    }

private:
    int32_t mask() const { return m_capacity - 1; }

    // A slot distance taken the short way round.
    int32_t wrapped(int32_t d) const {
        int32_t half = m_capacity / 2;
        if (d > half) return d - m_capacity;
        if (d < -half) return d + m_capacity;
        return d;
    }

    std::vector<Buffer*> m_slots;
    int32_t m_tail = 0;
    int32_t m_capacity;
    int32_t m_head = 0;
    bool m_empty = true;
};
