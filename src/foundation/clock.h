#pragma once

#include <chrono>
#include <cstdint>

// All clock reads of the library go through here. Local intervals (due
// times, time-outs, tick counters) use the monotonic clock so that a step of
// the system clock neither stalls nor fires them; the wall clock is read only
// for values that leave the library (wire times, log stamps, file names).
// Tests switch both to a fake clock that only moves when told to.

struct WallTime {
    int64_t sec;
    int32_t usec;
};

namespace Clock {
int64_t monotonic_us();
// Milliseconds of the monotonic clock, modulo 2^32.
uint32_t monotonic_ms();
// The same, read from the kernel's tick: a few milliseconds behind at most,
// but several times cheaper; for intervals of a second or more checked per
// packet.
uint32_t coarse_ms();
WallTime wall();
int64_t wall_us();

// A std::chrono clock over monotonic_us(), so that Asio timers follow the
// fake clock in tests.
struct steady {
    using rep = int64_t;
    using period = std::micro;
    using duration = std::chrono::duration<rep, period>;
    using time_point = std::chrono::time_point<steady, duration>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept { return time_point(duration(monotonic_us())); }
};
}  // namespace Clock

// Test seam: while enabled, both clocks read the values set here.
namespace FakeClock {
void enable(int64_t monotonic_us = 1000000, int64_t wall_us = 1330956187000000);
void disable();
bool enabled();
void advance_us(int64_t us);
void advance_ms(int64_t ms);
// Moves only the wall clock (a system-time step).
void set_wall_us(int64_t wall_us);
void set_monotonic_us(int64_t monotonic_us);
}  // namespace FakeClock
