/*
 * Drives the library through its C interface and keeps a record of what it reports. connect passes
 * the static callbacks along with this host as their user pointer; they append under the mutex,
 * wake any waiter and then run the test's hook. The readers take the same mutex and return copies,
 * so a test can look at the record while callbacks still arrive.
 */
#include "support/c_host.h"

#include <algorithm>
#include <chrono>

#include "foundation/clock.h"

bool start_kest(const char* channel, unsigned rate) {
    const char* names[] = {channel};
    unsigned rates[] = {rate};
    return kest_init(-1, nullptr) == KEST_OK && kest_configure_id("node-c-host", "session") == KEST_OK &&
           kest_configure_channel(names, rates, 1, false) == KEST_OK;
}

int CHost::connect(const std::string& host, unsigned short port, int channel, bool async) {
    auto call = async ? kest_async_connect : kest_connect;
    // The library gets a bare pointer to this host, so the host must outlive the last callback.
    return call(host.c_str(), port, channel, false, on_status, on_info, nullptr, this);
}

std::vector<int> CHost::statuses() const {
    std::vector<int> out;
    for (const Status& s : timed_statuses()) out.push_back(s.status);
    return out;
}

std::vector<CHost::Status> CHost::timed_statuses() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_statuses;
}

size_t CHost::infos() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_infos;
}

bool CHost::wait_status(int status, size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> hold(m_mutex);
    // The condition is tested before the first wait, so a status already recorded since the last
    // clear() returns at once.
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
        return size_t(std::count_if(m_statuses.begin(), m_statuses.end(),
                                    [&](const Status& s) { return s.status == status; })) >= n;
    });
}

void CHost::clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_statuses.clear();
    m_infos = 0;
}

void CHost::on_status(KEST_STATUS status, void* user) {
    CHost& host = *static_cast<CHost*>(user);
    {
        std::lock_guard<std::mutex> hold(host.m_mutex);
        host.m_statuses.push_back({int(status), Clock::monotonic_us()});
    }
    host.m_changed.notify_all();
    // Runs with the mutex released, so the hook may itself call statuses() or clear().
    if (host.inside_status) host.inside_status(status);
}

void CHost::on_info(KEST_STREAM_INFO info, void* user) {
    CHost& host = *static_cast<CHost*>(user);
    {
        std::lock_guard<std::mutex> hold(host.m_mutex);
        ++host.m_infos;
    }
    host.m_changed.notify_all();
    if (host.inside_info) host.inside_info(info);
}
