#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The average of the last N samples. Before the window first fills, the
// average is over the samples taken so far.
template <typename T>
class MovingAverage {
public:
    explicit MovingAverage(int32_t size) : m_size(size < 1 ? 1 : size), m_ring(size_t(m_size)) {
        Init(0, false);
    }

    // Restarts the window. With fill, every slot holds the value and the
    // window counts as full at once; without, the window is empty and the
    // value is only the average reported until the next sample.
    void Init(T value, bool fill) {
        m_count = 0;
        m_index = 0;
        m_filled = fill;
        m_average = value;
        for (T& slot : m_ring) slot = fill ? value : T(0);
        m_sum = fill ? Sum(value) * m_size : 0;
    }

    T Update(T sample) {
        m_sum += sample;
        if (m_filled) {
            m_sum -= m_ring[size_t(m_index)];
            m_average = T(m_sum / m_size);
        } else {
            ++m_count;
            m_average = T(m_sum / m_count);
        }
        m_ring[size_t(m_index)] = sample;
        if (++m_index == m_size) {
            m_filled = true;
            m_index = 0;
        }
        return m_average;
    }

    bool IsValid() const { return m_filled; }
    T Average() const { return m_average; }

private:
    // Wider than the samples, so that a window of large values cannot
    // overflow its sum.
    using Sum = int64_t;

    int32_t m_size;
    int32_t m_count = 0;
    bool m_filled = false;
    T m_average = 0;
    int32_t m_index = 0;
    std::vector<T> m_ring;
    Sum m_sum = 0;
};
