/*
 * Stands in for a control channel by storing outgoing messages and feeding incoming ones straight
 * to the handler. Both send calls copy the payload and release the buffers they are given, so
 * callers must not touch those afterwards. Messages from the two paths share m_sent in sending
 * order, with raw telling them apart. Incoming calls need a handler from start; before it, or
 * after stop, they do nothing.
 */
#include "support/recording_channel.h"

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "support/control_bytes.h"
#include "support/pool_probe.h"

RecordingChannel::RecordingChannel(std::shared_ptr<CBufferPool> pool) : m_pool(std::move(pool)) {}

void RecordingChannel::start(SendRecvHandler* handler) {
    m_handler = handler;
    started = true;
}

void RecordingChannel::stop() {
    // Clearing the handler turns later reply, request and data calls into no-ops; what was sent
    // stays recorded.
    m_handler = nullptr;
    started = false;
}

bool RecordingChannel::send_ravo_message(CBuffer* msg, bool reliable, bool, bool resend, bool) {
    // resend counts only for reliable messages: an unreliable one has type 0 whatever resend says.
    const uint16_t type = !reliable ? 0 : resend ? 1 : 2;
    std::vector<uint8_t> bytes = payload_bytes(msg);
    msg->release();
    // The counter is increased before the length check, so a message refused for being too short
    // still uses up a number.
    const std::vector<uint8_t> header = control_bytes(type, ++m_counter, m_ssrc);
    if (bytes.size() < header.size()) return false;
    // The header replaces the message's first bytes instead of being put in front, so the sender
    // must leave room for it.
    std::copy(header.begin(), header.end(), bytes.begin());
    m_sent.push_back({bytes, false, reliable, resend});
    return true;
}

bool RecordingChannel::send_message(CBuffer* first, CBuffer* second, bool, bool) {
    std::vector<uint8_t> bytes = payload_bytes(first);
    first->release();
    // The second buffer is optional; its bytes follow the first's, making one datagram.
    if (second) {
        const std::vector<uint8_t> more = payload_bytes(second);
        bytes.insert(bytes.end(), more.begin(), more.end());
        second->release();
    }
    m_sent.push_back({bytes, true, false, false});
    return true;
}

bool RecordingChannel::start_multicast_recv(const std::string& group, uint16_t port) {
    // The join is recorded even when join_result makes it fail, so a test can count refused
    // attempts too.
    joins.push_back(group + ":" + std::to_string(port));
    return join_result;
}

bool RecordingChannel::stop_multicast_recv() {
    ++leaves;
    return true;
}

std::vector<RecordingChannel::Sent> RecordingChannel::sent(uint32_t message_id) const {
    std::vector<Sent> out;
    for (const Sent& s : m_sent) {
        // The id takes bytes 20 to 23, the 12-byte header plus body offset 8, so anything under 24
        // bytes has none. Raw datagrams are left out because they don't carry this header.
        if (s.raw || s.bytes.size() < 24) continue;
        // The id is little-endian: bytes 34 12 00 00 in hex read as 0x1234.
        const uint32_t id = uint32_t(s.bytes[20]) | uint32_t(s.bytes[21]) << 8 | uint32_t(s.bytes[22]) << 16 |
                            uint32_t(s.bytes[23]) << 24;
        if (id == message_id) out.push_back(s);
    }
    return out;
}

std::vector<RecordingChannel::Sent> RecordingChannel::raw() const {
    std::vector<Sent> out;
    for (const Sent& s : m_sent)
        if (s.raw) out.push_back(s);
    return out;
}

void RecordingChannel::reply(const std::vector<uint8_t>& body) {
    // The buffer is made inside the check, so without a handler none is taken from the pool.
    if (m_handler) m_handler->on_ravo_reply(buffer_with(*m_pool, control_bytes(4, 1, m_ssrc, body)));
}

bool RecordingChannel::request(const std::vector<uint8_t>& body, std::vector<uint8_t>* reply) {
    if (!m_handler) return false;
    CBuffer* answer = m_handler->on_ravo_message(buffer_with(*m_pool, control_bytes(1, 1, m_ssrc, body)));
    // False also covers a handler that gave no answer, and then *reply keeps its old contents.
    if (!answer) return false;
    if (reply) *reply = payload_bytes(answer);
    answer->release();
    return true;
}

void RecordingChannel::data(const std::vector<uint8_t>& datagram) {
    if (m_handler) m_handler->on_message(buffer_with(*m_pool, datagram));
}
