#pragma once

#include <cstdint>

// A counter at a fixed rate (90000 per second for the 90 kHz media clock,
// 1000 per second for milliseconds) over the monotonic clock. Every Ticks in
// the process counts from one shared base, taken at the first construction,
// so counts of different instances compare directly.
class Ticks {
public:
    explicit Ticks(uint64_t rate);

    // Counts since the shared base.
    int64_t GetLocalCount() const;
    // The low 32 bits of GetLocalCount(); wraps after 2^32 counts.
    uint32_t GetLocal32LCount() const;

    // Monotonic microseconds at the first construction in the process.
    static int64_t base_us();

private:
    // Rate and clock frequency reduced by their greatest common divisor, so
    // that the product in GetLocalCount stays small.
    uint64_t m_rate;
    uint64_t m_frequency;
};
