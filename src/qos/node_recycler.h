#pragma once

#include <cstddef>

// Keeps the blocks that a node-based container frees and hands them out
// again, so that a container whose size stays within what it once reached
// stops allocating. Only blocks of the first size asked for are kept (such a
// container asks for one size only); other sizes go to the heap as usual.
class node_recycler {
public:
    node_recycler() = default;
    ~node_recycler();
    node_recycler(const node_recycler&) = delete;
    node_recycler& operator=(const node_recycler&) = delete;

    void* take(std::size_t size);
    void give(void* block, std::size_t size) noexcept;

private:
    struct free_block {
        free_block* next;
    };

    std::size_t m_size = 0;
    free_block* m_free = nullptr;
};

// A standard allocator over a node_recycler, which must outlive the
// container.
template <typename T>
class recycling_allocator {
public:
    using value_type = T;

    explicit recycling_allocator(node_recycler& recycler) noexcept : m_recycler(&recycler) {}
    template <typename U>
    recycling_allocator(const recycling_allocator<U>& other) noexcept : m_recycler(other.recycler()) {}

    T* allocate(std::size_t n) { return static_cast<T*>(m_recycler->take(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { m_recycler->give(p, n * sizeof(T)); }

    node_recycler* recycler() const noexcept { return m_recycler; }
    template <typename U>
    bool operator==(const recycling_allocator<U>& other) const noexcept {
        return m_recycler == other.recycler();
    }
    template <typename U>
    bool operator!=(const recycling_allocator<U>& other) const noexcept {
        return m_recycler != other.recycler();
    }

private:
    node_recycler* m_recycler;
};
