#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "qos/qos_settings.h"
#include "sources/network_source.h"

class CBufferPool;
class UDPNetwork;
struct DownloadReply;
struct PullReply;

// The network source of on-demand content: it asks the server for one file,
// named by its path, and receives it as progressive or file-transfer packets.
// Its connect binds the session's network object to a fresh local port,
// resolves the server, builds a new control channel and sends the download
// request; a server that knows only the older request answers "use the older
// form", and the source asks again that way. Either reply accepts (the
// receiver is set up and the source starts) or refuses (it fails). Everything
// runs on the job thread but the network source's host calls.
class download_source : public network_source {
public:
    // Paths of this many bytes or more are refused.
    static constexpr size_t PATH_LIMIT = 1024;

    // previous_ssrc is the client's, kept across its sessions: the request
    // carries it and the accepted stream's SSRC replaces it.
    download_source(network_source_status_handler* status, boost::asio::io_service& io, std::string const& path,
                    stream_guid const& stream_id, unsigned long& previous_ssrc);
    ~download_source() override;

    // The start offset, the interface and the rate are the session's; no
    // message of this source carries them.
    void configure(node_guid const& client_id, session_guid const& session_id, QoSSettings const& qos,
                   bool serialize, unsigned long long start_offset, std::string const& network_interface,
                   bool file_transfer, bool progressive, int cache_size, int rate);
    // False when the path is too long (nothing reported), when binding or
    // the lookup failed (reported as a failure by then), or when the request
    // found no buffer.
    virtual bool start(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port,
                       std::shared_ptr<CBufferPool> pool, unsigned long ssrc);
    bool stop() override;

    void on_message(CBuffer* packet) override;
    void on_ravo_reply(CBuffer* reply) override;

    bool connect(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port,
                 unsigned long ssrc);
    // False only when the source's pool has no free buffer.
    bool send_connect_request();
    bool send_old_connect_request();

private:
    void on_download_reply(ReceivedBody body);
    void on_old_reply(ReceivedBody body);
    void on_download_accepted(const DownloadReply& reply);
    void on_old_accepted(const PullReply& reply);
    // Common to both accepted replies: the round trip, the SSRC, the
    // receiver, the information and the start. info may be null.
    void accept(uint32_t ssrc, uint32_t sample, const SourceInfo* info, uint16_t packet_rate);
    void set_server_latency(uint32_t max_latency);
    void fail(uint32_t stop_code);

    std::shared_ptr<UDPNetwork> m_network;
    // Held by stop and, with the serialize flag, by data handling: apart
    // from the source mutex, which must stay a leaf lock, and recursive so
    // that a handler may stop the source from within its data.
    boost::recursive_mutex m_serialize_mutex;
    bool m_serialize = false;
    std::string m_host;
    uint16_t m_port = 0;
    std::string m_path;
    int32_t m_cache_size = -1;
    unsigned long& m_previous_ssrc;
    QoSSettings m_qos;
};
