#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/udp.hpp>

// A blocking IPv4 UDP lookup of host (a name or dotted-decimal text) with
// the port as its service: the first address returned, with the port. False
// when the lookup fails or returns nothing.
bool resolve_udp_v4(const std::string& host, uint16_t port, boost::asio::ip::udp::endpoint& server);
// The same with the port as service text (a number or a service name).
bool resolve_udp_v4(const std::string& host, const std::string& service, boost::asio::ip::udp::endpoint& server);
