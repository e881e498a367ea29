/*
 * Feeds the fake clock from a thread that wakes about every millisecond and adds the real time
 * elapsed, multiplied by the factor.
 */
#include "support/fast_clock.h"

#include <chrono>

#include "foundation/clock.h"

namespace {

int64_t real_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

FastClock::FastClock(int factor) : m_factor(factor) {
    FakeClock::enable(Clock::monotonic_us(), Clock::wall_us());
    m_thread = std::thread([this] { run(); });
}

FastClock::~FastClock() {
    m_running = false;
    // Joined before the fake clock is disabled, so run() can't advance it afterwards.
    m_thread.join();
    FakeClock::disable();
}

int64_t FastClock::now_us() { return Clock::monotonic_us(); }

void FastClock::run() {
    int64_t last = real_us();
    while (m_running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Measured, not assumed to be 1 ms: a 3 ms sleep at factor 10 adds 30 ms.
        const int64_t now = real_us();
        FakeClock::advance_us((now - last) * m_factor);
        last = now;
    }
}
