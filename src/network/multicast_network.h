#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include "network/udp_network.h"
#include "network/udp_network_handler.h"

class CBuffer;
class CBufferPool;

// Receives the datagrams sent to one IPv4 multicast group and hands each, in
// a pool buffer with its length set, to the handler; it never sends and
// leaves every check of the content to the handler. Ten receives stay posted,
// each re-armed before its datagram is handed on. Runs on the thread that
// polls the I/O service; must be owned by a std::shared_ptr before start.
//
// The handler is held weakly and locked for each delivery, so that it stays
// alive for the whole call even when it lets go of itself from inside it.
class MulticastNetwork : public std::enable_shared_from_this<MulticastNetwork> {
public:
    using async_receive_deleter = UDPNetwork::async_receive_deleter;
    using retry_timer = UDPNetwork::retry_timer;

    MulticastNetwork(boost::asio::io_service& io, std::weak_ptr<UDPNetworkHandler> handler,
                     std::shared_ptr<CBufferPool> pool);
    virtual ~MulticastNetwork();
    MulticastNetwork(const MulticastNetwork&) = delete;
    MulticastNetwork& operator=(const MulticastNetwork&) = delete;

    // Takes effect for the next datagram.
    virtual void setHandler(std::weak_ptr<UDPNetworkHandler> handler);
    // Recorded only: the handler filters by SSRC.
    virtual void setSSRC(uint32_t ssrc);

    // local_ip: dotted-decimal IPv4, empty for any. False on any failure,
    // and on an object not stopped since its last start.
    bool start(const std::string& group, uint16_t port, const std::string& local_ip);
    // Leaves the group and closes the socket; false when already stopped.
    bool stop();

private:
    void receive();
    bool handleReceive(const boost::system::error_code& ec, uint32_t bytes, CBuffer* buf,
                       std::shared_ptr<async_receive_deleter> holder);
    // End of the wait for a free buffer.
    void receive_restart(const boost::system::error_code& ec);

    bool m_stopped = true;
    uint32_t m_ssrc = 0;
    boost::asio::io_service& m_io_service;
    std::shared_ptr<CBufferPool> m_pool;
    boost::asio::ip::udp::socket m_multicast_socket;
    std::weak_ptr<UDPNetworkHandler> m_handler;
    std::string m_group;
};
