#include "network/udp_network_simple.h"

#include <sys/socket.h>

#include <cerrno>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/log.h"

namespace {

// A source that keeps sending from a foreign address gets one line a second.
const uint32_t kForeignWarningIntervalMs = 1000;

}  // namespace

UDPNetworkSimple::UDPNetworkSimple(client_thread& thread, std::shared_ptr<CBufferPool> pool,
                                   bool blocking, float loss)
    : UDPNetwork(*thread.m_io_service, std::move(pool), nullptr, blocking, loss), m_thread(thread) {
    KEST_LOG(LOG_DEBUG) << "UDPNetworkSimple::UDPNetworkSimple";
}

UDPNetworkSimple::~UDPNetworkSimple() {
    KEST_LOG(LOG_DEBUG) << "UDPNetworkSimple::~UDPNetworkSimple";
    if (m_current) m_current->release();
}

bool UDPNetworkSimple::start(const std::vector<UDPNetworkEndpoint>& endpoints, int) {
    if (!m_stopped) return false;
    for (const UDPNetworkEndpoint& local : endpoints) {
        std::shared_ptr<UDPSocketProvider> created = open_socket(local);
        if (!created) return false;
        m_providers.push_back(created);
    }
    m_stopped = false;
    return true;
}

void UDPNetworkSimple::gogo() {
    if (m_receive_job_added && m_thread.stop_count() == m_receive_job_stops) return;
    std::shared_ptr<UDPNetwork> owner = weak_from_this().lock();
    if (!owner) {
        KEST_LOG(LOG_ERROR) << "UDPNetworkSimple::gogo - not owned by a shared pointer";
        return;
    }
    std::shared_ptr<UDPNetworkSimple> self = std::static_pointer_cast<UDPNetworkSimple>(owner);
    m_receive_job_stops = m_thread.add_permanent_job([self] { return self->simple_receive(0); });
    m_receive_job_added = true;
}

void UDPNetworkSimple::stop() {
    m_stopped = true;
    UDPNetwork::stop();
    if (m_current) {
        m_current->release();
        m_current = nullptr;
    }
}

void UDPNetworkSimple::addHandler(endpoint remote, std::shared_ptr<UDPNetworkHandler> handler) {
    KEST_LOG(LOG_INFO) << "UDPNetworkSimple::addHandler - " << remote;
    m_peer = remote;
    m_handler = std::move(handler);
}

void UDPNetworkSimple::removeHandler(endpoint remote) {
    KEST_LOG(LOG_INFO) << "UDPNetworkSimple::removeHandler - " << remote;
    m_peer = endpoint();
    m_handler.reset();
}

void UDPNetworkSimple::setAcceptor(UDPNetworkAcceptor*) { m_acceptor = nullptr; }

bool UDPNetworkSimple::simple_async_send(endpoint to, uint32_t sock, CBuffer* buf, int skip) {
    if (!buf) {
        KEST_LOG(LOG_ERROR)
            << "UDPNetworkSimple::simple_async_send - failed due to NULL buffer in parameter.";
        return false;
    }
    if (send_skipping(to, sock, *buf, skip)) {
        KEST_LOG(LOG_ERROR) << "UDPNetworkSimple::simple_async_send - failed.";
        return false;
    }
    return true;
}

void UDPNetworkSimple::receive(uint32_t) {}

void UDPNetworkSimple::handleReceive(uint32_t size, uint32_t) {
    CBuffer* buf = m_current;
    m_current = nullptr;
    if (!m_handler) {
        buf->release();
        return;
    }
    std::shared_ptr<UDPNetworkHandler> handler = m_handler;
    if (handler->handleReceive(boost::system::error_code(), size, buf, false) == 0) buf->release();
}

int UDPNetworkSimple::simple_receive(uint32_t sock) {
    int count = 0;
    while (count < kMaxDatagramsPerPass && !m_stopped) {
        // Looked up on every round: a handler may have stopped the object.
        UDPSocketProvider* from = provider(sock);
        if (!from) break;
        if (!m_current) {
            m_current = m_pool ? m_pool->GetBuffer() : nullptr;
            if (!m_current) {
                KEST_LOG(LOG_ERROR) << "UDPNetworkSimple::receive - NO BUFFERS";
                break;
            }
        }
        endpoint sender;
        socklen_t sender_length = socklen_t(sender.capacity());
        const ssize_t n = recvfrom(from->GetSocket(0).native_handle(), m_current->data + m_current->offset,
                                   m_current->capacity - m_current->offset, 0, sender.data(),
                                   &sender_length);
        if (n < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EINTR) break;
            KEST_LOG(LOG_ERROR) << "UDPNetworkSimple::receive - ERROR " << error << ": "
                                << receive_error_text(error);
            if (m_handler) {
                std::shared_ptr<UDPNetworkHandler> handler = m_handler;
                handler->handleReceive(boost::system::error_code(), 0, nullptr, true);
            }
            break;
        }
        sender.resize(sender_length);
        // The sender first: an empty datagram ends the pass only when it
        // comes from the peer, or any host could stall the stream with them.
        if (m_handler && sender.address() != m_peer.address()) {
            ++count;
            drop_foreign(sender);
            continue;
        }
        if (n == 0) break;
        ++count;
        handleReceive(uint32_t(n), sock);
    }
    return count;
}

void UDPNetworkSimple::drop_foreign(const endpoint& sender) {
    ++m_foreign;
    const uint32_t now = Clock::monotonic_ms();
    if (m_foreign > 1 && now - m_foreign_warned_ms < kForeignWarningIntervalMs) return;
    m_foreign_warned_ms = now;
    KEST_LOG(LOG_WARNING) << "UDPNetworkSimple::receive - dropped datagram from " << sender
                          << ", peer is " << m_peer << " (" << m_foreign << " dropped)";
}

const char* UDPNetworkSimple::receive_error_text(int error) {
    switch (error) {
    case EIO: return "An I/O error occurred while reading from or writing to the file system. ";
    case EBADF: return "The socket argument is not a valid file descriptor.";
    case ENOMEM: return "Insufficient memory was available to fulfill the request. ";
    case EFAULT:
        return "The buffer, address or address_len parameter can not be accessed or written. ";
    case EINVAL: return "The MSG_OOB flag is set and no out-of-band data is available. ";
    case ENOSR:
        return "There were insufficient STREAMS resources available for the operation to complete. ";
    case ENOTSOCK: return "The socket argument does not refer to a socket. ";
    case EOPNOTSUPP: return "The specified flags are not supported for this socket type. ";
    case ECONNRESET: return "A connection was forcibly closed by a peer. ";
    case ENOBUFS: return "Insufficient resources were available in the system to perform the operation. ";
    case ENOTCONN: return "A receive is attempted on a connection-mode socket that is not connected. ";
    case ETIMEDOUT:
        return "The connection timed out during connection establishment, or due to a transmission "
               "timeout on active connection. ";
    default: return "unkown";
    }
}
