#include "network/udp_send_recv.h"

#include <chrono>

#include "foundation/buffer.h"
#include "foundation/log.h"
#include "network/control_header.h"
#include "network/multicast_network.h"
#include "network/udp_network.h"

namespace {

const std::chrono::milliseconds s_tick(100);
// Requests wait this long for their reply, and replies stay cached as long.
const int64_t s_keep_us = 3000000;

bool read_header(const CBuffer* buf, ControlHeader& header) {
    return ControlHeader::decode(buf->data + buf->offset, buf->length, header);
}

}  // namespace

UDPSendRecv::UDPSendRecv(boost::asio::io_service& io, std::shared_ptr<UDPNetwork> network, endpoint peer,
                         uint32_t socket_index, bool serialize)
    : m_io_service(io),
      m_network(std::move(network)),
      m_resend_timer(io),
      m_peer(peer),
      m_serialize(serialize),
      m_socket_index(socket_index) {
    KEST_LOG(LOG_DEBUG) << "UDPSendRecv::UDPSendRecv";
}

UDPSendRecv::~UDPSendRecv() {
    KEST_LOG(LOG_DEBUG) << "UDPSendRecv::~UDPSendRecv";
    if (m_multicast) m_multicast->stop();
    for (auto& entry : m_sends) entry.second.buf->release();
    for (auto& entry : m_replies) entry.second.buf->release();
}

void UDPSendRecv::start(SendRecvHandler* handler) {
    if (m_started) return;
    m_started = true;
    m_handler = handler;
    m_network->addHandler(m_peer, shared_from_this());
    m_last_id = 0;
    arm_tick();
}

void UDPSendRecv::stop() {
    KEST_LOG(LOG_INFO) << "UDPSendRecv::stop()";
    if (!m_started) return;
    m_handler = nullptr;
    m_started = false;
    m_resend_timer.cancel();
    m_network->removeHandler(m_peer);
}

void UDPSendRecv::setSSRC(unsigned long ssrc) {
    SendRecvInterface::setSSRC(ssrc);
    if (m_multicast) m_multicast->setSSRC(m_ssrc);
}

void UDPSendRecv::getLocalEndpoint(address_v4*, uint16_t* port) {
    if (port) *port = m_network->getPort(int(m_socket_index));
}

void UDPSendRecv::getEndpoint(address_v4* address, uint16_t* port) {
    if (address) *address = m_peer.address().to_v4();
    if (port) *port = m_peer.port();
}

void UDPSendRecv::setEndpoint(address_v4 address, uint16_t port) {
    // Only a started channel is registered: a registration holds a reference
    // to the channel, which would keep a stopped one alive with its caches.
    if (m_started) m_network->removeHandler(m_peer);
    m_peer = endpoint(address, port);
    if (m_started) m_network->addHandler(m_peer, shared_from_this());
}

bool UDPSendRecv::write_header(CBuffer* buf, uint16_t type, uint32_t id) const {
    ControlHeader header;
    header.type = type;
    header.id = id;
    header.ssrc = m_ssrc;
    const size_t room = buf->capacity > buf->offset ? buf->capacity - buf->offset : 0;
    return header.encode(buf->data + buf->offset, room);
}

bool UDPSendRecv::send_ravo_message(CBuffer* msg, bool reliable, bool, bool resend, bool) {
    const uint32_t id = ++m_last_id;
    if (!write_header(msg, ControlHeader::request_type(reliable, resend), id)) {
        KEST_LOG(LOG_ERROR) << "UDPSendRecv::send_ravo_message - no room for the header";
        msg->release();
        return false;
    }
    // Nothing goes out while stopped, so there is nothing to wait for.
    if (reliable && m_started) saveSend(msg, id, resend);
    return send_message(msg, nullptr, false, true);
}

bool UDPSendRecv::send_message(CBuffer* first, CBuffer* second, bool, bool d) {
    if (!m_started) {
        first->release();
        if (second) second->release();
        return false;
    }
    return m_network->send(m_peer, m_socket_index, first, second, d);
}

void UDPSendRecv::addReply(CBuffer* request, CBuffer* reply) {
    ControlHeader header;
    if (!read_header(request, header) || !write_header(reply, SR_MSG_RESEND_REPLY, header.id)) {
        KEST_LOG(LOG_ERROR) << "UDPSendRecv::addReply - request or reply shorter than a header";
        return;
    }
    saveReply(reply, header.id);
}

bool UDPSendRecv::start_multicast_recv(const std::string& group, uint16_t port) {
    std::shared_ptr<CBufferPool> pool = m_network->get_recv_buffers();
    if (m_multicast) m_multicast->stop();
    std::weak_ptr<UDPNetworkHandler> self = shared_from_this();
    m_multicast = std::make_shared<MulticastNetwork>(m_io_service, self, pool);
    return m_multicast->start(group, port, "");
}

bool UDPSendRecv::stop_multicast_recv() {
    if (m_multicast) {
        m_multicast->stop();
        m_multicast.reset();
    }
    return true;
}

int UDPSendRecv::handleReceive(const boost::system::error_code& ec, uint32_t size, CBuffer* buf, bool fatal) {
    if (!m_started) return 0;
    if (ec || fatal) {
        KEST_LOG(LOG_WARNING) << "UDPSendRecv::handleReceive - error = " << ec.message() << " size = " << size;
        if (buf) buf->release();
        if (fatal && m_handler) m_handler->on_recv_failed(SendRecvHandler::SR_RECV_FAILED);
        return 1;
    }
    if (!buf) {
        KEST_LOG(LOG_WARNING) << "UDPSendRecv::handleReceive - buffer is null. error=" << ec.message();
        return 1;
    }
    buf->length = size;
    ControlHeader header;
    // Data packets carry a 12-byte header too; anything shorter would be
    // judged by what an earlier datagram left in the buffer.
    if (!read_header(buf, header)) {
        KEST_LOG(LOG_WARNING) << "UDPSendRecv::handleReceive - datagram shorter than a header, size = " << size;
        buf->release();
        return 1;
    }
    if (m_ssrc != 0 && header.ssrc != m_ssrc) {
        KEST_LOG(LOG_WARNING) << "UDPSendRecv::handleReceive - ssrc error";
        return 0;
    }
    if (!header.is_control()) {
        if (m_handler)
            m_handler->on_message(buf);
        else
            buf->release();
        return 1;
    }
    boost::unique_lock<boost::mutex> dispatch(m_dispatch_mutex, boost::defer_lock);
    if (m_serialize) dispatch.lock();
    handle_control(buf, header.type, header.id);
    return 1;
}

void UDPSendRecv::handle_control(CBuffer* buf, uint16_t type, uint32_t id) {
    if (type == SR_MSG_RESEND_REPLY || type == SR_MSG_REPLY) {
        // A reply that came late, twice, or for nothing goes silently.
        if (removeSend(id) && m_handler)
            m_handler->on_ravo_reply(buf);
        else
            buf->release();
        return;
    }
    if (type == SR_MSG_RESEND_REQUEST && resendReply(id)) {
        buf->release();
        return;
    }
    if (!m_handler) {
        buf->release();
        return;
    }
    CBuffer* reply = m_handler->on_ravo_message(buf);
    if (!reply) return;
    if (type == SR_MSG_PLAIN) {
        reply->release();
        return;
    }
    if (!write_header(reply, ControlHeader::reply_type(type), id)) {
        KEST_LOG(LOG_ERROR) << "UDPSendRecv::handleReceive - no room for the reply header";
        reply->release();
        return;
    }
    if (type == SR_MSG_RESEND_REQUEST && m_started) saveReply(reply, id);
    send_message(reply, nullptr, false, true);
}

void UDPSendRecv::saveSend(CBuffer* request, uint32_t id, bool resend) {
    request->addRef();
    CBuffer* replaced = nullptr;
    {
        boost::lock_guard<boost::mutex> hold(m_send_mutex);
        saved_send& entry = m_sends[int32_t(id)];
        replaced = entry.buf;
        entry = saved_send{Clock::monotonic_us(), request, resend};
    }
    if (replaced) replaced->release();
}

bool UDPSendRecv::removeSend(uint32_t id) {
    boost::lock_guard<boost::mutex> hold(m_send_mutex);
    auto found = m_sends.find(int32_t(id));
    if (found == m_sends.end()) return false;
    found->second.buf->release();
    m_sends.erase(found);
    return true;
}

bool UDPSendRecv::saveReply(CBuffer* reply, uint32_t id) {
    boost::lock_guard<boost::mutex> hold(m_reply_mutex);
    if (m_replies.count(int32_t(id))) {
        KEST_LOG(LOG_WARNING) << "UDPSendRecv::saveReply - reply already exists id=" << int32_t(id);
        return false;
    }
    reply->addRef();
    m_replies[int32_t(id)] = saved_reply{Clock::monotonic_us(), reply};
    return true;
}

bool UDPSendRecv::resendReply(uint32_t id) {
    boost::lock_guard<boost::mutex> hold(m_reply_mutex);
    auto found = m_replies.find(int32_t(id));
    if (found == m_replies.end()) return false;
    // Sent as first cached; its time is not refreshed.
    found->second.buf->addRef();
    send_message(found->second.buf, nullptr, false, true);
    return true;
}

void UDPSendRecv::resendSends(const boost::system::error_code& ec) {
    if (!m_started || ec) return;
    const int64_t now = Clock::monotonic_us();
    expire_sends(now);
    expire_replies(now);
    resend_pending();
    if (m_started) arm_tick();
}

void UDPSendRecv::expire_sends(int64_t now) {
    boost::unique_lock<boost::mutex> lock(m_send_mutex);
    auto it = m_sends.begin();
    while (it != m_sends.end()) {
        if (it->second.saved + s_keep_us >= now) {
            ++it;
            continue;
        }
        const int32_t id = it->first;
        const saved_send entry = it->second;
        m_sends.erase(it);
        SendRecvHandler* handler = m_handler;
        if (entry.resend && handler) {
            // The handler may send (and so cache) from here.
            lock.unlock();
            handler->on_send_failed(entry.buf, SendRecvHandler::SR_SEND_TIMEOUT);
            lock.lock();
        } else {
            entry.buf->release();
        }
        it = m_sends.upper_bound(id);
    }
}

void UDPSendRecv::expire_replies(int64_t now) {
    boost::lock_guard<boost::mutex> hold(m_reply_mutex);
    for (auto it = m_replies.begin(); it != m_replies.end();) {
        if (it->second.saved + s_keep_us < now) {
            it->second.buf->release();
            it = m_replies.erase(it);
        } else {
            ++it;
        }
    }
}

void UDPSendRecv::resend_pending() {
    boost::lock_guard<boost::mutex> hold(m_send_mutex);
    for (auto& entry : m_sends) {
        if (!entry.second.resend) continue;
        entry.second.buf->addRef();
        send_message(entry.second.buf, nullptr, false, true);
    }
}

void UDPSendRecv::arm_tick() {
    m_resend_timer.expires_after(s_tick);
    m_resend_timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec) { self->resendSends(ec); });
}
