#include "network/udp_single_socket_provider.h"

#include <boost/asio/ip/multicast.hpp>

#include "foundation/log.h"
#include "network/socket_options.h"

UDPSingleSocketProvider::UDPSingleSocketProvider(boost::asio::io_service& service, bool blocking)
    : m_sock(service), m_blocking(blocking) {}

UDPSingleSocketProvider::~UDPSingleSocketProvider() {
    KEST_LOG(LOG_DEBUG) << "UDPSingleSocketProvider::~UDPSingleSocketProvider()";
}

bool UDPSingleSocketProvider::Create(uint16_t port, const char* address, bool multicast,
                                     uint16_t hops) {
    using boost::asio::ip::udp;
    open_with_options(m_sock, false, IP_PMTUDISC_DO,
                      {"UDPSingleSocketProvider::Create: m_sock.open - ec = ",
                       "UDPSingleSocketProvider::Create: m_sock.set_option(reuse) - ec = ",
                       "UDPSingleSocketProvider::Create: m_sock.set_option(tos) - ec = ",
                       "UDPSingleSocketProvider::Create: m_sock.set_option(nofrag) - ec = "});

    boost::system::error_code ec;
    if (!m_blocking) {
        m_sock.non_blocking(true, ec);
        if (ec) {
            KEST_LOG(LOG_ERROR) << "UDPSingleSocketProvider::Create: m_sock.non_blocking - ec = "
                                << ec.message();
            return false;
        }
    }

    boost::asio::ip::address_v4 local = boost::asio::ip::address_v4::any();
    if (address) {
        local = boost::asio::ip::make_address_v4(address, ec);
        if (ec) {
            KEST_LOG(LOG_WARNING) << "UDPSingleSocketProvider::Create: bad local address '"
                                  << address << "' - ec = " << ec.message();
            return false;
        }
    }

    m_sock.bind(udp::endpoint(local, port), ec);
    if (ec) {
        KEST_LOG(LOG_ERROR) << "UDPSingleSocketProvider::Create: m_sock.bind(" << port
                            << ") - ec = " << ec.message();
        return false;
    }

    if (multicast) {
        if (hops > 255) {
            KEST_LOG(LOG_WARNING)
                << "UDPSingleSocketProvider::Create: multicast hops value out of range: " << hops;
            return false;
        }
        m_sock.set_option(boost::asio::ip::multicast::hops(hops), ec);
        if (ec) {
            KEST_LOG(LOG_WARNING) << "UDPSingleSocketProvider::Create: m_sock.set_option(hops) - ec = "
                                  << ec.message();
            return false;
        }
    }
    return true;
}

UDPSocketProvider::socket_type& UDPSingleSocketProvider::GetSocket(int* index) {
    if (index) *index = 0;
    return m_sock;
}

UDPSocketProvider::socket_type& UDPSingleSocketProvider::GetSocket(int) { return m_sock; }

uint32_t UDPSingleSocketProvider::getLocalIP(int) { return local_ipv4(m_sock); }

uint16_t UDPSingleSocketProvider::getPort(int) { return m_sock.local_endpoint().port(); }

void UDPSingleSocketProvider::Close() { shutdown_and_close(m_sock); }

int UDPSingleSocketProvider::ResetSteps(std::vector<AddressInfo>&) { return -1; }

int UDPSingleSocketProvider::getCount() { return 1; }
