#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "client/kest_stats.h"
#include "media/speed_limit.h"
#include "qos/qos_settings.h"
#include "sources/kest_guid.h"

class CBuffer;

// What the client object asks of its connection. client_session is the one
// implementation the library builds; tests put a double in its place to
// drive the client's life cycle without a server.
class client_session_interface {
public:
    using channel_list = std::vector<std::pair<std::string, unsigned int>>;

    virtual ~client_session_interface() = default;

    virtual bool configure_progressive(FILE* file, int size, bool file_transfer, unsigned char* buffer) = 0;
    virtual bool configure_progressive_speed_limits(speed_limits const& fill, speed_limits const& drain) = 0;
    virtual bool configure_decryption(std::string const& key, std::string const& iv) = 0;
    virtual bool configure_ts_proxy(std::string const& host, std::string const& port, std::string const& file_prefix,
                                    std::string const& local_address) = 0;

    // False only when the server's name did not resolve, after reporting it
    // to the client; otherwise the connect step is queued on the job thread.
    virtual bool connect_udp(node_guid const& node_id, session_guid const& session_id, channel_list& channels,
                             int channel, QoSSettings const& qos, std::string const& host, unsigned short port,
                             bool source_reconnect, std::string const& nic, float resume_position,
                             float* loss) = 0;
    virtual bool connect_download(node_guid const& node_id, session_guid const& session_id, channel_list& channels,
                                  unsigned long long start, QoSSettings const& qos, std::string const& host,
                                  unsigned short port, std::string const& nic, float* loss) = 0;
    // Job thread: reports disconnecting and stops the source.
    virtual bool disconnect(bool notify_server) = 0;

    // Job thread.
    virtual bool pause(bool p) = 0;
    virtual bool seek(float percent) = 0;
    virtual bool seek_by_bytes(long long offset) = 0;

    // Host threads.
    virtual bool manual_migrate(int rate, bool smooth) = 0;
    virtual bool update_qos(QoSSettings const& settings) = 0;
    virtual bool query_qos(QoSSettings& settings) = 0;
    virtual CBuffer* GetFrame(bool* audio, long long* pts, bool* key, unsigned int* seek_sequence, int* remaining,
                              int* frame_sequence, bool* flag, int* level) = 0;
    virtual double get_buffer_fullness(unsigned int& ms, double* max_percent, long* last) = 0;
    virtual void GetStats(arqStats* arq, qosStats* qos, demuxStats* demux) = 0;
};
