/*
 * Plays the far end of a UDP conversation with a blocking socket bound to a loopback address. The
 * constructor lets the system choose the port and stores it, so that endpoint() can tell the
 * tested side where to send. The receiving calls wait with poll and then read one datagram, and
 * report a timeout or a failed read as false. Addresses and ports are held in host order and
 * converted only at the socket calls.
 */
#include "support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace {

sockaddr_in ipv4(uint32_t host_address, uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(host_address);
    return address;
}

}  // namespace

LoopbackPeer::LoopbackPeer(uint32_t host_address)
    : m_fd(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP)), m_address(host_address), m_port(0) {
    if (m_fd < 0) throw std::runtime_error("LoopbackPeer: socket");
    // Port 0 asks the system for a free port, so tests running side by side don't collide.
    sockaddr_in address = ipv4(m_address, 0);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("LoopbackPeer: bind");
    socklen_t length = sizeof(address);
    // The chosen port is known only after bind; getsockname overwrites address with it.
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
}

LoopbackPeer::~LoopbackPeer() { close(m_fd); }

boost::asio::ip::udp::endpoint LoopbackPeer::endpoint() const {
    return {boost::asio::ip::address_v4(m_address), m_port};
}

void LoopbackPeer::send_to(uint16_t port, const std::vector<uint8_t>& bytes) const {
    sockaddr_in to = ipv4(INADDR_LOOPBACK, port);
    if (sendto(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) !=
        ssize_t(bytes.size()))
        throw std::runtime_error("LoopbackPeer: sendto");
}

bool LoopbackPeer::receive(std::vector<uint8_t>& bytes, int timeout_ms) const {
    uint16_t from_port = 0;
    return receive(bytes, from_port, timeout_ms);
}

bool LoopbackPeer::receive(std::vector<uint8_t>& bytes, uint16_t& from_port, int timeout_ms) const {
    pollfd waiting{m_fd, POLLIN, 0};
    if (poll(&waiting, 1, timeout_ms) != 1) return false;
    // A UDP datagram over IPv4 is always smaller than 65536 bytes, so none is cut short. The
    // vector shrinks to the real length after the read.
    bytes.resize(65536);
    sockaddr_in from{};
    socklen_t length = sizeof(from);
    ssize_t n = recvfrom(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return false;
    bytes.resize(size_t(n));
    from_port = ntohs(from.sin_port);
    return true;
}

bool LoopbackPeer::receive_from(uint16_t sender_port, std::vector<uint8_t>& bytes, int timeout_ms) const {
    // The deadline is fixed once, so stray datagrams can't extend the wait: with 2000 ms allowed
    // and a stray read after 500 ms, the next poll gets about 1500 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waiting{m_fd, POLLIN, 0};
        // A negative timeout would make poll wait for ever, so a passed deadline has to be caught
        // before the call.
        if (left.count() < 0 || poll(&waiting, 1, int(left.count())) != 1) return false;
        bytes.resize(65536);
        sockaddr_in from{};
        socklen_t from_length = sizeof(from);
        const ssize_t n = recvfrom(m_fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0) return false;
        bytes.resize(size_t(n));
        // A datagram from another port is dropped, and its bytes are overwritten by the next read.
        if (ntohs(from.sin_port) == sender_port) return true;
    }
}

std::vector<uint8_t> pattern(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    // The cast wraps at 256: seed 250 gives 250 to 255, then 0, 1 and so on.
    for (size_t i = 0; i < length; ++i) bytes[i] = uint8_t(seed + i);
    return bytes;
}
