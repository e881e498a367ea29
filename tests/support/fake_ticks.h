#pragma once

#include <cstdint>

#include "foundation/clock.h"
#include "qos/ticks.h"

// The fake clock, placed relative to the shared base of the tick counters so
// that a test knows what every Ticks reads. Enabled while it lives.
class FakeTicks {
public:
    FakeTicks() {
        FakeClock::enable();
        m_base = Ticks::base_us();
    }
    ~FakeTicks() { FakeClock::disable(); }
    FakeTicks(const FakeTicks&) = delete;
    FakeTicks& operator=(const FakeTicks&) = delete;

    // A millisecond Ticks reads ms from here on.
    void at_ms(int64_t ms) const { FakeClock::set_monotonic_us(m_base + ms * 1000); }
    void advance_ms(int64_t ms) const { FakeClock::advance_us(ms * 1000); }
    // What a 90 kHz Ticks reads now.
    uint32_t ticks90k() const { return uint32_t(uint64_t((Clock::monotonic_us() - m_base) * 9 / 100)); }

private:
    int64_t m_base = 0;
};
