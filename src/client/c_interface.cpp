/*
 * Turns plain values into the results the C interface hands out: error codes, statistics words and
 * the server port. The port choice rests on two tables shared under g_ports_mutex:
 * configure_server_ports replaces the list and empties the found ports, and choose_server_port
 * reads both, runs the caller's test with the lock released, then takes the lock again to store
 * the answer.
 */
#include "client/c_interface.h"

#include <cstdint>
#include <map>

#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

#include "client/kest.h"
#include "client/kest_stats.h"

namespace {

// The candidate server ports and, by host text, the port the test found.
// They outlive kest_destroy: a host may configure them before kest_init.
boost::mutex g_ports_mutex;
std::vector<unsigned short> g_ports;
std::map<std::string, unsigned short> g_tested_ports;
// Moves with every change of the list, so that a test over an old list
// remembers nothing.
uint32_t g_ports_generation = 0;

}  // namespace

int public_last_error(int last_error) {
    static const int codes[] = {0, -2, -9, -1, -11, -1, -10, -8, -7, -12, 4, -15, -16, -17, -18};
    // The index is checked before the table is read: 2 gives -9, 10 gives 4, while -1 and 15 both
    // give KEST_ERROR_FAILED.
    if (last_error < 0 || last_error >= int(sizeof codes / sizeof codes[0])) return KEST_ERROR_FAILED;
    return codes[last_error];
}

void project_statistics(const arqStats& arq, const qosStats& qos, unsigned* out) {
    out[0] = arq.Lost;
    out[1] = arq.RequestsSent;
    out[2] = arq.Requested;
    out[3] = arq.Recovered;
    out[4] = arq.ArqDuplicates;
    out[5] = qos.OutOfOrder;
    out[6] = qos.Packets;
    out[7] = qos.PacketRate;
    out[8] = qos.Jitter;
    out[9] = qos.Bitrate;
}

void configure_server_ports(const unsigned short* ports, int count) {
    boost::lock_guard<boost::mutex> lock(g_ports_mutex);
    g_ports.clear();
    g_tested_ports.clear();
    if (count > 0) g_ports.assign(ports, ports + count);
    ++g_ports_generation;
}

int choose_server_port(const port_request& request, const port_test& test, unsigned short& chosen) {
    if (request.given_port_first && request.port != 0) {
        chosen = request.port;
        return KEST_OK;
    }
    std::vector<unsigned short> ports;
    uint32_t generation;
    {
        boost::lock_guard<boost::mutex> lock(g_ports_mutex);
        if (g_ports.empty()) {
            if (request.port == 0) return KEST_ERROR_BAD_ARGUMENT;
            chosen = request.port;
            return KEST_OK;
        }
        const auto cached = g_tested_ports.find(request.host);
        if (cached != g_tested_ports.end()) {
            chosen = cached->second;
            return KEST_OK;
        }
        ports = g_ports;
        // Copied under the same lock as the list, so the number belongs to exactly the ports that
        // will be tested.
        generation = g_ports_generation;
    }
    // Checked after the lookup, so a host whose port is already known gets it even where no test
    // may run.
    if (!request.may_test) return KEST_ERROR_FAILED;
    unsigned short found = 0;
    if (!test(found, ports)) return KEST_ERROR_PORT_TEST_FAILED;
    {
        boost::lock_guard<boost::mutex> lock(g_ports_mutex);
        if (generation == g_ports_generation) g_tested_ports[request.host] = found;
    }
    chosen = found;
    return KEST_OK;
}
