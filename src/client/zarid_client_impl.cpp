/*
 * Runs one connection or port test at a time, with teardowns and seeks carried out on a job
 * thread. Where both locks are needed, m_connect_mutex is taken before m_frame_mutex, and the
 * status reports made here come after both are released. Each attempt gets a new m_generation; its
 * first failure queues a teardown, which restarts the job thread's loop and so leads to exit_step,
 * where the session is dropped and the choice between disconnected and reconnecting is made. Calls
 * that wait sleep on a condition until exit_step or end_seek moves a counter.
 */
#include "client/zarid_client_impl.h"

#include <chrono>
#include <utility>

#include <boost/asio/post.hpp>

#include "client/client_session.h"
#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"

namespace {

const uint32_t s_buffer_size = 1452;
const uint32_t s_pool_buffers = 8192;

std::shared_ptr<client_session_interface> make_client_session(Zarid_client_handler* handler,
                                                              client_session_handler* session_handler,
                                                              client_thread& thread, unsigned long& previous_ssrc,
                                                              std::shared_ptr<CBufferPool> pool, bool auto_migrate) {
    return std::make_shared<client_session>(handler, session_handler, thread, previous_ssrc, std::move(pool),
                                            auto_migrate);
}

bool all_zero(const node_guid& id) {
    for (size_t i = 0; i < node_guid::SIZE; ++i)
        if (id.data()[i] != 0) return false;
    return true;
}

// The last error each connectError becomes; any other reason is a plain
// failure.
int32_t last_error_for(client_session_handler::connectError reason) {
    // Indexed by the enumerator's value, so the entries must stay in the enumeration's order:
    // value 2 gives 6 and value 3 gives 5. Values outside 0 to 10 give 3, the same as value 0.
    static const int32_t s_errors[] = {3, 4, 6, 5, 8, 7, 10, 11, 12, 13, 14};
    const int index = int(reason);
    if (index < 0 || index >= int(sizeof s_errors / sizeof s_errors[0])) return 3;
    return s_errors[index];
}

// A connection that ended with one of these is not made again.
bool reconnect_refused(int32_t last_error) {
    switch (last_error) {
    case 5: case 6: case 7: case 8: case 9: case 12:
        return true;
    default:
        return false;
    }
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum;
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

int64_t saturating_mul(int64_t a, int64_t b) {
    int64_t product;
    if (__builtin_mul_overflow(a, b, &product)) return (a < 0) == (b < 0) ? INT64_MAX : INT64_MIN;
    return product;
}

}  // namespace

Zarid_client_impl::Zarid_client_impl() : Zarid_client_impl(make_client_session) {}

// m_reconnect_timer is built from the job thread's io_service, so m_job_thread has to be declared
// before it in the class. The exit job is registered before the thread starts, so that no end of
// the loop can pass without it.
Zarid_client_impl::Zarid_client_impl(session_factory make_session)
    : m_pool(std::make_shared<CBufferPool>(s_buffer_size, 0)),
      m_reconnect_timer(*m_job_thread.m_io_service),
      m_make_session(std::move(make_session)) {
    m_pool->set_size(s_pool_buffers);
    m_job_thread.add_exit_job([this] { client_thread_exit(); });
    m_job_thread.start();
}

Zarid_client_impl::~Zarid_client_impl() {
    {
        // Nothing may connect again, or report reconnecting, once the loop
        // is stopped.
        std::lock_guard<std::mutex> frame(m_frame_mutex);
        m_auto_reconnect = false;
        // cancel cannot recall a wait that has already completed and has its handler queued; the
        // new generation makes reconnect drop that one.
        ++m_timer_generation;
        m_reconnect_timer.cancel();
    }
    m_destroying = true;
    m_pool.reset();
    m_job_thread.stop();
    // The loop has ended: the exit step runs here, alone.
    exit_step();
    // Closed only now, because the session dropped in the exit step was given this same FILE
    // pointer.
    if (m_progressive && m_progressive->cache_file) std::fclose(m_progressive->cache_file);
    release_current_frame();
}

bool Zarid_client_impl::connect_udp(std::string const& host, unsigned short port, int channel, bool auto_reconnect,
                                    bool source_reconnect, float* loss) {
    std::unique_lock<std::mutex> connect = lock_connect();
    if (!connect.owns_lock()) return false;
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    return connect_udp_locked(host, port, channel, auto_reconnect, source_reconnect, loss);
}

bool Zarid_client_impl::connect_udp_locked(std::string const& host, unsigned short port, int channel,
                                           bool auto_reconnect, bool source_reconnect, float* loss) {
    if (refuse_connect()) return false;
    release_current_frame();
    m_last_error = 0;
    // Read before m_auto_reconnect is overwritten below: with no session left, the flag is set
    // only for a pending reconnection, so an ordinary first connect gets -1.
    const float resume = resume_position();
    if (!make_session("connect_udp")) return false;
    if (!m_session->connect_udp(m_node_id, m_session_id, m_channels, channel, qos_settings(), host, port,
                                source_reconnect, m_nic, resume, loss)) {
        drop_session_of_failed_connect();
        return false;
    }
    m_auto_reconnect = auto_reconnect;
    m_source_reconnect = source_reconnect;
    m_saved_host = host;
    m_saved_port = port;
    m_saved_channel = channel;
    m_ended_by_itself = false;
    return true;
}

bool Zarid_client_impl::connect_download(std::string const& host, unsigned short port, int, unsigned long long start,
                                         float* loss) {
    std::unique_lock<std::mutex> connect = lock_connect();
    if (!connect.owns_lock()) return false;
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (refuse_connect()) return false;
    release_current_frame();
    m_last_error = 0;
    if (!make_session("connect_download")) return false;
    if (!m_session->connect_download(m_node_id, m_session_id, m_channels, start, qos_settings(), host, port, m_nic,
                                     loss)) {
        drop_session_of_failed_connect();
        return false;
    }
    m_ended_by_itself = false;
    return true;
}

// Needs m_frame_mutex. An identifier, a handler and a non-empty ladder must be set, and nothing of
// an earlier session, port test or disconnect may be left; exit_step normally clears those three.
bool Zarid_client_impl::refuse_connect() const {
    return all_zero(m_node_id) || !m_handler || m_channels.empty() || m_disconnecting || m_session || m_tester;
}

bool Zarid_client_impl::make_session(const char* caller) {
    // Before the session exists, so that every report of it counts for it.
    ++m_generation;
    // Passing this makes the session report to methods here, such as connect_ok and end_of_file.
    // m_previous_ssrc goes by reference, so a value one session stores there is found by the next.
    m_session = m_make_session(m_handler, this, m_job_thread, m_previous_ssrc, m_pool, m_auto_migrate);
    const char* refused = nullptr;
    if (!m_ts_proxy_host.empty() && !m_ts_proxy_port.empty() &&
        !m_session->configure_ts_proxy(m_ts_proxy_host, m_ts_proxy_port, m_ts_proxy_file_prefix,
                                       m_ts_proxy_local_address)) {
        refused = "failed resolving ts proxy.";
    } else {
        if (!m_decryption_key.empty()) m_session->configure_decryption(m_decryption_key, m_decryption_iv);
        if (m_progressive && !m_session->configure_progressive(m_progressive->cache_file, m_progressive->size,
                                                               m_progressive->file_transfer, m_progressive->buffer))
            refused = "failed configuring progressive download";
        else if (m_progressive && !m_session->configure_progressive_speed_limits(m_fill_ladder, m_drain_ladder))
            refused = "failed configuring progressive speed limits";
    }
    if (!refused) return true;
    KEST_LOG(LOG_ERROR) << "Zarid_client_impl::" << caller << " - " << refused;
    // Nothing would ever tear a session down that never connected.
    m_session.reset();
    return false;
}

// With m_generation 5, a report has set m_failed_generation to 5 and the session must stay, since
// start_teardown needs one to reach the exit step; if it is still 4, the session is dropped here.
void Zarid_client_impl::drop_session_of_failed_connect() {
    // A failed lookup has been reported and its teardown queued; a session
    // that refused without a report would be held forever.
    if (m_failed_generation.load() != m_generation.load()) m_session.reset();
}

// Where playback stood as a percentage of the stream, or -1 when that is unknown or no
// reconnection is wanted. With m_stream_start 1000, m_stream_end 5000 and m_position 3000, played
// is 2000 of 4000 and the result 50.
float Zarid_client_impl::resume_position() const {
    if (!m_auto_reconnect || m_position <= 0 || m_stream_start < 0 || m_stream_end <= m_stream_start) return -1.0f;
    int64_t played, length;
    if (__builtin_sub_overflow(m_position, m_stream_start, &played) ||
        __builtin_sub_overflow(m_stream_end, m_stream_start, &length))
        return -1.0f;
    return float(double(played) * 100.0 / double(length));
}

QoSSettings Zarid_client_impl::qos_settings() const {
    QoSSettings settings;
    settings.max_latency = uint32_t(m_qos.max_latency);
    settings.rtt = uint32_t(m_qos.rtt);
    settings.jitter = uint32_t(m_qos.jitter);
    settings.adaptive_latency = m_qos.adaptive;
    return settings;
}

void Zarid_client_impl::release_current_frame() {
    if (!m_current_frame) return;
    m_current_frame->release();
    m_current_frame = nullptr;
}

// Has the job thread tear the connection down and waits until exit_step has run, giving up after
// DISCONNECT_WAIT_MS. Without a connection it only calls off a pending reconnection or
// acknowledges an end the host has not yet answered; a repeated call then returns false.
bool Zarid_client_impl::disconnect() {
    KEST_LOG(LOG_INFO) << "Zarid_client_impl::disconnect";
    if (refused_on_job_thread("disconnect")) return false;
    std::unique_lock<std::mutex> connect(m_connect_mutex);
    std::unique_lock<std::mutex> frame(m_frame_mutex);
    const bool was_reconnecting = m_auto_reconnect;
    ++m_timer_generation;
    m_reconnect_timer.cancel();
    m_reconnect_delay = 1;
    m_position = -1;
    m_auto_reconnect = false;
    m_track_position = false;
    if (!m_session && !m_tester) {
        if (!was_reconnecting && !m_ended_by_itself) return false;
        m_ended_by_itself = false;
        Zarid_client_handler* const handler = m_handler;
        // Both locks go before the call, so the handler may call back into the client without
        // deadlock.
        frame.unlock();
        connect.unlock();
        if (handler) handler->on_connection_status(CONNECTION_STATUS_DISCONNECTED);
        return true;
    }
    m_disconnecting = true;
    // The loop runs from construction on; only a thread that could not be
    // made leaves none.
    if (!m_job_thread.is_running()) m_job_thread.start();
    // Taken under the lock before the teardown is posted, so the exit step cannot slip in between
    // and be missed.
    const uint32_t exits = m_exit_steps;
    const uint32_t generation = m_generation.load();
    m_status_waiter = true;
    m_status_handed_over = false;
    boost::asio::post(*m_job_thread.m_io_service, [this, generation] { disconnect_external(generation); });
    if (!wait_for(frame, m_exit_condition, DISCONNECT_WAIT_MS, "disconnect", [&] { return m_exit_steps != exits; })) {
        m_status_waiter = false;
        // The teardown is still queued; a later disconnect may ask again.
        m_disconnecting = false;
        return false;
    }
    report_handed_status(frame, connect);
    return true;
}

// Job-thread half of disconnect. If a failure has already started the teardown, this returns at
// once and the exit step of that teardown ends the wait in disconnect.
bool Zarid_client_impl::disconnect_external(uint32_t generation) {
    KEST_LOG(LOG_INFO) << "Zarid_client_impl::disconnect_external";
    std::shared_ptr<client_session_interface> session;
    std::shared_ptr<ports_tester> tester;
    {
        std::lock_guard<std::mutex> frame(m_frame_mutex);
        if (!start_teardown(generation)) return true;
        m_internal_teardown = false;
        // The copies keep both alive while they are stopped outside the lock; a session may report
        // back into methods that take m_frame_mutex, such as seeked.
        session = m_session;
        tester = m_tester;
    }
    if (session) session->disconnect(true);
    if (tester) tester->stop();
    // The restart triggers the exit job, which leads to exit_step.
    m_job_thread.restart();
    return true;
}

// The teardown started by a failure or a finished port test. m_internal_teardown lets exit_step
// remember that a connection ended without the host asking.
bool Zarid_client_impl::disconnect_internal(uint32_t generation) {
    KEST_LOG(LOG_DEBUG) << "Zarid_client_impl::disconnect_internal ";
    std::shared_ptr<client_session_interface> session;
    std::shared_ptr<ports_tester> tester;
    {
        std::lock_guard<std::mutex> frame(m_frame_mutex);
        if (!start_teardown(generation)) return true;
        m_disconnecting = true;
        m_internal_teardown = true;
        session = m_session;
        tester = m_tester;
    }
    if (tester) tester->stop();
    if (session) session->disconnect(false);
    m_job_thread.restart();
    return true;
}

// Claims the teardown of one generation; needs m_frame_mutex. If a host disconnect and a failure
// both queue one for generation 7, the first sets m_torn_down to 7 and the second gets false.
bool Zarid_client_impl::start_teardown(uint32_t generation) {
    // Stale, already ended, or already being torn down by the other path.
    if (generation != m_generation.load() || (!m_session && !m_tester) || generation == m_torn_down) return false;
    m_torn_down = generation;
    return true;
}

void Zarid_client_impl::client_thread_exit() {
    // Runs under the job thread's queueing lock: it may not queue a job or
    // take a lock that a thread queueing a job may hold.
    if (m_destroying) return;
    boost::asio::post(*m_job_thread.m_io_service, [this] { exit_step(); });
}

// Ends a teardown: takes away the session and tester, decides whether to reconnect, wakes the
// waiting calls and reports the status. It runs on the job thread, or on the destroying thread
// when the destructor calls it.
void Zarid_client_impl::exit_step() {
    KEST_LOG(LOG_INFO) << "Zarid_client_impl::client_thread_exit";
    std::shared_ptr<ports_tester> tester;
    std::shared_ptr<client_session_interface> session;
    std::unique_lock<std::mutex> frame(m_frame_mutex);
    const bool dropped_session = bool(m_session);
    tester.swap(m_tester);
    session.swap(m_session);
    m_disconnecting = false;
    // A late report of the connection that ends here changes nothing.
    m_failed_generation = m_generation.load();
    Zarid_client_handler* const handler = m_handler;
    eConnectionStatus status = CONNECTION_STATUS_DISCONNECTED;
    // A last error of 9, stored by end_of_file, goes here even with reconnection on; a 1 from
    // ping_timeout can go to the other branch.
    if (!m_auto_reconnect || reconnect_refused(m_last_error)) {
        m_stream_start = -1;
        // A later connect starts afresh: not near the old end, not to the
        // old host.
        m_auto_reconnect = false;
        m_position = -1;
        // Unless the host's disconnect waits for this very end.
        if (dropped_session && m_internal_teardown && !m_status_waiter) m_ended_by_itself = true;
    } else {
        KEST_LOG(LOG_WARNING) << "Zarid_client_impl::client_thread_exit - reconnecting in " << m_reconnect_delay
                              << " seconds.";
        // The delay doubles with each failure, 1, 2, 4 seconds and on up to MAX_RECONNECT_DELAY_S,
        // until connect_ok resets it. m_position and m_stream_start are kept in this branch, since
        // resume_position works from them.
        arm_reconnect(m_reconnect_delay * 1000);
        m_reconnect_delay = std::min(m_reconnect_delay * 2, MAX_RECONNECT_DELAY_S);
        status = CONNECTION_STATUS_RECONNECTING;
    }
    m_internal_teardown = false;
    bool report = handler != nullptr;
    // The thread waiting in disconnect or testports makes this report itself; making it here too
    // would tell the handler twice.
    if (status == CONNECTION_STATUS_DISCONNECTED && m_status_waiter) {
        m_status_waiter = false;
        m_status_handed_over = true;
        report = false;
    }
    ++m_exit_steps;
    // Each seek posted so far counts as done, so its caller does not sleep out SEEK_WAIT_MS for a
    // session that is gone.
    m_seeks_done = m_seeks_posted;
    m_seek_condition.notify_all();
    m_exit_condition.notify_all();
    frame.unlock();
    // The last references go outside the lock: a session's end may report.
    session.reset();
    tester.reset();
    if (!report) return;
    if (status == CONNECTION_STATUS_RECONNECTING) {
        KEST_LOG(LOG_DEBUG) << "Zarid_client_impl::client_thread_exit - calling status changed";
    }
    handler->on_connection_status(status);
}

void Zarid_client_impl::arm_reconnect(int delay_ms) {
    const uint32_t generation = m_timer_generation;
    m_reconnect_timer.cancel();
    m_reconnect_timer.expires_after(std::chrono::milliseconds(delay_ms));
    m_reconnect_timer.async_wait(
        [this, generation](boost::system::error_code const& error) { reconnect(error, generation); });
}

void Zarid_client_impl::reconnect(boost::system::error_code const& error, uint32_t timer_generation) {
    if (error) {
        KEST_LOG(LOG_INFO) << "Zarid_client_impl::reconnect error=" << error.message();
        return;
    }
    // Blocking here would deadlock: disconnect and the seeks hold m_connect_mutex while they wait
    // for this thread.
    std::unique_lock<std::mutex> connect(m_connect_mutex, std::try_to_lock);
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (!m_auto_reconnect || timer_generation != m_timer_generation) return;
    if (!connect.owns_lock()) {
        // A host operation is under way and may be waiting for this thread.
        arm_reconnect(RECONNECT_BUSY_RETRY_MS);
        return;
    }
    // On false, m_session can also be set because the host connected in the meantime; then there
    // is nothing to retry either.
    if (connect_udp_locked(m_saved_host, m_saved_port, m_saved_channel, true, m_source_reconnect, nullptr)) return;
    // A failure the session reported ends in an exit step that decides
    // again; without one, nothing else would ever try.
    if (m_session || !m_auto_reconnect) return;
    KEST_LOG(LOG_WARNING) << "Zarid_client_impl::reconnect - failed, reconnecting in " << m_reconnect_delay
                          << " seconds.";
    arm_reconnect(m_reconnect_delay * 1000);
    m_reconnect_delay = std::min(m_reconnect_delay * 2, MAX_RECONNECT_DELAY_S);
}

// The end saturates, as a huge duration would otherwise overflow a signed value, which is
// undefined. A duration of 0 leaves the end no later than a known start, so resume_position gives
// -1.
void Zarid_client_impl::connect_ok(bool track_position, long duration) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    m_reconnect_timer.cancel();
    m_reconnect_delay = 1;
    m_track_position = track_position;
    // A reconnect keeps the first frame's time: the end counts from it.
    m_stream_end = saturating_add(saturating_mul(int64_t(duration), PTS_PER_SECOND), std::max<int64_t>(m_stream_start, 0));
}

// The atomic exchange lets just one caller per generation see a different old value: with 6
// stored, the first report for 7 gets true and the next one false.
bool Zarid_client_impl::first_failure(uint32_t generation) {
    return m_failed_generation.exchange(generation) != generation;
}

// Queued instead of called, because a report can arrive from inside a session call made with
// m_frame_mutex held, and disconnect_internal locks that mutex.
void Zarid_client_impl::queue_teardown(uint32_t generation) {
    m_job_thread.add_job([this, generation] { disconnect_internal(generation); });
}

void Zarid_client_impl::report_failure(int32_t error) {
    const uint32_t generation = m_generation.load();
    if (!first_failure(generation)) {
        KEST_LOG(LOG_DEBUG) << "Zarid_client_impl - a later failure of the connection is ignored: " << error;
        return;
    }
    // Only the first reason is kept: after end_of_file has stored 9, a following send_failed
    // cannot change it to 1 and so allow a reconnection.
    m_last_error = error;
    queue_teardown(generation);
}

void Zarid_client_impl::connect_failed(connectError reason) { report_failure(last_error_for(reason)); }

void Zarid_client_impl::end_of_file() { report_failure(9); }

void Zarid_client_impl::send_failed() {
    KEST_LOG(LOG_INFO) << "Zarid_client_impl::send_failed ";
    report_failure(1);
}

void Zarid_client_impl::ping_timeout() { report_failure(1); }

void Zarid_client_impl::measure_failed() { report_failure(2); }

void Zarid_client_impl::seeked() {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    m_seek_condition.notify_all();
}

// A success also goes through first_failure, since the teardown is what wakes testports. Both
// results are stored before it is queued, so they are there when the exit step ends the wait.
void Zarid_client_impl::ports_test_succeeded(unsigned short port) {
    m_port_test_failed = false;
    m_tested_port = port;
    const uint32_t generation = m_generation.load();
    if (first_failure(generation)) queue_teardown(generation);
}

void Zarid_client_impl::ports_test_failed() {
    m_port_test_failed = true;
    const uint32_t generation = m_generation.load();
    if (first_failure(generation)) queue_teardown(generation);
}

bool Zarid_client_impl::seek(float percent) {
    return post_seek("seek", [percent](client_session_interface& session) { session.seek(percent); });
}

bool Zarid_client_impl::seek_by_bytes(long long offset) {
    return post_seek("seek_by_bytes", [offset](client_session_interface& session) { session.seek_by_bytes(offset); });
}

// Runs a seek on the job thread and waits up to SEEK_WAIT_MS for it. m_connect_mutex is held
// throughout, which keeps the host's connects and disconnects out.
bool Zarid_client_impl::post_seek(const char* operation, const std::function<void(client_session_interface&)>& call) {
    if (refused_on_job_thread(operation)) return false;
    std::lock_guard<std::mutex> connect(m_connect_mutex);
    std::unique_lock<std::mutex> frame(m_frame_mutex);
    if (!m_session) return false;
    // The half-read frame belongs to the old position.
    release_current_frame();
    const uint32_t request = ++m_seeks_posted;
    // Everything is captured by value: after a timeout the job may still run when this call has
    // returned, and the copied pointer keeps the session alive.
    boost::asio::post(*m_job_thread.m_io_service, [this, session = m_session, call, request] {
        call(*session);
        end_seek(request);
    });
    // Its own request: a late wake-up of an earlier seek does not end it.
    return wait_for(frame, m_seek_condition, SEEK_WAIT_MS, operation,
                    [&] { return int32_t(m_seeks_done - request) >= 0; });
}

void Zarid_client_impl::end_seek(uint32_t request) {
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    // The signed difference keeps the order across counter wrap-around and lets the count only
    // move forward: if exit_step has already set it to 5, request 3 gives -2 and changes nothing.
    if (int32_t(request - m_seeks_done) > 0) m_seeks_done = request;
    m_seek_condition.notify_all();
}

bool Zarid_client_impl::pause(bool flag) {
    std::unique_lock<std::mutex> connect = lock_connect();
    if (!connect.owns_lock()) return false;
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (!m_session) return false;
    boost::asio::post(*m_job_thread.m_io_service, [session = m_session, flag] { session->pause(flag); });
    return true;
}

// Unlike pause, this calls the session on the caller's own thread. With ladder rates 800 and 2000,
// index 1 asks for 2000, index 1500 for 1500 and index -1 for 0.
bool Zarid_client_impl::manual_migrate(int index, bool smooth) {
    std::unique_lock<std::mutex> connect = lock_connect();
    if (!connect.owns_lock()) return false;
    std::lock_guard<std::mutex> frame(m_frame_mutex);
    if (!m_session) return false;
    // Below 1 the session migrates by itself again; past the list the index
    // is a bitrate.
    int rate = 0;
    if (index >= 0) rate = size_t(index) < m_channels.size() ? int(m_channels[size_t(index)].second) : index;
    return m_session->manual_migrate(rate, smooth);
}

// Runs a port test as a generation of its own and waits for its exit step. port is written only
// when one was found.
bool Zarid_client_impl::testports(unsigned short* port, char const* host, std::vector<unsigned short> const& ports,
                                  unsigned short local_port) {
    if (refused_on_job_thread("testports")) return false;
    std::unique_lock<std::mutex> connect(m_connect_mutex);
    std::unique_lock<std::mutex> frame(m_frame_mutex);
    if (m_disconnecting || m_session || m_tester || ports.empty()) return false;
    m_last_error = 0;
    m_auto_reconnect = false;
    m_ended_by_itself = false;
    // Until this test's own result says otherwise.
    m_port_test_failed = true;
    m_tested_port = 0;
    const uint32_t generation = ++m_generation;
    m_tester = std::make_shared<ports_tester>(this, m_job_thread);
    const uint32_t exits = m_exit_steps;
    if (!m_tester->test(host, ports, local_port)) {
        m_tester.reset();
        return false;
    }
    m_status_waiter = true;
    m_status_handed_over = false;
    if (!wait_for(frame, m_exit_condition, TESTPORTS_WAIT_MS, "testports", [&] { return m_exit_steps != exits; })) {
        // A tester that never reports is stopped, and the test ends as a
        // failed one does.
        m_status_waiter = false;
        // Claiming the generation here keeps a late report from queueing a second teardown.
        // m_tester stays set until the exit step, so connects are refused until then.
        if (first_failure(generation)) queue_teardown(generation);
        return false;
    }
    const bool found = !m_port_test_failed;
    if (found && port) *port = m_tested_port;
    report_handed_status(frame, connect);
    return found;
}

// The caller must check owns_lock: on the job thread the lock may come back unheld, while other
// threads block until they get it.
std::unique_lock<std::mutex> Zarid_client_impl::lock_connect() {
    std::unique_lock<std::mutex> lock(m_connect_mutex, std::defer_lock);
    if (!m_job_thread.on_job_thread()) {
        lock.lock();
    } else if (!lock.try_lock()) {
        // A host operation holds it and may be waiting for this thread.
        KEST_LOG(LOG_INFO) << "Zarid_client_impl - refused on the job thread while a host operation runs";
    }
    return lock;
}

bool Zarid_client_impl::refused_on_job_thread(const char* operation) {
    if (!m_job_thread.on_job_thread()) return false;
    // It would wait for the thread it runs on.
    KEST_LOG(LOG_ERROR) << "Zarid_client_impl::" << operation << " - refused on the job thread";
    return true;
}

bool Zarid_client_impl::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& condition,
                                 int timeout_ms, const char* operation, const std::function<bool()>& done) {
    // Sleeping releases the lock, without which exit_step and end_seek could not get in. done is
    // checked under the lock before the first sleep and after each wake-up, so a spurious wake-up
    // does not end the wait.
    if (condition.wait_for(lock, std::chrono::milliseconds(timeout_ms), done)) return true;
    KEST_LOG(LOG_ERROR) << "Zarid_client_impl::" << operation << " - the job thread did not answer within "
                        << timeout_ms << " ms";
    return false;
}

void Zarid_client_impl::report_handed_status(std::unique_lock<std::mutex>& frame,
                                             std::unique_lock<std::mutex>& connect) {
    // The flag is set only if exit_step left its report to this thread; otherwise no status goes
    // out.
    Zarid_client_handler* const handler = m_status_handed_over ? m_handler : nullptr;
    m_status_handed_over = false;
    frame.unlock();
    connect.unlock();
    if (handler) handler->on_connection_status(CONNECTION_STATUS_DISCONNECTED);
}
