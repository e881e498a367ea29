/*
 * Turns the client's stream reports into one fixed C structure and passes it, with the status
 * changes, to the host's callbacks. Both report paths work alike: state is updated under m_mutex,
 * the callback and its user pointer are copied, the lock is given back, and the callback runs
 * inside a callback_scope that in_callback can see. A status that settles a connect also raises
 * m_signals, which wait4connect compares with the count its caller read beforehand.
 */
#include "client/callback_adapter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <boost/chrono/duration.hpp>

#include "foundation/log.h"

// C hosts are compiled against this layout.
static_assert(sizeof(KEST_STREAM_INFO) == 192, "KEST_STREAM_INFO size");
// Offsets follow from the sizes: data1 starts at 16 and holds 64 bytes, so value4 sits at 80;
// data2 starts at 112 and ends at 176, where value10 begins. A field that moves one of these
// offsets stops the build here.
static_assert(offsetof(KEST_STREAM_INFO, value1) == 0, "value1");
static_assert(offsetof(KEST_STREAM_INFO, value2) == 4, "value2");
static_assert(offsetof(KEST_STREAM_INFO, value3) == 8, "value3");
static_assert(offsetof(KEST_STREAM_INFO, data1_length) == 12, "data1_length");
static_assert(offsetof(KEST_STREAM_INFO, data1) == 16, "data1");
static_assert(offsetof(KEST_STREAM_INFO, value4) == 80, "value4");
static_assert(offsetof(KEST_STREAM_INFO, value5) == 84, "value5");
static_assert(offsetof(KEST_STREAM_INFO, padding1) == 86, "padding1");
static_assert(offsetof(KEST_STREAM_INFO, value6) == 88, "value6");
static_assert(offsetof(KEST_STREAM_INFO, value7) == 92, "value7");
static_assert(offsetof(KEST_STREAM_INFO, rate_bits) == 96, "rate_bits");
static_assert(offsetof(KEST_STREAM_INFO, value8) == 100, "value8");
static_assert(offsetof(KEST_STREAM_INFO, value9) == 104, "value9");
static_assert(offsetof(KEST_STREAM_INFO, data2_length) == 108, "data2_length");
static_assert(offsetof(KEST_STREAM_INFO, data2) == 112, "data2");
static_assert(offsetof(KEST_STREAM_INFO, value10) == 176, "value10");
static_assert(offsetof(KEST_STREAM_INFO, value11) == 180, "value11");
static_assert(offsetof(KEST_STREAM_INFO, duration) == 184, "duration");
static_assert(offsetof(KEST_STREAM_INFO, pass_through) == 188, "pass_through");
static_assert(offsetof(KEST_STREAM_INFO, position_tracked) == 189, "position_tracked");
static_assert(offsetof(KEST_STREAM_INFO, padding2) == 190, "padding2");
static_assert(sizeof(KEST_STATUS) == sizeof(int), "KEST_STATUS is passed as an int");
// on_connection_status casts the client's number straight to KEST_STATUS, so the two enumerations
// must agree.
static_assert(int(KEST_STATUS_RECONNECTING) == int(CONNECTION_STATUS_RECONNECTING),
              "the host's status values mirror the client's");

namespace {

constexpr uint32_t DATA_FIELD_SIZE = sizeof(KEST_STREAM_INFO::data1);
static_assert(sizeof(KEST_STREAM_INFO::data2) == DATA_FIELD_SIZE, "both data fields hold 64 bytes");

// Bounds the copy as well as the reported length: 20 stays 20, 200 becomes 64.
uint32_t limited_length(uint32_t length) { return std::min(length, DATA_FIELD_SIZE); }

// A connect's wait ends with an outcome: up, down, or trying again.
bool ends_connect_wait(int status) {
    return status == KEST_STATUS_DISCONNECTED || status == KEST_STATUS_CONNECTED ||
           status == KEST_STATUS_RECONNECTING;
}

// A count, not a flag: a callback that calls header_changed can start a second one on the same
// thread, and the return of the inner one must leave the outer still marked.
thread_local int t_callback_depth = 0;

// Marks the thread as inside a host callback for the scope's length.
class callback_scope {
public:
    callback_scope() { ++t_callback_depth; }
    ~callback_scope() { --t_callback_depth; }
    callback_scope(const callback_scope&) = delete;
    callback_scope& operator=(const callback_scope&) = delete;
};

}  // namespace

bool kest_pseudo_client::in_callback() { return t_callback_depth > 0; }

void kest_pseudo_client::set_callbacks(void* user, kest_stream_info_callback on_info,
                                       kest_status_callback on_status, kest_bitrate_callback on_bitrate) {
    // The functions and the user pointer change under one lock, so a report cannot pair a new
    // callback with the old pointer. A callback already copied by a report may still run after
    // this returns.
    boost::lock_guard<boost::mutex> lock(m_mutex);
    m_user = user;
    m_info_callback = on_info;
    m_status_callback = on_status;
    m_bitrate_callback = on_bitrate;
}

void kest_pseudo_client::clear() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    // The bytes of m_info stay; with the flags down, get_header and deliver treat them as absent.
    m_first_known = 0;
    m_second_known = 0;
}

bool kest_pseudo_client::get_header(KEST_STREAM_INFO& out) {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    if (!m_first_known || !m_second_known) return false;
    out = m_info;
    m_pending = 0;
    return true;
}

void kest_pseudo_client::header_changed() {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    deliver(lock);
}

void kest_pseudo_client::deliver(boost::unique_lock<boost::mutex>& lock) {
    if (!m_first_known || !m_second_known) return;
    const kest_stream_info_callback callback = m_info_callback;
    if (!callback) {
        m_pending = 1;
        return;
    }
    // The callback gets a copy because m_info may be rewritten by another thread once the lock is
    // released.
    const KEST_STREAM_INFO info = m_info;
    void* const user = m_user;
    lock.unlock();
    callback_scope scope;
    callback(info, user);
}

uint32_t kest_pseudo_client::signals() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_signals;
}

bool kest_pseudo_client::wait4connect(uint32_t since) {
    bool signalled;
    {
        // The count is compared, not an event awaited: a report that came between signals() and
        // this call has already moved it, and the wait returns at once.
        boost::unique_lock<boost::mutex> lock(m_mutex);
        // A steady deadline: a step of the system clock neither ends nor
        // stretches the wait, and spurious wake-ups go back to waiting.
        signalled = m_signal.wait_for(lock, boost::chrono::milliseconds(CONNECT_WAIT_MS),
                                      [&] { return m_signals != since; });
    }
    if (!signalled) {
        KEST_LOG(LOG_WARNING) << "kest_pseudo_client::wait4connect - no outcome within "
                              << CONNECT_WAIT_MS << " ms, status " << get_status();
    }
    return signalled;
}

bool kest_pseudo_client::pending() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_pending;
}

bool kest_pseudo_client::progressive_stream() {
    boost::lock_guard<boost::mutex> lock(m_mutex);
    return m_progressive_stream;
}

void kest_pseudo_client::on_stream_info(sourceInfo& info, bool progressive) {
    boost::unique_lock<boost::mutex> lock(m_mutex);
    m_progressive_stream = progressive;

    // A negative length, taken unsigned, is limited like any long one.
    m_info.value1 = info.value1;
    m_info.value2 = info.value2;
    m_info.value3 = info.value3;
    m_info.data1_length = limited_length(uint32_t(info.data1_length));
    // Bytes past the new length keep the earlier description's.
    std::memcpy(m_info.data1, info.data1, m_info.data1_length);
    m_info.duration = info.duration;
    m_info.value10 = info.value10;
    m_info.value11 = info.value11;
    // Bits 1 and 2 of streamType: 2 gives pass_through 1 and position_tracked 0, 6 gives 1 for
    // both.
    m_info.pass_through = (info.streamType >> 1) & 1;
    m_info.position_tracked = (info.streamType >> 2) & 1;
    m_first_known = 1;

    m_info.value4 = info.value4;
    m_info.value5 = info.value5;
    m_info.value6 = info.value6;
    m_info.value7 = info.value7;
    m_info.rate_bits = info.byte_rate * 8u;
    m_info.value8 = info.value8;
    m_info.value9 = info.value9;
    m_info.data2_length = limited_length(info.data2_length);
    std::memcpy(m_info.data2, info.data2, m_info.data2_length);
    m_second_known = 1;

    deliver(lock);
}

void kest_pseudo_client::on_connection_status(eConnectionStatus status) {
    const int value = int(status);
    kest_status_callback callback;
    void* user;
    {
        boost::lock_guard<boost::mutex> lock(m_mutex);
        // A repeat of the current status is dropped here: it reaches no callback and does not move
        // m_signals.
        if (value == m_status.load()) return;
        m_status.store(value);
        if (ends_connect_wait(value)) {
            // Raised under the lock the waiter holds while it tests the count, so the wake-up
            // cannot fall between its test and its sleep.
            ++m_signals;
            m_signal.notify_all();
        }
        callback = m_status_callback;
        user = m_user;
    }
    KEST_LOG(LOG_DEBUG) << "kest_pseudo_client::on_connection_status - status " << value;
    if (callback) {
        callback_scope scope;
        callback(KEST_STATUS(value), user);
    }
}
