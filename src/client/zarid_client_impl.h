#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/system/error_code.hpp>

#include "client/client_session_handler.h"
#include "client/client_session_interface.h"
#include "client/kest_client_handler.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "media/speed_limit.h"
#include "qos/qos_settings.h"
#include "sources/kest_guid.h"
#include "sources/ports_tester.h"

class CBuffer;
class CBufferPool;

// The client: owns the job thread, the buffer pool, the current connection
// (a session) or a running port test (never both), the host's
// configuration, the frame being read, and the decision to reconnect after a
// failure.
//
// Locks: m_connect_mutex before m_frame_mutex. The connect mutex
// serialises the host's connect, disconnect and playback operations for
// their whole run, waits included; on the job thread it is only tried, never
// waited for, because a host operation may hold it while it waits for the
// job thread. The frame mutex guards the session and tester pointers, the
// frame being read, the connection flags, the positions and the reconnect
// timer; no handler is called with it held.
//
// Every connection, and every port test, ends in the exit step: the job
// thread's exit job posts it to the I/O service (the exit job itself runs
// under the thread's queueing lock, where nothing may queue or lock), and it
// drops the session or tester, decides whether to reconnect, reports the
// status and wakes the waiting host operations. The loop thread runs from
// construction to destruction; a disconnect only restarts its loop.
class Zarid_client_impl : public client_session_handler, public ports_tester_handler {
public:
    using channel_list = client_session_interface::channel_list;
    // Makes the session of a connect; the arguments are those of
    // client_session's constructor.
    using session_factory = std::function<std::shared_ptr<client_session_interface>(
        Zarid_client_handler* handler, client_session_handler* session_handler, client_thread& thread,
        unsigned long& previous_ssrc, std::shared_ptr<CBufferPool> pool, bool auto_migrate)>;

    // Presentation time counts this many units per second of duration.
    static constexpr int64_t PTS_PER_SECOND = 10000000;
    static constexpr int32_t MAX_RECONNECT_DELAY_S = 32;
    // A job-thread reconnect that finds a host operation under way tries again
    // this much later.
    static constexpr int RECONNECT_BUSY_RETRY_MS = 100;
    // How long a host operation waits for the job thread before it gives up
    // (with an error line): only a job thread held up by a host callback
    // takes this long.
    static constexpr int DISCONNECT_WAIT_MS = 10000;
    static constexpr int SEEK_WAIT_MS = 10000;
    // Beyond the tester's own deadline, and the polls that report its end.
    static constexpr int TESTPORTS_WAIT_MS = ports_tester::DEADLINE_MS + 1500;

    Zarid_client_impl();
    // With the sessions made by make_session instead of client_session.
    explicit Zarid_client_impl(session_factory make_session);
    virtual ~Zarid_client_impl();
    Zarid_client_impl(const Zarid_client_impl&) = delete;
    Zarid_client_impl& operator=(const Zarid_client_impl&) = delete;

    // Connection life cycle (host threads; connect_udp also from the job
    // thread's reconnect).
    bool connect_udp(std::string const& host, unsigned short port, int channel, bool auto_reconnect,
                     bool source_reconnect, float* loss);
    bool connect_download(std::string const& host, unsigned short port, int unused, unsigned long long start,
                          float* loss);
    bool disconnect();

    // Playback control (host threads).
    bool seek(float percent);
    bool seek_by_bytes(long long offset);
    bool pause(bool flag);
    bool manual_migrate(int index, bool smooth);
    bool testports(unsigned short* port, char const* host, std::vector<unsigned short> const& ports,
                   unsigned short local_port);

    // Configuration and queries (host threads).
    bool set_handler(Zarid_client_handler* handler);
    int getLastError();
    bool configure_id(node_guid const& node_id, session_guid const& session_id);
    bool configure_nic(std::string const& nic);
    bool configure_decryption(std::string const& key, std::string const& iv);
    bool configure_channel(std::vector<std::pair<std::string, unsigned>> const& channels, bool auto_migrate);
    bool configure_progressive_speed_limits(speed_limits const& fill, speed_limits const& drain);
    bool configure_progressive(int size, std::filesystem::path const& cache_path, bool file_transfer,
                               unsigned char* buffer);
    bool set_ts_proxy(char const* host, char const* port, char const* file_prefix, char const* local_address);
    bool configure_qos(long max_latency, bool adaptive, long jitter, long rtt);
    bool query_qos(unsigned long& latency, unsigned long& jitter, unsigned long& rtt);
    void getStatistics(arqStats* arq, qosStats* qos, demuxStats* demux);
    double get_buffer_fullness(unsigned& ms, double* max_percent, long* last);

    // Frame reading (host threads).
    int prepare_frame();
    // The caller holds m_frame_mutex.
    int prepare_frame_locked();
    int next_frame();
    int peek_buffer(char* buffer, unsigned size, int offset);
    bool peek_frame_description(bool* audio, long long* pts, bool* key, unsigned* seek_sequence, int* remaining,
                                int* frame_sequence, bool* flag, int* level);
    int get_frame(char* buffer, unsigned size, bool* audio, long long* pts, bool* key, unsigned* seek_sequence,
                  int* remaining, int* frame_sequence, bool* flag, int* level);
    int read_frame(char* buffer, unsigned size, bool* flag);

    // The session's reports (job thread; connect_failed also on the thread
    // of a connect whose name lookup failed, with both mutexes held).
    void connect_ok(bool track_position, long duration) override;
    void connect_failed(connectError reason) override;
    void end_of_file() override;
    void send_failed() override;
    void ping_timeout() override;
    void measure_failed() override;
    void seeked() override;

    // The port tester's result (job thread).
    void ports_test_succeeded(unsigned short port) override;
    void ports_test_failed() override;

private:
    struct progressive_config {
        FILE* cache_file = nullptr;  // owned
        int size = 0;
        bool file_transfer = false;
        unsigned char* buffer = nullptr;  // the host's
    };
    // As client_session::GetFrame describes the frame.
    struct frame_description {
        bool audio = false;
        long long pts = 0;
        bool key = false;
        unsigned seek_sequence = 0;
        int remaining = 0;
        int frame_sequence = 0;
        bool flag = false;
        int level = 0;
    };
    struct qos_parameters {
        int32_t max_latency = 8000;
        int32_t jitter = -1;  // -1: not configured
        int32_t rtt = -1;     // -1: not configured
        bool adaptive = true;
    };
    using reconnect_timer = boost::asio::basic_waitable_timer<Clock::steady>;

    // Job thread.
    bool disconnect_internal(uint32_t generation);
    bool disconnect_external(uint32_t generation);
    // The caller holds m_frame_mutex. True for the first teardown of the
    // current connection or test.
    bool start_teardown(uint32_t generation);
    void client_thread_exit();
    void exit_step();
    void reconnect(boost::system::error_code const& error, uint32_t timer_generation);

    // The caller holds both mutexes.
    bool connect_udp_locked(std::string const& host, unsigned short port, int channel, bool auto_reconnect,
                            bool source_reconnect, float* loss);
    bool refuse_connect() const;
    // Makes the session and hands it the TS proxy, decryption and
    // progressive settings; false, with no session kept, after a refused
    // set-up.
    bool make_session(const char* caller);
    void drop_session_of_failed_connect();
    float resume_position() const;
    QoSSettings qos_settings() const;
    void release_current_frame();
    // The caller holds m_frame_mutex.
    void arm_reconnect(int delay_ms);

    // Locks m_connect_mutex; on the job thread only when it is free.
    std::unique_lock<std::mutex> lock_connect();
    bool refused_on_job_thread(const char* operation);
    // A failure report: the first of a connection sets the last error and
    // queues the internal disconnect; later ones change nothing.
    void report_failure(int32_t error);
    // True for the first report of that connection.
    bool first_failure(uint32_t generation);
    void queue_teardown(uint32_t generation);
    // Posts call of the session and waits until it, or the connection, has
    // ended.
    bool post_seek(const char* operation, const std::function<void(client_session_interface&)>& call);
    void end_seek(uint32_t request);
    // Waits, with lock on m_frame_mutex, until done() holds or timeout_ms
    // pass; false, with an error line naming operation, on time-out.
    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition, int timeout_ms,
                  const char* operation, const std::function<bool()>& done);
    // A host operation that waited for an exit step reports its status 0
    // itself once both mutexes are released, so that a status callback may
    // connect again.
    void report_handed_status(std::unique_lock<std::mutex>& frame, std::unique_lock<std::mutex>& connect);

    Zarid_client_handler* m_handler = nullptr;
    std::shared_ptr<client_session_interface> m_session;
    std::shared_ptr<ports_tester> m_tester;
    std::shared_ptr<CBufferPool> m_pool;
    std::string m_decryption_key;
    std::string m_decryption_iv;
    client_thread m_job_thread;
    bool m_auto_reconnect = false;
    int32_t m_reconnect_delay = 1;
    int64_t m_stream_start = -1;
    int64_t m_stream_end = 0;
    reconnect_timer m_reconnect_timer;
    std::optional<progressive_config> m_progressive;
    std::string m_saved_host;
    unsigned short m_saved_port = 0;
    int32_t m_saved_channel = 0;
    bool m_track_position = false;
    int64_t m_position = -1;
    bool m_source_reconnect = false;
    CBuffer* m_current_frame = nullptr;
    frame_description m_frame_info;
    int32_t m_read_offset = 0;
    std::mutex m_frame_mutex;
    std::mutex m_connect_mutex;
    std::condition_variable m_exit_condition;
    std::condition_variable m_seek_condition;
    node_guid m_node_id;
    session_guid m_session_id;
    std::string m_ts_proxy_host;
    std::string m_ts_proxy_port;
    std::string m_ts_proxy_file_prefix;
    std::string m_ts_proxy_local_address;
    std::string m_nic;
    std::atomic<int32_t> m_last_error{0};
    qos_parameters m_qos;
    std::atomic<bool> m_disconnecting{false};
    bool m_port_test_failed = true;
    unsigned short m_tested_port = 0;
    unsigned long m_previous_ssrc = 0;
    speed_limits m_fill_ladder;
    speed_limits m_drain_ladder;
    channel_list m_channels;
    bool m_auto_migrate = true;

    session_factory m_make_session;
    // Counts the sessions and port tests; a disconnect carries the one it
    // was queued for and does nothing for another.
    std::atomic<uint32_t> m_generation{0};
    // The connection whose failure was reported first.
    std::atomic<uint32_t> m_failed_generation{0};
    // Under m_frame_mutex from here on.
    // The generation whose teardown has begun: a host disconnect and a
    // failure never both tear one connection down.
    uint32_t m_torn_down = 0;
    // Exit steps run so far: a waiting host operation waits for a change.
    uint32_t m_exit_steps = 0;
    // The last seek posted, and the last one ended (by its job or an exit
    // step).
    uint32_t m_seeks_posted = 0;
    uint32_t m_seeks_done = 0;
    // Advanced by disconnect and destruction: an armed reconnect of an
    // earlier value connects nothing.
    uint32_t m_timer_generation = 0;
    // The teardown was asked for by a failure (not by the host).
    bool m_internal_teardown = false;
    // The last connection ended by itself without a reconnect: the next
    // disconnect still succeeds, and repeats status 0.
    bool m_ended_by_itself = false;
    // A host operation waits for the next exit step and reports its status
    // 0; the exit step sets m_status_handed_over instead of reporting.
    bool m_status_waiter = false;
    bool m_status_handed_over = false;
    std::atomic<bool> m_destroying{false};
};
