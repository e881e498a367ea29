#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>

#include "qos/qos_settings.h"
#include "sources/network_source.h"

class CBufferPool;
class UDPNetwork;
struct PullReply;

// The network source of a live stream. Its connect binds the session's
// network object to a fresh local port, resolves the server, builds a new
// control channel and sends the pull request; the server's reply accepts
// (the source starts), refuses (it fails), or redirects it to another host,
// which it then pulls from at once. The server may also ask it to pull again
// from a host it names. Started with its reconnect flag, the source answers
// a failure with a re-pull of its own after 2 s, doubling up to 32 s.
// Everything runs on the job thread but the network source's host calls.
class pull_source : public network_source {
public:
    // A connect without reaching connected follows this many redirects;
    // the next one fails it.
    static constexpr int MAX_REDIRECTS = 8;
    static constexpr int FIRST_REPULL_DELAY_S = 2;
    static constexpr int MAX_REPULL_DELAY_S = 32;

    // previous_ssrc is the client's, kept across its sessions: the request
    // carries it and the accepted stream's SSRC replaces it.
    pull_source(network_source_status_handler* status, stream_guid const& stream_id,
                boost::asio::io_service& io, unsigned long& previous_ssrc);
    ~pull_source() override;

    void configure(node_guid const& client_id, session_guid const& session_id, QoSSettings const& qos,
                   bool serialize, float resume_position, std::string const& interface_name,
                   bool file_transfer, bool progressive, int cache_size, int channel_rate);
    // False when binding, the lookup or the request failed; the first two
    // have been reported as a failure by then.
    bool start(std::shared_ptr<UDPNetwork> network, std::string host, unsigned short port,
               std::shared_ptr<CBufferPool> pool, bool reconnect, unsigned long ssrc,
               bool source_reconnect);
    bool stop() override;

    CBuffer* on_ravo_message(CBuffer* request) override;
    void on_ravo_reply(CBuffer* reply) override;
    void network_failure() override;

    bool connect(std::shared_ptr<UDPNetwork> network, std::string host, unsigned short port, bool reconnect,
                 unsigned long ssrc);
    // False only when the source's pool has no free buffer.
    bool send_pull_source();
    // The re-pull timer's handler; a redirect calls it too.
    bool reconnect(const boost::system::error_code& error);

private:
    enum class connect_result { SENT, FAILED, NO_BUFFER };

    connect_result connect_once(std::shared_ptr<UDPNetwork> network, std::string host, unsigned short port,
                                bool reconnect, unsigned long ssrc);
    // On all interfaces, at the next port of the process-wide search.
    bool bind_local_port();
    void on_pull_reply(ReceivedBody body);
    void on_accepted(const PullReply& reply);
    void on_redirect(ReceivedBody body);
    CBuffer* on_repull(ReceivedBody body);
    // V2_SOURCE_INFO while the accepted reply left the source without a
    // receiver: the information it brings creates one.
    void create_receiver_from(ReceivedBody body);
    void fail(uint32_t stop_code);
    void arm_repull(int delay_s);

    std::shared_ptr<UDPNetwork> m_network;
    std::shared_ptr<CBufferPool> m_session_pool;
    bool m_serialize = false;
    std::string m_interface_name;
    std::string m_host;
    uint16_t m_port = 0;
    tick_timer m_repull_timer;
    // Names the re-pull wait that counts: a wait that has already fired
    // when it is abandoned must not connect.
    uint32_t m_repull_generation = 0;
    int m_repull_delay_s = FIRST_REPULL_DELAY_S;
    bool m_repulling = false;
    bool m_reconnect = false;
    bool m_source_reconnect = true;
    bool m_request_file_transfer = false;
    int32_t m_cache_size = -1;
    int32_t m_channel_rate = 0;
    float m_resume_position = -1.0f;
    unsigned long& m_previous_ssrc;
    QoSSettings m_qos;
    // Redirects since the last accepted reply.
    int m_redirects = 0;
};
