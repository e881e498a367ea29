#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/ip/address_v4.hpp>

#include "network/send_recv_handler.h"

class CBuffer;

// The control channel to one peer as its users see it: numbered requests
// with replies, resent or not, plain messages, and raw datagrams.
class SendRecvInterface {
public:
    using address_v4 = boost::asio::ip::address_v4;

    virtual ~SendRecvInterface() = default;

    virtual void start(SendRecvHandler* handler) { m_handler = handler; }
    virtual void stop() { m_handler = nullptr; }
    // The SSRC written into every outgoing header and required of every
    // received datagram; 0 accepts any.
    virtual void setSSRC(unsigned long ssrc) { m_ssrc = uint32_t(ssrc); }
    virtual uint32_t getSSRC() { return m_ssrc; }
    virtual void getLocalEndpoint(address_v4* address, uint16_t* port) = 0;
    virtual void getEndpoint(address_v4* address, uint16_t* port) = 0;
    virtual void setEndpoint(address_v4 address, uint16_t port) = 0;
    // The caller has written the body from payload byte 12 on and counted
    // the header in the length; the channel writes the header and takes the
    // caller's reference. Not reliable: plain message; reliable and resend:
    // sent again until answered; reliable alone: sent once, reply awaited.
    virtual bool send_ravo_message(CBuffer* msg, bool reliable, bool b, bool resend, bool d) = 0;
    // One datagram of first followed by second (may be null), no header;
    // takes both references.
    virtual bool send_message(CBuffer* first, CBuffer* second, bool b, bool d) = 0;
    // Caches reply as the answer to repeats of request; the caller keeps
    // its references.
    virtual void addReply(CBuffer*, CBuffer*) {}
    virtual bool start_multicast_recv(const std::string&, uint16_t) { return false; }
    virtual bool stop_multicast_recv() { return false; }

protected:
    SendRecvHandler* m_handler = nullptr;
    uint32_t m_ssrc = 0;
};
