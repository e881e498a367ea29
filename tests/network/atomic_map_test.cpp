#include "network/atomic_map.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;

udp::endpoint ep(const char* address, uint16_t port) { return {make_address(address), port}; }

// What the map stores in the tests: a value that knows the key it was made for.
struct Tagged {
    explicit Tagged(const udp::endpoint& k) : key(k) {}
    udp::endpoint key;
};
using Handle = std::shared_ptr<Tagged>;
using EndpointMap = atomic_map<udp::endpoint, Handle, 1024, 8>;

Handle tagged(const udp::endpoint& key) { return std::make_shared<Tagged>(key); }

TEST(EndpointOrder, Table) {
    struct Case {
        udp::endpoint a, b;
        bool before;
    };
    udp::endpoint scoped1 = ep("fe80::1", 5);
    udp::endpoint scoped2 = scoped1;
    {
        boost::asio::ip::address_v6 v6 = scoped2.address().to_v6();
        v6.scope_id(2);
        scoped2.address(v6);
    }
    const Case cases[] = {
        {ep("10.0.0.1", 9), ep("192.168.0.1", 1), true},
        {ep("192.168.0.1", 1), ep("10.0.0.1", 9), false},
        {ep("255.255.255.255", 9), ep("::", 9), true},  // IPv4 first whatever the address
        {ep("::", 9), ep("0.0.0.0", 9), false},
        {ep("10.0.0.1", 1), ep("10.0.0.1", 2), true},
        {ep("10.0.0.1", 2), ep("10.0.0.1", 2), false},
        {ep("10.0.0.1", 65535), ep("10.0.0.2", 0), true},
        {ep("::1", 9), ep("::2", 1), true},
        {ep("8000::", 1), ep("7fff::", 1), false},  // bytes compared unsigned
        {scoped1, scoped2, true},
        {scoped2, ep("fe80::1", 9), false},  // scope id before the port
        {ep("::1", 1), ep("::1", 2), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.address().to_string() + " vs " + c.b.address().to_string());
        EXPECT_EQ(EndpointMap::comp({c.a, nullptr}, {c.b, nullptr}), c.before);
    }
}

class AtomicMapTest : public ::testing::Test {
protected:
    std::unique_ptr<EndpointMap> map = std::make_unique<EndpointMap>();
};

TEST_F(AtomicMapTest, BehaviourTable) {
    enum Op { Find, Insert, Erase };
    struct Step {
        Op op;
        udp::endpoint key;
        int value;  // index into values for Insert; expected value for Find, -1 = none
        bool result;
    };
    const udp::endpoint a = ep("127.0.0.1", 4000), a2 = ep("127.0.0.1", 4001), v6 = ep("::1", 4000);
    std::vector<Handle> values{tagged(a), tagged(a), tagged(a2), tagged(v6)};
    const Step steps[] = {
        {Find, a, -1, false},     // empty map
        {Erase, a, -1, false},    // absent key
        {Insert, a, 0, true},     //
        {Find, a, 0, true},       //
        {Find, a2, -1, false},    // same address, other port
        {Insert, a, 1, true},     // replaces
        {Find, a, 1, true},       //
        {Insert, a2, 2, true},    //
        {Insert, v6, 3, true},    // IPv6 with the same port is another key
        {Find, a2, 2, true},      //
        {Find, v6, 3, true},      //
        {Erase, a, -1, true},     //
        {Find, a, -1, false},     //
        {Erase, a, -1, false},    //
        {Find, a2, 2, true},      // neighbours survive
        {Find, v6, 3, true},      //
    };
    int n = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        switch (s.op) {
        case Find: {
            Handle sentinel = tagged(ep("9.9.9.9", 9));
            Handle out = sentinel;
            EXPECT_EQ(map->find(s.key, out), s.result);
            EXPECT_EQ(out, s.value < 0 ? sentinel : values[size_t(s.value)]);
            break;
        }
        case Insert: EXPECT_EQ(map->insert(s.key, values[size_t(s.value)]), s.result); break;
        case Erase: EXPECT_EQ(map->erase(s.key), s.result); break;
        }
    }
}

TEST_F(AtomicMapTest, HoldsExactlyCapacityKeys) {
    std::mt19937 random(6);
    std::set<udp::endpoint, bool (*)(const udp::endpoint&, const udp::endpoint&)> keys(key_before);
    while (keys.size() < 1025) {
        const uint16_t port = uint16_t(random());
        if (random() % 2) {
            keys.insert({boost::asio::ip::address_v4(uint32_t(random())), port});
        } else {
            boost::asio::ip::address_v6::bytes_type bytes;
            for (unsigned char& b : bytes) b = uint8_t(random());
            keys.insert({boost::asio::ip::address_v6(bytes), port});
        }
    }
    std::vector<udp::endpoint> shuffled(keys.begin(), keys.end());
    std::shuffle(shuffled.begin(), shuffled.end(), random);
    const udp::endpoint extra = shuffled.back();
    shuffled.pop_back();

    for (const udp::endpoint& key : shuffled) ASSERT_TRUE(map->insert(key, tagged(key)));
    EXPECT_FALSE(map->insert(extra, tagged(extra)));
    for (const udp::endpoint& key : shuffled) {
        Handle out;
        ASSERT_TRUE(map->find(key, out));
        EXPECT_EQ(out->key, key);
    }
    Handle out;
    EXPECT_FALSE(map->find(extra, out));

    // Full: a present key can still be replaced, and an erase makes room.
    Handle replacement = tagged(shuffled[0]);
    EXPECT_TRUE(map->insert(shuffled[0], replacement));
    ASSERT_TRUE(map->find(shuffled[0], out));
    EXPECT_EQ(out, replacement);
    EXPECT_FALSE(map->insert(extra, tagged(extra)));
    EXPECT_TRUE(map->erase(shuffled[1]));
    EXPECT_TRUE(map->insert(extra, tagged(extra)));
    EXPECT_TRUE(map->find(extra, out));
}

TEST_F(AtomicMapTest, ClearDropsEveryReference) {
    std::vector<Handle> handles;
    for (uint16_t port = 1; port <= 20; ++port) {
        handles.push_back(tagged(ep("10.1.1.1", port)));
        map->insert(handles.back()->key, handles.back());
    }
    EXPECT_TRUE(map->clear());
    for (const Handle& h : handles) {
        EXPECT_EQ(h.use_count(), 1);
        Handle out;
        EXPECT_FALSE(map->find(h->key, out));
    }
    EXPECT_TRUE(map->insert(handles[0]->key, handles[0]));
    Handle out;
    EXPECT_TRUE(map->find(handles[0]->key, out));
}

TEST_F(AtomicMapTest, RebuiltCopiesDropErasedValues) {
    std::vector<Handle> handles;
    for (uint16_t port = 1; port <= 3; ++port) {
        handles.push_back(tagged(ep("10.1.1.1", port)));
        map->insert(handles.back()->key, handles.back());
    }
    for (const Handle& h : handles) map->erase(h->key);
    // Eight more changes rebuild every copy after the erases.
    const udp::endpoint churn = ep("10.2.2.2", 1);
    for (int i = 0; i < 4; ++i) {
        map->insert(churn, tagged(churn));
        map->erase(churn);
    }
    for (const Handle& h : handles) EXPECT_EQ(h.use_count(), 1);
}

// A value whose copy into a lookup's result waits at a gate, for the thread
// that set t_gate: that lookup stays pinned to its copy of the map meanwhile.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};
thread_local Gate* t_gate = nullptr;

struct GatedValue {
    int value = 0;
    GatedValue() = default;
    explicit GatedValue(int v) : value(v) {}
    GatedValue(const GatedValue&) = default;
    GatedValue& operator=(const GatedValue& other) {
        value = other.value;
        if (t_gate) {
            std::unique_lock<std::mutex> hold(t_gate->mutex);
            t_gate->entered = true;
            t_gate->changed.notify_all();
            t_gate->changed.wait(hold, [] { return t_gate->open; });
        }
        return *this;
    }
};

using GatedMap = atomic_map<udp::endpoint, GatedValue, 16, 8>;

// Holds a lookup of key pinned to the map's current copy until released.
class PinnedLookup {
public:
    PinnedLookup(GatedMap& map, const udp::endpoint& key)
        : m_thread([this, &map, key] {
              t_gate = &m_gate;
              map.find(key, m_seen);
          }) {
        std::unique_lock<std::mutex> hold(m_gate.mutex);
        m_gate.changed.wait(hold, [this] { return m_gate.entered; });
    }
    ~PinnedLookup() {
        if (m_thread.joinable()) release();
    }
    int release() {
        {
            std::lock_guard<std::mutex> hold(m_gate.mutex);
            m_gate.open = true;
        }
        m_gate.changed.notify_all();
        m_thread.join();
        return m_seen.value;
    }

private:
    Gate m_gate;
    GatedValue m_seen;
    std::thread m_thread;
};

// Runs a change on its own thread and tells whether it is still waiting.
class Change {
public:
    explicit Change(std::function<void()> change)
        : m_thread([this, change] {
              change();
              m_done = true;
          }) {}
    ~Change() { m_thread.join(); }
    bool waiting_after(std::chrono::milliseconds grace) const {
        std::this_thread::sleep_for(grace);
        return !m_done.load();
    }

private:
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

TEST(AtomicMapPinning, PinnedCopyHoldsOffOnlyTheWriterThatComesBackToIt) {
    auto gated = std::make_unique<GatedMap>();
    const udp::endpoint key = ep("127.0.0.1", 1);
    gated->insert(key, GatedValue(1));

    PinnedLookup lookup(*gated, key);
    // Seven changes use the seven other copies without waiting.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(gated->insert(key, GatedValue(10 + i)));
    {
        Change eighth([&] { gated->insert(key, GatedValue(99)); });
        EXPECT_TRUE(eighth.waiting_after(std::chrono::milliseconds(100)));
        EXPECT_EQ(lookup.release(), 1);
    }
    GatedValue now;
    ASSERT_TRUE(gated->find(key, now));
    EXPECT_EQ(now.value, 99);
}

TEST(AtomicMapPinning, ClearWaitsForPinnedLookups) {
    auto gated = std::make_unique<GatedMap>();
    const udp::endpoint key = ep("127.0.0.1", 1);
    gated->insert(key, GatedValue(1));

    PinnedLookup lookup(*gated, key);
    {
        Change clear([&] { gated->clear(); });
        EXPECT_TRUE(clear.waiting_after(std::chrono::milliseconds(100)));
        EXPECT_EQ(lookup.release(), 1);
    }
    GatedValue now;
    EXPECT_FALSE(gated->find(key, now));
}

TEST_F(AtomicMapTest, ReadersAndOneWriterStress) {
    const udp::endpoint stable = ep("127.0.0.1", 5000);
    std::vector<udp::endpoint> others;
    for (uint16_t port = 1; port <= 64; ++port) others.push_back(ep("10.0.0.7", port));
    map->insert(stable, tagged(stable));

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&, r] {
            std::mt19937 random{uint32_t(r)};
            while (!done.load()) {
                Handle out;
                if (!map->find(stable, out) || out->key != stable) ++failures;
                const udp::endpoint& other = others[random() % others.size()];
                Handle maybe;
                if (map->find(other, maybe) && maybe->key != other) ++failures;
            }
        });
    }
    std::mt19937 random(99);
    for (int i = 0; i < 3000; ++i) {
        const udp::endpoint& other = others[random() % others.size()];
        if (random() % 3)
            map->insert(other, tagged(other));
        else
            map->erase(other);
        if (i % 10 == 0) map->insert(stable, tagged(stable));
    }
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
