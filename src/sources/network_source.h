#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>

#include "foundation/clock.h"
#include "network/send_recv_handler.h"
#include "network/send_recv_interface.h"
#include "qos/arq_recv_stats.h"
#include "qos/net_recv_stats.h"
#include "qos/qos_recv_handler.h"
#include "qos/qos_settings.h"
#include "sources/data_source.h"
#include "sources/send_stats.h"

class CBuffer;
class CBufferPool;
class QoSRecv;
struct BodyHeader;
struct ReceivedBody;

// The source of a stream that a server sends over UDP: it keeps the control
// channel alive with keep-alives, fails after 20 s without a sign of life,
// feeds data packets to its receiver and hands them on in order, follows the
// round trip with QoS updates, sends the session's commands and answers the
// server's requests. The concrete sources connect; this class takes over once
// the server has accepted.
//
// Everything runs on the job thread, except the four host calls
// (get_recv_stats, get_send_stats, query_qos, update_qos). The source mutex is
// a leaf lock: it guards the receiver pointer, the statistics copies, the
// latency samples and the maximum latency, and is never held across a call
// into the receiver, the channel's handler or a status or data handler, so
// any of them may call back. The object must be owned by a std::shared_ptr.
class network_source : public data_source,
                       public QoSRecvHandler,
                       public QoSRecvProvider,
                       public SendRecvHandler {
public:
    using tick_timer = boost::asio::basic_waitable_timer<Clock::steady>;

    network_source(network_source_status_handler* status, data_source_data_handler* data,
                   stream_guid const& stream_id, boost::asio::io_service& io);
    ~network_source() override;

    bool stop() override;
    int get_type() override { return 0; }
    bool disconnect(v2StopReason reason) override;
    bool seek(float position) override;
    bool seek_by_bytes(long long offset) override;
    bool pause() override;
    bool resume() override;
    bool set_playrate(float rate) override;
    bool get_send_stats(NetSendStats* net, ArqSendStats* arq) override;
    bool get_recv_stats(NetRecvStats* net, ArqRecvStats* arq) override;
    bool update_qos(QoSSettings const& settings) override;
    bool query_qos(QoSSettings& settings) override;
    uint32_t get_ssrc() override { return m_ssrc; }

    virtual void set_status_handler(network_source_status_handler* handler);
    // Stops the channel held so far, then starts this one with ssrc.
    virtual bool init_network(unsigned long ssrc, std::shared_ptr<SendRecvInterface> channel);
    // Creates the receiver, or reconfigures the one kept across a re-pull.
    // Takes the source mutex itself: call it without.
    virtual bool init_qos(unsigned long ssrc, QoSSettings const& settings, unsigned int max_packet_rate,
                          bool progressive);
    // False when already started.
    virtual bool start();
    // Whole seconds from start to the last sign of life; 0 before start.
    virtual uint32_t life_time();

    void on_message(CBuffer* packet) override;
    CBuffer* on_ravo_message(CBuffer* request) override;
    void on_ravo_reply(CBuffer* reply) override;
    void on_send_failed(CBuffer* request, SR_SendError error) override;
    void on_recv_failed(SR_SendError error) override;
    CBuffer* on_sendrecv_need_buffer() override;

    void queueBuffer(CBuffer* packet, unsigned long time90k, int seq) override;
    CBuffer* get_qos_buffer() override;
    bool send_qos_buffer(CBuffer* request) override;
    void latency_updating() override;
    void latency_updated(unsigned long ms) override;
    void on_stats_reset() override;

    // Reports the failure whose stop code the caller has written, once
    // while the source is active.
    virtual void network_failure();

    // A hard switch (smooth false) moves the stream to a new SSRC once the
    // request has gone out. False, nothing changed, when stopped, when the
    // pool is empty or when the name does not fit the request.
    bool migrate(std::string const& name, int seq, bool smooth, int ceiling, int index);
    void set_file_transfer(bool file_transfer);
    void send_arq_histogram();

    // The source's own pool, for every message it sends.
    std::shared_ptr<CBufferPool> const& pool() const { return m_pool; }

    // How long a source stays up without a sign of life from the server.
    static constexpr int64_t TIME_OUT_US = 20000000;
    static constexpr int64_t FIRST_PASS_US = 550000;
    static constexpr int64_t PASS_INTERVAL_US = 1000000;
    static constexpr int64_t TAIL_POLL_US = 100000;
    static constexpr int64_t MULTICAST_WATCH_US = 4000000;
    static constexpr uint32_t LATENCY_SAMPLES = 10;
    static constexpr uint32_t POOL_START = 128;
    static constexpr uint32_t POOL_STEP = 64;
    static constexpr uint32_t POOL_LIMIT = 1024;
    // What a server's connect reply may ask of the maximum latency.
    static constexpr uint32_t MIN_SERVER_LATENCY_MS = 1;
    static constexpr uint32_t MAX_SERVER_LATENCY_MS = 8000;
    // The round trip assumed when a connect reply echoes no sender time.
    static constexpr uint32_t UNMEASURED_SAMPLE_MS = 200;

protected:
    static uint32_t clamp_server_latency(uint32_t max_latency_ms);
    // Sets the round-trip time and jitter the host left unset from a connect
    // reply's round-trip sample.
    static void derive_unset_qos(QoSSettings& qos, uint32_t sample_ms);

    struct latency_sample {
        uint32_t jitter;
        uint32_t rtt;
    };

    void check_connection_status(const boost::system::error_code& error);
    void check_multicast_status(const boost::system::error_code& error);
    void poll_tail(const boost::system::error_code& error);
    // False (and the stop code set) when the receiver could not report its
    // settings.
    bool adjust_qos(QoSSettings& settings);
    void arm_connection_timer(int64_t delay_us);
    void arm_tail_timer();
    // Marks the server alive now.
    void refresh();
    // Hands a finished message to the channel with the mode's flags;
    // without a channel the buffer is released. False when not handed over.
    bool send_control(CBuffer* message, bool reliable, bool single, bool resend);
    CBuffer* status_reply(uint32_t request_id, uint32_t status, const char* sender);
    CBuffer* on_source_info(ReceivedBody body);
    CBuffer* on_config_multicast(ReceivedBody body);
    CBuffer* on_stop_multicast();
    void on_server_stop(ReceivedBody body);
    void on_keep_alive_reply(ReceivedBody body);
    void on_migrate_reply(ReceivedBody body);
    // The receiver as the job thread sees it (only the job thread replaces it).
    std::shared_ptr<QoSRecv> receiver() const { return m_receiver; }
    std::shared_ptr<network_source> self();
    std::string id_text() const { return m_stream_id.to_string(); }

    tick_timer m_connection_timer;
    tick_timer m_multicast_timer;
    tick_timer m_tail_timer;
    // Monotonic microseconds; NOT_SET until start.
    static constexpr int64_t NOT_SET = INT64_MIN;
    int64_t m_start_time = NOT_SET;
    int64_t m_last_reply_time = NOT_SET;
    network_source_status_handler* m_status_handler;
    boost::asio::io_service& m_io_service;
    std::shared_ptr<SendRecvInterface> m_channel;
    std::shared_ptr<CBufferPool> m_pool;
    std::shared_ptr<QoSRecv> m_receiver;
    NetSendStats m_send_net;
    ArqSendStats m_send_arq;
    NetRecvStats m_recv_net;
    ArqRecvStats m_recv_arq;
    uint32_t m_keepalive_count = 0;
    boost::mutex m_mutex;
    uint32_t m_ssrc = 0;
    bool m_stopped = true;
    bool m_data_seen = false;
    uint8_t m_packet_counter = 0;
    bool m_file_transfer = false;
    // Data datagrams of 13 bytes or more, wrapping; the multicast watch
    // compares it with its value at the join.
    uint32_t m_data_datagrams = 0;
    uint32_t m_data_datagrams_at_join = 0;
    // A datagram came since the last tail tick.
    bool m_datagram_since_tick = false;
    latency_sample m_samples[LATENCY_SAMPLES] = {};
    uint32_t m_sample_count = 0;
    uint32_t m_next_sample = 0;
};
