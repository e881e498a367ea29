#pragma once

#include <atomic>
#include <cstdint>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "client/kest.h"
#include "client/kest_client_handler.h"

// The C interface's handler of the client: turns status reports and stream
// information into the host's C callbacks, keeps the last status and
// description for the C functions, and lets a connect wait for the outcome.
//
// Reports come on the job thread, the other operations on host threads.
// No host callback runs under the adapter's lock, so a callback may call
// any operation here (and so the C interface) from inside.
class kest_pseudo_client : public Zarid_client_handler {
public:
    // How long a connect waits for its outcome.
    static constexpr int CONNECT_WAIT_MS = 5500;

    kest_pseudo_client() = default;
    kest_pseudo_client(const kest_pseudo_client&) = delete;
    kest_pseudo_client& operator=(const kest_pseudo_client&) = delete;

    // Any of them may be null.
    void set_callbacks(void* user, kest_stream_info_callback on_info, kest_status_callback on_status,
                       kest_bitrate_callback on_bitrate);
    // Forgets the description; a pending flag stays.
    void clear();
    int get_status() const { return m_status.load(); }
    // False, leaving out and the pending flag untouched, while no
    // description is present; otherwise copies it and clears the flag.
    bool get_header(KEST_STREAM_INFO& out);
    // Hands the stored description to the host's callback, or marks it
    // pending when there is none.
    void header_changed();

    // A count of the reports that end a connect's wait (disconnected,
    // connected, reconnecting). Read it before asking the client to
    // connect, and pass it to wait4connect.
    uint32_t signals();
    // Waits until the count has moved past since, at most CONNECT_WAIT_MS;
    // false when the time ran out.
    bool wait4connect(uint32_t since);

    // New stream information arrived while no stream-information callback
    // was installed and has not been fetched since.
    bool pending();
    bool progressive_stream();

    // True on a thread that is running one of the host's callbacks: a call
    // from there that waits for the job thread would wait for itself.
    static bool in_callback();

    void on_stream_info(sourceInfo& info, bool progressive) override;
    void on_video_started() override {}
    void on_audio_started() override {}
    void on_video_stopped() override {}
    void on_audio_stopped() override {}
    void on_connection_status(eConnectionStatus status) override;

private:
    // Called with m_mutex held through lock; releases it before any callback.
    void deliver(boost::unique_lock<boost::mutex>& lock);

    uint8_t m_pending = 0;
    uint8_t m_progressive_stream = 0;
    kest_stream_info_callback m_info_callback = nullptr;
    kest_status_callback m_status_callback = nullptr;
    kest_bitrate_callback m_bitrate_callback = nullptr;
    void* m_user = nullptr;
    std::atomic<int> m_status{KEST_STATUS_DISCONNECTED};
    KEST_STREAM_INFO m_info = KEST_STREAM_INFO();
    // The description has two halves, each known once it is filled.
    uint8_t m_first_known = 0;
    uint8_t m_second_known = 0;
    uint32_t m_signals = 0;
    boost::mutex m_mutex;
    boost::condition_variable_any m_signal;
};
