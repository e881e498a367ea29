#include "network/udp_network.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"
#include "network/udp_single_socket_provider.h"

namespace {

// The longest a send on a blocking socket waits for room.
const uint32_t kSendWaitMs = 100;

boost::system::error_code system_error(int number) {
    return boost::system::error_code(number, boost::system::system_category());
}

iovec payload_of(const CBuffer& buffer, uint32_t skip = 0) {
    return iovec{buffer.data + buffer.offset + skip, buffer.length - skip};
}

}  // namespace

UDPNetwork::async_receive_deleter::~async_receive_deleter() {
    if (m_buffer) m_buffer->release();
}

UDPNetwork::UDPNetwork(boost::asio::io_service& io, std::shared_ptr<CBufferPool> pool,
                       UDPNetworkAcceptor* acceptor, bool blocking, float loss)
    : m_acceptor(acceptor), m_pool(std::move(pool)), m_io_service(io), m_blocking(blocking),
      m_faker(loss) {
    KEST_LOG(LOG_DEBUG) << "UDPNetwork::UDPNetwork";
}

UDPNetwork::~UDPNetwork() { KEST_LOG(LOG_DEBUG) << "UDPNetwork::~UDPNetwork"; }

bool UDPNetwork::start(uint16_t port, const char* ip, int reads) {
    return start(std::vector<UDPNetworkEndpoint>{{ip ? ip : "", port}}, reads);
}

bool UDPNetwork::start(const std::vector<uint16_t>& ports, const char* ip, int reads) {
    std::vector<UDPNetworkEndpoint> endpoints;
    for (uint16_t port : ports) endpoints.push_back({ip ? ip : "", port});
    return start(endpoints, reads);
}

bool UDPNetwork::start(const std::vector<UDPNetworkEndpoint>& endpoints, int reads) {
    if (!m_stopped) {
        KEST_LOG(LOG_DEBUG) << "UDPNetwork::start - already started";
        return false;
    }
    for (const UDPNetworkEndpoint& local : endpoints) {
        std::shared_ptr<UDPSocketProvider> created = open_socket(local);
        if (!created) {
            KEST_LOG(LOG_DEBUG) << "UDPNetwork::start - socket creation failed";
            return false;
        }
        KEST_LOG(LOG_DEBUG) << "UDPNetwork::start - socket created. pending " << reads << " reads";
        m_stopped = false;
        m_providers.push_back(created);
        const uint32_t index = uint32_t(m_providers.size() - 1);
        for (int i = 0; i < reads; ++i) receive(index);
    }
    return true;
}

std::shared_ptr<UDPSocketProvider> UDPNetwork::open_socket(const UDPNetworkEndpoint& local) {
    auto created = std::make_shared<UDPSingleSocketProvider>(m_io_service, m_blocking);
    if (created->Create(local.port, local.address.empty() ? nullptr : local.address.c_str(),
                        m_multicast, m_hops))
        return created;
    created->Close();
    return nullptr;
}

void UDPNetwork::gogo() {}

void UDPNetwork::stop() {
    KEST_LOG(LOG_DEBUG) << "UDPNetwork::stop";
    m_stopped = true;
    m_acceptor = nullptr;
    for (const std::shared_ptr<UDPSocketProvider>& open : m_providers) open->Close();
    m_providers.clear();
    m_handlers.clear();
}

void UDPNetwork::addHandler(endpoint remote, std::shared_ptr<UDPNetworkHandler> handler) {
    KEST_LOG(LOG_INFO) << "UDPNetwork::addHandler - " << remote;
    if (!m_handlers.insert(remote, handler)) {
        KEST_LOG(LOG_WARNING) << "UDPNetwork::addHandler - handler map full, not added " << remote;
    }
}

void UDPNetwork::removeHandler(endpoint remote) {
    KEST_LOG(LOG_INFO) << "UDPNetwork::removeHandler - " << remote;
    if (!m_handlers.erase(remote)) {
        KEST_LOG(LOG_WARNING) << "UDPNetwork::removeHandler - cant find handler " << remote;
    }
}

void UDPNetwork::setAcceptor(UDPNetworkAcceptor* acceptor) { m_acceptor = acceptor; }

UDPSocketProvider* UDPNetwork::provider(uint32_t sock) const {
    return sock < m_providers.size() ? m_providers[sock].get() : nullptr;
}

boost::system::error_code UDPNetwork::send_datagram(const endpoint& to, uint32_t sock, iovec* parts,
                                                    size_t count) {
    UDPSocketProvider* from = provider(sock);
    if (!from) return system_error(EBADF);
    UDPSocketProvider::socket_type& socket = from->GetSocket(nullptr);
    if (!socket.is_open()) return system_error(EBADF);
    const int fd = socket.native_handle();

    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(to.data());
    message.msg_namelen = socklen_t(to.size());
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const uint32_t started_ms = Clock::monotonic_ms();
    for (;;) {
        if (sendmsg(fd, &message, MSG_NOSIGNAL) >= 0) return {};
        const int error = errno;
        if (!m_blocking || error != EAGAIN) return system_error(error);
        // Asio keeps the descriptor non-blocking for its own receives, so a
        // blocking socket waits for room here; but not for long, since the
        // job thread's keep-alives and every other socket wait behind it.
        const uint32_t waited_ms = Clock::monotonic_ms() - started_ms;
        pollfd writable{fd, POLLOUT, 0};
        const int ready = waited_ms < kSendWaitMs ? poll(&writable, 1, int(kSendWaitMs - waited_ms)) : 0;
        if (ready < 0 && errno != EINTR) return system_error(errno);
        if (ready == 0) {
            KEST_LOG(LOG_WARNING) << "UDPNetwork::send - no room to send to " << to << " for "
                                  << kSendWaitMs << " ms, datagram dropped";
            return system_error(ETIMEDOUT);
        }
    }
}

bool UDPNetwork::send(endpoint to, uint32_t sock, CBuffer* header, CBuffer* payload, bool) {
    boost::system::error_code ec = system_error(EINVAL);
    if (header) {
        iovec parts[2] = {payload_of(*header), {}};
        if (payload) parts[1] = payload_of(*payload);
        ec = send_datagram(to, sock, parts, payload ? 2 : 1);
    }
    if (payload) payload->release();
    if (header) header->release();
    if (ec) {
        KEST_LOG(LOG_DEBUG) << "UDPNetwork::send - sync send failed. e=" << ec.value()
                            << " msg=" << ec.message();
        return false;
    }
    return true;
}

bool UDPNetwork::simple_async_send(endpoint to, uint32_t sock, CBuffer* buf, int skip) {
    if (!buf) {
        KEST_LOG(LOG_ERROR) << "UDPNetwork::simple_async_send - failed due to NULL buffer in parameter.";
        return false;
    }
    boost::system::error_code ec = send_skipping(to, sock, *buf, skip);
    if (ec) {
        KEST_LOG(LOG_DEBUG) << "UDPNetwork::simple_async_send failed. Error=" << ec.value() << ' '
                            << ec.message();
        return false;
    }
    return true;
}

boost::system::error_code UDPNetwork::send_skipping(const endpoint& to, uint32_t sock,
                                                    const CBuffer& buf, int skip) {
    if (skip < 0 || uint32_t(skip) > buf.length) {
        KEST_LOG(LOG_ERROR) << "UDPNetwork::simple_async_send - skip " << skip
                            << " outside the payload of " << buf.length << " bytes";
        return system_error(EINVAL);
    }
    iovec part = payload_of(buf, uint32_t(skip));
    return send_datagram(to, sock, &part, 1);
}

uint16_t UDPNetwork::getPort(int sock) {
    UDPSocketProvider* open = provider(uint32_t(sock));
    return open ? open->getPort(0) : 0;
}

bool UDPNetwork::configure_multicast(uint16_t hops) {
    m_multicast = true;
    m_hops = hops;
    return true;
}

std::shared_ptr<CBufferPool> UDPNetwork::get_recv_buffers() { return m_pool; }

void UDPNetwork::receive_restart(const boost::system::error_code& ec, std::shared_ptr<retry_timer>,
                                 uint32_t sock) {
    if (!ec && !m_stopped) {
        receive(sock);
        return;
    }
    KEST_LOG(LOG_DEBUG) << "UDPNetwork::receive_restart error" << ec.message();
}

void UDPNetwork::receive(uint32_t sock) {
    if (m_stopped) {
        KEST_LOG(LOG_DEBUG) << "UDPNetwork:receive finished. sock=" << sock;
        return;
    }
    CBuffer* buf = m_pool ? m_pool->GetBuffer() : nullptr;
    if (m_pool && !buf) {
        KEST_LOG(LOG_ERROR) << "UDPNetwork::receive - No buffers available";
        auto timer = std::make_shared<retry_timer>(m_io_service);
        timer->expires_after(std::chrono::seconds(1));
        std::shared_ptr<UDPNetwork> self = shared_from_this();
        timer->async_wait([self, timer, sock](const boost::system::error_code& ec) {
            self->receive_restart(ec, timer, sock);
        });
        return;
    }
    UDPSocketProvider* from = provider(sock);
    if (!buf || !from || !from->GetSocket(0).is_open()) {
        KEST_LOG(LOG_ERROR) << "UDPNetwork::receive - ERROR (socket closed)";
        if (buf) buf->release();
        return;
    }
    auto holder = std::make_shared<async_receive_deleter>(buf);
    std::shared_ptr<UDPNetwork> self = shared_from_this();
    from->GetSocket(0).async_receive_from(
        boost::asio::buffer(buf->data + buf->offset, buf->capacity - buf->offset), holder->m_sender,
        [self, buf, sock, holder](const boost::system::error_code& ec, std::size_t bytes) {
            self->handleReceive(ec, uint32_t(bytes), buf, sock, holder);
        });
}

void UDPNetwork::handleReceive(const boost::system::error_code& ec, uint32_t bytes, CBuffer* buf,
                               uint32_t sock, std::shared_ptr<async_receive_deleter> holder) {
    holder->m_buffer = nullptr;
    receive(sock);
    std::shared_ptr<UDPNetworkHandler> handler;
    if (m_handlers.find(holder->m_sender, handler) && handler->handleReceive(ec, bytes, buf, false) != 0)
        return;
    if (m_acceptor)
        m_acceptor->handleAccept(ec, bytes, buf, sock, holder->m_sender);
    else
        buf->release();
}

boost::asio::ip::udp::socket* UDPNetwork::sock0() {
    UDPSocketProvider* first = provider(0);
    return first ? &first->GetSocket(0) : nullptr;
}
