#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "client/client_session_handler.h"
#include "client/client_session_interface.h"
#include "client/kest_client_handler.h"
#include "client/kest_stats.h"
#include "media/demux_handler.h"
#include "media/speed_limit.h"
#include "qos/qos_settings.h"
#include "sources/data_source.h"
#include "sources/kest_guid.h"

class CBuffer;
class CBufferPool;
class client_thread;
class demux;
class network_source;

// One connection to one stream: it resolves the server, builds and starts
// the stream's source on the job thread, builds the demultiplexer that the
// server's stream information asks for, passes every payload on and reports
// status, stream information and failures upward.
//
// The client builds, configures and connects it on the thread that
// connects; everything else runs on the job thread, except the host calls
// GetFrame, get_buffer_fullness, update_qos, query_qos, GetStats and
// manual_migrate. The job thread is the only one that replaces the source
// and the demultiplexer, and the only one that changes the current channel
// after the connect, and does so under m_mutex; the host calls copy what
// they need under it, so a replaced object lives until they have left it.
// m_mutex comes before the source's own mutex. No handler is called with
// m_mutex held. The object must be owned by a std::shared_ptr.
//
// Unless the host has taken manual control, every payload is watched for a
// reason to move to another step of the channel ladder: on a live stream a
// gap in the sequence numbers moves down, on a progressive one a rate check
// every few seconds moves down or up.
class client_session : public demux_handler,
                       public std::enable_shared_from_this<client_session>,
                       public data_source_data_handler,
                       public network_source_status_handler,
                       public client_session_interface {
public:
    using channel_list = std::vector<std::pair<std::string, unsigned int>>;
    // A channel by its rate: its name and its position in the connect's list.
    using ladder = std::map<unsigned int, std::pair<std::string, int>>;

    // Above this the server asks for more network buffers than the fastest
    // live stream at the longest latency needs (8192 packets/s over 8.5 s,
    // plus the 512 spare): an on-demand stream that fast is refused.
    static constexpr uint64_t MAX_POOL_BUFFERS = 8192 * 17 / 2 + 512;
    // The most the server's cache hint makes the library allocate for a
    // progressive cache; a size the host configures stands.
    static constexpr int32_t MAX_HINTED_CACHE = 64 << 20;

    client_session(Zarid_client_handler* handler, client_session_handler* session_handler, client_thread& thread,
                   unsigned long& previous_ssrc, std::shared_ptr<CBufferPool> pool, bool auto_migrate);
    ~client_session() override;
    client_session(const client_session&) = delete;
    client_session& operator=(const client_session&) = delete;

    bool configure_progressive(FILE* file, int size, bool file_transfer, unsigned char* buffer);
    // False, nothing changed, unless both ladders are well formed.
    bool configure_progressive_speed_limits(speed_limits const& fill, speed_limits const& drain);
    bool configure_decryption(std::string const& key, std::string const& iv);
    bool configure_ts_proxy(std::string const& host, std::string const& port, std::string const& file_prefix,
                            std::string const& local_address);

    // False, nothing queued, when the list is empty or the host does not
    // resolve (reported as CONNECT_ERROR_RESOLVE_FAILED).
    bool connect_udp(node_guid const& node_id, session_guid const& session_id, channel_list& channels, int channel,
                     QoSSettings const& qos, std::string const& host, unsigned short port, bool source_reconnect,
                     std::string const& nic, float resume_position, float* loss);
    void connect_udp_impl(node_guid const& node_id, session_guid const& session_id, std::string const& host,
                          unsigned short port, QoSSettings const& qos, bool source_reconnect);
    // As connect_udp, for the file that the highest channel names.
    bool connect_download(node_guid const& node_id, session_guid const& session_id, channel_list& channels,
                          unsigned long long start, QoSSettings const& qos, std::string const& host,
                          unsigned short port, std::string const& nic, float* loss);
    void connect_download_impl(node_guid const& node_id, session_guid const& session_id, std::string const& host,
                               unsigned short port, QoSSettings const& qos);
    // Blocking IPv4 lookup; out keeps its value on failure.
    bool udp_resolve_impl(char const* host, char const* port, boost::asio::ip::udp::endpoint& out);
    bool disconnect(bool notify_server);

    bool pause(bool p);
    bool seek(float percent);
    bool seek_by_bytes(long long offset);
    bool update_qos(QoSSettings const& settings);
    bool query_qos(QoSSettings& settings);
    CBuffer* GetFrame(bool* audio, long long* pts, bool* key, unsigned int* seek_sequence, int* remaining,
                      int* frame_sequence, bool* flag, int* level);
    double get_buffer_fullness(unsigned int& ms, double* max_percent, long* last);
    // Fills each record given with one snapshot of the source's receive
    // statistics (as of its last keep-alive pass) and the demultiplexer's
    // counters; zeros for what does not exist yet. A null record is left
    // alone.
    void GetStats(arqStats* arq, qosStats* qos, demuxStats* demux);
    // A rate above 0 is a manual step to the ladder's entry of that rate and
    // ends automatic migration: true when it is the current one (nothing
    // sent) or when the request is queued for the job thread; false when the
    // ladder has no such rate or no stream runs yet. A rate of 0 or less
    // returns to automatic migration and asks the server again for the
    // current step.
    bool manual_migrate(int rate, bool smooth);

    // The channel being received; m_ladder.end() before a connect.
    ladder::const_iterator current() const { return m_current; }
    ladder::const_iterator ladder_end() const { return m_ladder.end(); }

    void on_video_started() override;
    void on_audio_started() override;
    bool on_demuxed_frame(CBuffer* frame, bool audio, long long pts, bool key, int seq, int seek_seq, bool flag,
                          int level) override;
    void on_rate_adjust(double speed) override;
    void on_migrate_done(int level) override;
    void on_data_source_migrate_done(bool ok, int interval, unsigned int value, int index) override;
    void on_data_source_new_data(CBuffer* payload, int seq, unsigned long time) override;
    bool on_data_source_new_info(std::shared_ptr<data_source> source, SourceInfo* info) override;
    void on_network_source_fatal_error(std::shared_ptr<network_source> source) override;
    void on_network_source_latency_updating() override;
    void on_network_source_latency_updated(unsigned long latency) override;

    // What an automatic request sends as the highest rate the server may
    // choose: the top step plus 5 %, saturated to the request's field.
    static uint32_t rate_ceiling(unsigned int top_rate);
    // Whether a measured bitrate is far enough below the current step (under
    // 15 %) to move a progressive stream down.
    static bool far_below(uint32_t bitrate, unsigned int current_rate);

    // A progressive stream is checked at most this often, and not again for
    // the quiet time after it has moved.
    static constexpr int64_t RATE_CHECK_US = 3000000;
    static constexpr int64_t QUIET_AFTER_MIGRATE_US = 10000000;

private:
    friend class client_session_peer;
    enum class failure { CONNECT_FAILED, PING_TIMEOUT, END_OF_FILE, MEASURE_FAILED };

    // The first failure of a session reaches the client; a later one would
    // make it tear down twice, and is only logged.
    void report_failure(failure kind, client_session_handler::connectError reason = {});
    void report_status(eConnectionStatus status);
    // The connect's checks before anything is queued; false when refused.
    bool prepare_connect(const char* caller, channel_list& channels, std::string const& host, unsigned short port,
                         float* loss);
    // Runs a source's construction and start, which may throw: a throw
    // is a failed connect.
    void start_source(const char* caller, const std::function<std::shared_ptr<data_source>()>& start);
    // The demultiplexer the stream information asks for; null after a
    // failure it has reported.
    std::shared_ptr<demux> make_demux(const SourceInfo& info, bool progressive);
    std::shared_ptr<demux> make_progressive_demux(const SourceInfo& info);
    void replace_source(std::shared_ptr<data_source> source);
    void replace_demux(std::shared_ptr<demux> demux);
    std::shared_ptr<data_source> source_for_host() const;
    std::shared_ptr<demux> demux_for_host() const;
    // The automatic decision after a payload has gone to the demultiplexer.
    void watch_migration(int seq);
    void check_sequence_gap(network_source& source);
    void check_rate(network_source& source);
    // The highest step not above the bitrate, else the lowest.
    ladder::const_iterator target_for(uint32_t bitrate) const;
    // Sends the request; a request that cannot go out ends at once, so that
    // the automatic decisions go on.
    bool send_migrate(network_source& source, ladder::const_iterator step, bool smooth, uint32_t ceiling);
    void request_ended();
    // Queues the request on the job thread with the current source; one
    // that is outstanding ends there if it cannot go out.
    void queue_migrate(ladder::const_iterator step, bool smooth, uint32_t ceiling, bool outstanding);

    std::shared_ptr<CBufferPool> m_pool;
    std::shared_ptr<demux> m_demux;
    bool m_progressive = false;
    FILE* m_cache_file = nullptr;
    // The pull source sends it in its request; -1 means not configured.
    int32_t m_cache_size = -1;
    float m_loss = -1.0f;
    std::shared_ptr<data_source> m_impl;
    client_thread& m_thread;
    Zarid_client_handler* m_handler;
    client_session_handler* m_session_handler;
    float m_resume_position = -1.0f;
    uint64_t m_start_offset = 0;
    uint32_t m_max_latency = 0;
    bool m_ts_proxy = false;
    bool m_file_transfer = false;
    unsigned char* m_external_buffer = nullptr;
    std::string m_ts_local_address;
    std::string m_ts_file_prefix;
    boost::asio::ip::udp::endpoint m_ts_destination{boost::asio::ip::address_v4(), 0};
    std::string m_key;
    std::string m_iv;
    std::string m_nic;
    mutable std::mutex m_mutex;
    unsigned long& m_previous_ssrc;
    speed_limits m_fill_ladder;
    speed_limits m_drain_ladder;
    // Monotonic microseconds of the next rate check; set by each stream
    // information so that the first check comes with the first payload.
    int64_t m_next_check_us = INT64_MIN;
    ladder m_ladder;
    ladder::const_iterator m_current;
    std::atomic<bool> m_auto_migrate;
    // A migrate request is outstanding: no automatic decision meanwhile.
    std::atomic<bool> m_migrating{false};
    // Set when a request ends or automatic migration comes back on: the
    // payloads that flowed meanwhile were not tracked, so the next one
    // starts the sequence tracking afresh.
    std::atomic<bool> m_track_afresh{false};
    // Job thread only: the last sequence number the decision looked at.
    int32_t m_last_seq = 0;
    bool m_seq_valid = false;
    // Whether payloads are rate-checked (progressive) rather than watched
    // for gaps (live); set with each demultiplexer.
    bool m_rate_checked = false;
    // The interval of the last successful migrate reply; moving a
    // progressive stream down needs one.
    int32_t m_interval = 0;
    std::atomic<bool> m_failure_reported{false};
};
