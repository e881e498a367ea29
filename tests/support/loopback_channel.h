#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_service.hpp>

#include "support/loopback_peer.h"
#include "support/send_recv_recorder.h"

class CBufferPool;
class UDPNetwork;
class UDPSendRecv;

// A control channel over a network object bound to 127.0.0.1, talking to a
// loopback peer that stands for the server. The channel is made, not started.
struct LoopbackChannel {
    LoopbackChannel(boost::asio::io_service& io, std::shared_ptr<CBufferPool> pool, bool serialize);
    ~LoopbackChannel();

    // The owner stops and drops both the channel and the network object from
    // inside the next reply's delivery, as a source does when it replaces
    // its channel.
    void drop_on_reply();
    // A resent request with an empty body, as the peer received it.
    std::vector<uint8_t> send_resent_request();
    uint16_t local_port() const;

    std::shared_ptr<CBufferPool> pool;
    std::shared_ptr<UDPNetwork> network;
    LoopbackPeer server;
    SendRecvRecorder handler;
    std::shared_ptr<UDPSendRecv> channel;
};
