#pragma once

#include <cstdint>

class CBuffer;

// How the retransmission engine reaches its owner, the receiver.
class ArqRecvHandler {
public:
    // A free send buffer whose payload has room for a whole request packet,
    // or null when none is left; its reference passes to the engine.
    virtual CBuffer* get_arq_request_buffer() = 0;
    // Takes the buffer for good: the engine has written bytes 12 onward and
    // set the payload length; the handler writes the header and sends it.
    virtual bool send_arq_request(CBuffer* buf) = 0;
    // The release delay begins to rise.
    virtual void latency_updating() = 0;
    // The release delay has settled at ms.
    virtual void latency_updated(unsigned long ms) = 0;

protected:
    ~ArqRecvHandler() = default;
};
