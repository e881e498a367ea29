#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/kest.h"

// kest_init with logging off, then a node identifier and a ladder of one
// channel: ready to connect. False when a call failed.
bool start_kest(const char* channel, unsigned rate);

// A host of the C interface: its callbacks record what reaches them, from
// any thread, with the library's clock, and run a hook inside.
class CHost {
public:
    struct Status {
        int status;
        int64_t at_us;  // the library's monotonic clock
    };

    // kest_connect (or kest_async_connect) with this host's callbacks.
    int connect(const std::string& host, unsigned short port, int channel = 0, bool async = false);

    std::vector<int> statuses() const;
    std::vector<Status> timed_statuses() const;
    size_t infos() const;
    // Waits up to timeout_ms of real time until status has been reported
    // for the n-th time (1-based).
    bool wait_status(int status, size_t n = 1, int timeout_ms = 10000) const;
    void clear();

    std::function<void(KEST_STATUS)> inside_status;
    std::function<void(const KEST_STREAM_INFO&)> inside_info;

    static void on_status(KEST_STATUS status, void* user);
    static void on_info(KEST_STREAM_INFO info, void* user);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Status> m_statuses;
    size_t m_infos = 0;
};
