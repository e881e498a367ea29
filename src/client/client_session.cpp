/*
 * Runs a client connection from server address to demultiplexed frames. A connect call fills the
 * ladder of streams by rate and queues a job that starts a source, which start_source stores in
 * m_impl. When the source reports stream information, the buffer pool is sized, a demultiplexer is
 * built and started, and payloads flow through on_data_source_new_data into it. The same path
 * watches loss or bitrate and asks the source to move to another step. m_mutex guards the swaps of
 * m_impl and m_demux, which host calls such as GetFrame and update_qos read through copies.
 */
#include "client/client_session.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <limits>

#include "client/stream_record.h"
#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/utils.h"
#include "media/demux.h"
#include "media/demux_progressive.h"
#include "media/demux_stats.h"
#include "network/resolve.h"
#include "network/udp_network_simple.h"
#include "sources/download_source.h"
#include "sources/network_source.h"
#include "sources/pull_source.h"
#include "sources/source_info.h"

namespace {

using connectError = client_session_handler::connectError;

// The reason a stop code gives when it does not have a callback of its own.
connectError connect_error_for(uint32_t stop_code) {
    static const connectError reasons[] = {
        client_session_handler::CONNECT_ERROR_FAILED,            // 0
        client_session_handler::CONNECT_ERROR_FAILED,            // 1
        client_session_handler::CONNECT_ERROR_RESOLVE_FAILED,    // 2
        client_session_handler::CONNECT_ERROR_FAILED,            // 3, ping_timeout
        client_session_handler::CONNECT_ERROR_NETWORK_FAILED,    // 4
        client_session_handler::CONNECT_ERROR_UNAVAILABLE,       // 5
        client_session_handler::CONNECT_ERROR_REPLY_STATUS_3_5,  // 6
        client_session_handler::CONNECT_ERROR_REPLY_STATUS_8,    // 7
        client_session_handler::CONNECT_ERROR_SERVER_REASON_1,   // 8
        client_session_handler::CONNECT_ERROR_SERVER_REASON_2,   // 9
        client_session_handler::CONNECT_ERROR_FAILED,            // 10, end_of_file
        client_session_handler::CONNECT_ERROR_FAILED,            // 11, measure_failed
        client_session_handler::CONNECT_ERROR_FAILED,            // 12
        client_session_handler::CONNECT_ERROR_FAILED,            // 13
        client_session_handler::CONNECT_ERROR_FAILED,            // 14
        client_session_handler::CONNECT_ERROR_REPLY_STATUS_10,   // 15
    };
    return stop_code < std::size(reasons) ? reasons[stop_code] : client_session_handler::CONNECT_ERROR_FAILED;
}

const char* failure_name(int kind) {
    // Indexed by the numeric value of failure, with no bounds check, so a new kind needs its name
    // here in the same position.
    static const char* const names[] = {"connect_failed", "ping_timeout", "end_of_file", "measure_failed"};
    return names[kind];
}

}  // namespace

// The thread and previous_ssrc are kept as references and must outlive the session; either handler
// may be null, as each use tests it. m_current at the ladder's end means no step is chosen, which
// watch_migration and manual_migrate check before reading it.
client_session::client_session(Zarid_client_handler* handler, client_session_handler* session_handler,
                               client_thread& thread, unsigned long& previous_ssrc,
                               std::shared_ptr<CBufferPool> pool, bool auto_migrate)
    : m_pool(std::move(pool)),
      m_thread(thread),
      m_handler(handler),
      m_session_handler(session_handler),
      m_previous_ssrc(previous_ssrc),
      m_current(m_ladder.end()),
      m_auto_migrate(auto_migrate) {
    KEST_LOG(LOG_DEBUG) << "client_session::client_session";
}

client_session::~client_session() {
    KEST_LOG(LOG_DEBUG) << "client_session::~client_session";
    // The source stops first because it feeds the demultiplexer; both were given this session as
    // their handler and must be quiet before it goes.
    if (m_impl) m_impl->stop();
    if (m_demux) m_demux->stop();
}

// Stores the choices for later: the connect jobs pass them to the source and
// make_progressive_demux to the demultiplexer, so a call after connecting can come too late.
bool client_session::configure_progressive(FILE* file, int size, bool file_transfer, unsigned char* buffer) {
    m_progressive = true;
    m_cache_file = file;
    m_cache_size = size;
    m_file_transfer = file_transfer;
    m_external_buffer = buffer;
    return true;
}

bool client_session::configure_progressive_speed_limits(speed_limits const& fill, speed_limits const& drain) {
    // Both lists are checked before either is stored, so a refused call leaves the earlier pair in
    // force.
    if (!limits_list_ok(fill) || !limits_list_ok(drain)) return false;
    m_fill_ladder = fill;
    m_drain_ladder = drain;
    return true;
}

bool client_session::configure_decryption(std::string const& key, std::string const& iv) {
    m_key = key;
    m_iv = iv;
    return true;
}

bool client_session::configure_ts_proxy(std::string const& host, std::string const& port,
                                        std::string const& file_prefix, std::string const& local_address) {
    // The result is kept as a switch as well: when the address does not resolve, m_ts_proxy is
    // false and make_demux builds the plain demultiplexer instead.
    m_ts_proxy = udp_resolve_impl(host.c_str(), port.c_str(), m_ts_destination);
    m_ts_file_prefix = file_prefix;
    m_ts_local_address = local_address;
    return m_ts_proxy;
}

bool client_session::udp_resolve_impl(char const* host, char const* port, boost::asio::ip::udp::endpoint& out) {
    if (!host || !port) return false;
    boost::asio::ip::udp::endpoint found;
    if (!resolve_udp_v4(host, std::string(port), found)) return false;
    out = found;
    return true;
}

bool client_session::prepare_connect(const char* caller, channel_list& channels, std::string const& host,
                                     unsigned short port, float* loss) {
    // The connect step takes the stream's name and rate from the ladder.
    if (channels.empty()) {
        KEST_LOG(LOG_ERROR) << "client_session::" << caller << " - no channel to connect to";
        return false;
    }
    boost::asio::ip::udp::endpoint server(boost::asio::ip::address_v4(), 0);
    if (!udp_resolve_impl(host.c_str(), std::to_string(port).c_str(), server)) {
        report_failure(failure::CONNECT_FAILED, client_session_handler::CONNECT_ERROR_RESOLVE_FAILED);
        return false;
    }
    if (loss) m_loss = *loss;
    // The ladder is sorted by rate while each step remembers its place in the caller's list: "hi"
    // at 2000 followed by "lo" at 500 gives 500 with "lo" and index 1, then 2000 with "hi" and
    // index 0. Migrate requests carry that index and answers return it. Of two channels with the
    // same rate the later one replaces the earlier.
    for (size_t i = 0; i < channels.size(); ++i) m_ladder[channels[i].second] = {channels[i].first, int(i)};
    return true;
}

bool client_session::connect_udp(node_guid const& node_id, session_guid const& session_id, channel_list& channels,
                                 int channel, QoSSettings const& qos, std::string const& host, unsigned short port,
                                 bool source_reconnect, std::string const& nic, float resume_position, float* loss) {
    KEST_LOG(LOG_WARNING) << "client_session::connect_udp() TIME = " << Utils::TimeUtils::getTickCount();
    m_ladder.clear();
    m_current = m_ladder.end();
    if (!prepare_connect("connect_udp", channels, host, port, loss)) return false;
    // A channel outside the list picks the last step, the highest rate: with three channels, -1
    // and 3 both do.
    if (channel < 0 || size_t(channel) >= channels.size())
        m_current = std::prev(m_ladder.end());
    else
        m_current = m_ladder.find(channels[size_t(channel)].second);
    m_nic = nic;
    m_resume_position = resume_position;
    client_session* self = this;
    m_thread.add_job([self, node_id, session_id, host, port, qos, source_reconnect] {
        self->connect_udp_impl(node_id, session_id, host, port, qos, source_reconnect);
    });
    return true;
}

void client_session::connect_udp_impl(node_guid const& node_id, session_guid const& session_id,
                                      std::string const& host, unsigned short port, QoSSettings const& qos,
                                      bool source_reconnect) {
    report_status(CONNECTION_STATUS_CONNECTING);
    // Kept for on_data_source_new_info, which sizes the buffer pool from it once the server's
    // packet rate is known.
    m_max_latency = qos.max_latency;
    const std::string& name = m_current->second.first;
    const stream_guid stream_id(name.data(), name.size());
    start_source("connect_udp_impl", [&]() -> std::shared_ptr<data_source> {
        auto source = std::make_shared<pull_source>(this, stream_id, *m_thread.m_io_service, m_previous_ssrc);
        source->set_data_handler(this);
        source->configure(node_id, session_id, qos, false, m_resume_position, m_nic, m_file_transfer, m_progressive,
                          m_cache_size, int(m_current->first));
        auto network = std::make_shared<UDPNetworkSimple>(m_thread, m_pool, false, m_loss);
        if (!source->start(network, host, port, m_pool, false, Utils::TimeUtils::getTickCount(), source_reconnect)) {
            source->stop();
            return nullptr;
        }
        source->set_data_handler(this);
        return source;
    });
}

bool client_session::connect_download(node_guid const& node_id, session_guid const& session_id,
                                      channel_list& channels, unsigned long long start, QoSSettings const& qos,
                                      std::string const& host, unsigned short port, std::string const& nic,
                                      float* loss) {
    KEST_LOG(LOG_WARNING) << "client_session::connect_download() TIME = " << Utils::TimeUtils::getTickCount();
    if (!prepare_connect("connect_download", channels, host, port, loss)) return false;
    m_current = std::prev(m_ladder.end());
    m_nic = nic;
    m_start_offset = start;
    client_session* self = this;
    m_thread.add_job(
        [self, node_id, session_id, host, port, qos] { self->connect_download_impl(node_id, session_id, host, port, qos); });
    return true;
}

void client_session::connect_download_impl(node_guid const& node_id, session_guid const& session_id,
                                           std::string const& host, unsigned short port, QoSSettings const& qos) {
    report_status(CONNECTION_STATUS_CONNECTING);
    m_max_latency = qos.max_latency;
    const std::string& path = m_current->second.first;
    if (path.empty()) {
        KEST_LOG(LOG_ERROR) << "client_session::connect_download_impl file name not found in path. path=" << path;
        report_failure(failure::CONNECT_FAILED, client_session_handler::CONNECT_ERROR_FAILED);
        return;
    }
    // The source gets the whole path, the stream id just the last part: media/a.ts gives a.ts, a
    // name without a slash is taken whole, and media/ leaves nothing and becomes a dot.
    const size_t slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    if (file.empty()) file = ".";
    const stream_guid stream_id(file.data(), file.size());
    start_source("connect_download_impl", [&]() -> std::shared_ptr<data_source> {
        auto source = std::make_shared<download_source>(this, *m_thread.m_io_service, path, stream_id, m_previous_ssrc);
        source->set_data_handler(this);
        source->configure(node_id, session_id, qos, false, m_start_offset, m_nic, m_file_transfer, m_progressive,
                          m_cache_size, int(m_current->first));
        auto network = std::make_shared<UDPNetworkSimple>(m_thread, m_pool, false, m_loss);
        if (!source->start(network, host, port, m_pool, 0)) {
            source->stop();
            return nullptr;
        }
        return source;
    });
}

void client_session::start_source(const char* caller,
                                  const std::function<std::shared_ptr<data_source>()>& start) {
    // Runs on the job thread, where an exception from building or starting the source would
    // otherwise escape the job. A null result and an exception both end in the one report at the
    // bottom. m_impl changes after start has succeeded, so a failed attempt leaves it as it was.
    try {
        std::shared_ptr<data_source> source = start();
        if (source) {
            replace_source(std::move(source));
            return;
        }
        KEST_LOG(LOG_ERROR) << "client_session::" << caller << " m_impl->start failed";
    } catch (const std::exception& e) {
        KEST_LOG(LOG_ERROR) << "client_session::" << caller << " - the source failed: " << e.what();
    } catch (...) {
        KEST_LOG(LOG_ERROR) << "client_session::" << caller << " - the source failed";
    }
    report_failure(failure::CONNECT_FAILED, client_session_handler::CONNECT_ERROR_FAILED);
}

bool client_session::disconnect(bool notify_server) {
    KEST_LOG(LOG_DEBUG) << "client_session::disconnect";
    report_status(CONNECTION_STATUS_DISCONNECTING);
    if (m_impl) {
        if (notify_server) m_impl->disconnect(V2_STOP_REASON_USER);
        m_impl->stop();
    }
    replace_source(nullptr);
    return true;
}

bool client_session::pause(bool p) {
    if (!m_impl) return false;
    return p ? m_impl->pause() : m_impl->resume();
}

bool client_session::seek(float percent) {
    // A progressive demultiplexer serves a target inside its cache without
    // the server.
    if (m_demux && m_demux->seek(percent)) return true;
    const bool sought = m_impl && m_impl->seek(percent);
    if (m_session_handler) m_session_handler->seeked();
    return sought;
}

bool client_session::seek_by_bytes(long long offset) {
    if (m_demux && m_demux->seek_by_bytes(offset)) return true;
    const bool sought = m_impl && m_impl->seek_by_bytes(offset);
    if (m_session_handler) m_session_handler->seeked();
    return sought;
}

bool client_session::update_qos(QoSSettings const& settings) {
    const std::shared_ptr<data_source> source = source_for_host();
    return source && source->update_qos(settings);
}

bool client_session::query_qos(QoSSettings& settings) {
    const std::shared_ptr<data_source> source = source_for_host();
    return source && source->query_qos(settings);
}

CBuffer* client_session::GetFrame(bool* audio, long long* pts, bool* key, unsigned int* seek_sequence,
                                  int* remaining, int* frame_sequence, bool* flag, int* level) {
    // The reference keeps the demultiplexer alive for the whole call, though new stream
    // information may replace it meanwhile; before the first one exists the result is null.
    const std::shared_ptr<demux> d = demux_for_host();
    return d ? d->GetFrame(audio, pts, key, seek_sequence, remaining, frame_sequence, flag, level) : nullptr;
}

double client_session::get_buffer_fullness(unsigned int& ms, double* max_percent, long* last) {
    const std::shared_ptr<demux> d = demux_for_host();
    return d ? d->buffer_fullness(ms, max_percent, last) : -1.0;
}

void client_session::on_video_started() {
    if (m_handler) m_handler->on_video_started();
}

void client_session::on_audio_started() {
    if (m_handler) m_handler->on_audio_started();
}

bool client_session::on_demuxed_frame(CBuffer* frame, bool audio, long long pts, bool key, int seq, int seek_seq,
                                      bool flag, int level) {
    return m_handler && m_handler->on_stream_frame(frame, audio, pts, key, seq, seek_seq, flag, level);
}

void client_session::on_rate_adjust(double speed) {
    if (m_impl) m_impl->set_playrate(float(speed));
}

void client_session::on_migrate_done(int level) {
    request_ended();
    if (m_handler) m_handler->on_migrate_done(level);
}

void client_session::on_data_source_migrate_done(bool ok, int interval, unsigned int, int index) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Done for a refusal too; otherwise m_migrating would stay set and watch_migration would
        // ask for nothing more.
        request_ended();
        if (ok) {
            ladder::const_iterator found = m_ladder.end();
            // Looks the step up by list index, not by rate, since that is what the answer carries.
            // With 500 at index 1 and 2000 at index 0, index 1 selects the 500 step. An unknown
            // index leaves m_current alone but still stores the interval.
            for (auto it = m_ladder.begin(); it != m_ladder.end(); ++it) {
                if (it->second.second == index) found = it;
            }
            if (found != m_ladder.end())
                m_current = found;
            else
                KEST_LOG(LOG_ERROR) << "client_session::on_data_source_migrate_done Illegal index " << index;
            m_interval = interval;
        }
    }
    // A live stream's level change shows nowhere else; the handler may call
    // back into the session, so it hears of it after the lock.
    if (!m_rate_checked) on_migrate_done(index);
}

void client_session::on_data_source_new_data(CBuffer* payload, int seq, unsigned long) {
    if (m_demux) {
        m_demux->queueBuffer(payload, seq);
        watch_migration(seq);
    } else if (payload) {
        // With no demultiplexer to take it, the payload is released here, or its buffer would be
        // lost.
        payload->release();
    }
}

void client_session::request_ended() {
    // Published before the request ends, so that the payload path that sees
    // it ended also sees that its tracking is stale.
    m_track_afresh.store(true, std::memory_order_relaxed);
    m_migrating.store(false, std::memory_order_release);
}

void client_session::watch_migration(int seq) {
    // One request at a time: nothing is examined while one is outstanding. The acquire loads pair
    // with the release stores in request_ended and manual_migrate, so the m_track_afresh read
    // below is at least as new as the flag that let the payload through.
    if (!m_auto_migrate.load(std::memory_order_acquire) || m_migrating.load(std::memory_order_acquire)) return;
    if (m_track_afresh.load(std::memory_order_relaxed)) {
        m_track_afresh = false;
        m_seq_valid = false;
    }
    if (!m_seq_valid) {
        // Pretends the payload before this one arrived, so the first one tracked shows no gap. The
        // subtraction is unsigned because seq may be the smallest int.
        m_last_seq = int32_t(uint32_t(seq) - 1);
        m_seq_valid = true;
    }
    const int32_t previous = m_last_seq;
    m_last_seq = seq;
    if (m_current == m_ladder.end()) return;
    if (!m_rate_checked) {
        // Compared in 16 bits, so 65535 followed by 0 counts as consecutive. Any other step,
        // including a repeat or a late payload, counts as a gap.
        if ((uint32_t(seq) & 0xFFFF) == ((uint32_t(previous) + 1) & 0xFFFF)) return;
        if (auto* source = dynamic_cast<network_source*>(m_impl.get())) check_sequence_gap(*source);
        return;
    }
    if (Clock::monotonic_us() < m_next_check_us) return;
    if (auto* source = dynamic_cast<network_source*>(m_impl.get())) check_rate(*source);
}

void client_session::check_sequence_gap(network_source& source) {
    KEST_LOG(LOG_DEBUG) << "client_session::on_data_source_new_data - lost packets, trying to migrate down";
    NetRecvStats net;
    source.get_recv_stats(&net, nullptr);
    // The step follows the measured bitrate and need not be a neighbour of m_current: with steps
    // 500, 1000 and 2000 and 600 measured, a session at 2000 asks for 500 directly.
    const ladder::const_iterator target = target_for(net.Bitrate);
    if (target == m_current) {
        KEST_LOG(LOG_DEBUG) << "client_session::on_data_source_new_data - no lower bitrate available";
        return;
    }
    std::lock_guard<std::mutex> hold(m_mutex);
    KEST_LOG(LOG_WARNING) << "client_session::on_data_source_new_data - migrating to " << target->second.first;
    send_migrate(source, target, false, rate_ceiling(std::prev(m_ladder.end())->first));
}

void client_session::check_rate(network_source& source) {
    const int64_t now = Clock::monotonic_us();
    // The next check is put off first, so the early returns below still keep the interval; going
    // on to a request replaces it with QUIET_AFTER_MIGRATE_US.
    m_next_check_us = now + RATE_CHECK_US;
    NetRecvStats net;
    source.get_recv_stats(&net, nullptr);
    const uint32_t bitrate = net.Bitrate;
    const ladder::const_iterator target = target_for(bitrate);
    if (target == m_current) return;
    if (target->first < m_current->first) {
        // Moving down needs both a positive m_interval, which a successful migrate answer sets,
        // and a bitrate that far_below accepts; a measured rate that merely fits a lower step is
        // not enough.
        if (m_interval <= 0 || !far_below(bitrate, m_current->first)) return;
        KEST_LOG(LOG_INFO) << "MIGRATE DOWN: net.PacketRate=" << net.PacketRate << " current=" << m_current->first
                           << " next=" << target->first << " buffered(pkts)=" << 0 << " interval=" << m_interval;
    } else {
        if (bitrate == 0) return;
        KEST_LOG(LOG_INFO) << "MIGRATE UP: net.PacketRate=" << net.PacketRate << " current=" << m_current->first
                           << " next=" << target->first;
    }
    m_next_check_us = now + QUIET_AFTER_MIGRATE_US;
    std::lock_guard<std::mutex> hold(m_mutex);
    send_migrate(source, target, true, rate_ceiling(std::prev(m_ladder.end())->first));
}

client_session::ladder::const_iterator client_session::target_for(uint32_t bitrate) const {
    // upper_bound finds the first step above the bitrate, so the one before it is the highest that
    // fits: with 500, 1000 and 2000, both 1500 and 1000 give 1000. Below the lowest step there is
    // none before it, and 300 gives 500. The ladder must not be empty, which watch_migration
    // ensures by checking m_current first.
    ladder::const_iterator above = m_ladder.upper_bound(bitrate);
    return above == m_ladder.begin() ? above : std::prev(above);
}

bool client_session::send_migrate(network_source& source, ladder::const_iterator step, bool smooth,
                                  uint32_t ceiling) {
    // Set before the request leaves, so that an answer arriving at once clears the flag rather
    // than being overwritten by it.
    m_migrating = true;
    // The request's field is unsigned; the source takes it through an int.
    if (source.migrate(step->second.first, 0, smooth, int(ceiling), step->second.second)) return true;
    KEST_LOG(LOG_WARNING) << "client_session - the migrate request to " << step->second.first << " was not sent";
    request_ended();
    return false;
}

uint32_t client_session::rate_ceiling(unsigned int top_rate) {
    // Five percent above the top rate: 2000000 gives 2100000. The product needs 64 bits, as a
    // 32-bit one would wrap from about 40.9 million upwards, and the result is capped for rates
    // near the 32-bit limit.
    const uint64_t ceiling = uint64_t(top_rate) * 105 / 100;
    return uint32_t(std::min<uint64_t>(ceiling, std::numeric_limits<uint32_t>::max()));
}

bool client_session::far_below(uint32_t bitrate, unsigned int current_rate) {
    // 15 percent of 2000000 is 300000, so 299999 is far below and 300000 is not.
    return uint64_t(bitrate) < uint64_t(current_rate) * 15 / 100;
}

bool client_session::manual_migrate(int rate, bool smooth) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (rate > 0) {
        // A chosen rate switches automatic moves off, and this holds even when the call goes on to
        // return false for an unknown rate.
        m_auto_migrate = false;
        if (m_current != m_ladder.end() && m_current->first == unsigned(rate)) return true;
        const ladder::const_iterator step = m_ladder.find(unsigned(rate));
        if (step == m_ladder.end() || !m_demux || !m_impl) return false;
        m_migrating = true;
        queue_migrate(step, smooth, 0, true);
        return true;
    }
    // A rate of 0 or less hands control back to the automatic path. The stale mark is stored
    // before the release store, so a payload that sees automatic switching on also restarts its
    // sequence tracking instead of finding a gap over the manual period.
    m_track_afresh.store(true, std::memory_order_relaxed);
    m_auto_migrate.store(true, std::memory_order_release);
    // This request names the step already in use and carries the ceiling, where a manual one
    // carries 0. m_migrating is not set for it, hence outstanding is false and a failed send ends
    // nothing.
    if (m_impl && m_current != m_ladder.end())
        queue_migrate(m_current, true, rate_ceiling(std::prev(m_ladder.end())->first), false);
    return true;
}

void client_session::queue_migrate(ladder::const_iterator step, bool smooth, uint32_t ceiling, bool outstanding) {
    // The job holds the session weakly, so a queued request does not extend its life, and the
    // source strongly, so it goes to the source in use at the time of the call. The name is copied
    // because connect_udp may clear the ladder before the job runs. The caller holds m_mutex,
    // which the job takes again for itself.
    std::weak_ptr<client_session> session = weak_from_this();
    std::shared_ptr<data_source> source = m_impl;
    std::string name = step->second.first;
    const int index = step->second.second;
    m_thread.add_job([session, source, name, index, smooth, ceiling, outstanding] {
        const std::shared_ptr<client_session> self = session.lock();
        if (!self) return;
        auto* network = dynamic_cast<network_source*>(source.get());
        // Taken after self, so it is released first: if self is the last owner, the session is
        // destroyed with its mutex unlocked.
        std::lock_guard<std::mutex> hold(self->m_mutex);
        if (network && network->migrate(name, 0, smooth, int(ceiling), index)) return;
        KEST_LOG(LOG_WARNING) << "client_session - the migrate request to " << name << " was not sent";
        if (outstanding) self->request_ended();
    });
}

void client_session::GetStats(arqStats* arq, qosStats* qos, demuxStats* demux_out) {
    std::shared_ptr<data_source> source;
    std::shared_ptr<demux> d;
    NetRecvStats net;
    ArqRecvStats retransmission;
    DemuxStats counters;
    {
        // Both pointers and their counters are read under one hold, so neither the source nor the
        // demultiplexer can be swapped between the two readings.
        std::lock_guard<std::mutex> hold(m_mutex);
        source = m_impl;
        d = m_demux;
        if (source) source->get_recv_stats(&net, &retransmission);
        if (d) d->getStats(&counters);
    }
    // The copies may be the last owners: released after the lock.
    if (arq) {
        *arq = {retransmission.Lost,      retransmission.RequestsSent, retransmission.MaxBurstLoss,
                retransmission.Requested, retransmission.QueueFull,    retransmission.Recovered,
                retransmission.ArqDuplicates};
    }
    if (qos) {
        *qos = {net.OutOfOrder, net.Dropped, net.Duplicates, net.Packets,      net.PacketRate,
                net.Jitter,     net.Bitrate, net.MaxReorder, net.MaxDropBurst, net.KBytes};
    }
    if (demux_out) {
        *demux_out = {counters.reserved,           counters.fragment_errors,   counters.video_frames,
                      counters.video_frames_read,  counters.video_frames_dropped, counters.audio_frames,
                      counters.audio_frames_read,  counters.audio_frames_dropped};
    }
}

bool client_session::on_data_source_new_info(std::shared_ptr<data_source> source, SourceInfo* info) {
    if (!source) return false;
    // Null information means the source left while the connection stays: the demultiplexer is
    // stopped but kept, the handler is told that video and audio ended, and the status becomes
    // connected, with connect_ok given false and 0.
    if (!info) {
        KEST_LOG(LOG_ERROR) << "client_session::on_data_source_new_info - source left";
        if (m_demux) m_demux->stop();
        if (m_handler) {
            m_handler->on_video_stopped();
            m_handler->on_audio_stopped();
        }
        report_status(CONNECTION_STATUS_CONNECTED);
        if (m_session_handler) m_session_handler->connect_ok(false, 0);
        return true;
    }

    m_next_check_us = Clock::monotonic_us();
    // The packet rate sets the pool size: enough for the latency plus half a second, and 512 more.
    // At 1000 packets a second and 1000 ms that is 1500 + 512 = 2012 buffers.
    const int rate_limit = info->packet_rate_limit();
    // The server picks the rate, so the product is taken in 64 bits and
    // bounded before the pool grows.
    const uint64_t buffers = uint64_t(double(rate_limit) * (m_max_latency / 1000.0 + 0.5) + 0.5) + 512;
    if (buffers > MAX_POOL_BUFFERS) {
        KEST_LOG(LOG_ERROR) << "client_session::on_data_source_new_info - " << buffers
                            << " network buffers refused, packet rate " << rate_limit;
        report_failure(failure::CONNECT_FAILED, client_session_handler::CONNECT_ERROR_CACHE_TOO_SMALL);
        return false;
    }
    m_pool->set_size(uint32_t(buffers));
    if (m_pool->get_total() < buffers) {
        KEST_LOG(LOG_ERROR) << "client_session::on_data_source_new_info - the pool did not grow to " << buffers;
        report_failure(failure::CONNECT_FAILED, client_session_handler::CONNECT_ERROR_CACHE_TOO_SMALL);
        return false;
    }
    KEST_LOG(LOG_WARNING) << "client_session::on_data_source_new_info id=" << source->get_stream_id().to_string();
    sourceInfo record = to_stream_record(*info);
    m_progressive = source->get_progresive();
    // Has to come before the uses below: the source's own setting, m_rate_checked and, through it,
    // the kind of demultiplexer all follow the corrected value.
    if (!info->on_demand()) m_file_transfer = false;
    KEST_LOG(LOG_INFO) << "client_session::connect_udp_impl streamType=" << int(info->streamType)
                       << " m_progressive=" << m_progressive << " m_file_transfer=" << m_file_transfer;
    if (auto network = std::dynamic_pointer_cast<network_source>(source)) network->set_file_transfer(m_file_transfer);
    if (m_handler) m_handler->on_stream_info(record, m_progressive);

    // Decides two things at once: which demultiplexer make_demux builds, and whether
    // watch_migration judges by bitrate or by sequence gaps.
    m_rate_checked = m_file_transfer || source->get_progresive();
    std::shared_ptr<demux> next = make_demux(*info, m_rate_checked);
    if (!next) return false;
    if (!m_key.empty() && m_key != "none" && !next->set_decryption(m_key, m_iv)) {
        KEST_LOG(LOG_ERROR) << "client_session::on_data_source_new_info - failed to initiate decryption";
    }
    // Started before it is published, so payloads and host calls do not meet a demultiplexer that
    // has yet to start. The status and connect_ok follow the swap, so a handler that asks for
    // frames at once finds it.
    next->start();
    replace_demux(std::move(next));
    report_status(CONNECTION_STATUS_CONNECTED);
    if (m_session_handler) m_session_handler->connect_ok(info->position_tracking(), long(info->duration));
    return true;
}

std::shared_ptr<demux> client_session::make_demux(const SourceInfo& info, bool progressive) {
    if (progressive) return make_progressive_demux(info);
    try {
        if (info.ts_payloads() && m_ts_proxy)
            return std::make_shared<demux>(this, *m_thread.m_io_service, m_ts_destination, m_ts_file_prefix,
                                           m_ts_local_address);
        return std::make_shared<demux>(this, info.ts_payloads());
    } catch (const std::exception& e) {
        KEST_LOG(LOG_ERROR) << "client_session::on_data_source_new_info - no demultiplexer: " << e.what();
    } catch (...) {
        KEST_LOG(LOG_ERROR) << "client_session::on_data_source_new_info - no demultiplexer";
    }
    report_failure(failure::CONNECT_FAILED, client_session_handler::CONNECT_ERROR_FAILED);
    return nullptr;
}

std::shared_ptr<demux> client_session::make_progressive_demux(const SourceInfo& info) {
    const int rate_limit = info.packet_rate_limit();
    // The free part is what lies above the last fill limit, or a quarter without limits, and it
    // must take the latency plus half a second of packets. A cache of 8000000 with no limits
    // leaves 2000000; 1000 packets a second at 1000 ms need 1316000 * 1.5 = 1974000, which fits.
    const double free_part = m_fill_ladder.empty() ? 0.25 : 1.0 - m_fill_ladder.back().fill_fraction;
    const int64_t headroom = int64_t(free_part * m_cache_size + 0.5);
    if (double(headroom) < rate_limit * 1316.0 * (m_max_latency / 1000.0 + 0.5)) {
        KEST_LOG(LOG_ERROR) << "client_session::connect_udp_impl m_impl->start failed";
        report_failure(failure::CONNECT_FAILED, client_session_handler::CONNECT_ERROR_CACHE_TOO_SMALL);
        return nullptr;
    }
    int32_t cache_size = m_cache_size;
    // An external buffer keeps its configured size. Without one the hint can raise the size but
    // not lower it: with 8 configured and a cap of 16, a hinted 20 becomes 16 and a hinted 5
    // leaves 8.
    if (!m_external_buffer)
        cache_size = std::max(m_cache_size, std::min(progressive_cache_size(0, info.cache_hint), MAX_HINTED_CACHE));
    client_thread* thread = &m_thread;
    // The reader's speed checks come on its own thread; the source's
    // commands belong to the job thread.
    auto post = [thread](const std::function<void()>& job) { thread->add_job(job); };
    std::shared_ptr<demux> d =
        demux_progressive::create(info.duration, this, m_cache_file, uint32_t(cache_size), m_fill_ladder,
                                  m_drain_ladder, m_file_transfer, info.ts_payloads(), m_external_buffer, post);
    if (!d) report_failure(failure::CONNECT_FAILED, client_session_handler::CONNECT_ERROR_CACHE_TOO_SMALL);
    return d;
}

void client_session::on_network_source_fatal_error(std::shared_ptr<network_source> source) {
    const uint32_t code = source ? source->stop_code() : STOP_NONE;
    switch (code) {
        case STOP_NO_REPLY:
            report_failure(failure::PING_TIMEOUT);
            break;
        case STOP_END_OF_STREAM:
            report_failure(failure::END_OF_FILE);
            break;
        case STOP_QOS_FAILED:
            report_failure(failure::MEASURE_FAILED);
            break;
        default:
            report_failure(failure::CONNECT_FAILED, connect_error_for(code));
    }
}

void client_session::on_network_source_latency_updating() {
    if (m_handler) m_handler->on_latency_updating();
}

void client_session::on_network_source_latency_updated(unsigned long latency) {
    if (m_handler) m_handler->on_latency_updated(latency);
}

void client_session::report_failure(failure kind, client_session_handler::connectError reason) {
    // Test and set in one step, so of two threads failing together one reports. Nothing here
    // lowers the flag again, and it is raised even without a session handler.
    if (m_failure_reported.exchange(true)) {
        KEST_LOG(LOG_WARNING) << "client_session - a later failure is not reported: " << failure_name(int(kind))
                              << " " << int(reason);
        return;
    }
    if (!m_session_handler) return;
    switch (kind) {
        case failure::CONNECT_FAILED:
            m_session_handler->connect_failed(reason);
            break;
        case failure::PING_TIMEOUT:
            m_session_handler->ping_timeout();
            break;
        case failure::END_OF_FILE:
            m_session_handler->end_of_file();
            break;
        case failure::MEASURE_FAILED:
            m_session_handler->measure_failed();
            break;
    }
}

void client_session::report_status(eConnectionStatus status) {
    if (m_handler) m_handler->on_connection_status(status);
}

void client_session::replace_source(std::shared_ptr<data_source> source) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_impl.swap(source);
    }
    // The old one is destroyed, if at all, after the lock is given back.
}

void client_session::replace_demux(std::shared_ptr<demux> next) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // The parameter now owns the old demultiplexer and gives it up after the lock is released,
        // so a slow destructor does not hold up host threads waiting for m_mutex.
        m_demux.swap(next);
    }
}

std::shared_ptr<data_source> client_session::source_for_host() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_impl;
}

std::shared_ptr<demux> client_session::demux_for_host() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_demux;
}
