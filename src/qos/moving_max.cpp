/*
 * Tracks the largest of the last N samples in a ring, which Update rescans when the window is
 * small and an ordered map of value counts mirrors when it is large. In map mode Put keeps map and
 * ring in step, and Max reads the map's last key.
 */
#include "qos/moving_max.h"

#include <algorithm>

MovingMax::MovingMax(int32_t size)
    : m_size(size < 1 ? 1 : size), m_ring(size_t(m_size)), m_use_map(m_size >= kMapModeSize) {
    if (m_use_map) {
        // The window never holds more distinct values than samples: nodes
        // for as many are made now and kept, so that no sample allocates,
        // the first ones included.
        for (int32_t i = 0; i < m_size; ++i) m_counts.emplace_hint(m_counts.end(), i, 0);
        // Clearing hands the nodes to the recycler, where later inserts find them.
        m_counts.clear();
    }
    Reset(kSmallest);
}

void MovingMax::count_in(int32_t value) { ++m_counts[value]; }

void MovingMax::count_out(int32_t value) {
    auto it = m_counts.find(value);
    if (it != m_counts.end() && --it->second == 0) m_counts.erase(it);
}

void MovingMax::Put(int32_t sample) {
    if (m_use_map) {
        if (!m_filled) {
            count_in(sample);
        } else {
            int32_t leaving = m_ring[size_t(m_index)];
            // A sample equal to the one it displaces leaves the counts as they are.
            if (leaving != sample) {
                count_in(sample);
                count_out(leaving);
            }
        }
    }
    m_ring[size_t(m_index)] = sample;
    if (++m_index == m_size) {
        m_filled = true;
        m_index = 0;
    }
}

void MovingMax::Update() {
    if (!m_use_map) m_max = *std::max_element(m_ring.begin(), m_ring.end());
}

int32_t MovingMax::Max() {
    // An empty map means no sample since Reset, so the reset value stands.
    if (m_use_map && !m_counts.empty()) m_max = m_counts.rbegin()->first;
    return m_max;
}

void MovingMax::Reset(int32_t value) {
    std::fill(m_ring.begin(), m_ring.end(), value);
    m_max = value;
    m_index = 0;
    if (m_use_map) {
        m_counts.clear();
        m_filled = false;
    }
}
