#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/client_session_handler.h"
#include "client/client_session_interface.h"
#include "client/kest_client_handler.h"

class CBuffer;
class CBufferPool;
class client_thread;

// A stand-in for the client's session: records every call as a line
// ("connect_udp 127.0.0.1:5000 -1 0 resume -1", "disconnect 1", "seek 50",
// "migrate 1500 1", ...), answers as its script says, and reports upward as
// a session does: status 3 from disconnect, and, when the script says the
// stream comes up, status 1, status 2 and connect_ok from a job after the
// connect. Failures are reported by the test, through client().
class SessionDouble : public client_session_interface, public std::enable_shared_from_this<SessionDouble> {
public:
    struct Script {
        bool resolve_fails = false;    // connect reports the failed lookup and returns false
        bool refuse_connect = false;   // connect returns false and reports nothing
        bool ts_proxy_ok = true;
        bool progressive_ok = true;
        bool speed_limits_ok = true;
        bool migrate_ok = true;
        bool comes_up = false;
        bool track_position = false;
        long duration = 0;
        bool update_qos_ok = true;
        bool query_qos_ok = true;
        // get_buffer_fullness's answer; ms is set when it is not negative.
        double fullness = -1.0;
        unsigned fullness_ms = 0;
    };

    // What GetFrame says of a queued frame (remaining: the frames behind it).
    struct FrameDescription {
        bool audio = false;
        long long pts = 0;
        bool key = true;
        unsigned seek_sequence = 0;
        int frame_sequence = 0;
        bool flag = false;
        int level = 0;
    };

    SessionDouble(Zarid_client_handler* handler, client_session_handler* client, client_thread& thread,
                  const Script& script, bool auto_migrate = true);
    ~SessionDouble() override;
    SessionDouble(const SessionDouble&) = delete;
    SessionDouble& operator=(const SessionDouble&) = delete;

    bool configure_progressive(FILE* file, int size, bool file_transfer, unsigned char* buffer) override;
    bool configure_progressive_speed_limits(speed_limits const& fill, speed_limits const& drain) override;
    bool configure_decryption(std::string const& key, std::string const& iv) override;
    bool configure_ts_proxy(std::string const& host, std::string const& port, std::string const& file_prefix,
                            std::string const& local_address) override;
    bool connect_udp(node_guid const& node_id, session_guid const& session_id, channel_list& channels, int channel,
                     QoSSettings const& qos, std::string const& host, unsigned short port, bool source_reconnect,
                     std::string const& nic, float resume_position, float* loss) override;
    bool connect_download(node_guid const& node_id, session_guid const& session_id, channel_list& channels,
                          unsigned long long start, QoSSettings const& qos, std::string const& host,
                          unsigned short port, std::string const& nic, float* loss) override;
    bool disconnect(bool notify_server) override;
    bool pause(bool p) override;
    bool seek(float percent) override;
    bool seek_by_bytes(long long offset) override;
    bool manual_migrate(int rate, bool smooth) override;
    bool update_qos(QoSSettings const& settings) override;
    bool query_qos(QoSSettings& settings) override;
    CBuffer* GetFrame(bool* audio, long long* pts, bool* key, unsigned int* seek_sequence, int* remaining,
                      int* frame_sequence, bool* flag, int* level) override;
    double get_buffer_fullness(unsigned int& ms, double* max_percent, long* last) override;
    void GetStats(arqStats* arq, qosStats* qos, demuxStats* demux) override;

    // Queues a frame for GetFrame, taking the reference.
    void push_frame(CBuffer* frame, long long pts);
    void push_frame(CBuffer* frame, const FrameDescription& description);
    // GetStats fills word i of record 0 (arqStats), 1 (qosStats) or 2
    // (demuxStats) with this, so that every word is told apart.
    static uint32_t stats_word(int record, int word) { return uint32_t(0x100 * (record + 1) + word); }
    // What query_qos answers from now on.
    void set_qos(const QoSSettings& qos);
    std::vector<std::string> calls() const;
    float resume_position() const;
    QoSSettings qos() const;
    client_session_handler* client() const { return m_client; }
    Zarid_client_handler* handler() const { return m_handler; }
    // What the client handed over: at the connect, to the factory, and with
    // the progressive and TS proxy set-up (host, port, file prefix, local
    // address).
    node_guid node_id() const;
    session_guid session_id() const;
    std::string nic() const;
    channel_list channels() const;
    bool auto_migrate() const { return m_auto_migrate; }
    FILE* progressive_file() const;
    unsigned char* progressive_buffer() const;
    std::vector<std::string> ts_proxy() const;

    // Runs after each recorded call, on the caller's thread.
    std::function<void(const std::string&)> after_call;

private:
    void record(const std::string& call);

    Zarid_client_handler* m_handler;
    client_session_handler* m_client;
    client_thread& m_thread;
    const Script m_script;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    float m_resume = -2.0f;
    QoSSettings m_qos;
    std::deque<std::pair<CBuffer*, FrameDescription>> m_frames;
    const bool m_auto_migrate;
    node_guid m_node_id;
    session_guid m_session_id;
    std::string m_nic;
    channel_list m_channels;
    FILE* m_progressive_file = nullptr;
    unsigned char* m_progressive_buffer = nullptr;
    std::vector<std::string> m_ts_proxy;
};

// The client's session factory for tests: makes SessionDoubles by the
// current script and keeps each, with the clock reading of its making.
class SessionDoubles {
public:
    std::function<std::shared_ptr<client_session_interface>(Zarid_client_handler*, client_session_handler*,
                                                            client_thread&, unsigned long&,
                                                            std::shared_ptr<CBufferPool>, bool)>
    factory();

    void set_script(const SessionDouble::Script& script);
    // Given to every session made from now on.
    void set_after_call(const std::function<void(const std::string&)>& after_call);
    size_t count() const;
    std::shared_ptr<SessionDouble> at(size_t i) const;
    std::shared_ptr<SessionDouble> last() const;
    int64_t made_at_us(size_t i) const;
    // The client's job thread, once a session was made.
    client_thread* thread() const;

private:
    mutable std::mutex m_mutex;
    SessionDouble::Script m_script;
    std::function<void(const std::string&)> m_after_call;
    std::vector<std::shared_ptr<SessionDouble>> m_sessions;
    std::vector<int64_t> m_made_at_us;
    client_thread* m_thread = nullptr;
};
