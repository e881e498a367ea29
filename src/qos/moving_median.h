#pragma once

#include <array>
#include <cstdint>

#include "qos/moving_max.h"

// The last three values stored, with their median and largest value as of
// the last Evaluate.
class MovingMedianLong {
public:
    static constexpr int32_t kSize = 3;

    void Store(int32_t value);
    // Sorts the stored values and takes their median and top; with nothing
    // stored both keep their previous values.
    void Evaluate();
    void Clear();

    int32_t Count() const { return m_count; }
    bool IsFilled() const { return m_filled; }
    int32_t Median() const { return m_median; }
    int32_t Top() const { return m_top; }

    // Ascending order for qsort, without the overflow of a subtraction.
    static int compare(const void* a, const void* b);

private:
    int32_t m_count = 0;
    bool m_filled = false;
    int32_t m_median = 0;
    int32_t m_top = 0;
    int32_t m_index = 0;
    std::array<int32_t, kSize> m_ring{};
    std::array<int32_t, kSize> m_sorted{};
};

// A jitter estimate: the maximum of each of the last three periods, and of
// those the largest unless it is an outlier (at least one and a half times
// their median), in which case the median. A period ends at the first Put
// after its end time on the monotonic millisecond clock.
class MaxMovingMedian {
public:
    MaxMovingMedian(int32_t window, uint32_t period_ms);

    // Begins the first period; later calls change nothing.
    void Start();
    bool IsStarted() const { return m_started; }
    // Ignored before Start.
    void Put(int32_t sample);
    // 0 until the first period has closed.
    int32_t Max();
    bool IsValid() const { return m_periods.IsFilled(); }
    // Empties the period store; the window is reset to 0. Stays started.
    void Reset();

private:
    bool m_started = false;
    uint32_t m_period_end = 0;
    uint32_t m_period;
    MovingMax m_window;
    MovingMedianLong m_periods;
};
