#include "network/multicast_network.h"

#include <chrono>

#include <boost/asio/ip/multicast.hpp>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"
#include "network/socket_options.h"

namespace {

const int s_pending_receives = 10;
const std::chrono::seconds s_retry_delay(1);

}  // namespace

MulticastNetwork::MulticastNetwork(boost::asio::io_service& io, std::weak_ptr<UDPNetworkHandler> handler,
                                   std::shared_ptr<CBufferPool> pool)
    : m_io_service(io), m_pool(std::move(pool)), m_multicast_socket(io), m_handler(std::move(handler)) {
    KEST_LOG(LOG_DEBUG) << "MulticastNetwork::MulticastNetwork";
}

MulticastNetwork::~MulticastNetwork() {
    KEST_LOG(LOG_DEBUG) << "MulticastNetwork::~MulticastNetwork";
    boost::system::error_code ignored;
    if (m_multicast_socket.is_open()) m_multicast_socket.close(ignored);
}

void MulticastNetwork::setHandler(std::weak_ptr<UDPNetworkHandler> handler) { m_handler = std::move(handler); }

void MulticastNetwork::setSSRC(uint32_t ssrc) { m_ssrc = ssrc; }

bool MulticastNetwork::start(const std::string& group, uint16_t port, const std::string& local_ip) {
    namespace ip = boost::asio::ip;
    if (!m_stopped) return false;
    m_group = group;
    m_stopped = false;

    boost::system::error_code ec;
    m_multicast_socket.open(ip::udp::v4(), ec);
    if (ec) {
        KEST_LOG(LOG_ERROR) << "MulticastNetwork::start - m_multicast_socket.open - ec = " << ec.message();
        return false;
    }
    m_multicast_socket.non_blocking(true, ec);
    if (ec) {
        KEST_LOG(LOG_ERROR) << "MulticastNetwork::start - non_blocking() - ec = " << ec.message();
        return false;
    }
    boost::system::error_code ignored;
    m_multicast_socket.set_option(ip::udp::socket::reuse_address(true), ignored);

    ip::address_v4 local = ip::address_v4::any();
    if (!local_ip.empty()) {
        local = ip::make_address_v4(local_ip, ec);
        if (ec) {
            KEST_LOG(LOG_ERROR) << "MulticastNetwork::start - bad local ip provided (" << local_ip
                                << "), ec = " << ec.message();
            return false;
        }
    }
    m_multicast_socket.bind(ip::udp::endpoint(local, port), ec);
    if (ec) {
        KEST_LOG(LOG_ERROR) << "MulticastNetwork::start - m_multicast_socket.bind() - ec = " << ec.message();
        return false;
    }
    const ip::address_v4 group_address = ip::make_address_v4(group, ec);
    if (ec) {
        KEST_LOG(LOG_ERROR) << "MulticastNetwork::start - bad group address (" << group
                            << "), ec = " << ec.message();
        return false;
    }
    m_multicast_socket.set_option(ip::multicast::join_group(group_address, local), ec);
    if (ec) {
        KEST_LOG(LOG_ERROR) << "MulticastNetwork::start - failed in m_multicast_socket.set_option() - ec = "
                            << ec.message();
        return false;
    }
    for (int i = 0; i < s_pending_receives; ++i) receive();
    return true;
}

bool MulticastNetwork::stop() {
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    const ip::address_v4 group_address = ip::make_address_v4(m_group, ec);
    if (!ec) m_multicast_socket.set_option(ip::multicast::leave_group(group_address), ec);
    if (m_stopped) return false;
    m_handler.reset();
    m_stopped = true;
    if (m_multicast_socket.is_open()) shutdown_and_close(m_multicast_socket);
    return true;
}

void MulticastNetwork::receive() {
    if (m_stopped) return;
    CBuffer* buf = m_pool ? m_pool->GetBuffer() : nullptr;
    if (!m_pool || !m_multicast_socket.is_open()) {
        KEST_LOG(LOG_ERROR) << "MulticastNetwork::receive - ERROR (socket closed)";
        if (buf) buf->release();
        return;
    }
    if (!buf) {
        KEST_LOG(LOG_ERROR) << "MulticastNetwork::receive - No buffers available";
        auto timer = std::make_shared<retry_timer>(m_io_service);
        timer->expires_after(s_retry_delay);
        // The wait owns its timer; a stop does not cancel it.
        timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
            self->receive_restart(ec);
        });
        return;
    }
    auto holder = std::make_shared<async_receive_deleter>(buf);
    m_multicast_socket.async_receive(
        boost::asio::buffer(buf->data + buf->offset, buf->capacity - buf->offset),
        [self = shared_from_this(), buf, holder](const boost::system::error_code& ec, size_t bytes) {
            self->handleReceive(ec, uint32_t(bytes), buf, holder);
        });
}

bool MulticastNetwork::handleReceive(const boost::system::error_code& ec, uint32_t bytes, CBuffer* buf,
                                     std::shared_ptr<async_receive_deleter> holder) {
    if (m_stopped) return false;
    receive();
    holder->m_buffer = nullptr;
    if (ec) {
        KEST_LOG(LOG_WARNING) << "MulticastNetwork::handleReceive - error = " << ec.message()
                              << " size = " << bytes;
        buf->release();
        return true;
    }
    buf->length = bytes;
    if (std::shared_ptr<UDPNetworkHandler> handler = m_handler.lock()) {
        if (handler->handleReceive(ec, bytes, buf, false)) return true;
    }
    buf->release();
    return true;
}

void MulticastNetwork::receive_restart(const boost::system::error_code& ec) {
    if (!ec && !m_stopped) receive();
}
