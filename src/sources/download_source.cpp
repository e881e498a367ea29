#include "sources/download_source.h"

#include <algorithm>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"
#include "foundation/utils.h"
#include "network/resolve.h"
#include "network/udp_network.h"
#include "network/udp_send_recv.h"
#include "qos/packet_rate.h"
#include "sources/control_messages.h"
#include "sources/local_port_counter.h"
#include "sources/message_buffer.h"

namespace {

const char* const REPLY = "download_source::on_ravo_reply";
const int s_pending_reads = 10;

uint32_t stop_code_for_download_status(uint32_t status) {
    switch (status) {
    case 1:
    case 4:
    case 7:
        return STOP_UNAVAILABLE;
    case 3:
    case 5:
        return STOP_REPLY_STATUS_3_5;
    case 8:
        return STOP_REPLY_STATUS_8;
    case 10:
        return STOP_REPLY_STATUS_10;
    default:
        return STOP_REFUSED;
    }
}

// The older reply's status 7 names another host; a download follows none.
uint32_t stop_code_for_old_status(uint32_t status) {
    return status == 2 ? uint32_t(STOP_UNAVAILABLE) : stop_code_for_download_status(status);
}

uint32_t message_id(ReceivedBody body) { return body.size >= BODY_HEADER_SIZE ? load_u32le(body.data + 8) : 0; }

}  // namespace

download_source::download_source(network_source_status_handler* status, boost::asio::io_service& io,
                                 std::string const& path, stream_guid const& stream_id,
                                 unsigned long& previous_ssrc)
    : network_source(status, nullptr, stream_id, io), m_path(path), m_previous_ssrc(previous_ssrc) {
    KEST_LOG(LOG_INFO) << "download_source::download_source() " << m_path;
}

download_source::~download_source() { KEST_LOG(LOG_INFO) << "download_source::~download_source() " << m_path; }

void download_source::configure(node_guid const& client_id, session_guid const& session_id,
                                QoSSettings const& qos, bool serialize, unsigned long long,
                                std::string const&, bool file_transfer, bool progressive, int cache_size, int) {
    m_serialize = serialize;
    m_client_id = client_id;
    m_session_id = session_id;
    m_qos = qos;
    // There is no receiver yet: the flag waits in the network source.
    set_file_transfer(file_transfer);
    m_progressive = progressive;
    m_cache_size = cache_size;
}

bool download_source::start(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port,
                            std::shared_ptr<CBufferPool>, unsigned long ssrc) {
    KEST_LOG(LOG_INFO) << "download_source::start path = " << m_path;
    if (m_path.size() >= PATH_LIMIT) {
        KEST_LOG(LOG_ERROR) << "download_source::start - path too long";
        m_stop_code = STOP_UNAVAILABLE;
        return false;
    }
    return connect(std::move(network), host, port, ssrc);
}

bool download_source::stop() {
    boost::lock_guard<boost::recursive_mutex> hold(m_serialize_mutex);
    if (m_network) m_network->stop();
    return network_source::stop();
}

bool download_source::connect(std::shared_ptr<UDPNetwork> network, std::string const& host, unsigned short port,
                              unsigned long ssrc) {
    m_state = CONNECTION_CONNECTING;
    m_stop_code = STOP_NONE;
    uint32_t stream_ssrc = uint32_t(ssrc);
    // The server must not take the new stream for the one it sent last.
    if (stream_ssrc != 0 && stream_ssrc == uint32_t(m_previous_ssrc)) ++stream_ssrc;

    if (m_network) m_network->stop();
    m_network = std::move(network);
    const uint16_t local_port = m_network ? download_source_ports().bind([this](uint16_t candidate) {
        return m_network->start(candidate, nullptr, s_pending_reads);
    })
                                          : 0;
    if (local_port == 0) {
        fail(STOP_NETWORK_FAILED);
        return false;
    }
    m_host = host;
    m_port = port;
    KEST_LOG(LOG_WARNING) << "download_source::connect host:port = " << m_host << ":" << m_port
                          << " path=" << m_path;

    boost::asio::ip::udp::endpoint server;
    if (!resolve_udp_v4(m_host, m_port, server)) {
        KEST_LOG(LOG_ERROR) << "download_source::connect host:port = " << m_host << ":" << m_port
                            << " failed resolving.";
        fail(STOP_RESOLVE_FAILED);
        return false;
    }
    if (!init_network(stream_ssrc, std::make_shared<UDPSendRecv>(m_io_service, m_network, server, 0, m_serialize)))
        return false;
    if (!send_connect_request()) {
        KEST_LOG(LOG_ERROR) << "download_source::start send_connect_request failed.";
        return false;
    }
    m_network->gogo();
    return true;
}

bool download_source::send_connect_request() {
    CBuffer* buffer = take_message_buffer(*m_pool, "download_source::send_download_source_request");
    if (!buffer) return false;
    DownloadRequest request;
    request.max_latency = m_qos.max_latency;
    request.rtt = int32_t(m_qos.rtt);
    request.adaptive_latency = m_qos.adaptive_latency;
    request.stream_id = m_stream_id;
    request.session_id = m_session_id;
    request.serialize = m_serialize;
    request.previous_ssrc = uint32_t(m_previous_ssrc);
    request.speed = m_file_transfer ? 2 : m_progressive ? 1 : 0;
    request.cache_size = m_cache_size;
    request.sender_time = Utils::TimeUtils::getTickCount();
    request.path = m_path;
    if (!write_message(*buffer, write_download_request, request)) {
        buffer->release();
        return false;
    }
    if (m_channel) m_previous_ssrc = m_channel->getSSRC();
    send_control(buffer, true, false, true);
    return true;
}

bool download_source::send_old_connect_request() {
    CBuffer* buffer = take_message_buffer(*m_pool, "download_source::send_old_connect_request");
    if (!buffer) return false;
    PullRequest request;
    request.rtt = int32_t(m_qos.rtt);
    request.max_latency = m_qos.max_latency;
    request.client_id = m_client_id;
    request.session_id = m_session_id;
    request.stream_id = m_stream_id;
    request.serialize = m_serialize;
    request.previous_ssrc = uint32_t(m_previous_ssrc);
    request.sender_time = Utils::TimeUtils::getTickCount();
    request.progressive = m_progressive;
    request.source_reconnect = false;
    request.file_transfer = m_file_transfer;
    request.cache_size = m_cache_size;
    request.channel_rate = 0;
    request.trailer[0] = request.trailer[1] = 0;
    write_message(*buffer, write_pull_request, request);
    if (m_channel) m_previous_ssrc = m_channel->getSSRC();
    send_control(buffer, true, false, true);
    return true;
}

void download_source::on_message(CBuffer* packet) {
    if (!m_serialize) {
        network_source::on_message(packet);
        return;
    }
    boost::lock_guard<boost::recursive_mutex> hold(m_serialize_mutex);
    network_source::on_message(packet);
}

void download_source::on_ravo_reply(CBuffer* reply) {
    const ReceivedBody body = received_body(*reply);
    switch (message_id(body)) {
    case V2_DOWNLOAD_SOURCE:
        on_download_reply(body);
        break;
    case SESSIONMGMT_PULL_SOURCE:
        on_old_reply(body);
        break;
    default:
        network_source::on_ravo_reply(reply);
        return;
    }
    reply->release();
}

void download_source::fail(uint32_t stop_code) {
    m_stop_code = stop_code;
    network_failure();
}

void download_source::on_download_reply(ReceivedBody body) {
    DownloadReply reply;
    // A reply that cannot be read would leave the connect waiting for good.
    if (!read_download_reply(body, reply, REPLY)) {
        fail(STOP_REFUSED);
        return;
    }
    if (reply.status == DOWNLOAD_STATUS_ACCEPTED) {
        on_download_accepted(reply);
    } else if (reply.status == DOWNLOAD_STATUS_USE_OLDER) {
        // The download request has been answered: nothing else would end
        // this connect.
        if (!send_old_connect_request()) fail(STOP_NETWORK_FAILED);
    } else {
        KEST_LOG(LOG_INFO) << "download_source::on_ravo_reply V2_DOWNLOAD_SOURCE path = " << m_path << " error - "
                           << reply.status;
        fail(stop_code_for_download_status(reply.status));
    }
}

void download_source::on_old_reply(ReceivedBody body) {
    PullReply reply;
    if (!read_pull_reply(body, reply, REPLY)) {
        fail(STOP_REFUSED);
        return;
    }
    if (reply.status == PULL_STATUS_ACCEPTED) {
        on_old_accepted(reply);
        return;
    }
    KEST_LOG(LOG_INFO) << "download_source::on_ravo_reply SESSIONMGMT_PULL_SOURCE path = " << m_path
                       << " error - " << reply.status;
    fail(stop_code_for_old_status(reply.status));
}

void download_source::set_server_latency(uint32_t max_latency) {
    m_qos.max_latency = clamp_server_latency(max_latency);
}

void download_source::on_download_accepted(const DownloadReply& reply) {
    KEST_LOG(LOG_INFO) << "download_source::on_ravo_reply V2_DOWNLOAD_SOURCE path = " << m_path << " all ok.";
    m_progressive = false;
    set_file_transfer(false);
    set_server_latency(reply.max_latency);
    const uint32_t sample = round_trip_sample(Utils::TimeUtils::getTickCount(), reply.echoed_time);
    switch (reply.speed) {
    case 0:
        break;
    case 2:
        set_file_transfer(true);
        m_progressive = true;
        break;
    case 1:
        m_progressive = true;
        break;
    default:
        KEST_LOG(LOG_ERROR) << "download_source::on_ravo_reply - unexpected speed value. path= " << m_path;
        break;
    }
    SourceInfo info;
    info.packet_rate = reply.packet_rate;
    info.cache_hint = reply.cache_hint;
    info.value10 = reply.pair[0];
    info.value11 = reply.pair[1];
    info.duration = uint32_t(reply.duration_ms / 1000);
    info.streamType = reply.stream_type;
    accept(reply.ssrc, sample, &info, reply.packet_rate);
}

void download_source::on_old_accepted(const PullReply& reply) {
    KEST_LOG(LOG_INFO) << "download_source::on_ravo_reply SESSIONMGMT_PULL_SOURCE path = " << m_path
                       << " all ok.";
    if (reply.has_max_latency) set_server_latency(reply.max_latency);
    const uint32_t sample = reply.has_echo ? round_trip_sample(Utils::TimeUtils::getTickCount(), reply.echoed_time)
                                           : UNMEASURED_SAMPLE_MS;
    const SourceInfo* info = reply.has_info ? &reply.info : nullptr;
    accept(reply.ssrc, sample, info, info ? info->packet_rate : 0);
}

void download_source::accept(uint32_t ssrc, uint32_t sample, const SourceInfo* info, uint16_t packet_rate) {
    derive_unset_qos(m_qos, sample);
    if (m_channel) m_channel->setSSRC(ssrc);
    m_previous_ssrc = ssrc;
    m_state = CONNECTION_CONNECTED;
    m_stop_code = STOP_NONE;

    init_qos(ssrc, m_qos, unsigned(get_max_vod_packet_rate(packet_rate)), m_progressive);
    {
        boost::lock_guard<boost::mutex> hold(m_mutex);
        m_info = info ? *info : SourceInfo();
        m_has_info = info != nullptr;
    }
    if (m_data_handler) m_data_handler->on_data_source_new_info(shared_from_this(), info ? &m_info : nullptr);
    network_source::start();
}
