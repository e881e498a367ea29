#include "qos/ticks.h"

#include <mutex>

#include "foundation/clock.h"

namespace {

constexpr uint64_t kMicrosecondsPerSecond = 1000000;

uint64_t gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        uint64_t r = a % b;
        a = b;
        b = r;
    }
    return a;
}

// 64-bit atomics are not native on MIPS32; a once flag sets the base safely
// even when two threads construct the first Ticks at the same moment.
std::once_flag s_base_once;
int64_t s_base_us = 0;

int64_t shared_base_us() {
    std::call_once(s_base_once, [] { s_base_us = Clock::monotonic_us(); });
    return s_base_us;
}

}  // namespace

Ticks::Ticks(uint64_t rate) {
    uint64_t divisor = gcd(rate, kMicrosecondsPerSecond);
    m_rate = rate / divisor;
    m_frequency = kMicrosecondsPerSecond / divisor;
    shared_base_us();
}

int64_t Ticks::base_us() { return shared_base_us(); }

int64_t Ticks::GetLocalCount() const {
    // Whole seconds and the remainder apart: the same truncated result as
    // elapsed * rate / frequency, without overflowing after decades.
    int64_t elapsed = Clock::monotonic_us() - s_base_us;
    int64_t frequency = int64_t(m_frequency);
    int64_t rate = int64_t(m_rate);
    return (elapsed / frequency) * rate + (elapsed % frequency) * rate / frequency;
}

uint32_t Ticks::GetLocal32LCount() const { return uint32_t(uint64_t(GetLocalCount())); }
