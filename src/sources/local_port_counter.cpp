#include "sources/local_port_counter.h"

#include <cstdlib>

uint16_t local_port_counter::bind(const bind_attempt& attempt) {
    start_once();
    const int first = m_next;
    do {
        const int port = m_next;
        if (++m_next >= END) m_next = FIRST;
        if (attempt(uint16_t(port))) return uint16_t(port);
    } while (m_next != first);
    return 0;
}

int local_port_counter::next() {
    start_once();
    return m_next;
}

void local_port_counter::set_next(int port) {
    start_once();
    m_next = port;
}

void local_port_counter::start_once() {
    // The host's seeding of rand(), if any, decides the first port.
    std::call_once(m_started, [this] { m_next = FIRST + std::rand() % (END - FIRST); });
}

local_port_counter& pull_source_ports() {
    static local_port_counter s_ports;
    return s_ports;
}

local_port_counter& download_source_ports() {
    static local_port_counter s_ports;
    return s_ports;
}
