#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

// A source's local port search: ports 30000 to 39999 in turn, across every
// connect of the process, from a random first one, so that a new connect
// does not take the port whose old stream may still be arriving.
class local_port_counter {
public:
    static constexpr int FIRST = 30000;
    static constexpr int END = 40000;

    // Tries one local port; true when it took.
    using bind_attempt = std::function<bool(uint16_t port)>;

    // Tries the ports in turn from where the last search stopped; the port
    // that took, or 0 once every port has failed exactly once (the counter
    // is then back where it started).
    uint16_t bind(const bind_attempt& attempt);

    // The port the next attempt takes. Test seam.
    int next();
    void set_next(int port);

private:
    void start_once();

    std::once_flag m_started;
    int m_next = FIRST;
};

// The pull sources' counter, and the download sources' own.
local_port_counter& pull_source_ports();
local_port_counter& download_source_ports();
