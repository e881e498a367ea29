/*
 * Reads the kernel's monotonic and wall clocks or, while the fake flag is set, two stored values
 * that move only through the FakeClock calls. Every reader tests the flag first and takes the
 * mutex only for a stored value. The millisecond and split readings build on the microsecond
 * readers, so they follow the fake clock too.
 */
#include "foundation/clock.h"

#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace {
std::atomic<bool> s_fake{false};
// 64-bit values are not atomic on MIPS32; a mutex keeps the fake clock's
// two readings consistent and costs nothing on the real path.
std::mutex s_fake_mutex;
int64_t s_fake_monotonic_us = 0;
int64_t s_fake_wall_us = 0;

// Takes a reference so that the variable is read under the lock; a by-value parameter would be
// read before it.
int64_t fake_read(const int64_t& value) {
    std::lock_guard<std::mutex> hold(s_fake_mutex);
    return value;
}
}  // namespace

namespace Clock {

int64_t monotonic_us() {
    if (s_fake.load(std::memory_order_acquire)) return fake_read(s_fake_monotonic_us);
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint32_t monotonic_ms() { return uint32_t(uint64_t(monotonic_us() / 1000)); }

uint32_t coarse_ms() {
#ifdef CLOCK_MONOTONIC_COARSE
    if (!s_fake.load(std::memory_order_acquire)) {
        timespec ts;
        if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) == 0)
            return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec / 1000000));
    }
#endif
    return monotonic_ms();
}

int64_t wall_us() {
    if (s_fake.load(std::memory_order_acquire)) return fake_read(s_fake_wall_us);
    timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
}

WallTime wall() {
    int64_t us = wall_us();
    int64_t sec = us / 1000000;
    int64_t rem = us % 1000000;
    // Division truncates toward zero, so a time before 1970 borrows a second: -1 us gives sec 0,
    // rem -1, and ends as sec -1, usec 999999.
    if (rem < 0) {
        rem += 1000000;
        --sec;
    }
    return WallTime{sec, int32_t(rem)};
}

}  // namespace Clock

namespace FakeClock {

void enable(int64_t monotonic_us, int64_t wall_us) {
    {
        std::lock_guard<std::mutex> hold(s_fake_mutex);
        s_fake_monotonic_us = monotonic_us;
        s_fake_wall_us = wall_us;
    }
    // Set last: a reader that sees the flag also sees the values stored above.
    s_fake.store(true, std::memory_order_release);
}

void disable() { s_fake.store(false, std::memory_order_release); }

bool enabled() { return s_fake.load(std::memory_order_acquire); }

void advance_us(int64_t us) {
    std::lock_guard<std::mutex> hold(s_fake_mutex);
    s_fake_monotonic_us += us;
    s_fake_wall_us += us;
}

void advance_ms(int64_t ms) { advance_us(ms * 1000); }

void set_wall_us(int64_t wall_us) {
    std::lock_guard<std::mutex> hold(s_fake_mutex);
    s_fake_wall_us = wall_us;
}

void set_monotonic_us(int64_t monotonic_us) {
    std::lock_guard<std::mutex> hold(s_fake_mutex);
    s_fake_monotonic_us = monotonic_us;
}

}  // namespace FakeClock
