#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

// Sort order of endpoint keys: every IPv4 endpoint before every IPv6 one,
// then the address (IPv4 as a host-order number, IPv6 byte by byte, then its
// scope id), then the port.
inline bool key_before(const boost::asio::ip::udp::endpoint& a,
                       const boost::asio::ip::udp::endpoint& b) {
    const boost::asio::ip::address x = a.address();
    const boost::asio::ip::address y = b.address();
    if (x.is_v4() != y.is_v4()) return x.is_v4();
    if (x.is_v4()) {
        const uint32_t xv = x.to_v4().to_uint();
        const uint32_t yv = y.to_v4().to_uint();
        if (xv != yv) return xv < yv;
    } else {
        const boost::asio::ip::address_v6 xv = x.to_v6();
        const boost::asio::ip::address_v6 yv = y.to_v6();
        const boost::asio::ip::address_v6::bytes_type xb = xv.to_bytes();
        const boost::asio::ip::address_v6::bytes_type yb = yv.to_bytes();
        const int order = std::memcmp(xb.data(), yb.data(), xb.size());
        if (order != 0) return order < 0;
        if (xv.scope_id() != yv.scope_id()) return xv.scope_id() < yv.scope_id();
    }
    return a.port() < b.port();
}

// A small sorted map whose lookups take no lock and never wait for one
// another. A change copies the map into the next of Versions spare copies
// and then switches lookups over to it, so a lookup works on one complete
// copy from start to end. A writer reuses a copy only once no lookup is
// pinned to it any more.
template <class Key, class Value, int Capacity, int Versions>
class atomic_map {
public:
    using pair_type = std::pair<Key, Value>;

    atomic_map() = default;
    virtual ~atomic_map() = default;
    atomic_map(const atomic_map&) = delete;
    atomic_map& operator=(const atomic_map&) = delete;

    // True with a copy of the value in out; out is untouched otherwise.
    bool find(const Key& key, Value& out) {
        version& pinned = pin();
        const int pos = lower_bound(pinned, key);
        const bool found = pos < pinned.size && !key_before(key, pinned.entries[pos].first);
        if (found) out = pinned.entries[pos].second;
        pinned.readers.fetch_sub(1, std::memory_order_release);
        return found;
    }

    // Adds the pair or replaces the value of a key already present; false
    // only when the map is full and the key is new.
    bool insert(const Key& key, const Value& value) {
        boost::lock_guard<boost::mutex> hold(m_writer);
        const int cur = m_current.load(std::memory_order_relaxed);
        const version& from = m_versions[cur];
        const int pos = lower_bound(from, key);
        const bool present = pos < from.size && !key_before(key, from.entries[pos].first);
        if (!present && from.size == Capacity) return false;

        const int next = (cur + 1) % Versions;
        version& to = claim(next);
        const int old_size = to.size;
        std::copy(from.entries.begin(), from.entries.begin() + pos, to.entries.begin());
        to.entries[pos] = pair_type(key, value);
        const int rest = present ? pos + 1 : pos;
        std::copy(from.entries.begin() + rest, from.entries.begin() + from.size,
                  to.entries.begin() + pos + 1);
        to.size = present ? from.size : from.size + 1;
        reset_tail(to, old_size);
        publish(next);
        return true;
    }

    // False when the key is absent.
    bool erase(const Key& key) {
        boost::lock_guard<boost::mutex> hold(m_writer);
        const int cur = m_current.load(std::memory_order_relaxed);
        const version& from = m_versions[cur];
        const int pos = lower_bound(from, key);
        if (pos == from.size || key_before(key, from.entries[pos].first)) return false;

        const int next = (cur + 1) % Versions;
        version& to = claim(next);
        const int old_size = to.size;
        std::copy(from.entries.begin(), from.entries.begin() + pos, to.entries.begin());
        std::copy(from.entries.begin() + pos + 1, from.entries.begin() + from.size,
                  to.entries.begin() + pos);
        to.size = from.size - 1;
        reset_tail(to, old_size);
        publish(next);
        return true;
    }

    // Empties the map and drops every value held by any copy. Waits for the
    // lookups still pinned to an older copy before it resets that copy.
    bool clear() {
        boost::lock_guard<boost::mutex> hold(m_writer);
        const int next = (m_current.load(std::memory_order_relaxed) + 1) % Versions;
        empty(claim(next));
        publish(next);
        for (int i = 1; i < Versions; ++i) {
            version& old = claim((next + i) % Versions);
            empty(old);
            old.readers.store(0, std::memory_order_release);
        }
        return true;
    }

    static bool comp(const pair_type& a, const pair_type& b) { return key_before(a.first, b.first); }

private:
    struct version {
        // Lookups using this copy; -1 while a writer rebuilds it.
        std::atomic<int> readers{0};
        int size = 0;
        std::array<pair_type, Capacity> entries{};
    };

    static int lower_bound(const version& v, const Key& key) {
        auto first = v.entries.begin();
        return int(std::lower_bound(first, first + v.size, key,
                                    [](const pair_type& entry, const Key& k) {
                                        return key_before(entry.first, k);
                                    }) -
                   first);
    }

    version& pin() {
        for (;;) {
            version& v = m_versions[m_current.load(std::memory_order_acquire)];
            int readers = v.readers.load(std::memory_order_relaxed);
            if (readers < 0) continue;
            if (v.readers.compare_exchange_weak(readers, readers + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed))
                return v;
        }
    }

    version& claim(int index) {
        version& v = m_versions[index];
        int expected = 0;
        while (!v.readers.compare_exchange_weak(expected, -1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            expected = 0;
            boost::this_thread::yield();
        }
        return v;
    }

    void publish(int index) {
        m_versions[index].readers.store(0, std::memory_order_release);
        m_current.store(index, std::memory_order_release);
    }

    // Slots a rebuilt copy no longer uses must not keep their values alive.
    static void reset_tail(version& v, int old_size) {
        std::fill(v.entries.begin() + std::min(v.size, old_size), v.entries.begin() + old_size,
                  pair_type());
    }

    static void empty(version& v) {
        std::fill(v.entries.begin(), v.entries.begin() + v.size, pair_type());
        v.size = 0;
    }

    boost::mutex m_writer;
    std::atomic<int> m_current{0};
    std::array<version, Versions> m_versions;
};
