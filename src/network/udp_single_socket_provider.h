#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "network/udp_socket_provider.h"

// One IPv4 UDP socket with the options the stream's network path expects:
// no address reuse, type of service 0xB8, don't-fragment on every datagram,
// non-blocking unless the owner asks for a blocking socket.
class UDPSingleSocketProvider : public UDPSocketProvider {
public:
    UDPSingleSocketProvider(boost::asio::io_service& service, bool blocking);
    ~UDPSingleSocketProvider() override;

    // address: dotted-decimal IPv4 text, null for any. False, with a log
    // line, when the address or the hop count is unusable or the bind fails;
    // the socket may then be open, and the owner calls Close.
    bool Create(uint16_t port, const char* address, bool multicast, uint16_t hops) override;
    socket_type& GetSocket(int* index) override;
    socket_type& GetSocket(int index) override;
    // Both raise boost::system::system_error on a socket that is not open.
    uint32_t getLocalIP(int index) override;
    uint16_t getPort(int index) override;
    void Close() override;
    int ResetSteps(std::vector<AddressInfo>& addresses) override;
    int getCount() override;

private:
    socket_type m_sock;
    bool m_blocking;
};
