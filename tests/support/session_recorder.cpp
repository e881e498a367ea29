#include "support/session_recorder.h"

#include <algorithm>

void SessionRecorder::on_stream_info(sourceInfo& info, bool progressive) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_info = info;
    }
    record("stream_info " + std::to_string(int(info.streamType)) + " " + std::to_string(progressive));
}

bool SessionRecorder::on_stream_frame(CBuffer*, bool, long long, bool, int, int, bool, int) { return false; }
void SessionRecorder::on_latency_updating() { record("latency_updating"); }
void SessionRecorder::on_latency_updated(unsigned long latency) { record("latency_updated " + std::to_string(latency)); }
void SessionRecorder::on_migrate_done(int level) { record("migrate_done " + std::to_string(level)); }
void SessionRecorder::on_video_started() { record("video started"); }
void SessionRecorder::on_audio_started() { record("audio started"); }
void SessionRecorder::on_video_stopped() { record("video stopped"); }
void SessionRecorder::on_audio_stopped() { record("audio stopped"); }
void SessionRecorder::on_connection_status(eConnectionStatus status) { record("status " + std::to_string(int(status))); }

void SessionRecorder::connect_ok(bool track_position, long duration) {
    record("connect_ok " + std::to_string(track_position) + " " + std::to_string(duration));
}
void SessionRecorder::connect_failed(connectError reason) { record("connect_failed " + std::to_string(int(reason))); }
void SessionRecorder::end_of_file() { record("end_of_file"); }
void SessionRecorder::send_failed() { record("send_failed"); }
void SessionRecorder::ping_timeout() { record("ping_timeout"); }
void SessionRecorder::measure_failed() { record("measure_failed"); }
void SessionRecorder::seeked() { record("seeked"); }

std::vector<std::string> SessionRecorder::events() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_events;
}

std::vector<std::string> SessionRecorder::events(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const std::string& e : events())
        if (e.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    return out;
}

size_t SessionRecorder::count(const std::string& event) const {
    const std::vector<std::string> all = events();
    return size_t(std::count(all.begin(), all.end(), event));
}

std::vector<std::string> SessionRecorder::failures() const {
    std::vector<std::string> out;
    for (const std::string& e : events())
        for (const char* kind : {"connect_failed", "end_of_file", "ping_timeout", "measure_failed", "send_failed"})
            if (e.compare(0, std::string(kind).size(), kind) == 0) out.push_back(e);
    return out;
}

sourceInfo SessionRecorder::last_info() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_info;
}

void SessionRecorder::clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_events.clear();
}

void SessionRecorder::record(const std::string& event) {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_events.push_back(event);
    }
    if (after_event) after_event(event);
}
