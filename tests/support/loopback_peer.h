#pragma once

#include <cstdint>
#include <vector>

#include <boost/asio/ip/udp.hpp>

// A plain UDP socket on a loopback address (127.0.0.1 unless told) with a
// port the system chose: the far end of the network objects under test.
class LoopbackPeer {
public:
    // address: host order, within 127.0.0.0/8.
    explicit LoopbackPeer(uint32_t address = 0x7F000001);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    uint16_t port() const { return m_port; }
    boost::asio::ip::udp::endpoint endpoint() const;
    int fd() const { return m_fd; }

    void send_to(uint16_t port, const std::vector<uint8_t>& bytes) const;
    // One datagram, or false when none arrives within timeout_ms.
    bool receive(std::vector<uint8_t>& bytes, int timeout_ms = 2000) const;
    // The same, from one local port only: on a machine running many socket
    // tests, a stray datagram meant for an earlier holder of this port may
    // still arrive.
    bool receive_from(uint16_t sender_port, std::vector<uint8_t>& bytes, int timeout_ms = 2000) const;
    // The same, with the port it came from.
    bool receive(std::vector<uint8_t>& bytes, uint16_t& from_port, int timeout_ms = 2000) const;

private:
    int m_fd;
    uint32_t m_address;
    uint16_t m_port;
};

// Bytes 0, 1, 2 … of the given length, offset by seed, to tell datagrams apart.
std::vector<uint8_t> pattern(size_t length, uint8_t seed = 0);
