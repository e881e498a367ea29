/*
 * Plays a client session from a fixed script: calls are logged as text, arguments are stored for
 * the test to read back, and answers come from the script. A connect_udp scripted to come up posts
 * a job that reports to the handler and the client, while frames queued with push_frame leave
 * through GetFrame. SessionDoubles gives the client a factory that builds such sessions from the
 * script in force at that moment and keeps them. Each class guards its changing state with its own
 * mutex, and a session lets go of its lock before it runs after_call or reports upward.
 */
#include "support/session_double.h"

#include <cstring>
#include <sstream>

#include "foundation/buffer.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"

SessionDouble::SessionDouble(Zarid_client_handler* handler, client_session_handler* client, client_thread& thread,
                             const Script& script, bool auto_migrate)
    : m_handler(handler), m_client(client), m_thread(thread), m_script(script), m_auto_migrate(auto_migrate) {}

SessionDouble::~SessionDouble() {
    // Frames still queued own a reference that nobody else will release; those taken through
    // GetFrame are the caller's and are no longer in the list.
    for (const auto& frame : m_frames) frame.first->release();
}

bool SessionDouble::configure_progressive(FILE* file, int size, bool file_transfer, unsigned char* buffer) {
    {
        // Stored before record(), so that an after_call hook already sees the new values through
        // the getters. The lock ends first because record() takes the same mutex.
        std::lock_guard<std::mutex> hold(m_mutex);
        m_progressive_file = file;
        m_progressive_buffer = buffer;
    }
    record("progressive " + std::to_string(size) + " " + std::to_string(file_transfer));
    return m_script.progressive_ok;
}

bool SessionDouble::configure_progressive_speed_limits(speed_limits const& fill, speed_limits const& drain) {
    record("speed_limits " + std::to_string(fill.size()) + " " + std::to_string(drain.size()));
    return m_script.speed_limits_ok;
}

// Answers false whatever the script says, and the log line leaves both arguments out.
bool SessionDouble::configure_decryption(std::string const&, std::string const&) {
    record("decryption");
    return false;
}

bool SessionDouble::configure_ts_proxy(std::string const& host, std::string const& port, std::string const& file_prefix,
                                       std::string const& local_address) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_ts_proxy = {host, port, file_prefix, local_address};
    }
    record("ts_proxy " + host + ":" + port);
    return m_script.ts_proxy_ok;
}

// Stores the arguments, logs the call, then follows the script. With none of the three outcomes
// scripted it returns true and reports nothing, which leaves the connection pending. The last
// argument is never written.
bool SessionDouble::connect_udp(node_guid const& node_id, session_guid const& session_id, channel_list& channels,
                                int channel, QoSSettings const& qos, std::string const& host, unsigned short port,
                                bool source_reconnect, std::string const& nic, float resume_position, float*) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_resume = resume_position;
        m_qos = qos;
        m_node_id = node_id;
        m_session_id = session_id;
        m_nic = nic;
        m_channels = channels;
    }
    std::ostringstream line;
    line << "connect_udp " << host << ":" << port << " " << channel << " " << source_reconnect << " resume "
         << resume_position;
    record(line.str());
    // The order decides when several flags are set: resolve_fails wins over refuse_connect, and
    // both win over comes_up. Here the client hears of the failure on the calling thread, before
    // false is returned.
    if (m_script.resolve_fails) {
        m_client->connect_failed(client_session_handler::CONNECT_ERROR_RESOLVE_FAILED);
        return false;
    }
    if (m_script.refuse_connect) return false;
    if (m_script.comes_up) {
        // The job holds its own reference, so the session outlives a client that drops it before
        // the job runs. This needs a session owned by a shared_ptr, as the factory makes it.
        std::shared_ptr<SessionDouble> self = shared_from_this();
        m_thread.add_job([self] {
            self->m_handler->on_connection_status(CONNECTION_STATUS_CONNECTING);
            self->m_handler->on_connection_status(CONNECTION_STATUS_CONNECTED);
            self->m_client->connect_ok(self->m_script.track_position, self->m_script.duration);
        });
    }
    return true;
}

bool SessionDouble::connect_download(node_guid const&, session_guid const&, channel_list&, unsigned long long start,
                                     QoSSettings const& qos, std::string const& host, unsigned short port,
                                     std::string const&, float*) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_qos = qos;
    }
    record("connect_download " + host + ":" + std::to_string(port) + " " + std::to_string(start));
    // Only refuse_connect counts here: resolve_fails and comes_up have no effect, and nothing is
    // reported upward.
    return !m_script.refuse_connect;
}

bool SessionDouble::disconnect(bool notify_server) {
    record("disconnect " + std::to_string(notify_server));
    // Reported from within the call, after the log line and its hook, so the handler must be ready
    // to be entered while disconnect is still running.
    m_handler->on_connection_status(CONNECTION_STATUS_DISCONNECTING);
    return true;
}

bool SessionDouble::pause(bool p) {
    record("pause " + std::to_string(p));
    return true;
}

bool SessionDouble::seek(float percent) {
    // A stream prints 50 as "seek 50"; std::to_string would give "seek 50.000000" and tests
    // comparing lines would no longer match.
    std::ostringstream line;
    line << "seek " << percent;
    record(line.str());
    return true;
}

bool SessionDouble::seek_by_bytes(long long offset) {
    record("seek_by_bytes " + std::to_string(offset));
    return true;
}

bool SessionDouble::manual_migrate(int rate, bool smooth) {
    record("migrate " + std::to_string(rate) + " " + std::to_string(smooth));
    return m_script.migrate_ok;
}

// Leaves no log line. The settings are stored even when the script answers false, so query_qos and
// qos() show them either way.
bool SessionDouble::update_qos(QoSSettings const& settings) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_qos = settings;
    return m_script.update_qos_ok;
}

bool SessionDouble::query_qos(QoSSettings& settings) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // On a scripted failure the caller's settings stay as they were.
    if (!m_script.query_qos_ok) return false;
    settings = m_qos;
    return true;
}

// Hands the oldest frame and its reference to the caller, who must release it. An empty queue
// gives null and leaves the outputs untouched; each output pointer may be null.
CBuffer* SessionDouble::GetFrame(bool* audio, long long* pts, bool* key, unsigned int* seek_sequence, int* remaining,
                                 int* frame_sequence, bool* flag, int* level) {
    std::lock_guard<std::mutex> hold(m_mutex);
    if (m_frames.empty()) return nullptr;
    // A copy, not a reference, because pop_front destroys the queue's element while its fields are
    // still needed below.
    const std::pair<CBuffer*, FrameDescription> frame = m_frames.front();
    m_frames.pop_front();
    const FrameDescription& d = frame.second;
    if (audio) *audio = d.audio;
    if (pts) *pts = d.pts;
    if (key) *key = d.key;
    if (seek_sequence) *seek_sequence = d.seek_sequence;
    // Counted after the pop: with three frames queued, the first call says 2 and the third says 0.
    if (remaining) *remaining = int(m_frames.size());
    if (frame_sequence) *frame_sequence = d.frame_sequence;
    if (flag) *flag = d.flag;
    if (level) *level = d.level;
    return frame.first;
}

double SessionDouble::get_buffer_fullness(unsigned int& ms, double*, long*) {
    // A negative fullness, the script's default, leaves ms as the caller set it. The other two
    // outputs are never written. No lock is needed since the script is const.
    if (m_script.fullness >= 0.0) ms = m_script.fullness_ms;
    return m_script.fullness;
}

namespace {

// Fills a record with numbered words, skipping a null one. Word 3 of record 1 becomes 0x100 * 2 +
// 3 = 0x203; the values stay distinct between records as long as none has more than 256 words.
template <class Record>
void fill_words(Record* record, int index) {
    if (!record) return;
    uint32_t words[sizeof(Record) / sizeof(uint32_t)];
    // The division above rounds down, so a 10-byte record would get 8 bytes of words and fail to
    // compile here.
    static_assert(sizeof words == sizeof(Record), "a record of 32-bit words");
    for (size_t i = 0; i < sizeof words / sizeof words[0]; ++i) words[i] = SessionDouble::stats_word(index, int(i));
    // Copied as raw bytes, so a field that is not an unsigned integer holds the word's bit pattern
    // and not its numeric value.
    std::memcpy(record, words, sizeof words);
}

}  // namespace

void SessionDouble::GetStats(arqStats* arq, qosStats* qos, demuxStats* demux) {
    fill_words(arq, 0);
    fill_words(qos, 1);
    fill_words(demux, 2);
}

void SessionDouble::push_frame(CBuffer* frame, long long pts) {
    // The remaining fields keep their defaults, which describe a video key frame with all sequence
    // numbers 0.
    FrameDescription description;
    description.pts = pts;
    push_frame(frame, description);
}

void SessionDouble::push_frame(CBuffer* frame, const FrameDescription& description) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // No reference is added: the caller's own passes to the queue and must not be released by the
    // caller afterwards.
    m_frames.emplace_back(frame, description);
}

void SessionDouble::set_qos(const QoSSettings& qos) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_qos = qos;
}

node_guid SessionDouble::node_id() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_node_id;
}

session_guid SessionDouble::session_id() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_session_id;
}

std::string SessionDouble::nic() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_nic;
}

SessionDouble::channel_list SessionDouble::channels() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_channels;
}

FILE* SessionDouble::progressive_file() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_progressive_file;
}

unsigned char* SessionDouble::progressive_buffer() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_progressive_buffer;
}

std::vector<std::string> SessionDouble::ts_proxy() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_ts_proxy;
}

std::vector<std::string> SessionDouble::calls() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_calls;
}

float SessionDouble::resume_position() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Reads -2 until connect_udp stores a position; connect_download does not change it.
    return m_resume;
}

QoSSettings SessionDouble::qos() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_qos;
}

void SessionDouble::record(const std::string& call) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_calls.push_back(call);
    }
    // Called after the lock is released and the line is in the list, so a hook may call calls()
    // and find its own call last, unless another thread has logged since.
    if (after_call) after_call(call);
}

std::function<std::shared_ptr<client_session_interface>(Zarid_client_handler*, client_session_handler*,
                                                        client_thread&, unsigned long&, std::shared_ptr<CBufferPool>,
                                                        bool)>
SessionDoubles::factory() {
    // The function captures this, so the SessionDoubles object must outlive every copy the client
    // holds.
    return [this](Zarid_client_handler* handler, client_session_handler* client, client_thread& thread,
                  unsigned long&, std::shared_ptr<CBufferPool>,
                  bool auto_migrate) -> std::shared_ptr<client_session_interface> {
        std::lock_guard<std::mutex> hold(m_mutex);
        auto session = std::make_shared<SessionDouble>(handler, client, thread, m_script, auto_migrate);
        // Set before the session is handed out, so the hook sees its very first call.
        session->after_call = m_after_call;
        // This reference keeps the session readable after the client has dropped its own.
        m_sessions.push_back(session);
        // Grows in step with m_sessions, so index i means the same session in at() and
        // made_at_us().
        m_made_at_us.push_back(Clock::monotonic_us());
        m_thread = &thread;
        return session;
    };
}

void SessionDoubles::set_script(const SessionDouble::Script& script) {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Affects later sessions only, as each one made already holds its own const copy.
    m_script = script;
}

void SessionDoubles::set_after_call(const std::function<void(const std::string&)>& after_call) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_after_call = after_call;
}

size_t SessionDoubles::count() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sessions.size();
}

std::shared_ptr<SessionDouble> SessionDoubles::at(size_t i) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Null past the end, so a test can poll for a session not yet made.
    return i < m_sessions.size() ? m_sessions[i] : nullptr;
}

std::shared_ptr<SessionDouble> SessionDoubles::last() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_sessions.empty() ? nullptr : m_sessions.back();
}

int64_t SessionDoubles::made_at_us(size_t i) const {
    std::lock_guard<std::mutex> hold(m_mutex);
    // -1 marks an index with no session.
    return i < m_made_at_us.size() ? m_made_at_us[i] : -1;
}

client_thread* SessionDoubles::thread() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    // Null before the first session, then the thread given with the latest one.
    return m_thread;
}
