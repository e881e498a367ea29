#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls condition about every millisecond of real time until it holds or
// timeout_ms have passed; returns whether it held. For waiting on another
// thread, not for timing: timed behaviour is tested with the fake clock.
inline bool wait_until(const std::function<bool()>& condition, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
