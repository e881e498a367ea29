/*
 * Exports the process-wide client to C hosts: each entry point checks its arguments and the
 * library's state, forwards to the client object, and turns the answer into a KEST_* code. Most
 * calls run inside guarded, which stops exceptions, and hold a call_scope, which lets kest_destroy
 * wait until nobody uses the client before it is deleted. Status and stream information come back
 * through the adapter, whose last reported status decides whether a call may go on. Operations
 * that drive the connection also hold a control_scope, so that a host callback refused meanwhile
 * can be told "busy" instead of "failed". kest_init must succeed first; only the version, port
 * list and decryption calls work without it.
 */
#include "client/kest.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/c_interface.h"
#include "client/callback_adapter.h"
#include "client/kest_stats.h"
#include "client/zarid_client.h"
#include "foundation/log.h"
#include "sources/kest_guid.h"

namespace {

// Tools that read a device's firmware find the version by this text.
[[gnu::used]] const char VERSION_MARKER[] = "ravo_ver:1.3.0.3607";

// These must agree with the text in VERSION_MARKER, which is a separate literal: a version change
// has to touch both.
constexpr int VERSION_MAJOR = 1;
constexpr int VERSION_MINOR = 3;
constexpr int VERSION_PATCH = 0;
constexpr int VERSION_BUILD = 3607;

// One client per process. The two objects exist from kest_init until
// kest_destroy has drained the calls still using them.
std::atomic<bool> g_is_init{false};
std::atomic<kest_pseudo_client*> g_fake_client{nullptr};
std::atomic<Zarid_client*> g_client_lib{nullptr};
// Calls inside the interface, counted before they look at g_is_init.
std::atomic<int> g_calls{0};
// Host threads inside an operation that drives the connection (connect,
// disconnect, seeks, pause, migration). The client only tries its lock for
// these on its own thread, where a host callback runs: a refusal there while
// another thread's operation runs means busy.
std::atomic<int> g_control_calls{0};
// True while this thread holds a counted control_scope, so that a nested scope does not count the
// same thread twice.
thread_local bool t_in_control = false;
// Moves with every connect that installs the host's callbacks.
std::atomic<uint32_t> g_connects{0};

// Marks one call as being inside the interface. The call raises g_calls and then reads g_is_init,
// while kest_destroy clears g_is_init and then reads g_calls. With that order on both sides,
// either the call sees false and leaves, or kest_destroy sees the count and waits. Declaring the
// scope after the check would let the client be deleted under a running call.
class call_scope {
public:
    call_scope() { ++g_calls; }
    ~call_scope() { --g_calls; }
    // A copy would lower the count a second time for one increment, and drain_calls could then see
    // 0 with a call still inside.
    call_scope(const call_scope&) = delete;
    call_scope& operator=(const call_scope&) = delete;
};

// Counts the current thread, once, as driving the connection for as long as the outermost scope on
// it lives.
class control_scope {
public:
    control_scope() : m_counted(!t_in_control) {
        if (m_counted) {
            ++g_control_calls;
            t_in_control = true;
        }
    }
    ~control_scope() {
        if (m_counted) {
            // Only the scope that counted resets the flag; an inner scope doing so would make
            // refused() take its own thread for another one.
            t_in_control = false;
            --g_control_calls;
        }
    }
    control_scope(const control_scope&) = delete;
    control_scope& operator=(const control_scope&) = delete;

    // The result of a control operation that the client refused.
    static int refused(int code) {
        // The caller's own scope is still open when its return expression is evaluated, so it is
        // taken off. If a callback pauses while a host thread seeks, the counter is 2, others is 1
        // and the result is KEST_ERROR_BUSY. With the callback alone, 1 - 1 gives 0 and the
        // caller's code is returned.
        const int others = g_control_calls.load() - (t_in_control ? 1 : 0);
        return kest_pseudo_client::in_callback() && others > 0 ? KEST_ERROR_BUSY : code;
    }

private:
    const bool m_counted;
};

// Neither accessor checks for null. Use them only while holding a call_scope and after g_is_init
// was seen true: kest_init stores both pointers before it sets the flag, and kest_destroy deletes
// them only after the drain.
Zarid_client& client() { return *g_client_lib.load(); }
kest_pseudo_client& adapter() { return *g_fake_client.load(); }
// This is the last status reported to the adapter, so it can change right after the check; a
// passed check does not promise that the following client call succeeds.
int status() { return adapter().get_status(); }
bool connected() { return status() == KEST_STATUS_CONNECTED; }

// No exception leaves the interface: a host written in C cannot catch it.
template <class Body>
int guarded(const char* name, Body&& body) noexcept {
    // The scopes inside the body are unwound before the handler runs, so a call that throws still
    // lowers g_calls and g_control_calls. Otherwise kest_destroy would wait for it forever.
    try {
        return body();
    } catch (const std::exception& e) {
        KEST_LOG(LOG_ERROR) << name << " - exception: " << e.what();
    } catch (...) {
        KEST_LOG(LOG_ERROR) << name << " - unknown exception";
    }
    return KEST_ERROR_FAILED;
}

void set_up_logging(int log_level, kest_log_callback callback) {
    // Level -1 wins over a given callback: logging is then off and the callback is not installed.
    if (log_level == -1) {
        set_no_logging();
    } else if (!callback) {
        set_simple_logging(log_level);
    } else {
        set_advanced_logging(log_level, callback);
    }
    configure_logs(false, true, true);
}

// Builds an identifier from host text. strnlen stops at Guid::SIZE, so longer text is cut there
// and text without a terminator is not read past that size.
template <class Guid>
Guid guid_of(const char* text) {
    if (!text) return Guid();
    return Guid(text, strnlen(text, Guid::SIZE));
}

// Both connects after their init check (and kest_connect's callback
// check): the checks, the port, then the connect itself.
int start_connect(const char* host, unsigned short port, int channel, bool flag, kest_status_callback on_status,
                  kest_stream_info_callback on_info, kest_bitrate_callback on_bitrate, void* user,
                  bool given_port_first, uint32_t& since) {
    if (!host || !*host) return KEST_ERROR_BAD_ARGUMENT;
    const int now = status();
    // KEST_STATUS_DISCONNECTING is not in this list, so a connect may start while an earlier
    // connection is still ending.
    if (now == KEST_STATUS_CONNECTING || now == KEST_STATUS_CONNECTED || now == KEST_STATUS_RECONNECTING)
        return KEST_ERROR_BUSY;

    port_request request;
    request.host = host;
    request.port = port;
    // Decides between the two port rules: kest_connect passes false, so a configured port list
    // goes before the given port, and kest_async_connect passes true, so a non-zero port goes
    // first.
    request.given_port_first = given_port_first;
    // A port test blocks until it ends, which must not happen on the worker thread that runs the
    // callbacks.
    request.may_test = !kest_pseudo_client::in_callback();
    const port_test test = [&](unsigned short& found, const std::vector<unsigned short>& ports) {
        // The test counts as a control operation only while it runs; choosing a remembered or
        // given port does not need the scope.
        control_scope control;
        return client().testports(&found, host, ports, 0);
    };
    unsigned short chosen = 0;
    const int choice = choose_server_port(request, test, chosen);
    // Leaving here keeps the callbacks of an earlier connect installed, because the new ones are
    // set only once a port is known.
    if (choice != KEST_OK) return choice;

    // The callbacks go in before the connect is started, since the first status may be reported
    // before connect_udp returns. They stay when the connect is then refused.
    adapter().set_callbacks(user, on_info, on_status, on_bitrate);
    // Lets a kest_disconnect running at the same time notice that the installed callbacks now
    // belong to a newer connect.
    ++g_connects;
    // Read before the connect: the outcome may come before the wait begins.
    since = adapter().signals();
    control_scope control;
    // The client takes the host's flag in the opposite sense, hence the negation.
    if (client().connect_udp(host, chosen, channel, true, !flag, nullptr)) return KEST_OK;
    return control_scope::refused(KEST_ERROR_FAILED);
}

// Pause and resume after their checks.
int pause_stream(bool paused) {
    // Both directions may be called from a callback, where a refusal during another thread's
    // operation has to come out as KEST_ERROR_BUSY.
    control_scope control;
    return client().pause(paused) ? KEST_OK : control_scope::refused(KEST_ERROR_REFUSED);
}

// Waits until no other call uses the client; g_is_init is false already,
// so calls that come now leave at their init check.
void drain_calls() {
    while (g_calls.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

extern "C" {

KEST_EXPORT int kest_init(int log_level, kest_log_callback callback) {
    return guarded("kest_init", [&]() -> int {
        // The pointer is checked as well as the flag: while kest_destroy drains, g_is_init is
        // already false but the old client still exists, and a second one must not replace it.
        if (g_is_init.load() || g_client_lib.load()) return KEST_ERROR_ALREADY_INITIALIZED;
        // Both objects stay in unique_ptrs until everything that may throw is done. If creating
        // the client fails, they are freed, the globals stay null and kest_init can be tried
        // again.
        std::unique_ptr<kest_pseudo_client> fake(new kest_pseudo_client());
        // Set up ahead of the client, so that whatever its constructor logs already goes to the
        // chosen target.
        set_up_logging(log_level, callback);
        std::unique_ptr<Zarid_client> lib(new Zarid_client());
        lib->set_handler(fake.get());
        g_fake_client.store(fake.release());
        g_client_lib.store(lib.release());
        // Stored last: a call that sees true must find both pointers in place.
        g_is_init.store(true);
        return KEST_OK;
    });
}

KEST_EXPORT int kest_destroy(void) {
    return guarded("kest_destroy", [&]() -> int {
        {
            // This scope has to close before drain_calls below. If kest_destroy still counted
            // itself there, g_calls would never reach 0.
            call_scope call;
            if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
            // Inside a callback the drain or the deletion would wait for the very thread that is
            // running this call.
            if (kest_pseudo_client::in_callback()) return KEST_ERROR_FAILED;
            // From here new calls leave at their init check. The exchange lets a single caller
            // through when two threads get past the first check together; the other is told that
            // the library is not initialised.
            if (!g_is_init.exchange(false)) return KEST_ERROR_NOT_INITIALIZED;
            const int now = status();
            if (now == KEST_STATUS_CONNECTING || now == KEST_STATUS_CONNECTED) {
                control_scope control;
                // The result is not looked at, because the client is torn down whether or not the
                // connection ended in time.
                client().disconnect();
            }
        }
        drain_calls();
        // The client goes first because the adapter is its handler and must outlive it: a status
        // reported while the client shuts down still needs a live receiver.
        delete g_client_lib.exchange(nullptr);
        delete g_fake_client.exchange(nullptr);
        return KEST_OK;
    });
}

KEST_EXPORT int kest_version(int* major, int* minor, int* patch, int* build) {
    *major = VERSION_MAJOR;
    *minor = VERSION_MINOR;
    *patch = VERSION_PATCH;
    *build = VERSION_BUILD;
    return KEST_OK;
}

KEST_EXPORT int kest_get_last_error(void) {
    return guarded("kest_get_last_error", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        return public_last_error(client().getLastError());
    });
}

KEST_EXPORT int kest_configure_logging(int log_level, kest_log_callback callback) {
    return guarded("kest_configure_logging", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        set_up_logging(log_level, callback);
        return KEST_OK;
    });
}

KEST_EXPORT int kest_configure_id(const char* node_id, const char* session_id) {
    return guarded("kest_configure_id", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        return client().configure_id(guid_of<node_guid>(node_id), guid_of<session_guid>(session_id))
                   ? KEST_OK
                   : KEST_ERROR_BAD_ARGUMENT;
    });
}

KEST_EXPORT int kest_configure_ports(unsigned short* ports, int count) {
    return guarded("kest_configure_ports", [&]() -> int {
        // Needs neither the init check nor a call_scope, since the port list is kept outside the
        // client; this is also why it survives kest_destroy.
        configure_server_ports(ports, count);
        return KEST_OK;
    });
}

KEST_EXPORT int kest_configure_error_correction(long max_latency) {
    return guarded("kest_configure_error_correction", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        // A negative latency would size the receiver's buffers.
        if (max_latency < 0) return KEST_ERROR_BAD_ARGUMENT;
        return client().configure_qos(max_latency, true, -1, -1) ? KEST_OK : KEST_ERROR_BAD_ARGUMENT;
    });
}

KEST_EXPORT int kest_configure_decryption(const char* key, const char* iv) {
    (void)key;
    (void)iv;
    return KEST_ERROR_REFUSED;
}

KEST_EXPORT int kest_configure_pdl(int size, const char* cache_path, unsigned char* buffer) {
    return guarded("kest_configure_pdl", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        // The cache has one home: the host's buffer or a file. With neither given, the client is
        // asked to use its own memory.
        if (cache_path && buffer) return KEST_ERROR_BAD_ARGUMENT;
        // A running cache writes to the file or buffer being replaced.
        if (status() != KEST_STATUS_DISCONNECTED) return KEST_ERROR_BUSY;
        return client().configure_progressive(size, cache_path ? cache_path : "", false, buffer)
                   ? KEST_OK
                   : KEST_ERROR_BAD_ARGUMENT;
    });
}

KEST_EXPORT int kest_configure_channel(const char** names, unsigned* rates, int count, bool auto_migrate) {
    return guarded("kest_configure_channel", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (status() != KEST_STATUS_DISCONNECTED) return KEST_ERROR_BUSY;
        std::vector<std::pair<std::string, unsigned>> ladder;
        // Each name is copied into a std::string, so the host may release its arrays after the
        // call. names and rates must hold count entries and no name may be null. A count of 0 or
        // less skips the loop and hands over an empty ladder.
        for (int i = 0; i < count; ++i) ladder.emplace_back(names[i], rates[i]);
        return client().configure_channel(ladder, auto_migrate) ? KEST_OK : KEST_ERROR_FAILED;
    });
}

KEST_EXPORT int kest_connect(const char* host, unsigned short port, int channel, bool flag,
                             kest_status_callback on_status, kest_stream_info_callback on_info,
                             kest_bitrate_callback on_bitrate, void* user) {
    return guarded("kest_connect", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        // The wait below depends on the worker thread delivering the outcome, and a callback
        // occupies that thread.
        if (kest_pseudo_client::in_callback()) return KEST_ERROR_FAILED;
        uint32_t since = 0;
        const int started = start_connect(host, port, channel, flag, on_status, on_info, on_bitrate, user, false,
                                          since);
        if (started != KEST_OK) return started;
        // Passing the signal count taken before the connect means an outcome that arrived in
        // between ends the wait at once instead of being missed.
        adapter().wait4connect(since);
        // The result follows the status after the wait, whatever ended it. A time-out with the
        // status still KEST_STATUS_CONNECTING therefore gives KEST_ERROR_FAILED although the
        // attempt goes on.
        switch (status()) {
        case KEST_STATUS_CONNECTED:
            return KEST_OK;
        case KEST_STATUS_RECONNECTING:
            return KEST_CONNECT_RECONNECTING;
        default:
            return KEST_ERROR_FAILED;
        }
    });
}

KEST_EXPORT int kest_async_connect(const char* host, unsigned short port, int channel, bool flag,
                                   kest_status_callback on_status, kest_stream_info_callback on_info,
                                   kest_bitrate_callback on_bitrate, void* user) {
    return guarded("kest_async_connect", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        // Only filled because start_connect hands it out; nothing waits here, which is why a
        // callback may make this call as long as no port test is needed.
        uint32_t since = 0;
        return start_connect(host, port, channel, flag, on_status, on_info, on_bitrate, user, true, since);
    });
}

KEST_EXPORT int kest_disconnect(void) {
    return guarded("kest_disconnect", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (kest_pseudo_client::in_callback()) return KEST_ERROR_FAILED;
        // Taken before the disconnect and compared after it. If it reads 3 here and a status
        // callback then starts a connect, the counter becomes 4 and the clean-up below is skipped,
        // so the new connect keeps its callbacks.
        const uint32_t connects = g_connects.load();
        bool disconnected;
        {
            control_scope control;
            disconnected = client().disconnect();
        }
        // A status callback may have connected again meanwhile; its
        // callbacks stay.
        if (g_connects.load() == connects) {
            adapter().set_callbacks(nullptr, nullptr, nullptr, nullptr);
            adapter().clear();
        }
        if (disconnected) return KEST_OK;
        // Nothing was there to end, or the end did not come in time: then
        // the last status reported is not disconnected.
        return status() == KEST_STATUS_DISCONNECTED ? KEST_ERROR_NOT_CONNECTED : KEST_ERROR_FAILED;
    });
}

KEST_EXPORT int kest_manual_migrate(int index, bool smooth) {
    return guarded("kest_manual_migrate", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        control_scope control;
        // Needs no connected status: with no connection the client itself refuses, and that
        // becomes KEST_ERROR_FAILED.
        return client().manual_migrate(index, smooth) ? KEST_OK : control_scope::refused(KEST_ERROR_FAILED);
    });
}

KEST_EXPORT int kest_read(char* buffer, unsigned size, unsigned* length, bool* flag) {
    return guarded("kest_read", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        const int n = client().read_frame(buffer, size, flag);
        // Zero and negative results both become length 0 and KEST_NO_DATA, so a host cannot tell
        // an empty queue from a lost connection by this call alone.
        if (length) *length = n > 0 ? unsigned(n) : 0u;
        return n > 0 ? KEST_OK : KEST_NO_DATA;
    });
}

KEST_EXPORT int kest_get_frame(char* buffer, unsigned* size, bool* audio, unsigned long long* pts, bool* key,
                               bool* flag) {
    return guarded("kest_get_frame", [&]() -> int {
        if (!buffer || !size) return KEST_ERROR_BAD_ARGUMENT;
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        // Frames are held back until the host has fetched the new stream information, so that it
        // does not decode them by an outdated description.
        if (adapter().pending()) return KEST_STREAM_INFO_CHANGED;
        // The time stamp and flag go through locals so that the host's variables stay as they were
        // when no frame is copied.
        long long frame_pts = 0;
        bool frame_flag = false;
        unsigned seek_sequence;
        int remaining, frame_sequence, level;
        // *size is the buffer's capacity on the way in and the frame's length on the way out, so
        // the host must set it again before each call. With a 1500-byte buffer and a 200-byte
        // frame it comes back as 200, and left like that the next call would offer only 200 bytes.
        const int n = client().get_frame(buffer, *size, audio, &frame_pts, key, &seek_sequence, &remaining,
                                         &frame_sequence, &frame_flag, &level);
        // A host tells "too small" (-2) and "no connection" (-1) from a
        // frame by a size larger than its buffer.
        *size = unsigned(n);
        if (n > 0) {
            if (flag) *flag = frame_flag;
            if (pts) *pts = static_cast<unsigned long long>(frame_pts);
        }
        // Only an exact 0 means no data. For n = -2 the host gets KEST_OK with *size 4294967294,
        // so it must compare *size with its capacity before it uses the buffer.
        return n == 0 ? KEST_NO_DATA : KEST_OK;
    });
}

KEST_EXPORT int kest_peek_frame(char* buffer, unsigned size, unsigned* length, int offset) {
    return guarded("kest_peek_frame", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        if (!length) return KEST_ERROR_BAD_ARGUMENT;
        *length = unsigned(client().peek_buffer(buffer, size, offset));
        return KEST_OK;
    });
}

KEST_EXPORT int kest_peek_frame_description(bool* audio, long long* pts, bool* key, bool* flag) {
    return guarded("kest_peek_frame_description", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        // The client also reports these four values; the C interface has no outputs for them, so
        // they are dropped.
        unsigned seek_sequence;
        int remaining, frame_sequence, level;
        return client().peek_frame_description(audio, pts, key, &seek_sequence, &remaining, &frame_sequence, flag,
                                               &level)
                   ? KEST_OK
                   : KEST_NO_DATA;
    });
}

KEST_EXPORT int kest_prepare_frame(unsigned* size) {
    return guarded("kest_prepare_frame", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!size) return KEST_ERROR_BAD_ARGUMENT;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        const int n = client().prepare_frame();
        // Unlike kest_next_frame, this call turns a lost connection and an empty queue into result
        // codes and writes *size only for a real frame.
        if (n < 0) return KEST_ERROR_FAILED;
        if (n == 0) return KEST_NO_DATA;
        *size = unsigned(n);
        return KEST_OK;
    });
}

KEST_EXPORT int kest_next_frame(int* size) {
    return guarded("kest_next_frame", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        const int n = client().next_frame();
        // The count is passed on unchanged and the result is KEST_OK even for 0 or -1, so a host
        // that gives no size cannot tell whether a frame became current.
        if (size) *size = n;
        return KEST_OK;
    });
}

KEST_EXPORT int kest_stream_seek(float position) {
    return guarded("kest_stream_seek", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        // The seek waits for the server's answer, which arrives by way of the worker thread that a
        // callback is blocking.
        if (kest_pseudo_client::in_callback()) return KEST_ERROR_FAILED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        // Written so that NaN, which compares false, is refused too.
        if (!(position >= -1.0f && position <= 100.0f)) return KEST_ERROR_BAD_ARGUMENT;
        control_scope control;
        // refused() is not needed here: it can only change the code inside a callback, and those
        // were turned away above.
        return client().seek(position) ? KEST_OK : KEST_ERROR_REFUSED;
    });
}

KEST_EXPORT int kest_stream_bytes_seek(long long offset) {
    return guarded("kest_stream_bytes_seek", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (kest_pseudo_client::in_callback()) return KEST_ERROR_FAILED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        if (offset < 0) return KEST_ERROR_BAD_ARGUMENT;
        control_scope control;
        return client().seek_by_bytes(offset) ? KEST_OK : KEST_ERROR_REFUSED;
    });
}

KEST_EXPORT int kest_stream_pause(void) {
    return guarded("kest_stream_pause", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        return pause_stream(true);
    });
}

KEST_EXPORT int kest_stream_resume(void) {
    return guarded("kest_stream_resume", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        return pause_stream(false);
    });
}

KEST_EXPORT int kest_query_statistics(unsigned* out) {
    return guarded("kest_query_statistics", [&]() -> int {
        if (!out) return KEST_ERROR_BAD_ARGUMENT;
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        // Value-initialised, so that a counter the client does not fill in is not projected from
        // leftover stack contents.
        arqStats arq = arqStats();
        qosStats qos = qosStats();
        client().getStatistics(&arq, &qos, nullptr);
        project_statistics(arq, qos, out);
        return KEST_OK;
    });
}

KEST_EXPORT int kest_query_latency(unsigned long* latency, unsigned long* rtt) {
    return guarded("kest_query_latency", [&]() -> int {
        if (!latency || !rtt) return KEST_ERROR_BAD_ARGUMENT;
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        // The client reports jitter between the two values wanted here; this call has no output
        // for it, and kest_query_statistics delivers a jitter figure instead.
        unsigned long jitter = 0;
        return client().query_qos(*latency, jitter, *rtt) ? KEST_OK : KEST_ERROR_FAILED;
    });
}

KEST_EXPORT int kest_query_pdl(bool* is_pdl, float* fullness, unsigned* ms) {
    return guarded("kest_query_pdl", [&]() -> int {
        if (!is_pdl || !fullness || !ms) return KEST_ERROR_BAD_ARGUMENT;
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        *is_pdl = adapter().progressive_stream();
        // For a stream that is not progressive, *fullness and *ms keep what the host had in them;
        // it must look at *is_pdl first.
        if (*is_pdl) *fullness = float(client().get_buffer_fullness(*ms, nullptr, nullptr));
        return KEST_OK;
    });
}

KEST_EXPORT int kest_query_stream_info(KEST_STREAM_INFO* info) {
    return guarded("kest_query_stream_info", [&]() -> int {
        call_scope call;
        if (!g_is_init.load()) return KEST_ERROR_NOT_INITIALIZED;
        if (!connected()) return KEST_ERROR_NOT_CONNECTED;
        // KEST_NO_DATA means connected but not yet described, so the host can simply ask again
        // later.
        return adapter().get_header(*info) ? KEST_OK : KEST_NO_DATA;
    });
}

}  // extern "C"
