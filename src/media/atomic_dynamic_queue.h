#pragma once

#include <atomic>
#include <new>

// A first-in first-out list for one producer and one consumer at a time
// (several consumers must serialise their pop and front calls themselves).
// The producer never waits. Consumed nodes stay in the list, before the
// divider, until the producer takes them back for its next values, so once
// the list has grown to its working size it allocates nothing.
//
// The producer writes a node's value, then publishes the node through its
// predecessor's next pointer (release); the consumer reads next with acquire
// before the value, and publishes its progress through the divider
// (release), which the producer reads with acquire before it reuses a node.
template <typename T>
class atomic_dynamic_queue {
public:
    atomic_dynamic_queue() : m_first(new node), m_last(m_first) { m_divider.store(m_first, std::memory_order_relaxed); }
    virtual ~atomic_dynamic_queue() {
        while (m_first) {
            node* next = m_first->next.load(std::memory_order_relaxed);
            delete m_first;
            m_first = next;
        }
    }
    atomic_dynamic_queue(const atomic_dynamic_queue&) = delete;
    atomic_dynamic_queue& operator=(const atomic_dynamic_queue&) = delete;

    // Producer. False, nothing appended, when no node can be had.
    bool push(const T& value) {
        node* n = spare_node();
        if (!n) return false;
        n->value = value;
        n->next.store(nullptr, std::memory_order_relaxed);
        // Counted before it is visible, so that a consumer that has taken it
        // never sees a count that leaves it out.
        m_count.fetch_add(1, std::memory_order_relaxed);
        m_last->next.store(n, std::memory_order_release);
        m_last = n;
        return true;
    }

    // Consumer. False, value untouched, when nothing waits.
    bool pop(T& value) {
        node* divider = m_divider.load(std::memory_order_relaxed);
        node* oldest = divider->next.load(std::memory_order_acquire);
        if (!oldest) return false;
        value = oldest->value;
        m_count.fetch_sub(1, std::memory_order_relaxed);
        m_divider.store(oldest, std::memory_order_release);
        return true;
    }

    // Consumer: the oldest waiting value, left in place.
    bool front(T& value) const {
        node* oldest = m_divider.load(std::memory_order_relaxed)->next.load(std::memory_order_acquire);
        if (!oldest) return false;
        value = oldest->value;
        return true;
    }

    // Either side; may be stale by the other side's concurrent change.
    int size() const { return m_count.load(std::memory_order_relaxed); }

    // Nodes held, waiting, consumed and the one the divider rests on; for
    // tests.
    int nodes() const {
        int n = 0;
        for (node* p = m_first; p; p = p->next.load(std::memory_order_relaxed)) ++n;
        return n;
    }

private:
    struct node {
        T value{};
        std::atomic<node*> next{nullptr};
    };

    node* spare_node() {
        if (m_first != m_divider.load(std::memory_order_acquire)) {
            node* n = m_first;
            m_first = n->next.load(std::memory_order_relaxed);
            return n;
        }
        return new (std::nothrow) node;
    }

    // Producer's: the oldest node still held, and the newest.
    node* m_first;
    node* m_last;
    // Consumer's: the last node whose value has been taken.
    std::atomic<node*> m_divider;
    std::atomic<int> m_count{0};
};
