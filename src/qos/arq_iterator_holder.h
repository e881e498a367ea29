#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "qos/arq_request_list.h"
#include "qos/node_recycler.h"

// Index from a sequence number to its entry in the request list;
// arq_request_list::kEnd stands for a number that is not listed.
class arq_iterator_holder {
public:
    using position = arq_request_list::position;

    virtual ~arq_iterator_holder() = default;
    virtual position find(uint32_t seq) const = 0;
    virtual void insert(uint32_t seq, position p) = 0;
    virtual void erase(uint32_t seq) = 0;
    virtual void clear() = 0;
    // Whether any of the count numbers from first on is listed.
    virtual bool any_listed(uint32_t first, uint32_t count) const = 0;
};

// Live streams: one slot per 16-bit sequence number, a lookup is one read.
class fast_arq_iterator_holder final : public arq_iterator_holder {
public:
    fast_arq_iterator_holder();
    position find(uint32_t seq) const override { return m_slots[seq & kMask]; }
    void insert(uint32_t seq, position p) override { m_slots[seq & kMask] = p; }
    void erase(uint32_t seq) override { m_slots[seq & kMask] = arq_request_list::kEnd; }
    void clear() override;
    bool any_listed(uint32_t first, uint32_t count) const override;

private:
    static constexpr uint32_t kMask = 0xFFFF;
    std::vector<position> m_slots;
};

// Progressive streams: the 25-bit space is too large for a slot array.
class progressive_arq_iterator_holder final : public arq_iterator_holder {
public:
    position find(uint32_t seq) const override;
    void insert(uint32_t seq, position p) override { m_positions[seq] = p; }
    void erase(uint32_t seq) override { m_positions.erase(seq); }
    void clear() override { m_positions.clear(); }
    bool any_listed(uint32_t first, uint32_t count) const override;

private:
    static constexpr uint32_t kSpace = uint32_t(1) << 25;
    using entry = std::pair<const uint32_t, position>;

    // Reuses the nodes of numbers that leave, so that a steady loss rate
    // allocates nothing per packet.
    node_recycler m_nodes;
    std::map<uint32_t, position, std::less<uint32_t>, recycling_allocator<entry>> m_positions{
        recycling_allocator<entry>(m_nodes)};
};
