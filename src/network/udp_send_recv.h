#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/thread/mutex.hpp>

#include "foundation/clock.h"
#include "network/send_recv_interface.h"
#include "network/udp_network_handler.h"

class CBuffer;
class MulticastNetwork;
class UDPNetwork;

// The control channel to one peer over one socket of a network object. It
// writes the header of every control message it sends, keeps reliable
// requests until their reply comes (resending type-1 requests at every
// 100 ms tick, reporting them as failed after 3 s), answers repeats of a
// type-1 request from a 3 s reply cache, and passes data packets straight to
// its handler. Everything runs on the job thread; the object must be owned by
// a std::shared_ptr before start.
class UDPSendRecv : public SendRecvInterface,
                    public std::enable_shared_from_this<UDPSendRecv>,
                    public UDPNetworkHandler {
public:
    using endpoint = boost::asio::ip::udp::endpoint;
    using tick_timer = boost::asio::basic_waitable_timer<Clock::steady>;

    UDPSendRecv(boost::asio::io_service& io, std::shared_ptr<UDPNetwork> network, endpoint peer,
                uint32_t socket_index, bool serialize);
    ~UDPSendRecv() override;
    UDPSendRecv(const UDPSendRecv&) = delete;
    UDPSendRecv& operator=(const UDPSendRecv&) = delete;

    // Registers with the network object, restarts message ids at 1 and
    // starts the tick; nothing when already started.
    void start(SendRecvHandler* handler) override;
    // No callback reaches the handler afterwards. The caches stay.
    void stop() override;
    void setSSRC(unsigned long ssrc) override;
    // The local port of the channel's socket; address is left untouched.
    void getLocalEndpoint(address_v4* address, uint16_t* port) override;
    void getEndpoint(address_v4* address, uint16_t* port) override;
    void setEndpoint(address_v4 address, uint16_t port) override;
    bool send_ravo_message(CBuffer* msg, bool reliable, bool b, bool resend, bool d) override;
    // False, both buffers released, while stopped.
    bool send_message(CBuffer* first, CBuffer* second, bool b, bool d) override;
    void addReply(CBuffer* request, CBuffer* reply) override;
    // Feeds the group's datagrams through handleReceive; false when joining
    // fails. A receiver already running is stopped first.
    bool start_multicast_recv(const std::string& group, uint16_t port) override;
    bool stop_multicast_recv() override;

    // Zero: not taken (stopped, or a foreign SSRC); the buffer stays with
    // the caller.
    int handleReceive(const boost::system::error_code& ec, uint32_t size, CBuffer* buf,
                      bool fatal) override;

private:
    struct saved_send {
        int64_t saved;
        CBuffer* buf;
        bool resend;
    };
    struct saved_reply {
        int64_t saved;
        CBuffer* buf;
    };

    // The header goes at the buffer's payload start; false when it does not fit.
    bool write_header(CBuffer* buf, uint16_t type, uint32_t id) const;
    void handle_control(CBuffer* buf, uint16_t type, uint32_t id);
    void saveSend(CBuffer* request, uint32_t id, bool resend);
    bool removeSend(uint32_t id);
    bool saveReply(CBuffer* reply, uint32_t id);
    bool resendReply(uint32_t id);
    void resendSends(const boost::system::error_code& ec);
    void expire_sends(int64_t now);
    void expire_replies(int64_t now);
    void resend_pending();
    void arm_tick();

    boost::mutex m_dispatch_mutex;
    boost::mutex m_send_mutex;
    boost::mutex m_reply_mutex;
    boost::asio::io_service& m_io_service;
    std::shared_ptr<UDPNetwork> m_network;
    std::shared_ptr<MulticastNetwork> m_multicast;
    tick_timer m_resend_timer;
    endpoint m_peer;
    bool m_serialize;
    bool m_started = false;
    uint32_t m_last_id = 0;
    uint32_t m_socket_index;
    // Keyed by the header's id taken as a signed number.
    std::map<int32_t, saved_send> m_sends;
    std::map<int32_t, saved_reply> m_replies;
};
