/*
 * Builds a control channel over a real UDP socket, with a LoopbackPeer playing the server. The
 * constructor starts the network object before the channel that sends through it, and teardown
 * runs the other way round, channel first.
 */
#include "support/loopback_channel.h"

#include <stdexcept>

#include "network/udp_network.h"
#include "network/udp_send_recv.h"
#include "support/pool_probe.h"

LoopbackChannel::LoopbackChannel(boost::asio::io_service& io, std::shared_ptr<CBufferPool> pool_,
                                 bool serialize)
    : pool(std::move(pool_)),
      network(std::make_shared<UDPNetwork>(io, pool, nullptr, false, -1.0f)),
      handler(pool) {
    if (!network->start(0, "127.0.0.1", 2)) throw std::runtime_error("LoopbackChannel: network start");
    channel = std::make_shared<UDPSendRecv>(io, network, server.endpoint(), 0, serialize);
}

LoopbackChannel::~LoopbackChannel() {
    // Both pointers may already be null here, because the hook set by drop_on_reply resets them.
    if (channel) channel->stop();
    if (network) network->stop();
}

void LoopbackChannel::drop_on_reply() {
    // The hook captures this, so the LoopbackChannel must outlive the delivery that runs it.
    handler.on_reply_do([this] {
        channel->stop();
        network->stop();
        channel.reset();
        network.reset();
    });
}

std::vector<uint8_t> LoopbackChannel::send_resent_request() {
    channel->send_ravo_message(buffer_with(*pool, std::vector<uint8_t>(12, 0)), true, false, true, false);
    std::vector<uint8_t> request;
    if (!server.receive(request)) throw std::runtime_error("LoopbackChannel: request not received");
    return request;
}

uint16_t LoopbackChannel::local_port() const { return network->getPort(0); }
