#pragma once

#include <cstdint>

class CBuffer;

// The receiver's calls up to its stream source: packets in order.
class QoSRecvHandler {
public:
    // A packet leaves the receiver in order; the handler takes over its
    // reference. seq is its sequence number, or -1 when the receiver works
    // without a retransmission engine. time90k is a 90 kHz time that nothing
    // downstream relies on.
    virtual void queueBuffer(CBuffer* buf, unsigned long time90k, int seq) = 0;
    // The flow-control value of a file transfer changed; the receiver
    // restarts its rate interval right after this call.
    virtual void on_stats_reset() = 0;

protected:
    ~QoSRecvHandler() = default;
};

// What the receiver needs from its stream source: send buffers, a way to
// the server, and someone to tell about latency changes.
class QoSRecvProvider {
public:
    // A free network buffer whose reference passes to the caller, or null.
    virtual CBuffer* get_qos_buffer() = 0;
    // Sends the payload as one datagram to the server and takes over the
    // reference whether it was sent or not.
    virtual bool send_qos_buffer(CBuffer* buf) = 0;
    virtual void latency_updating() = 0;
    virtual void latency_updated(unsigned long ms) = 0;

protected:
    ~QoSRecvProvider() = default;
};
