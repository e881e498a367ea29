// The client's configuration, queries and frame reading: the operations that
// host threads call besides connecting and playback control.

#include "client/zarid_client_impl.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "foundation/buffer.h"
#include "foundation/log.h"

namespace {

const int32_t s_max_latency_cap = 8000;
const int32_t s_default_jitter = 50;
const int32_t s_default_rtt = 100;

// The node identifier goes to the server as text: printable ASCII, padded
// with zero bytes anywhere.
bool node_id_printable(const node_guid& id) {
    for (size_t i = 0; i < node_guid::SIZE; ++i) {
        const uint8_t byte = id.data()[i];
        if (byte != 0 && (byte < 32 || byte > 126)) return false;
    }
    return true;
}

// Each output that is given receives its field of the frame's description.
template <class Description>
void write_description(const Description& d, bool* audio, long long* pts, bool* key, unsigned* seek_sequence,
                       int* remaining, int* frame_sequence, bool* flag, int* level) {
    if (audio) *audio = d.audio;
    if (pts) *pts = d.pts;
    if (key) *key = d.key;
    if (seek_sequence) *seek_sequence = d.seek_sequence;
    if (remaining) *remaining = d.remaining;
    if (frame_sequence) *frame_sequence = d.frame_sequence;
    if (flag) *flag = d.flag;
    if (level) *level = d.level;
}

}  // namespace

bool Zarid_client_impl::set_handler(Zarid_client_handler* handler) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (m_session) return false;
    m_handler = handler;
    return true;
}

int Zarid_client_impl::getLastError() { return m_last_error; }

bool Zarid_client_impl::configure_id(node_guid const& node_id, session_guid const& session_id) {
    if (!node_id_printable(node_id)) return false;
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    m_node_id = node_id;
    m_session_id = session_id;
    return true;
}

bool Zarid_client_impl::configure_nic(std::string const& nic) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    m_nic = nic;
    return true;
}

bool Zarid_client_impl::configure_decryption(std::string const& key, std::string const& iv) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    m_decryption_key = key;
    m_decryption_iv = iv;
    return true;
}

bool Zarid_client_impl::configure_channel(std::vector<std::pair<std::string, unsigned>> const& channels,
                                          bool auto_migrate) {
    for (size_t i = 0; i < channels.size(); ++i) {
        KEST_LOG(LOG_DEBUG) << "Zarid_client_impl::configure_channel " << i << ": " << channels[i].first << "@"
                            << channels[i].second;
    }
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    m_channels = channels;
    m_auto_migrate = auto_migrate;
    return true;
}

bool Zarid_client_impl::configure_progressive_speed_limits(speed_limits const& fill, speed_limits const& drain) {
    if (!limits_list_ok(fill) || !limits_list_ok(drain)) return false;
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    m_fill_ladder = fill;
    m_drain_ladder = drain;
    return true;
}

bool Zarid_client_impl::configure_progressive(int size, std::filesystem::path const& cache_path, bool file_transfer,
                                              unsigned char* buffer) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (size < 1) return false;
    // The running session writes its cache into the file: closing it under
    // the session would lose the cache and reuse a closed stream.
    if (m_session) {
        KEST_LOG(LOG_WARNING) << "Zarid_client_impl::configure_progressive - refused while connected";
        return false;
    }
    if (m_progressive && m_progressive->cache_file) {
        std::fclose(m_progressive->cache_file);
        m_progressive->cache_file = nullptr;
    }
    FILE* file = nullptr;
    if (!cache_path.empty() && !buffer) {
        file = std::fopen(cache_path.c_str(), "w+b");
        if (!file) {
            KEST_LOG(LOG_ERROR) << "Zarid_client_impl::configure_progressive - failed opening cache file";
            return false;
        }
    }
    m_progressive = progressive_config{file, size, file_transfer, buffer};
    return true;
}

bool Zarid_client_impl::set_ts_proxy(char const* host, char const* port, char const* file_prefix,
                                     char const* local_address) {
    if (!host || !port) return false;
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    m_ts_proxy_host = host;
    m_ts_proxy_port = port;
    if (file_prefix) m_ts_proxy_file_prefix = file_prefix;
    if (local_address) m_ts_proxy_local_address = local_address;
    return true;
}

bool Zarid_client_impl::configure_qos(long max_latency, bool adaptive, long jitter, long rtt) {
    // The maximum latency sizes the receiver's buffers: a negative one would
    // wrap into a huge size.
    if (max_latency < 0) return false;
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    m_qos.max_latency = int32_t(std::min<long>(max_latency, s_max_latency_cap));
    m_qos.jitter = jitter < 0 ? s_default_jitter : int32_t(jitter);
    m_qos.rtt = rtt < 0 ? s_default_rtt : int32_t(rtt);
    m_qos.adaptive = adaptive;
    if (!m_session) return true;
    return m_session->update_qos(qos_settings());
}

bool Zarid_client_impl::query_qos(unsigned long& latency, unsigned long& jitter, unsigned long& rtt) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (!m_session) {
        // 32-bit values on every platform: an unconfigured -1 reads as
        // 0xFFFFFFFF, also where long is wider.
        latency = uint32_t(m_qos.max_latency);
        jitter = uint32_t(m_qos.jitter);
        rtt = uint32_t(m_qos.rtt);
        return true;
    }
    QoSSettings current;
    if (!m_session->query_qos(current)) return false;
    latency = current.max_latency;
    jitter = current.jitter;
    rtt = current.rtt;
    return true;
}

void Zarid_client_impl::getStatistics(arqStats* arq, qosStats* qos, demuxStats* demux) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (!m_disconnecting && m_session) {
        m_session->GetStats(arq, qos, demux);
        return;
    }
    if (arq) *arq = arqStats{};
    if (qos) *qos = qosStats{};
    if (demux) *demux = demuxStats{};
}

double Zarid_client_impl::get_buffer_fullness(unsigned& ms, double* max_percent, long* last) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (!m_session) return 0.0;
    return m_session->get_buffer_fullness(ms, max_percent, last);
}

int Zarid_client_impl::prepare_frame_locked() {
    if (m_disconnecting || !m_session) return -1;
    m_read_offset = 0;
    frame_description& d = m_frame_info;
    m_current_frame = m_session->GetFrame(&d.audio, &d.pts, &d.key, &d.seek_sequence, &d.remaining,
                                          &d.frame_sequence, &d.flag, &d.level);
    if (!m_current_frame) return 0;
    if (m_track_position) {
        if (m_stream_start < 0) {
            // The sender's time is not trusted to keep the sum in range.
            int64_t end;
            if (__builtin_add_overflow(m_stream_end, int64_t(d.pts), &end)) end = d.pts > 0 ? INT64_MAX : INT64_MIN;
            m_stream_end = end;
            m_stream_start = d.pts;
        } else {
            m_position = d.pts;
        }
    }
    return int(m_current_frame->length);
}

int Zarid_client_impl::prepare_frame() {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (m_current_frame) return int(m_current_frame->length);
    return prepare_frame_locked();
}

int Zarid_client_impl::next_frame() {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    release_current_frame();
    return prepare_frame_locked();
}

int Zarid_client_impl::peek_buffer(char* buffer, unsigned size, int offset) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (!m_current_frame || offset < 0 || uint32_t(offset) >= m_current_frame->length) return 0;
    const uint32_t count = std::min<uint32_t>(size, m_current_frame->length - uint32_t(offset));
    std::memcpy(buffer, m_current_frame->data + m_current_frame->offset + uint32_t(offset), count);
    return int(count);
}

bool Zarid_client_impl::peek_frame_description(bool* audio, long long* pts, bool* key, unsigned* seek_sequence,
                                               int* remaining, int* frame_sequence, bool* flag, int* level) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (!m_current_frame) return false;
    write_description(m_frame_info, audio, pts, key, seek_sequence, remaining, frame_sequence, flag, level);
    return true;
}

int Zarid_client_impl::get_frame(char* buffer, unsigned size, bool* audio, long long* pts, bool* key,
                                 unsigned* seek_sequence, int* remaining, int* frame_sequence, bool* flag,
                                 int* level) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (!m_current_frame) {
        const int prepared = prepare_frame_locked();
        if (prepared <= 0) return prepared;
    }
    const uint32_t length = m_current_frame->length;
    // Kept for a retry with a larger buffer: a frame is never cut.
    if (size < length) return -2;
    std::memcpy(buffer, m_current_frame->data + m_current_frame->offset, length);
    write_description(m_frame_info, audio, pts, key, seek_sequence, remaining, frame_sequence, flag, level);
    release_current_frame();
    return int(length);
}

int Zarid_client_impl::read_frame(char* buffer, unsigned size, bool* flag) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (flag) *flag = false;
    int copied = 0;
    while (copied < int(size)) {
        const int available =
            m_current_frame ? int(m_current_frame->length) - m_read_offset : prepare_frame_locked();
        if (available <= 0) {
            if (flag) *flag = *flag || m_frame_info.flag;
            break;
        }
        const int n = std::min(int(size) - copied, available);
        std::memcpy(buffer + copied, m_current_frame->data + m_current_frame->offset + uint32_t(m_read_offset),
                    size_t(n));
        if (uint32_t(m_read_offset) + uint32_t(n) < m_current_frame->length)
            m_read_offset += n;
        else
            release_current_frame();
        copied += n;
    }
    return copied;
}
