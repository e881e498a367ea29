#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

// The library's clocks running `factor` times faster than real time, from
// the real clocks' readings on: a test of seconds-long timers (reconnect
// back-off, time-outs) against a peer on the real clock takes a fraction of
// the time. Enabled while it lives; stop the library first, since the
// clocks step back to real time at the end.
class FastClock {
public:
    explicit FastClock(int factor);
    ~FastClock();
    FastClock(const FastClock&) = delete;
    FastClock& operator=(const FastClock&) = delete;

    // The library's monotonic clock now, in microseconds.
    static int64_t now_us();

private:
    void run();

    const int m_factor;
    std::atomic<bool> m_running{true};
    std::thread m_thread;
};
