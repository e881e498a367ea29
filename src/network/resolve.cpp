#include "network/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

bool resolve_udp_v4(const std::string& host, uint16_t port, boost::asio::ip::udp::endpoint& server) {
    return resolve_udp_v4(host, std::to_string(port), server);
}

bool resolve_udp_v4(const std::string& host, const std::string& service, boost::asio::ip::udp::endpoint& server) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return false;
    bool resolved = false;
    if (found && found->ai_addrlen <= server.capacity()) {
        std::memcpy(server.data(), found->ai_addr, found->ai_addrlen);
        server.resize(found->ai_addrlen);
        resolved = true;
    }
    freeaddrinfo(found);
    return resolved;
}
