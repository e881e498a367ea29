#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// One sequence number waiting for its retransmission. Times are readings of
// the engine's millisecond clock (32 bits, wrapping).
struct arq_request {
    uint32_t seq;
    uint32_t next_request_ms;
    uint32_t first_request_ms;
};

// The requests in order of their first request. Nodes sit in one array that
// keeps its storage when entries leave, linked by index, so positions stay
// valid while other entries come and go and a steady stream of losses
// allocates nothing once the array has reached its working size.
class arq_request_list {
public:
    using position = uint32_t;
    static constexpr position kEnd = UINT32_MAX;

    explicit arq_request_list(size_t reserved);

    position begin() const { return m_head; }
    position next(position p) const { return m_nodes[p].next; }
    arq_request& operator[](position p) { return m_nodes[p].request; }
    const arq_request& operator[](position p) const { return m_nodes[p].request; }

    position push_back(const arq_request& request);
    void erase(position p);
    void clear();

private:
    struct node {
        arq_request request;
        position prev;
        position next;
    };

    std::vector<node> m_nodes;
    position m_head = kEnd;
    position m_tail = kEnd;
    position m_free = kEnd;
};
