/*
 * Sends a test request to the candidate ports of one server through senders that share a single
 * UDP socket, and turns replies, failed sends and a deadline into one result. The caller's thread
 * resolves the host and queues a job; the rest of the test runs in that job and in the callbacks
 * that follow it. The channel handler of a sender adds its own port to what it passes on.
 * m_pending shrinks with each refusal or expiry, and m_reported lets only the first outcome reach
 * the handler.
 */
#include "sources/ports_tester.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <ios>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/log.h"
#include "network/resolve.h"
#include "network/send_recv_handler.h"
#include "network/udp_network.h"
#include "network/udp_send_recv.h"
#include "sources/control_messages.h"
#include "sources/message_buffer.h"

namespace {
// The pool is sized from this, so four candidates give 12 buffers. The requests are taken from
// that pool, and the socket is given the same one.
const uint32_t s_buffers_per_port = 3;
}  // namespace

// The handler of one sender: what arrives on it speaks of its port.
class ports_tester::port_channel : public SendRecvHandler {
public:
    port_channel(ports_tester& owner, uint16_t port) : m_owner(owner), m_port(port) {}

    void on_message(CBuffer* packet) override { packet->release(); }
    CBuffer* on_ravo_message(CBuffer* request) override {
        request->release();
        return nullptr;
    }
    void on_ravo_reply(CBuffer* reply) override { m_owner.on_reply(m_port, reply); }
    // Whatever the error is, it counts as a no from this port. The request comes back with the
    // call and is released here.
    void on_send_failed(CBuffer* request, SR_SendError) override {
        request->release();
        m_owner.on_expired(m_port);
    }
    CBuffer* on_sendrecv_need_buffer() override { return nullptr; }

private:
    // The tester owns its channels through m_channels, so this reference holds for as long as the
    // channel is in use.
    ports_tester& m_owner;
    const uint16_t m_port;
};

ports_tester::ports_tester(ports_tester_handler* handler, client_thread& thread)
    : m_handler(handler), m_thread(thread), m_deadline(*thread.m_io_service) {
    KEST_LOG(LOG_DEBUG) << "ports_tester::ports_tester";
}

ports_tester::~ports_tester() {
    KEST_LOG(LOG_DEBUG) << "~ports_tester::ports_tester";
    // The senders hold plain pointers to the channel handlers that go now.
    stop_senders();
}

bool ports_tester::test(const char* host, const std::vector<unsigned short>& ports, unsigned short port) {
    if (!host || ports.empty()) return false;
    try {
        // Filled before the job is queued, because test_impl reads the list on the other thread.
        m_pending.assign(ports.begin(), ports.end());
        boost::asio::ip::udp::endpoint server;
        if (!resolve_udp_v4(host, port, server)) return false;
        // The job's own pointer keeps the tester alive until it has run, even if the caller lets
        // go. On an object without a shared_ptr owner this throws before anything is queued, and
        // the call returns false.
        std::shared_ptr<ports_tester> self = shared_from_this();
        m_thread.add_job([self, server, port] { self->test_impl(server, port); });
        m_thread.resume();
        return true;
    } catch (const std::exception& error) {
        KEST_LOG(LOG_ERROR) << "ports_tester::test - " << error.what();
        return false;
    }
}

void ports_tester::test_impl(boost::asio::ip::udp::endpoint server, unsigned short port) {
    m_pool = std::make_shared<CBufferPool>(1452, 0);
    m_pool->set_size(uint32_t(m_pending.size()) * s_buffers_per_port);
    m_network = std::make_shared<UDPNetwork>(*m_thread.m_io_service, m_pool, nullptr, true, -1.0f);
    if (!m_network->start(port, nullptr, 1)) {
        KEST_LOG(LOG_ERROR) << "ports_tester::test_impl - cannot bind local port " << port;
        fail();
        return;
    }
    // Weak, so that a wait still pending does not keep a discarded tester alive until the
    // deadline.
    std::weak_ptr<ports_tester> weak = shared_from_this();
    m_deadline.expires_after(std::chrono::milliseconds(DEADLINE_MS));
    m_deadline.async_wait([weak](const boost::system::error_code& error) {
        if (std::shared_ptr<ports_tester> self = weak.lock()) self->on_deadline(error);
    });

    for (size_t i = 0; i < m_pending.size(); ++i) {
        const uint16_t tested = m_pending[i];
        boost::asio::ip::udp::endpoint peer(server.address(), tested);
        // Held by unique_ptr, so the handler address given to the sender stays valid when the
        // vector grows.
        m_channels.push_back(std::make_unique<port_channel>(*this, tested));
        auto sender = std::make_shared<UDPSendRecv>(*m_thread.m_io_service, m_network, peer, 0, true);
        sender->start(m_channels.back().get());
        m_senders.push_back(sender);
        CBuffer* request = take_message_buffer(*m_pool, "ports_tester::test_impl");
        if (!request) {
            // Without a request these ports can neither answer nor expire.
            m_pending.resize(i);
            break;
        }
        write_message(*request, write_port_test, tested);
        sender->send_ravo_message(request, true, false, true, true);
    }
    if (m_pending.empty()) fail();
}

void ports_tester::stop() {
    m_deadline.cancel();
    stop_senders();
    if (m_network) m_network->stop();
}

void ports_tester::on_reply(uint16_t channel_port, CBuffer* reply) {
    PortTestReply answer;
    const bool read = read_port_test_reply(received_body(*reply), answer, "ports_tester::on_ravo_reply");
    // Only the decoded answer is used from here on, so every return below may leave without the
    // buffer.
    reply->release();
    if (!read) return;
    if (!answer.protocol_known()) {
        KEST_LOG(LOG_ERROR) << "ports_tester::on_ravo_reply: pMessage->id != PROTOCOL_ID !! pId=" << std::hex
                            << answer.protocol_id << std::dec << " mId=" << answer.id;
        return;
    }
    if (answer.id != V2_PORT_TEST) {
        KEST_LOG(LOG_WARNING) << "ports_tester::on_ravo_reply unexpected message!! id=" << answer.id;
        return;
    }
    if (answer.port != channel_port) {
        KEST_LOG(LOG_WARNING) << "ports_tester::on_ravo_reply - the reply from port " << channel_port
                              << " names port " << answer.port << ", taken for " << channel_port;
    }
    // Zero is the one result that means success; any other value removes the port just as an
    // expiry does.
    if (answer.result == 0)
        succeed(channel_port);
    else
        drop_port(channel_port);
}

void ports_tester::on_expired(uint16_t channel_port) { drop_port(channel_port); }

void ports_tester::drop_port(uint16_t port) {
    // Removes a single entry: a port listed twice has two senders and needs two refusals. A port
    // no longer in the list is ignored, so it cannot trigger a second failure.
    auto found = std::find(m_pending.begin(), m_pending.end(), port);
    if (found == m_pending.end()) return;
    m_pending.erase(found);
    if (m_pending.empty()) fail();
}

void ports_tester::succeed(uint16_t port) {
    stop();
    if (m_reported) return;
    // Set before the handler is called, so a call back into the tester finds the result already
    // given.
    m_reported = true;
    if (m_handler) m_handler->ports_test_succeeded(port);
}

void ports_tester::fail() {
    m_deadline.cancel();
    stop_senders();
    if (m_reported) return;
    m_reported = true;
    if (m_handler) m_handler->ports_test_failed();
}

void ports_tester::stop_senders() {
    for (const std::shared_ptr<UDPSendRecv>& sender : m_senders) sender->stop();
}

void ports_tester::on_deadline(const boost::system::error_code& error) {
    // A cancelled wait arrives with an error. The flag covers a wait that had already expired when
    // it was cancelled.
    if (error || m_reported) return;
    KEST_LOG(LOG_WARNING) << "ports_tester::on_deadline - no result after " << DEADLINE_MS << " ms, failed";
    fail();
}
