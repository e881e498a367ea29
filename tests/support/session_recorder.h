#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_session_handler.h"
#include "client/kest_client_handler.h"

// Both of a session's upward handlers in one, recording every call as a line
// ("status 2", "connect_failed 7", "stream_info 2 0", ...) in one list, so
// that the order across them shows. Safe to read from the test's thread.
// Frames are never taken, so they reach the frame queue.
class SessionRecorder : public Zarid_client_handler, public client_session_handler {
public:
    void on_stream_info(sourceInfo& info, bool progressive) override;
    bool on_stream_frame(CBuffer* frame, bool audio, long long pts, bool key, int sequence, int seek_sequence,
                         bool flag, int level) override;
    void on_latency_updating() override;
    void on_latency_updated(unsigned long latency) override;
    void on_migrate_done(int level) override;
    void on_video_started() override;
    void on_audio_started() override;
    void on_video_stopped() override;
    void on_audio_stopped() override;
    void on_connection_status(eConnectionStatus status) override;

    void connect_ok(bool track_position, long duration) override;
    void connect_failed(connectError reason) override;
    void end_of_file() override;
    void send_failed() override;
    void ping_timeout() override;
    void measure_failed() override;
    void seeked() override;

    std::vector<std::string> events() const;
    // The events that start with prefix.
    std::vector<std::string> events(const std::string& prefix) const;
    size_t count(const std::string& event) const;
    // The failure calls (connect_failed, end_of_file, ping_timeout,
    // measure_failed, send_failed).
    std::vector<std::string> failures() const;
    sourceInfo last_info() const;
    void clear();

    // Runs after each recorded call, on the caller's thread, without the
    // recorder's lock.
    std::function<void(const std::string&)> after_event;

private:
    void record(const std::string& event);

    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
    sourceInfo m_info{};
};
