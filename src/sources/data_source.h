#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sources/kest_guid.h"
#include "sources/send_stats.h"
#include "sources/source_info.h"
#include "sources/source_status.h"

class CBuffer;
class data_source;
class network_source;
struct ArqRecvStats;
struct NetRecvStats;
struct QoSSettings;

// What a source delivers upward: payloads, stream information, migration
// results. Implemented by the session; the source does not own it.
class data_source_data_handler {
public:
    // The server answered a migration request.
    virtual void on_data_source_migrate_done(bool ok, int interval, unsigned int value, int index);
    // One payload in sequence order (after the 12-byte packet header); seq is
    // -1 when unknown, time the receiver's 90 kHz time. Takes the buffer's
    // reference.
    virtual void on_data_source_new_data(CBuffer* payload, int seq, unsigned long time) = 0;
    // New stream information: the source's own block, or null when the
    // server has none.
    virtual bool on_data_source_new_info(std::shared_ptr<data_source> source, SourceInfo* info) = 0;

protected:
    ~data_source_data_handler() = default;
};

// What a network source reports upward besides data.
class network_source_status_handler {
public:
    virtual void on_network_source_warning(std::shared_ptr<network_source> source,
                                           network_warnings warning);
    // The source has failed; its stop code says why. The source may hold its
    // own mutex here: a reaction that calls back into it must be queued.
    virtual void on_network_source_fatal_error(std::shared_ptr<network_source> source) = 0;
    virtual void on_network_source_latency_updating();
    virtual void on_network_source_latency_updated(unsigned long ms);

protected:
    ~network_source_status_handler() = default;
};

// The stream source a session holds. The base answers every command with
// "not supported" and keeps the fields every source shares.
class data_source : public std::enable_shared_from_this<data_source> {
public:
    data_source(data_source_data_handler* handler, stream_guid const& stream_id);
    virtual ~data_source();
    data_source(const data_source&) = delete;
    data_source& operator=(const data_source&) = delete;

    virtual bool stop();
    virtual int get_type() = 0;
    virtual bool disconnect(v2StopReason reason);
    virtual void set_data_handler(data_source_data_handler* handler);
    virtual bool seek(float position);
    virtual bool seek_by_bytes(long long offset);
    virtual bool pause();
    virtual bool resume();
    virtual bool set_bitrate(int bitrate);
    virtual bool set_playrate(float rate);
    virtual bool migrate(bool smooth, long long position);
    virtual long long get_location();
    // Fill each record given with zeros; false.
    virtual bool get_send_stats(NetSendStats* net, ArqSendStats* arq);
    virtual bool get_recv_stats(NetRecvStats* net, ArqRecvStats* arq);
    virtual stream_guid const& get_stream_id() const;
    virtual session_guid const& get_session_id() const;
    virtual node_guid const& get_client_id() const;
    // Never null.
    virtual SourceInfo* get_info();
    virtual bool has_info();
    virtual std::string get_source();
    virtual std::string get_source_address();
    virtual bool update_qos(QoSSettings const& settings);
    virtual bool query_qos(QoSSettings& settings);
    virtual uint32_t max_latency();
    virtual uint32_t max_packet_rate();
    virtual bool get_progresive();
    virtual int get_seek_sequence();
    virtual uint32_t get_ssrc();

    // Why the source ended (source_stop_code); read after a fatal error.
    uint32_t stop_code() const { return m_stop_code; }

protected:
    uint32_t m_max_latency = 0;
    uint32_t m_max_packet_rate = 0;
    stream_guid m_stream_id;
    bool m_has_info = false;
    SourceInfo m_info;
    uint32_t m_state = CONNECTION_IDLE;
    uint32_t m_stop_code = STOP_NONE;
    data_source_data_handler* m_data_handler;
    bool m_progressive = false;
    node_guid m_client_id;
    session_guid m_session_id;
};
