#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/ip/udp.hpp>

// One entry of a local address list: the entry's share of the socket turns
// (0 leaves its socket out) and the IPv4 address to bind, host byte order
// (0 = any).
struct AddressInfo {
    int32_t weight;
    uint32_t address;
};

// Source of the local UDP sockets of a network object.
class UDPSocketProvider {
public:
    using socket_type = boost::asio::ip::udp::socket;

    // Opens, configures and binds; false when the socket cannot be bound.
    virtual bool Create(uint16_t port, const char* address, bool multicast, uint16_t hops) = 0;
    virtual ~UDPSocketProvider() = default;
    // The socket to use next; its position goes to *index when index is set.
    virtual socket_type& GetSocket(int* index) = 0;
    virtual socket_type& GetSocket(int index) = 0;
    // Local IPv4 address (host order) and port of socket index.
    virtual uint32_t getLocalIP(int index) = 0;
    virtual uint16_t getPort(int index) = 0;
    virtual void Close() = 0;
    virtual int ResetSteps(std::vector<AddressInfo>& addresses) = 0;
    virtual int getCount() = 0;
};
