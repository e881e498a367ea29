#include "support/io_wait.h"

#include <chrono>
#include <thread>

bool poll_until(boost::asio::io_service& io, const std::function<bool()>& done, int timeout_ms) {
    // Real time, so that the wait also ends while a test drives the fake clock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        io.restart();
        io.poll();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
