#pragma once

#include <cstdint>

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

class CBuffer;

// Receiver of the datagrams of one remote endpoint.
class UDPNetworkHandler {
public:
    // buf holds the datagram from its payload start, with one reference; its
    // length is not set, size is. Nonzero: the handler took the buffer; zero:
    // the caller still owns it. fatal: the socket failed for good (buf null,
    // size 0, the result is not read).
    virtual int handleReceive(const boost::system::error_code& ec, uint32_t size, CBuffer* buf,
                              bool fatal) = 0;

protected:
    // Destroyed through the shared pointer that owns it, as its own type.
    ~UDPNetworkHandler() = default;
};

// Takes the datagrams of senders that have no handler; owns the buffer (its
// length not set) from the call on.
class UDPNetworkAcceptor {
public:
    virtual void handleAccept(const boost::system::error_code& ec, uint32_t size, CBuffer* buf,
                              uint32_t sock, boost::asio::ip::udp::endpoint sender) = 0;

protected:
    ~UDPNetworkAcceptor() = default;
};
