#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include "foundation/clock.h"
#include "network/atomic_map.h"
#include "network/network_error_faker.h"
#include "network/udp_network_handler.h"
#include "network/udp_socket_provider.h"

class CBuffer;
class CBufferPool;

// One local endpoint to open: dotted-decimal IPv4 text (empty for any
// address) and a host-order port (0 lets the system choose).
struct UDPNetworkEndpoint {
    std::string address;
    uint16_t port;
};

// The general UDP network object: one socket per local endpoint, a fixed
// number of receives kept posted on each, every datagram received straight
// into a pool buffer and handed to the handler registered for its sender's
// endpoint (address and port), else to the acceptor, else back to the pool.
// Sends are synchronous. Runs on the thread that polls the I/O service; the
// object must be owned by a std::shared_ptr before start.
class UDPNetwork : public std::enable_shared_from_this<UDPNetwork> {
public:
    using endpoint = boost::asio::ip::udp::endpoint;
    using retry_timer = boost::asio::basic_waitable_timer<Clock::steady>;
    using handler_map = atomic_map<boost::asio::ip::basic_endpoint<boost::asio::ip::udp>,
                                   std::shared_ptr<UDPNetworkHandler>, 1024, 8>;

    // Holds the buffer of one posted receive, and gives it back to the pool
    // when the I/O service drops the receive without completing it.
    class async_receive_deleter {
    public:
        explicit async_receive_deleter(CBuffer* buffer) : m_buffer(buffer) {}
        virtual ~async_receive_deleter();
        async_receive_deleter(const async_receive_deleter&) = delete;
        async_receive_deleter& operator=(const async_receive_deleter&) = delete;

        endpoint m_sender;
        CBuffer* m_buffer;
    };

    UDPNetwork(boost::asio::io_service& io, std::shared_ptr<CBufferPool> pool,
               UDPNetworkAcceptor* acceptor, bool blocking, float loss);
    virtual ~UDPNetwork();

    // ip: dotted-decimal IPv4 text, null for any address.
    virtual bool start(uint16_t port, const char* ip, int reads);
    virtual bool start(const std::vector<uint16_t>& ports, const char* ip, int reads);
    // False when already started or when a socket cannot be made; sockets
    // made before the failing one stay open and receiving.
    virtual bool start(const std::vector<UDPNetworkEndpoint>& endpoints, int reads);
    virtual void gogo();
    virtual void stop();
    virtual void addHandler(endpoint remote, std::shared_ptr<UDPNetworkHandler> handler);
    virtual void removeHandler(endpoint remote);
    virtual void setAcceptor(UDPNetworkAcceptor* acceptor);
    // One datagram of header's payload followed by payload's (when set).
    // Releases both buffers in every case; true when the system took it.
    virtual bool send(endpoint to, uint32_t sock, CBuffer* header, CBuffer* payload, bool flag);
    // One datagram of buf's payload less its first skip bytes; buf keeps the
    // caller's reference.
    virtual bool simple_async_send(endpoint to, uint32_t sock, CBuffer* buf, int skip);
    // 0 for a socket index the object does not hold.
    virtual uint16_t getPort(int sock);
    // Multicast on with this hop count for the sockets of later starts.
    virtual bool configure_multicast(uint16_t hops);
    virtual std::shared_ptr<CBufferPool> get_recv_buffers();
    virtual void receive_restart(const boost::system::error_code& ec,
                                 std::shared_ptr<retry_timer> timer, uint32_t sock);
    virtual void receive(uint32_t sock);
    virtual void handleReceive(const boost::system::error_code& ec, uint32_t bytes, CBuffer* buf,
                               uint32_t sock, std::shared_ptr<async_receive_deleter> holder);

    // Null when the object holds no socket.
    boost::asio::ip::udp::socket* sock0();

protected:
    // The send loop shared by the sends: one sendmsg of the byte ranges,
    // waiting up to 100 ms for room on a full send buffer of a blocking
    // socket; then the datagram is dropped with a warning.
    boost::system::error_code send_datagram(const endpoint& to, uint32_t sock, iovec* parts,
                                            size_t count);
    // buf's payload less its first skip bytes; a skip outside the payload
    // is refused.
    boost::system::error_code send_skipping(const endpoint& to, uint32_t sock, const CBuffer& buf,
                                            int skip);
    // A bound socket for the endpoint with this object's settings, or null
    // (the provider has logged why).
    std::shared_ptr<UDPSocketProvider> open_socket(const UDPNetworkEndpoint& local);
    // Null for an index the object does not hold.
    UDPSocketProvider* provider(uint32_t sock) const;

    bool m_stopped = true;
    handler_map m_handlers;
    UDPNetworkAcceptor* m_acceptor;
    std::shared_ptr<CBufferPool> m_pool;
    boost::asio::io_service& m_io_service;
    bool m_blocking;
    bool m_multicast = false;
    uint16_t m_hops = 1;
    std::vector<std::shared_ptr<UDPSocketProvider>> m_providers;
    network_error_faker m_faker;
};
