#pragma once

#include <functional>
#include <string>
#include <vector>

struct arqStats;
struct qosStats;

// The parts of the C interface that decide a result from plain values: the
// public form of the client's last error, the statistics words, and the
// choice of the server port with the ports the port test found.

// The public code of the client's last-error value (0 to 14; any other
// value is a failure).
int public_last_error(int last_error);

// The ten words of kest_query_statistics.
void project_statistics(const arqStats& arq, const qosStats& qos, unsigned* out);

// Replaces the candidate server ports and forgets every port found with
// them; a count of 0 or less empties the list.
void configure_server_ports(const unsigned short* ports, int count);

// Runs the port test over ports for the host; true with the answering port.
using port_test = std::function<bool(unsigned short& found, const std::vector<unsigned short>& ports)>;

struct port_request {
    std::string host;  // compared as exact text
    unsigned short port = 0;
    // A non-zero port is used whatever the list holds (the asynchronous
    // connect); otherwise a list makes the given port irrelevant.
    bool given_port_first = false;
    // False where the test cannot run (inside a host callback).
    bool may_test = true;
};

// KEST_OK with the port to connect to in chosen; KEST_ERROR_BAD_ARGUMENT
// for port 0 without a list; KEST_ERROR_FAILED when a test is needed but
// may not run; KEST_ERROR_PORT_TEST_FAILED when no listed port answered.
// A found port is remembered for the host unless the list changed during
// the test. The test runs without the list's lock held.
int choose_server_port(const port_request& request, const port_test& test, unsigned short& chosen);
