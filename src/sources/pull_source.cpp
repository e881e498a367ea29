/*
 * Asks a server for a stream over UDP and keeps asking through redirects and, when reconnecting is
 * on, through failures. A connect binds a local port, resolves the host, installs a new channel
 * and sends the pull request; the reply then starts the network source, moves to another host or
 * fails. A failure is either reported or turned into a delayed re-pull, which repeats the connect
 * with the stored host and port. The settings given to configure go into each request, so it has
 * to come before start. The host, the QoS settings and the previous SSRC carry over from one
 * attempt to the next.
 */
#include "sources/pull_source.h"

#include <algorithm>
#include <chrono>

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

const char* const PULL_REPLY = "pull_source::on_ravo_reply";
const char* const RAVO_MESSAGE = "pull_source::on_ravo_message";
const int s_pending_reads = 10;

// Called for statuses that are neither an acceptance nor a redirect. Status 4 gives
// STOP_UNAVAILABLE and 5 gives STOP_REPLY_STATUS_3_5, while a status not listed, such as 7, counts
// as a plain refusal.
uint32_t stop_code_for_pull_status(uint32_t status) {
    switch (status) {
    case 1:
    case 2:
    case 4:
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

// The id is the little-endian 32-bit value at bytes 8 to 11. A body shorter than the header gives
// 0 instead of a read past its end.
uint32_t message_id(ReceivedBody body) { return body.size >= BODY_HEADER_SIZE ? load_u32le(body.data + 8) : 0; }

}  // namespace

// previous_ssrc stays a reference: the variable belongs to the caller, must outlive this source
// and changes with each request sent and each pull accepted.
pull_source::pull_source(network_source_status_handler* status, stream_guid const& stream_id,
                         boost::asio::io_service& io, unsigned long& previous_ssrc)
    : network_source(status, nullptr, stream_id, io), m_repull_timer(io), m_previous_ssrc(previous_ssrc) {
    KEST_LOG(LOG_INFO) << "pull_source::pull_source() " << id_text();
}

pull_source::~pull_source() { KEST_LOG(LOG_INFO) << "pull_source::~pull_source() " << id_text(); }

// Only stores the values; send_pull_source reads them for each request. An accepted reply may
// change m_qos and m_progressive, so a later re-pull sends the changed values and not the ones
// given here.
void pull_source::configure(node_guid const& client_id, session_guid const& session_id, QoSSettings const& qos,
                            bool serialize, float resume_position, std::string const& interface_name,
                            bool file_transfer, bool progressive, int cache_size, int channel_rate) {
    m_client_id = client_id;
    m_session_id = session_id;
    m_qos = qos;
    m_serialize = serialize;
    m_resume_position = resume_position;
    m_interface_name = interface_name;
    m_request_file_transfer = file_transfer;
    m_progressive = progressive;
    m_cache_size = cache_size;
    m_channel_rate = channel_rate;
}

// True means that the request was made up and passed on, not that the server accepted; that is
// known only when the reply reaches on_ravo_reply.
bool pull_source::start(std::shared_ptr<UDPNetwork> network, std::string host, unsigned short port,
                        std::shared_ptr<CBufferPool> pool, bool reconnect, unsigned long ssrc,
                        bool source_reconnect) {
    KEST_LOG(LOG_INFO) << "pull_source::start id = " << id_text();
    m_session_pool = std::move(pool);
    m_source_reconnect = source_reconnect;
    return connect(std::move(network), std::move(host), port, reconnect, ssrc);
}

bool pull_source::stop() {
    // Cancelling does not reach a wait whose callback is already queued. The new generation makes
    // that callback do nothing.
    ++m_repull_generation;
    m_repull_timer.cancel();
    if (m_network) m_network->stop();
    return network_source::stop();
}

bool pull_source::connect(std::shared_ptr<UDPNetwork> network, std::string host, unsigned short port,
                          bool reconnect, unsigned long ssrc) {
    // Both kinds of failure become false here, but they differ: FAILED has already gone through
    // network_failure, while NO_BUFFER has only been logged.
    return connect_once(std::move(network), std::move(host), port, reconnect, ssrc) == connect_result::SENT;
}

pull_source::connect_result pull_source::connect_once(std::shared_ptr<UDPNetwork> network, std::string host,
                                                      unsigned short port, bool reconnect, unsigned long ssrc) {
    m_state = CONNECTION_CONNECTING;
    m_reconnect = reconnect;
    m_stop_code = STOP_NONE;
    // Compared as 32-bit values: with 41 as the previous SSRC, a request for 41 starts the channel
    // with 42. Zero is passed on as it is.
    uint32_t stream_ssrc = uint32_t(ssrc);
    // The server must not take the new stream for the one it sent last.
    if (stream_ssrc != 0 && stream_ssrc == uint32_t(m_previous_ssrc)) ++stream_ssrc;

    // On a re-pull the argument is m_network itself, so the same object is stopped here and
    // started again by bind_local_port.
    if (m_network) m_network->stop();
    m_network = std::move(network);
    if (!m_network || !bind_local_port()) {
        m_stop_code = STOP_NETWORK_FAILED;
        network_failure();
        return connect_result::FAILED;
    }
    m_host = std::move(host);
    m_port = port;
    // Only a fresh connect goes back to the first delay. During a series of re-pulls the delay
    // reached so far must stay, or it would never grow.
    if (reconnect && !m_repulling) m_repull_delay_s = FIRST_REPULL_DELAY_S;
    KEST_LOG(LOG_WARNING) << "pull_source::connect host:port = " << m_host << ":" << m_port << " id=" << id_text();

    boost::asio::ip::udp::endpoint server;
    if (!resolve_udp_v4(m_host, m_port, server)) {
        KEST_LOG(LOG_ERROR) << "pull_source::connect host:port = " << m_host << ":" << m_port
                            << " failed resolving.";
        m_stop_code = STOP_RESOLVE_FAILED;
        network_failure();
        return connect_result::FAILED;
    }
    // The channel has to be in place before the request is made: send_control releases the message
    // when there is none, and send_pull_source reads the new SSRC from it.
    init_network(stream_ssrc, std::make_shared<UDPSendRecv>(m_io_service, m_network, server, 0, m_serialize));
    if (!send_pull_source()) {
        KEST_LOG(LOG_ERROR) << "pull_source::start send_pull_source failed.";
        return connect_result::NO_BUFFER;
    }
    m_network->gogo();
    return connect_result::SENT;
}

bool pull_source::bind_local_port() {
    // The port counter picks the candidates and the lambda tries to start the network on one; a
    // result of 0 means that no port was bound.
    const uint16_t port = pull_source_ports().bind(
        [this](uint16_t candidate) { return m_network->start(candidate, nullptr, s_pending_reads); });
    return port != 0;
}

bool pull_source::send_pull_source() {
    CBuffer* buffer = take_message_buffer(*m_pool, "pull_source::send_pull_source");
    if (!buffer) return false;
    PullRequest request;
    request.rtt = int32_t(m_qos.rtt);
    request.max_latency = m_qos.max_latency;
    request.client_id = m_client_id;
    request.session_id = m_session_id;
    request.stream_id = m_stream_id;
    request.serialize = m_serialize;
    // Names the stream before this one, so it must be read before the new channel's SSRC replaces
    // it below. If 42 came last, a re-pull starts its channel with 43, sends 42 as previous and
    // then stores 43.
    request.previous_ssrc = uint32_t(m_previous_ssrc);
    request.resume_position = m_resume_position;
    // The server may echo this time in its reply, from which on_accepted measures the round trip.
    request.sender_time = Utils::TimeUtils::getTickCount();
    request.progressive = m_progressive;
    request.source_reconnect = m_source_reconnect;
    request.file_transfer = m_request_file_transfer;
    request.cache_size = m_cache_size;
    request.channel_rate = m_channel_rate;
    write_message(*buffer, write_pull_request, request);
    if (m_channel) m_previous_ssrc = m_channel->getSSRC();
    send_control(buffer, true, false, true);
    return true;
}

bool pull_source::reconnect(const boost::system::error_code& error) {
    // A cancelled wait ends here. A redirect calls this directly with an empty error code, which
    // lets the connect go ahead.
    if (error) return false;
    KEST_LOG(LOG_INFO) << "pull_source::reconnect - " << m_host << ":" << m_port << "/" << id_text();
    const connect_result result = connect_once(m_network, m_host, m_port, m_reconnect, m_previous_ssrc);
    // The old channel is gone with its request: nothing else would end
    // this connect.
    if (result == connect_result::NO_BUFFER) fail(STOP_NETWORK_FAILED);
    return result == connect_result::SENT;
}

void pull_source::network_failure() {
    // Without reconnecting, the network source reports the failure. Otherwise nothing is reported,
    // and the source waits in CONNECTION_REPULL_PENDING for the timer.
    if (!m_reconnect) {
        network_source::network_failure();
        return;
    }
    m_state = CONNECTION_REPULL_PENDING;
    m_repulling = true;
    m_stopped = true;
    arm_repull(m_repull_delay_s);
    // Doubled after use, so this wait still has the old length. A first delay of 1 s with a limit
    // of 8 s would give waits of 1, 2, 4, 8 and 8 s.
    m_repull_delay_s = std::min(m_repull_delay_s * 2, MAX_REPULL_DELAY_S);
}

void pull_source::arm_repull(int delay_s) {
    // Arming again abandons a wait still pending.
    const uint32_t generation = ++m_repull_generation;
    m_repull_timer.expires_after(std::chrono::seconds(delay_s));
    // The callback's pointer keeps the source alive until the wait ends or is cancelled.
    std::shared_ptr<pull_source> self = std::static_pointer_cast<pull_source>(shared_from_this());
    m_repull_timer.async_wait([self, generation](const boost::system::error_code& error) {
        if (generation == self->m_repull_generation) self->reconnect(error);
    });
}

void pull_source::fail(uint32_t stop_code) {
    // The code goes in first, because network_failure reports the one it finds.
    m_stop_code = stop_code;
    network_failure();
}

void pull_source::on_ravo_reply(CBuffer* reply) {
    // The body refers to the reply's buffer, so the buffer is released only after on_pull_reply is
    // done. In the other branch the network source takes the reply over, release included.
    const ReceivedBody body = received_body(*reply);
    if (message_id(body) != SESSIONMGMT_PULL_SOURCE) {
        network_source::on_ravo_reply(reply);
        return;
    }
    on_pull_reply(body);
    reply->release();
}

void pull_source::on_pull_reply(ReceivedBody body) {
    PullReply reply;
    // A reply that cannot be read would leave the connect waiting for good.
    if (!read_pull_reply(body, reply, PULL_REPLY)) {
        fail(STOP_REFUSED);
        return;
    }
    if (reply.status == PULL_STATUS_ACCEPTED) {
        on_accepted(reply);
    } else if (reply.status == PULL_STATUS_REDIRECT) {
        on_redirect(body);
    } else {
        KEST_LOG(LOG_INFO) << "pull_source::on_ravo_reply SESSIONMGMT_PULL_SOURCE id = " << id_text() << " error - "
                           << int32_t(reply.status);
        fail(stop_code_for_pull_status(reply.status));
    }
}

void pull_source::on_accepted(const PullReply& reply) {
    KEST_LOG(LOG_INFO) << "pull_source::on_ravo_reply SESSIONMGMT_PULL_SOURCE id = " << id_text() << " all ok.";
    // Stands unless the reply echoes the sender time, as does the false for progressive below.
    uint32_t sample = UNMEASURED_SAMPLE_MS;
    m_progressive = false;
    if (reply.has_max_latency) m_qos.max_latency = clamp_server_latency(reply.max_latency);
    if (reply.has_echo) {
        sample = round_trip_sample(Utils::TimeUtils::getTickCount(), reply.echoed_time);
        m_progressive = reply.progressive;
    }
    m_repulling = false;
    // Acceptance ends the row of redirects, so the next pull may be redirected MAX_REDIRECTS times
    // again.
    m_redirects = 0;
    // Has to follow the sample and come before init_qos, which takes the completed settings.
    derive_unset_qos(m_qos, sample);
    if (m_channel) m_channel->setSSRC(reply.ssrc);
    // The server's choice replaces the SSRC stored when the request was sent. The next request
    // names it as previous, and create_receiver_from uses it for a receiver made later.
    m_previous_ssrc = reply.ssrc;
    m_state = CONNECTION_CONNECTED;
    m_stop_code = STOP_NONE;

    // Stays null when the reply has no source info. The data handler is then told of a source
    // without info, and the receiver is left to a later V2_SOURCE_INFO message.
    SourceInfo* info = nullptr;
    if (reply.has_info) {
        init_qos(reply.ssrc, m_qos, unsigned(get_max_packet_rate(reply.info.packet_rate)), m_progressive);
        m_info = reply.info;
        m_stream_id = stream_guid(m_info.stream_id, sizeof m_info.stream_id);
        info = &m_info;
    }
    m_has_info = reply.has_info;
    if (m_data_handler) m_data_handler->on_data_source_new_info(shared_from_this(), info);
    network_source::start();
}

void pull_source::on_redirect(ReceivedBody body) {
    std::string host;
    if (!read_pull_redirect(body, host, PULL_REPLY)) {
        fail(STOP_REFUSED);
        return;
    }
    // Servers that send each other the client would keep it connecting.
    if (++m_redirects > MAX_REDIRECTS) {
        KEST_LOG(LOG_WARNING) << "pull_source::on_ravo_reply SESSIONMGMT_PULL_SOURCE id = " << id_text()
                              << " redirected " << MAX_REDIRECTS << " times in a row, failed.";
        fail(STOP_REFUSED);
        return;
    }
    KEST_LOG(LOG_INFO) << "pull_source::on_ravo_reply SESSIONMGMT_PULL_SOURCE id = " << id_text() << " redirect.";
    // Only the host changes: the connect that follows resolves it with the port already in use.
    m_host = host;
    reconnect(boost::system::error_code());
}

CBuffer* pull_source::on_ravo_message(CBuffer* request) {
    const ReceivedBody body = received_body(*request);
    const uint32_t id = message_id(body);
    if (id == V2_REPULL_SOURCE) {
        CBuffer* ack = on_repull(body);
        request->release();
        return ack;
    }
    // The same message is read twice: here for the packet rate that a missing receiver needs, then
    // by the network source, which answers it and takes over the buffer.
    if (id == V2_SOURCE_INFO) create_receiver_from(body);
    return network_source::on_ravo_message(request);
}

void pull_source::create_receiver_from(ReceivedBody body) {
    // A message too short for its block is refused, with its warning, by
    // the network source's own reading.
    if (receiver() || body.size < 13 + SourceInfo::SIZE || body.data[12] == 0) return;
    SourceInfoMessage message;
    if (!read_source_info(body, message, RAVO_MESSAGE)) return;
    // A reply without info leaves m_qos complete and the accepted SSRC in m_previous_ssrc, so only
    // the packet rate was still to come.
    init_qos(m_previous_ssrc, m_qos, unsigned(get_max_packet_rate(message.info.packet_rate)), false);
}

CBuffer* pull_source::on_repull(ReceivedBody body) {
    std::string host;
    // A request that cannot be read gets no answer and leaves the host, the info and the timer as
    // they were.
    if (!read_repull_source(body, host, RAVO_MESSAGE)) return nullptr;
    KEST_LOG(LOG_INFO) << "pull_source::on_ravo_message V2_REPULL_SOURCE id = " << id_text() << " host = " << host;
    m_host = host;
    m_has_info = false;
    m_info = SourceInfo();
    // The null tells the data handler that the info it was given no longer holds, before the new
    // connect begins.
    if (m_data_handler) m_data_handler->on_data_source_new_info(shared_from_this(), nullptr);
    // The connect replaces the channel that brings this request: it runs
    // after the answer has left on that channel.
    arm_repull(0);
    // With an empty pool the request goes unanswered, but the re-pull armed above still takes
    // place.
    CBuffer* ack = take_message_buffer(*m_pool, "pull_source::on_ravo_message - V2_REPULL_SOURCE");
    if (ack) write_message(*ack, write_status_reply, uint32_t(V2_REPULL_SOURCE), 0u);
    return ack;
}
