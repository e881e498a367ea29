#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "network/send_recv_interface.h"

class CBufferPool;

// A control channel without a network: it keeps a copy of everything sent
// through it (with the header a real channel would write) and hands the
// test's datagrams to its handler, on the calling thread.
class RecordingChannel : public SendRecvInterface {
public:
    struct Sent {
        std::vector<uint8_t> bytes;
        // Plain datagram through send_message (retransmission requests).
        bool raw = false;
        bool reliable = false;
        bool resend = false;
    };

    explicit RecordingChannel(std::shared_ptr<CBufferPool> pool);

    void start(SendRecvHandler* handler) override;
    void stop() override;
    void getLocalEndpoint(address_v4*, uint16_t*) override {}
    void getEndpoint(address_v4*, uint16_t*) override {}
    void setEndpoint(address_v4, uint16_t) override {}
    bool send_ravo_message(CBuffer* msg, bool reliable, bool b, bool resend, bool d) override;
    bool send_message(CBuffer* first, CBuffer* second, bool b, bool d) override;
    bool start_multicast_recv(const std::string& group, uint16_t port) override;
    bool stop_multicast_recv() override;

    // Control messages sent with this message id (body offset 8).
    std::vector<Sent> sent(uint32_t message_id) const;
    std::vector<Sent> raw() const;
    void clear() { m_sent.clear(); }

    // Hand the handler a reply, a request (returning its reply's bytes, body
    // from offset 12, or none) or a data datagram.
    void reply(const std::vector<uint8_t>& body);
    bool request(const std::vector<uint8_t>& body, std::vector<uint8_t>* reply = nullptr);
    void data(const std::vector<uint8_t>& datagram);

    SendRecvHandler* handler() const { return m_handler; }
    bool started = false;
    bool join_result = true;
    std::vector<std::string> joins;
    int leaves = 0;
    std::vector<Sent> m_sent;

private:
    std::shared_ptr<CBufferPool> m_pool;
    uint32_t m_counter = 0;
};
