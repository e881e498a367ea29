#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "qos/node_recycler.h"

// The maximum of the last N samples. Callers Put a sample, then Update, then
// read Max. A small window keeps only the ring and scans it on Update; a
// window of kMapModeSize or more also keeps the multiset of its values, so
// that Put and Max take logarithmic time and Update nothing. With the
// constructor's reset value both give the same maximum for the same calls.
class MovingMax {
public:
    static constexpr int32_t kMapModeSize = 500;
    static constexpr int32_t kSmallest = INT32_MIN;

    explicit MovingMax(int32_t size);

    void Put(int32_t sample);
    void Update();
    int32_t Max();
    // Every slot holds the value and it becomes the maximum; a map-mode
    // window also forgets its samples, so the next N displace nothing.
    void Reset(int32_t value);
    bool IsValid() const { return m_filled; }

private:
    void count_in(int32_t value);
    void count_out(int32_t value);

    // Map mode makes a node for every sample of the window up front and
    // reuses the nodes that leave, so that it allocates nothing per sample.
    node_recycler m_nodes;
    std::map<int32_t, int32_t, std::less<int32_t>, recycling_allocator<std::pair<const int32_t, int32_t>>> m_counts{
        recycling_allocator<std::pair<const int32_t, int32_t>>(m_nodes)};
    int32_t m_size;
    std::vector<int32_t> m_ring;
    bool m_filled = false;
    int32_t m_index = 0;
    int32_t m_max = kSmallest;
    bool m_use_map;
};
