/*
 * Keeps the requests in a doubly linked list threaded by index through one vector; erased nodes
 * form a free chain that is used up before the vector grows.
 */
#include "qos/arq_request_list.h"

arq_request_list::arq_request_list(size_t reserved) { m_nodes.reserve(reserved); }

arq_request_list::position arq_request_list::push_back(const arq_request& request) {
    position p;
    if (m_free != kEnd) {
        p = m_free;
        m_free = m_nodes[p].next;
        m_nodes[p] = node{request, m_tail, kEnd};
    } else {
        p = position(m_nodes.size());
        m_nodes.push_back(node{request, m_tail, kEnd});
    }
    if (m_tail != kEnd)
        m_nodes[m_tail].next = p;
    else
        m_head = p;
    m_tail = p;
    return p;
}

void arq_request_list::erase(position p) {
    node& n = m_nodes[p];
    if (n.prev != kEnd)
        m_nodes[n.prev].next = n.next;
    else
        m_head = n.next;
    if (n.next != kEnd)
        m_nodes[n.next].prev = n.prev;
    else
        m_tail = n.prev;
    // From here next leads into the free chain, so a caller walking the list must fetch next(p)
    // before erasing p.
    n.next = m_free;
    m_free = p;
}

void arq_request_list::clear() {
    m_nodes.clear();
    m_head = m_tail = m_free = kEnd;
}
