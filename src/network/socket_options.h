#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "foundation/log.h"

// An int-valued socket option by its level and name, for the options that
// Asio has no type for (type of service, path-MTU discovery).
template <int Level, int Name>
class IntSocketOption {
public:
    explicit IntSocketOption(int value) : m_value(value) {}
    template <class Protocol>
    int level(const Protocol&) const { return Level; }
    template <class Protocol>
    int name(const Protocol&) const { return Name; }
    template <class Protocol>
    const int* data(const Protocol&) const { return &m_value; }
    template <class Protocol>
    std::size_t size(const Protocol&) const { return sizeof(m_value); }

private:
    int m_value;
};

using TypeOfServiceOption = IntSocketOption<IPPROTO_IP, IP_TOS>;
using PathMtuDiscoveryOption = IntSocketOption<IPPROTO_IP, IP_MTU_DISCOVER>;

// The type of service the network operators expect on stream traffic:
// DSCP 46, expedited forwarding.
constexpr int kStreamTypeOfService = 0xB8;

// A socket option that cannot be set costs a warning; the set-up goes on.
template <class Option>
void set_option_or_warn(boost::asio::ip::udp::socket& socket, const Option& option,
                        const char* what) {
    boost::system::error_code ec;
    socket.set_option(option, ec);
    if (ec) {
        KEST_LOG(LOG_WARNING) << what << ec.message();
    }
}

// The log prefixes of one provider's socket set-up steps.
struct SocketSetupLines {
    const char* open;
    const char* reuse;
    const char* tos;
    const char* nofrag;
};

// Opens an IPv4 UDP socket and sets address reuse, the stream's type of
// service and the path-MTU discovery mode. Every failure is a warning and the
// set-up goes on: the bind that follows fails on a socket left unusable.
inline void open_with_options(boost::asio::ip::udp::socket& socket, bool reuse, int mtu_discovery,
                              const SocketSetupLines& lines) {
    boost::system::error_code ec;
    if (socket.is_open())
        ec = boost::asio::error::already_open;
    else
        socket.open(boost::asio::ip::udp::v4(), ec);
    if (ec) {
        KEST_LOG(LOG_WARNING) << lines.open << ec.message();
    }
    set_option_or_warn(socket, boost::asio::socket_base::reuse_address(reuse), lines.reuse);
    set_option_or_warn(socket, TypeOfServiceOption(kStreamTypeOfService), lines.tos);
    set_option_or_warn(socket, PathMtuDiscoveryOption(mtu_discovery), lines.nofrag);
}

// Shuts the socket down both ways and closes it; errors are of no use here.
inline void shutdown_and_close(boost::asio::ip::udp::socket& socket) {
    boost::system::error_code ignored;
    socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
}

// Local IPv4 address of a socket as a host-order number, 0 for any.
inline uint32_t local_ipv4(const boost::asio::ip::udp::socket& socket) {
    const boost::asio::ip::address address = socket.local_endpoint().address();
    return address.is_v4() ? address.to_v4().to_uint() : 0;
}
