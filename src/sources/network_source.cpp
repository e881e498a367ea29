#include "sources/network_source.h"

#include <algorithm>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"
#include "foundation/utils.h"
#include "qos/qos_recv.h"
#include "sources/control_messages.h"
#include "sources/message_buffer.h"

namespace {

// The time of day in milliseconds, low 32 bits: what the server echoes, so
// the round trip is measured on the same clock.
uint32_t wall_ms() {
    const int64_t us = Utils::TimeUtils::queryPerformanceCounter();
    return uint32_t(us * 1000 / int64_t(Utils::TimeUtils::queryPerformanceFrequency()));
}

uint32_t distance(uint32_t a, uint32_t b) { return a > b ? a - b : b - a; }

bool moved(uint32_t current, uint32_t target) {
    const uint32_t d = distance(current, target);
    return d > 10 && double(d) > 0.2 * double(current);
}

constexpr size_t PACKET_HEADER = 12;
const char* const RAVO_MESSAGE = "network_source::on_ravo_message";
const char* const RAVO_REPLY = "network_source::on_ravo_reply";

}  // namespace

network_source::network_source(network_source_status_handler* status, data_source_data_handler* data,
                               stream_guid const& stream_id, boost::asio::io_service& io)
    : data_source(data, stream_id),
      m_connection_timer(io),
      m_multicast_timer(io),
      m_tail_timer(io),
      m_status_handler(status),
      m_io_service(io),
      m_pool(std::make_shared<CBufferPool>(1452, 0)) {
    KEST_LOG(LOG_INFO) << "network_source::network_source id = " << id_text();
    m_pool->set_size(POOL_START);
}

network_source::~network_source() {
    m_connection_timer.cancel();
    m_tail_timer.cancel();
    KEST_LOG(LOG_INFO) << "network_source::~network_source id = " << id_text();
    // The channel keeps a plain pointer to this handler.
    if (m_channel) m_channel->stop();
}

std::shared_ptr<network_source> network_source::self() {
    return std::static_pointer_cast<network_source>(shared_from_this());
}

void network_source::set_status_handler(network_source_status_handler* handler) {
    m_status_handler = handler;
}

bool network_source::init_network(unsigned long ssrc, std::shared_ptr<SendRecvInterface> channel) {
    KEST_LOG(LOG_INFO) << "network_source::init_network id = " << id_text();
    if (m_channel) m_channel->stop();
    m_channel = std::move(channel);
    if (m_channel) {
        m_channel->setSSRC(ssrc);
        m_channel->start(this);
    }
    m_ssrc = uint32_t(ssrc);
    return true;
}

bool network_source::init_qos(unsigned long ssrc, QoSSettings const& settings, unsigned int max_packet_rate,
                              bool progressive) {
    KEST_LOG(LOG_INFO) << "network_source::init_qos id = " << id_text();
    std::shared_ptr<QoSRecv> receiver = m_receiver;
    if (!receiver) {
        const uint16_t rate = uint16_t(std::min<unsigned int>(max_packet_rate, UINT16_MAX));
        receiver = std::make_shared<QoSRecv>(this, this, rate, settings.max_latency_u16(), progressive);
        receiver->set_file_transfer(m_file_transfer);
    }
    {
        boost::lock_guard<boost::mutex> hold(m_mutex);
        m_max_packet_rate = max_packet_rate;
        m_progressive = progressive;
        m_max_latency = settings.max_latency;
        m_receiver = receiver;
    }
    receiver->SetSSRC(uint32_t(ssrc));
    receiver->configure_qos(settings);
    return true;
}

bool network_source::start() {
    if (!m_stopped) return false;
    KEST_LOG(LOG_INFO) << "network_source::start id = " << id_text();
    m_stopped = false;
    m_start_time = Clock::monotonic_us();
    m_last_reply_time = m_start_time;
    arm_connection_timer(FIRST_PASS_US);
    arm_tail_timer();
    return true;
}

bool network_source::stop() {
    m_connection_timer.cancel();
    m_tail_timer.cancel();
    if (m_channel) {
        m_channel->stop();
        m_channel.reset();
    }
    std::shared_ptr<QoSRecv> receiver;
    {
        boost::lock_guard<boost::mutex> hold(m_mutex);
        receiver.swap(m_receiver);
    }
    if (receiver) receiver->stop();
    m_info = SourceInfo();
    if (m_stopped) return false;
    m_stopped = true;
    KEST_LOG(LOG_INFO) << "network_source::stop id = " << id_text();
    return true;
}

uint32_t network_source::life_time() {
    if (m_start_time == NOT_SET || m_last_reply_time == NOT_SET) return 0;
    return uint32_t((m_last_reply_time - m_start_time) / 1000000);
}

void network_source::network_failure() {
    if (!connection_active(m_state)) return;
    m_state = CONNECTION_IDLE;
    m_connection_timer.cancel();
    if (m_status_handler) m_status_handler->on_network_source_fatal_error(self());
}

void network_source::on_send_failed(CBuffer* request, SR_SendError error) {
    KEST_LOG(LOG_INFO) << "network_source::on_send_failed id = " << id_text() << " error = " << int(error);
    if (request) request->release();
    m_stop_code = STOP_NO_REPLY;
    network_failure();
}

void network_source::on_recv_failed(SR_SendError error) {
    KEST_LOG(LOG_INFO) << "network_source::on_recv_failed id = " << id_text() << " error = " << int(error);
    m_stop_code = STOP_NETWORK_FAILED;
    network_failure();
}

CBuffer* network_source::on_sendrecv_need_buffer() { return get_qos_buffer(); }

CBuffer* network_source::get_qos_buffer() {
    if (!m_pool) return nullptr;
    if (CBuffer* buffer = m_pool->GetBuffer()) return buffer;
    const uint32_t total = m_pool->get_total();
    if (total < POOL_LIMIT) {
        KEST_LOG(LOG_WARNING) << "network_source::get_qos_buffer - not enought buffers, increasing.";
        m_pool->set_size(total + POOL_STEP);
        return m_pool->GetBuffer();
    }
    KEST_LOG(LOG_ERROR) << "network_source::get_qos_buffer - no more buffers.";
    return nullptr;
}

bool network_source::send_qos_buffer(CBuffer* request) {
    if (!m_channel) {
        request->release();
        return false;
    }
    return m_channel->send_message(request, nullptr, true, false);
}

bool network_source::send_control(CBuffer* message, bool reliable, bool single, bool resend) {
    if (!m_channel) {
        message->release();
        return false;
    }
    m_channel->send_ravo_message(message, reliable, single, resend, false);
    return true;
}

bool network_source::get_send_stats(NetSendStats* net, ArqSendStats* arq) {
    boost::lock_guard<boost::mutex> hold(m_mutex);
    if (net) *net = m_send_net;
    if (arq) *arq = m_send_arq;
    return true;
}

bool network_source::get_recv_stats(NetRecvStats* net, ArqRecvStats* arq) {
    boost::lock_guard<boost::mutex> hold(m_mutex);
    if (net) *net = m_recv_net;
    if (arq) *arq = m_recv_arq;
    return true;
}

void network_source::set_file_transfer(bool file_transfer) {
    m_file_transfer = file_transfer;
    if (std::shared_ptr<QoSRecv> r = receiver()) r->set_file_transfer(file_transfer);
}

void network_source::refresh() { m_last_reply_time = Clock::monotonic_us(); }

void network_source::arm_connection_timer(int64_t delay_us) {
    std::weak_ptr<data_source> weak = weak_from_this();
    m_connection_timer.expires_after(Clock::steady::duration(delay_us));
    m_connection_timer.async_wait([weak](const boost::system::error_code& error) {
        if (std::shared_ptr<data_source> source = weak.lock())
            static_cast<network_source*>(source.get())->check_connection_status(error);
    });
}

void network_source::arm_tail_timer() {
    std::weak_ptr<data_source> weak = weak_from_this();
    m_tail_timer.expires_after(Clock::steady::duration(TAIL_POLL_US));
    m_tail_timer.async_wait([weak](const boost::system::error_code& error) {
        if (std::shared_ptr<data_source> source = weak.lock())
            static_cast<network_source*>(source.get())->poll_tail(error);
    });
}

void network_source::poll_tail(const boost::system::error_code& error) {
    if (error || m_stopped) return;
    // While packets arrive the receiver runs its release and request checks
    // on each; once they stop, the last ones would stay held without a poll.
    if (!m_datagram_since_tick) {
        if (std::shared_ptr<QoSRecv> r = receiver()) r->queueBuffer(nullptr);
    }
    m_datagram_since_tick = false;
    if (!m_stopped) arm_tail_timer();
}

void network_source::check_connection_status(const boost::system::error_code& error) {
    if (error) return;
    if (!connection_active(m_state) || m_stopped) return;
    if (m_last_reply_time == NOT_SET || Clock::monotonic_us() - m_last_reply_time > TIME_OUT_US) {
        KEST_LOG(LOG_WARNING) << "network_source::check_connection_status - " << id_text() << " - TIME OUT";
        m_stop_code = STOP_NO_REPLY;
        network_failure();
        return;
    }
    CBuffer* buffer = m_pool->GetBuffer();
    if (!buffer) {
        KEST_LOG(LOG_ERROR) << "network_source::check_connection_status - no keepalive buffers";
        arm_connection_timer(PASS_INTERVAL_US);
        return;
    }
    const std::shared_ptr<QoSRecv> r = receiver();
    if (m_keepalive_count++ % 3 == 0) send_arq_histogram();

    KeepAliveRequest request;
    bool rate_warning = false;
    if (r) {
        request.flowcontrol = uint8_t(r->flow_control());
        r->GetNetworkStats(&request.net);
        r->GetArqStats(&request.arq);
        rate_warning = int32_t(request.net.PacketRate) > int32_t(m_max_packet_rate);
        boost::lock_guard<boost::mutex> hold(m_mutex);
        m_recv_net = request.net;
        m_recv_arq = request.arq;
    }
    request.sender_time = wall_ms();
    write_message(*buffer, write_keep_alive, request);
    send_control(buffer, true, true, false);

    if (rate_warning && m_status_handler)
        m_status_handler->on_network_source_warning(self(), NETWORK_WARNING_PACKET_RATE);
    if (r) {
        QoSSettings settings;
        if (!adjust_qos(settings)) {
            m_stop_code = STOP_QOS_FAILED;
            network_failure();
        }
    }
    // A failure reported above ends the passes; its handler may even have
    // stopped the source.
    if (!m_stopped && connection_active(m_state)) arm_connection_timer(PASS_INTERVAL_US);
}

bool network_source::adjust_qos(QoSSettings& settings) {
    uint32_t J = 0;
    uint32_t R = UINT32_MAX;
    {
        boost::lock_guard<boost::mutex> hold(m_mutex);
        if (m_sample_count == 0) return true;
        for (uint32_t i = 0; i < m_sample_count; ++i) {
            J = std::max(J, m_samples[i].jitter);
            R = std::min(R, m_samples[i].rtt);
        }
    }
    R = std::max<uint32_t>(R, 30);
    J = std::max<uint32_t>(J, 30);
    if (J >= m_max_latency) {
        J = m_max_latency;
        KEST_LOG(LOG_DEBUG) << "network_source::adjust_qos - jitter over max; jitter=" << J
                            << " max latency=" << m_max_latency;
    }
    if (R >= m_max_latency) {
        KEST_LOG(LOG_DEBUG) << "network_source::adjust_qos - jitter over max; rtt=" << R
                            << " max latency=" << m_max_latency;
    }
    const std::shared_ptr<QoSRecv> r = receiver();
    if (!r || !r->query_qos(settings)) return false;
    if (!moved(settings.jitter, J) && !moved(settings.rtt, R)) return true;
    settings.jitter = J;
    settings.rtt = R;
    settings.max_latency = m_max_latency;
    CBuffer* buffer = take_message_buffer(*m_pool, "network_source::adjust_qos");
    if (!buffer) return true;
    if (!write_message(*buffer, write_update_qos, settings.max_latency, settings.rtt, settings.jitter)) {
        buffer->release();
        return true;
    }
    send_control(buffer, true, true, false);
    r->update_qos(settings);
    return true;
}

bool network_source::update_qos(QoSSettings const& settings) {
    std::shared_ptr<QoSRecv> r;
    {
        boost::lock_guard<boost::mutex> hold(m_mutex);
        if (settings.max_latency > m_max_latency) return false;
        r = m_receiver;
    }
    return r ? r->update_qos(settings) : false;
}

bool network_source::query_qos(QoSSettings& settings) {
    std::shared_ptr<QoSRecv> r;
    {
        boost::lock_guard<boost::mutex> hold(m_mutex);
        r = m_receiver;
    }
    return r ? r->query_qos(settings) : false;
}

void network_source::latency_updating() {
    if (m_status_handler) m_status_handler->on_network_source_latency_updating();
}

void network_source::latency_updated(unsigned long ms) {
    if (m_status_handler) m_status_handler->on_network_source_latency_updated(ms);
}

void network_source::on_stats_reset() {
    if (m_stopped) return;
    arm_connection_timer(PASS_INTERVAL_US);
}

void network_source::on_message(CBuffer* packet) {
    if (packet->length > PACKET_HEADER) {
        m_data_seen = true;
        ++m_data_datagrams;
    }
    if (m_packet_counter++ == 0) refresh();
    m_datagram_since_tick = true;
    if (std::shared_ptr<QoSRecv> r = receiver())
        r->queueBuffer(packet);
    else
        packet->release();
}

void network_source::queueBuffer(CBuffer* packet, unsigned long time90k, int seq) {
    if (m_stopped || !m_data_handler || packet->length < PACKET_HEADER) {
        packet->release();
        return;
    }
    packet->addOffset(int(PACKET_HEADER));
    packet->length -= uint32_t(PACKET_HEADER);
    m_data_handler->on_data_source_new_data(packet, seq, time90k);
}

bool network_source::pause() {
    if (m_stopped) return false;
    CBuffer* buffer = take_message_buffer(*m_pool, "network_source::pause");
    if (!buffer) return false;
    write_message(*buffer, write_pause);
    return send_control(buffer, true, false, true);
}

bool network_source::resume() {
    if (m_stopped) return false;
    CBuffer* buffer = take_message_buffer(*m_pool, "network_source::resume");
    if (!buffer) return false;
    write_message(*buffer, write_resume);
    return send_control(buffer, true, false, true);
}

bool network_source::seek(float position) {
    if (m_stopped) return false;
    CBuffer* buffer = take_message_buffer(*m_pool, "network_source::seek");
    if (!buffer) return false;
    write_message(*buffer, write_seek, position);
    if (!send_control(buffer, true, false, true)) return false;
    // Packets of the old position carry the old seek sequence and are dropped.
    if (std::shared_ptr<QoSRecv> r = receiver()) r->Reset((r->expected_progressive_seek_sequence() + 1) % 4);
    return true;
}

bool network_source::seek_by_bytes(long long offset) {
    if (m_stopped) return false;
    CBuffer* buffer = take_message_buffer(*m_pool, "network_source::seek");
    if (!buffer) return false;
    write_message(*buffer, write_seek_by_bytes, int64_t(offset));
    if (!send_control(buffer, true, false, true)) return false;
    if (std::shared_ptr<QoSRecv> r = receiver()) r->Reset((r->expected_progressive_seek_sequence() + 1) % 4);
    return true;
}

bool network_source::set_playrate(float rate) {
    if (m_stopped) return false;
    CBuffer* buffer = take_message_buffer(*m_pool, "network_source::set_playrate");
    if (!buffer) return false;
    write_message(*buffer, write_set_playrate, rate);
    return send_control(buffer, false, false, false);
}

bool network_source::disconnect(v2StopReason reason) {
    if (m_stopped) return false;
    for (int copy = 0; copy < 5; ++copy) {
        CBuffer* buffer = m_pool->GetBuffer();
        if (!buffer) return false;
        write_message(*buffer, write_stop, uint8_t(reason));
        send_control(buffer, false, false, false);
    }
    return true;
}

bool network_source::migrate(std::string const& name, int seq, bool smooth, int ceiling, int index) {
    KEST_LOG(LOG_DEBUG) << "network_source::migrate to " << name << " seq=" << seq << " smooth=" << smooth;
    if (m_stopped) return false;
    if (name.size() > MIGRATE_NAME_MAX) {
        KEST_LOG(LOG_ERROR) << "network_source::migrate - channel name of " << name.size()
                            << " bytes does not fit the request";
        return false;
    }
    const std::shared_ptr<QoSRecv> r = receiver();
    const bool hard = !smooth && r;
    // The channel's SSRC is the stream's; the source's field may still hold
    // the one the connect request was made with.
    const uint32_t current = m_channel ? m_channel->getSSRC() : m_ssrc;
    const uint32_t S = hard ? Utils::TimeUtils::getTickCount() : current;
    CBuffer* buffer = take_message_buffer(*m_pool, "network_source::migrate");
    if (!buffer) return false;
    MigrateRequest request;
    request.sequence = uint32_t(seq);
    request.smooth = smooth;
    request.rate_ceiling = uint32_t(ceiling);
    request.channel_index = uint8_t(index);
    request.name = name;
    request.ssrc = S;
    if (!write_message(*buffer, write_migrate_request, request)) {
        buffer->release();
        return false;
    }
    // The request goes out with the old SSRC in its header, resends too;
    // the reply and everything after it carry S.
    if (!send_control(buffer, true, false, true)) return false;
    if (hard) {
        r->Reset(r->expected_progressive_seek_sequence());
        r->SetSSRC(S);
    }
    m_channel->setSSRC(S);
    m_ssrc = S;
    return true;
}

void network_source::send_arq_histogram() {
    const std::shared_ptr<QoSRecv> r = receiver();
    if (!r) return;
    uint16_t bins[HISTOGRAM_BINS] = {};
    r->get_recovery_histogram(bins, uint16_t(HISTOGRAM_BINS));
    CBuffer* buffer = take_message_buffer(*m_pool, "network_source::send_arq_histogram");
    if (!buffer) return;
    write_message(*buffer, write_arq_histogram, bins);
    send_control(buffer, false, false, false);
}

void network_source::check_multicast_status(const boost::system::error_code& error) {
    if (error || !m_channel) return;
    if (m_data_datagrams != m_data_datagrams_at_join) return;
    m_channel->stop_multicast_recv();
    KEST_LOG(LOG_WARNING) << "network_source::check_multicast_status - no packets received";
    CBuffer* buffer = take_message_buffer(*m_pool, "network_source::check_multicast_status");
    if (!buffer) return;
    write_message(*buffer, write_stop_multicast);
    send_control(buffer, true, false, true);
}

CBuffer* network_source::status_reply(uint32_t request_id, uint32_t status, const char* sender) {
    CBuffer* reply = take_message_buffer(*m_pool, sender);
    if (reply) write_message(*reply, write_status_reply, request_id, status);
    return reply;
}

CBuffer* network_source::on_ravo_message(CBuffer* request) {
    const ReceivedBody body = received_body(*request);
    BodyHeader header;
    CBuffer* reply = nullptr;
    if (read_body_header(body, header, RAVO_MESSAGE)) {
        switch (header.id) {
        case V2_SOURCE_INFO:
            reply = on_source_info(body);
            break;
        case V2_STOP:
            on_server_stop(body);
            break;
        case V2_CONFIG_MULTICAST:
            reply = on_config_multicast(body);
            break;
        case V2_STOP_MULTICAST:
            reply = on_stop_multicast();
            break;
        default:
            KEST_LOG(LOG_WARNING) << "network_source::on_ravo_message unexpected message!! id=" << header.id;
            break;
        }
    }
    request->release();
    return reply;
}

CBuffer* network_source::on_source_info(ReceivedBody body) {
    SourceInfoMessage message;
    if (!read_source_info(body, message, RAVO_MESSAGE)) return nullptr;
    if (std::shared_ptr<QoSRecv> r = receiver()) r->Reset(0);
    SourceInfo* info = nullptr;
    if (message.has_info) {
        KEST_LOG(LOG_INFO) << "network_source::on_ravo_message V2_SOURCE_INFO id = " << id_text() << " WITH info.";
        m_info = message.info;
        m_has_info = true;
        info = &m_info;
    } else {
        KEST_LOG(LOG_INFO) << "network_source::on_ravo_message V2_SOURCE_INFO id = " << id_text() << " NO info.";
        m_info = SourceInfo();
        m_has_info = false;
    }
    if (m_data_handler) m_data_handler->on_data_source_new_info(shared_from_this(), info);
    return status_reply(V2_SOURCE_INFO, 0, "network_source::on_ravo_message - V2_SOURCE_INFO");
}

void network_source::on_server_stop(ReceivedBody body) {
    uint8_t reason = 0;
    if (!read_stop(body, reason, RAVO_MESSAGE)) return;
    KEST_LOG(LOG_INFO) << "network_source::on_ravo_message V2_STOP id = " << id_text()
                       << " reason = " << int(reason);
    m_stop_code = stop_code_for_server_reason(reason);
    network_failure();
}

CBuffer* network_source::on_config_multicast(ReceivedBody body) {
    ConfigMulticast config;
    if (!read_config_multicast(body, config, RAVO_MESSAGE)) return nullptr;
    CBuffer* reply = take_message_buffer(*m_pool, "network_source::on_ravo_message - V2_CONFIG_MULTICAST");
    if (!reply) return nullptr;
    const bool joined = m_channel && m_channel->start_multicast_recv(config.group, config.port);
    if (joined) {
        m_data_datagrams_at_join = m_data_datagrams;
        // Re-arming abandons an earlier watch: its handler sees a cancel.
        m_multicast_timer.expires_after(Clock::steady::duration(MULTICAST_WATCH_US));
        std::shared_ptr<network_source> keep = self();
        m_multicast_timer.async_wait(
            [keep](const boost::system::error_code& error) { keep->check_multicast_status(error); });
    }
    write_message(*reply, write_status_reply, uint32_t(V2_CONFIG_MULTICAST), joined ? 0u : 1u);
    return reply;
}

CBuffer* network_source::on_stop_multicast() {
    CBuffer* reply = status_reply(V2_STOP_MULTICAST, 0, "network_source::on_ravo_message - V2_STOP_MULTICAST");
    if (!reply) return nullptr;
    m_multicast_timer.cancel();
    if (m_channel) m_channel->stop_multicast_recv();
    return reply;
}

void network_source::on_ravo_reply(CBuffer* reply) {
    const ReceivedBody body = received_body(*reply);
    BodyHeader header;
    if (read_body_header(body, header, RAVO_REPLY)) {
        switch (header.id) {
        case V2_KEEP_ALIVE:
            on_keep_alive_reply(body);
            break;
        case V2_PAUSE:
        case V2_RESUME:
        case V2_SEEK:
        case V2_SET_PLAYRATE:
        case V2_SEEK_BY_BYTES:
            refresh();
            break;
        case V2_UPDATE_QOS:
            KEST_LOG(LOG_INFO) << "network_source::on_ravo_reply V2_UPDATE_QOS id = " << id_text();
            refresh();
            break;
        case V2_MIGRATE_REQUEST:
            on_migrate_reply(body);
            break;
        default:
            KEST_LOG(LOG_WARNING) << "network_source::on_ravo_reply unexpected message!! id=" << header.id;
            break;
        }
    }
    reply->release();
}

void network_source::on_keep_alive_reply(ReceivedBody body) {
    KEST_LOG(LOG_INFO) << "network_source::on_ravo_reply V2_KEEP_ALIVE id = " << id_text();
    KeepAliveReply reply;
    if (!read_keep_alive_reply(body, reply, RAVO_REPLY)) return;
    const uint32_t sample = round_trip_sample(wall_ms(), reply.echoed_time);
    {
        boost::lock_guard<boost::mutex> hold(m_mutex);
        m_send_net = reply.net;
        m_send_arq = reply.arq;
        if (reply.rtt_sample) {
            m_samples[m_next_sample] = {m_recv_net.Jitter, sample};
            m_next_sample = (m_next_sample + 1) % LATENCY_SAMPLES;
            m_sample_count = std::min(m_sample_count + 1, LATENCY_SAMPLES);
        }
    }
    refresh();
}

void network_source::on_migrate_reply(ReceivedBody body) {
    MigrateReply reply;
    if (!read_migrate_reply(body, reply, RAVO_REPLY)) return;
    const bool ok = reply.status == 0;
    const int interval = int(reply.interval);
    const int index = reply.channel_index;
    const unsigned int value = reply.value;
    if (m_data_handler) m_data_handler->on_data_source_migrate_done(ok, interval, value, index);
    refresh();
}

uint32_t network_source::clamp_server_latency(uint32_t max_latency_ms) {
    return std::min(std::max(max_latency_ms, MIN_SERVER_LATENCY_MS), MAX_SERVER_LATENCY_MS);
}

void network_source::derive_unset_qos(QoSSettings& qos, uint32_t sample_ms) {
    // A step of the wall clock between request and reply makes the sample
    // anything up to 2^32 ms.
    sample_ms = std::min(sample_ms, qos.max_latency);
    if (int32_t(qos.rtt) <= 0) qos.rtt = std::max<uint32_t>(30, sample_ms);
    if (int32_t(qos.jitter) <= 0) qos.jitter = std::max<uint32_t>(50, sample_ms / 3);
}
