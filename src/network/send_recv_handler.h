#pragma once

class CBuffer;

// What the control channel calls on its owner (a stream source or the port
// test), always on the job thread. Every buffer handed over comes with one
// reference, which passes to the handler. The channel never deletes its
// handler.
class SendRecvHandler {
public:
    enum SR_SendError {
        SR_SEND_TIMEOUT = 0,
        SR_RECV_FAILED = 2,
    };

    // A datagram that is not a control message, its length set.
    virtual void on_message(CBuffer* packet) = 0;
    // A request from the peer (type 0, 1, 2 or unknown). Returns a reply with
    // its body from payload byte 12 on and its length counting the 12 header
    // bytes, or null; the channel writes the header and owns the reply.
    virtual CBuffer* on_ravo_message(CBuffer* request) = 0;
    // A reply whose id matched a request still waiting.
    virtual void on_ravo_reply(CBuffer* reply) = 0;
    // A resent request that got no reply in time (header included).
    virtual void on_send_failed(CBuffer* request, SR_SendError error) = 0;
    // The socket layer failed for good.
    virtual void on_recv_failed(SR_SendError) {}
    // A free send buffer from the handler's pool.
    virtual CBuffer* on_sendrecv_need_buffer() = 0;

protected:
    ~SendRecvHandler() = default;
};
