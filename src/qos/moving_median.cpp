/*
 * Estimates jitter in two stages: samples go into a moving maximum, and once a period has run out
 * its maximum goes into a ring of three, from which Max picks the answer. Put is what closes a
 * period, so none ends while no samples come.
 */
#include "qos/moving_median.h"

#include <cstdlib>
#include <cstring>

#include "foundation/clock.h"

void MovingMedianLong::Store(int32_t value) {
    if (!m_filled) ++m_count;
    m_ring[size_t(m_index)] = value;
    if (++m_index == kSize) {
        m_filled = true;
        m_index = 0;
    }
}

void MovingMedianLong::Evaluate() {
    if (m_count == 0) return;
    // While the ring is filling, its first m_count slots are the ones in use.
    std::memcpy(m_sorted.data(), m_ring.data(), sizeof(int32_t) * size_t(m_count));
    std::qsort(m_sorted.data(), size_t(m_count), sizeof(int32_t), compare);
    // Two stored values, 10 and 30, give index 1, so the median is then the larger, 30.
    m_median = m_sorted[size_t(m_count / 2)];
    m_top = m_sorted[size_t(m_count - 1)];
}

void MovingMedianLong::Clear() {
    m_count = 0;
    m_filled = false;
    m_index = 0;
    m_median = 0;
    m_top = 0;
}

int MovingMedianLong::compare(const void* a, const void* b) {
    int32_t x;
    int32_t y;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    return (x > y) - (x < y);
}

MaxMovingMedian::MaxMovingMedian(int32_t window, uint32_t period_ms)
    : m_period(period_ms), m_window(window) {}

void MaxMovingMedian::Start() {
    if (m_started) return;
    m_started = true;
    m_period_end = Clock::monotonic_ms() + m_period;
}

void MaxMovingMedian::Put(int32_t sample) {
    if (!m_started) return;
    uint32_t now = Clock::monotonic_ms();
    m_window.Put(sample);
    // A signed difference keeps this right across the 32-bit wrap.
    if (int32_t(now - m_period_end) <= 0) return;
    m_window.Update();
    m_periods.Store(m_window.Max());
    m_window.Reset(MovingMax::kSmallest);
    m_period_end = now + m_period;
}

int32_t MaxMovingMedian::Max() {
    m_periods.Evaluate();
    int32_t median = m_periods.Median();
    int32_t top = m_periods.Top();
    // With a median of 20, a top of 30 counts as an outlier and yields 20, while 29 is returned
    // itself.
    if (int64_t(top) >= int64_t(median) + median / 2) return median;
    return top;
}

void MaxMovingMedian::Reset() {
    m_window.Reset(0);
    m_periods.Clear();
}
