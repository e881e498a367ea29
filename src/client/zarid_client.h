#pragma once

#include <filesystem>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "foundation/export.h"
#include "kest_client_handler.h"
#include "kest_stats.h"
#include "media/speed_limit.h"
#include "sources/kest_guid.h"

class Zarid_client_impl;

// The library's client for C++ hosts: one connection to one stream at a
// time. It owns the library's worker thread from construction on, on which
// the handler is called (the handler's interface names the exceptions).
// Configuration takes effect at the next connect, QoS also on the running
// connection. Frames are read on one host thread; queries and configuration
// may come from others. No call waits but connect's name lookup,
// disconnect, the seeks and testports.
class KEST_EXPORT Zarid_client {
public:
    Zarid_client();
    virtual ~Zarid_client();
    Zarid_client(const Zarid_client&) = delete;
    Zarid_client& operator=(const Zarid_client&) = delete;

    // The channel's bitrate ladder, as (name, rate) pairs; the index space of
    // connect_udp's channel and of manual_migrate.
    bool configure_channel(std::vector<std::pair<std::string, unsigned>> const& channels, bool auto_migrate);
    // A ladder of this one channel.
    bool configure_channel(std::string const& name, unsigned rate, bool auto_migrate);

    // Start a download from byte offset start. loss, when given, simulates
    // that fraction of received datagrams lost.
    bool connect_download(std::string const& host, unsigned short port, int unused, unsigned long long start,
                          float* loss);
    // Start a live connection; returns before it is up (see the handler's
    // connection status). A negative channel, or one past the ladder, takes
    // the highest bitrate.
    bool connect_udp(std::string const& host, unsigned short port, int channel, bool auto_reconnect,
                     bool source_reconnect, float* loss);
    bool disconnect();

    // False, nothing stored, unless every step's fill fraction is in 0 to 1.
    bool configure_progressive_speed_limits(std::list<speed_limit> const& fill, std::list<speed_limit> const& drain);
    // size: of the progressive cache in bytes (at least 1). The cache lives in
    // buffer when given, else in the file at cache_path when that is not
    // empty (created or truncated), else in memory of the library's own.
    bool configure_progressive(int size, std::filesystem::path const& cache_path, bool file_transfer,
                               unsigned char* buffer);
    // Percentage of the progressive cache held without a gap, and in ms the
    // play time it holds; -1.0 on a stream that is not progressive, 0.0
    // without a connection.
    double get_buffer_fullness(unsigned& ms, double* max_percent, long* last);

    // Why the last connection ended, 0 to 14.
    int getLastError();

    // Frame reading, on one host thread. The current frame is taken from the
    // connection by prepare_frame (or by the calls below when there is
    // none) and kept until read_frame, get_frame or next_frame consumes it.
    // Results: the frame's length, 0 when no frame is queued, -1 without a
    // connection.
    int prepare_frame();
    int next_frame();
    // Copies the whole current frame and consumes it; -2 when size is too
    // small, keeping the frame for a retry with a larger buffer.
    int get_frame(char* buffer, unsigned size, bool* audio, long long* pts, bool* key, unsigned* seek_sequence,
                  int* remaining, int* frame_sequence, bool* flag, int* level);
    // Fills buffer from as many frames as are queued, never waiting; returns
    // the bytes copied. flag, when given, reports the frame flag of the last
    // frame when the read stopped for lack of data.
    int read_frame(char* buffer, unsigned size, bool* flag);
    // Copies from the current frame at offset without consuming it.
    int peek_buffer(char* buffer, unsigned size, int offset);
    // False when there is no current frame; null pointers are skipped.
    bool peek_frame_description(bool* audio, long long* pts, bool* key, unsigned* seek_sequence, int* remaining,
                                int* frame_sequence, bool* flag, int* level);

    // Fills each record given; all zeros without a connection.
    void getStatistics(arqStats* arq, qosStats* qos, demuxStats* demux);

    // Playback control of the running connection; false without one.
    bool seek_by_bytes(long long offset);
    bool seek(float position);
    bool pause(bool paused);
    // index: into the channel ladder; past it, a bitrate; negative, back to
    // automatic migration.
    bool manual_migrate(int index, bool smooth);

    // Forwards the stream's transport-stream payloads to host:port and, with
    // a prefix, to .ts files. host and port must not be null; a null prefix
    // or local address keeps the one set before. Empty texts turn it off.
    bool set_ts_proxy(char const* host, char const* port, char const* file_prefix, char const* local_address);

    // Latencies in ms. configure_qos caps max_latency at 8000 and refuses a
    // negative one; a negative jitter means 50, a negative rtt 100.
    bool query_qos(unsigned long& latency, unsigned long& jitter, unsigned long& rtt);
    bool configure_qos(long max_latency, bool adaptive, long jitter, long rtt);

    // Finds a port of ports on which the host's server answers; waits for
    // the test. False while connected.
    bool testports(unsigned short* port, char const* host, std::vector<unsigned short> const& ports,
                   unsigned short local_port);

    // Handed on at the next connect, where a key is refused: decryption is
    // not supported.
    bool configure_decryption(std::string const& key, std::string const& iv);
    // The network interface the connection uses.
    bool configure_nic(std::string const& nic);
    // The node identifier must be printable ASCII, zero-padded.
    bool configure_id(kest_guid<128, node_guid_t> const& node, kest_guid<32, session_guid_t> const& session);
    // Not owned; refused while connected.
    bool set_handler(Zarid_client_handler* handler);

private:
    Zarid_client_impl* m_impl;
};
