/*
 * Keeps a copy of the bytes of each packet a control channel delivers, then gives up the buffer
 * reference it was handed. The lists, the reply body and the two actions share one mutex, and the
 * getters return copies made under it, so one thread can read while another delivers. Actions are
 * copied out under the lock and run once it is let go.
 */
#include "support/send_recv_recorder.h"

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "support/pool_probe.h"

SendRecvRecorder::SendRecvRecorder(std::shared_ptr<CBufferPool> reply_pool)
    : m_reply_pool(std::move(reply_pool)) {}

SendRecvRecorder::~SendRecvRecorder() = default;

void SendRecvRecorder::set_reply_body(std::vector<uint8_t> body) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // From now on on_ravo_message draws from m_reply_pool, so the recorder must have been built
    // with a pool. An empty body still counts as a reply.
    m_replying = true;
    m_reply_body = std::move(body);
}

void SendRecvRecorder::on_reply_do(std::function<void()> action) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_reply_action = std::move(action);
}

void SendRecvRecorder::on_failure_do(std::function<void()> action) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_failure_action = std::move(action);
}

std::vector<std::vector<uint8_t>> SendRecvRecorder::messages() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_messages;
}

std::vector<std::vector<uint8_t>> SendRecvRecorder::requests() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_requests;
}

std::vector<std::vector<uint8_t>> SendRecvRecorder::replies() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_replies;
}

std::vector<SendRecvRecorder::Failure> SendRecvRecorder::failures() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_failures;
}

std::vector<SendRecvHandler::SR_SendError> SendRecvRecorder::recv_failures() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_recv_failures;
}

void SendRecvRecorder::on_message(CBuffer* packet) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // The copy has to come before release(), after which the buffer may be reused.
        m_messages.push_back(payload_bytes(packet));
    }
    packet->release();
}

CBuffer* SendRecvRecorder::on_ravo_message(CBuffer* request) {
    std::vector<uint8_t> reply;
    bool replying;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_requests.push_back(payload_bytes(request));
        replying = m_replying;
        // Built under the lock because set_reply_body can replace the body from another thread. A
        // 3-byte body gives a 15-byte reply whose bytes 0 to 11 are zero.
        reply.assign(12, 0);
        reply.insert(reply.end(), m_reply_body.begin(), m_reply_body.end());
    }
    request->release();
    return replying ? buffer_with(*m_reply_pool, reply) : nullptr;
}

void SendRecvRecorder::on_ravo_reply(CBuffer* reply) {
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_replies.push_back(payload_bytes(reply));
        action = m_reply_action;
    }
    reply->release();
    // Run outside the lock: std::mutex is not recursive, so an action that calls replies() would
    // otherwise block on its own thread.
    if (action) action();
}

void SendRecvRecorder::on_send_failed(CBuffer* request, SR_SendError error) {
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // The time is that of the recording, not of the send that failed.
        m_failures.push_back(Failure{payload_bytes(request), error, Clock::monotonic_us()});
        action = m_failure_action;
    }
    request->release();
    if (action) action();
}

void SendRecvRecorder::on_recv_failed(SR_SendError error) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_recv_failures.push_back(error);
}

// Without a pool the channel gets null.
CBuffer* SendRecvRecorder::on_sendrecv_need_buffer() { return m_reply_pool ? m_reply_pool->GetBuffer() : nullptr; }
