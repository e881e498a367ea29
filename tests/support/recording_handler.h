#pragma once

#include <cstdint>
#include <vector>

#include "network/udp_network_handler.h"

// A network handler that keeps a copy of every datagram it is given. With
// result nonzero it takes the buffer, and releases it at once unless told to
// keep it; with 0 it declines it.
class RecordingHandler final : public UDPNetworkHandler {
public:
    struct Call {
        boost::system::error_code ec;
        uint32_t size;
        std::vector<uint8_t> bytes;
        bool fatal;
        bool had_buffer;
        // The buffer's length field as the handler found it.
        uint32_t length;
    };

    explicit RecordingHandler(int result = 1, bool keep = false) : m_result(result), m_keep(keep) {}
    ~RecordingHandler();
    RecordingHandler(const RecordingHandler&) = delete;
    RecordingHandler& operator=(const RecordingHandler&) = delete;

    int handleReceive(const boost::system::error_code& ec, uint32_t size, CBuffer* buf,
                      bool fatal) override;

    std::vector<Call> calls;

private:
    int m_result;
    bool m_keep;
    std::vector<CBuffer*> m_kept;
};

// An acceptor that records each datagram and releases its buffer.
class RecordingAcceptor final : public UDPNetworkAcceptor {
public:
    struct Call {
        uint32_t size;
        uint32_t sock;
        boost::asio::ip::udp::endpoint sender;
    };

    void handleAccept(const boost::system::error_code& ec, uint32_t size, CBuffer* buf,
                      uint32_t sock, boost::asio::ip::udp::endpoint sender) override;

    std::vector<Call> calls;
};
