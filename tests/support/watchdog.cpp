#include "support/watchdog.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

void run_with_watchdog(const std::function<void()>& body, int timeout_ms) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread runner([&] {
        body();
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock<std::mutex> lock(mutex);
    if (!finished.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done; })) {
        std::fprintf(stderr, "watchdog: the body did not return within %d ms (deadlock?)\n",
                     timeout_ms);
        std::abort();
    }
    lock.unlock();
    runner.join();
}
