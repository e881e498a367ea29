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
