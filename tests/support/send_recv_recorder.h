#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "network/send_recv_handler.h"

class CBufferPool;

// A control channel's handler that keeps a copy of everything it is handed
// and releases the buffers at once. Safe to read from another thread.
class SendRecvRecorder : public SendRecvHandler {
public:
    struct Failure {
        std::vector<uint8_t> request;
        SR_SendError error;
        int64_t at_us;
    };

    // Requests get a reply when reply_body is set: 12 header bytes left for
    // the channel, then the body, from reply_pool.
    explicit SendRecvRecorder(std::shared_ptr<CBufferPool> reply_pool = nullptr);
    ~SendRecvRecorder();

    void set_reply_body(std::vector<uint8_t> body);
    // Runs after a reply or a failure has been recorded, on the delivering thread.
    void on_reply_do(std::function<void()> action);
    void on_failure_do(std::function<void()> action);

    std::vector<std::vector<uint8_t>> messages() const;
    std::vector<std::vector<uint8_t>> requests() const;
    std::vector<std::vector<uint8_t>> replies() const;
    std::vector<Failure> failures() const;
    std::vector<SR_SendError> recv_failures() const;

    void on_message(CBuffer* packet) override;
    CBuffer* on_ravo_message(CBuffer* request) override;
    void on_ravo_reply(CBuffer* reply) override;
    void on_send_failed(CBuffer* request, SR_SendError error) override;
    void on_recv_failed(SR_SendError error) override;
    CBuffer* on_sendrecv_need_buffer() override;

private:
    std::shared_ptr<CBufferPool> m_reply_pool;
    mutable std::mutex m_mutex;
    bool m_replying = false;
    std::vector<uint8_t> m_reply_body;
    std::function<void()> m_reply_action;
    std::function<void()> m_failure_action;
    std::vector<std::vector<uint8_t>> m_messages;
    std::vector<std::vector<uint8_t>> m_requests;
    std::vector<std::vector<uint8_t>> m_replies;
    std::vector<Failure> m_failures;
    std::vector<SR_SendError> m_recv_failures;
};
