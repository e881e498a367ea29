#ifndef KEST_H
#define KEST_H

/* The library's C interface: one client per process, driven by the kest_*
 * functions below, reporting status and stream information through
 * callbacks. Layouts, values and codes are part of the binary interface. */

#include <stdbool.h>
#include <stdint.h>

#include "foundation/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KEST_STATUS {
    KEST_STATUS_DISCONNECTED = 0,
    KEST_STATUS_CONNECTING = 1,
    KEST_STATUS_CONNECTED = 2,
    KEST_STATUS_DISCONNECTING = 3,
    KEST_STATUS_RECONNECTING = 4
} KEST_STATUS;

/* The server's description of the stream, in the host's byte order
 * (192 bytes). The library interprets none of the value and data fields;
 * their meaning is the server's. */
typedef struct KEST_STREAM_INFO {
    uint32_t value1;
    uint32_t value2;
    uint32_t value3;
    uint32_t data1_length; /* at most 64 */
    uint8_t data1[64];     /* data1_length bytes are this stream's; not terminated */
    uint32_t value4;
    uint16_t value5;
    uint8_t padding1[2]; /* always zero */
    uint32_t value6;
    uint32_t value7;
    uint32_t rate_bits; /* bits per second, modulo 2^32 */
    uint32_t value8;
    uint32_t value9;
    uint32_t data2_length; /* at most 64 */
    uint8_t data2[64];     /* data2_length bytes are this stream's */
    uint32_t value10;
    uint32_t value11;
    uint32_t duration;        /* whole seconds; 0 for a live stream */
    uint8_t pass_through;     /* 1: the stream carries transport-stream payloads */
    uint8_t position_tracked; /* 1: the library tracks the playback position */
    uint8_t padding2[2];      /* always zero */
} KEST_STREAM_INFO;

/* Every callback runs on the library's worker thread and receives the user
 * pointer given with it. It may call the library back. */
typedef void (*kest_stream_info_callback)(KEST_STREAM_INFO info, void* user);
typedef void (*kest_status_callback)(KEST_STATUS status, void* user);
/* Accepted and stored with a connect; the library does not call it. */
typedef void (*kest_bitrate_callback)(bool flag, int value, void* user);
/* One finished log line, NUL-terminated, valid only during the call. It runs
 * on whichever thread wrote the line, possibly with the library's locks
 * held: it must not call the library. */
typedef void (*kest_log_callback)(const char* line);

/* Results. Every function checks its arguments and state in the order its
 * comment lists; the first check that fails gives the result. */
enum {
    KEST_OK = 0,
    KEST_ERROR_BAD_ARGUMENT = 1,   /* null pointer, empty host, value out of range, conflict */
    KEST_STREAM_INFO_CHANGED = 2,  /* new stream information not yet fetched */
    KEST_ERROR_ALREADY_INITIALIZED = 3,
    KEST_ERROR_BUSY = 4,           /* connecting, connected or reconnecting; or a control
                                      operation is under way on another thread */
    KEST_NO_DATA = 5,              /* no frame, data or stream information now */
    KEST_CONNECT_RECONNECTING = 7, /* kest_connect's wait ended with a reconnect scheduled */
    KEST_ERROR_FAILED = -1,
    KEST_ERROR_NOT_INITIALIZED = -3,
    KEST_ERROR_NOT_CONNECTED = -4, /* the status is not connected; nothing to disconnect */
    KEST_ERROR_REFUSED = -13,      /* seek, pause, resume refused; decryption */
    KEST_ERROR_PORT_TEST_FAILED = -14
};

/* Conventions of the comments below.
 *   "init"      -3 (KEST_ERROR_NOT_INITIALIZED) before kest_init succeeded.
 *   "connected" -4 (KEST_ERROR_NOT_CONNECTED) unless the status (the last one the
 *               library reported) is KEST_STATUS_CONNECTED.
 *   "callback"  -1 (KEST_ERROR_FAILED) when called from inside a status or
 *               stream-information callback: these functions wait for the
 *               library's worker thread, which runs the callbacks.
 * Callbacks may call every other function. A control function (kest_async_
 * connect, kest_manual_migrate, kest_stream_pause, kest_stream_resume)
 * called from a callback while another thread's connect, disconnect, seek
 * or migration is under way returns 4 (KEST_ERROR_BUSY) instead of waiting.
 *
 * There is one client per process. kest_init, kest_destroy,
 * kest_configure_ports, kest_connect and kest_async_connect are called from
 * one thread at a time; reading and query functions may run on other
 * threads meanwhile. Only kest_connect (port test plus up to 5.5 s),
 * kest_disconnect, kest_destroy and the two seeks wait; nothing else
 * blocks. */

/* Starts the library: the worker thread, and logging at log_level (1 debug
 * ... 5 fatal, -1 none) to callback, or to standard output when callback is
 * null. Checks: 3 when already initialised. -1 when the client could not be
 * created (no thread or memory). 0. */
KEST_EXPORT int kest_init(int log_level, kest_log_callback callback);

/* Disconnects when connecting or connected, waits for every call in flight
 * on other threads, then frees the client. Later calls answer -3 until the
 * next kest_init; the port list and its cache survive. Checks: init;
 * callback. 0. */
KEST_EXPORT int kest_destroy(void);

/* Writes 1, 3, 0 and 3607; the four pointers must be valid. No checks,
 * needs no kest_init. 0. */
KEST_EXPORT int kest_version(int* major, int* minor, int* patch, int* build);

/* Why the last connection ended. Checks: init. Results:
 *     0  nothing failed
 *    -2  the server stopped answering (keep-alive time-out or an
 *        unanswered request)
 *    -9  the receiver could not measure its QoS
 *    -1  the server refused or ended the session (generic)
 *   -11  the server refused the pull (reply status 3 or 5)
 *   -10  the server refused the pull (reply status 1, 2 or 4)
 *    -8  the server stopped the stream (stop reason 2)
 *    -7  the server stopped the stream (stop reason 1)
 *   -12  end of file
 *     4  the server refused the pull (reply status 8); note the positive
 *        value, which a host must not read as KEST_ERROR_BUSY
 *   -15  the server's name could not be resolved
 *   -16  the progressive cache is too small for the stream
 *   -17  no local port could be bound, or receiving failed
 *   -18  the server refused the pull (reply status 10) */
KEST_EXPORT int kest_get_last_error(void);

/* Changes the logging set-up as kest_init chose it. Checks: init. 0. */
KEST_EXPORT int kest_configure_logging(int log_level, kest_log_callback callback);

/* Node identifier (up to 128 bytes) and session identifier (up to 32
 * bytes), each copied up to its NUL; a null pointer gives an all-zero
 * identifier. A connect needs a node identifier. Checks: init. 1 when the
 * node identifier holds a byte outside 32..126 (nothing is stored). 0. */
KEST_EXPORT int kest_configure_id(const char* node_id, const char* session_id);

/* The server ports that connects try in turn (the port test), replacing
 * the list and forgetting every port found for a host; count 0 or less
 * empties the list. ports must hold count values. Needs no kest_init.
 * 0. */
KEST_EXPORT int kest_configure_ports(unsigned short* ports, int count);

/* Adaptive latency up to max_latency ms (at most 8000), jitter 50 ms,
 * round trip 100 ms; reaches a running connection at once. Checks: init;
 * 1 when max_latency is negative. 1 when the running connection refused
 * it. 0. */
KEST_EXPORT int kest_configure_error_correction(long max_latency);

/* Decryption is not supported: always -13, needs no kest_init. */
KEST_EXPORT int kest_configure_decryption(const char* key, const char* iv);

/* Progressive download for the next connect: a cache of size bytes, in
 * buffer when given (which must then hold size bytes and stay valid until
 * the next kest_configure_pdl or kest_destroy), else in the file at
 * cache_path (created or truncated), else in the library's own memory.
 * Checks: init; 1 when both cache_path and buffer are given; 4 unless
 * disconnected. 1 when size is below 1 or the file cannot be opened. 0. */
KEST_EXPORT int kest_configure_pdl(int size, const char* cache_path, unsigned char* buffer);

/* The channel's bitrate ladder for the next connect: count pairs of
 * names[i] and rates[i] (bits per second); count 0 or less empties it.
 * auto_migrate lets the library switch between them. Checks: init; 4
 * unless disconnected. -1 when refused. 0. */
KEST_EXPORT int kest_configure_channel(const char** names, unsigned* rates, int count, bool auto_migrate);

/* Connects to host (a name or a dotted address) and waits up to 5.5 s for
 * the outcome; a lost connection is reconnected after 1, 2, 4 ... 32 s.
 * channel: index into the ladder (out of range: the highest rate). flag:
 * the server must not re-pull the stream by itself. The callbacks (any may
 * be null) stay installed until kest_disconnect, even when this fails.
 * Port: with kest_configure_ports' list empty, port (0 is refused);
 * otherwise port is ignored and the port found for this exact host text
 * is used, or found now by testing the list (which blocks until the test
 * ends) and remembered.
 * Checks: init; callback; 1 when host is null or empty; 4 when
 * connecting, connected or reconnecting; 1 when the list is empty and port
 * is 0; -14 when no listed port answered; -1 when the client refused (no
 * node identifier, no channel ladder). Then 0 when connected; 7 when a
 * reconnect is scheduled; -1 otherwise (still connecting: the connection
 * may still come up later and report it to the status callback). */
KEST_EXPORT int kest_connect(const char* host, unsigned short port, int channel, bool flag,
                             kest_status_callback on_status, kest_stream_info_callback on_info,
                             kest_bitrate_callback on_bitrate, void* user);

/* kest_connect without the wait; the status callback tells the outcome.
 * A non-zero port is used as given, whatever the list holds; port 0 takes
 * the list's remembered or tested port. Checks as kest_connect, except
 * that "callback" applies only when the port must be tested. 0 when the
 * connect started. */
KEST_EXPORT int kest_async_connect(const char* host, unsigned short port, int channel, bool flag,
                                   kest_status_callback on_status, kest_stream_info_callback on_info,
                                   kest_bitrate_callback on_bitrate, void* user);

/* Ends the connection, or a scheduled reconnect, and waits until it has
 * ended; removes the callbacks and forgets the stream information.
 * Checks: init; callback. -4 when there is nothing to disconnect; -1 when
 * the connection did not end in time. 0, also after the stream ended by
 * itself (end of file). */
KEST_EXPORT int kest_disconnect(void);

/* Switches to the ladder's entry index, or, for an index past the ladder,
 * to index taken as a bitrate; a negative index returns to automatic
 * switching. smooth: switch at a key frame. Checks: init (any status). -1
 * when there is no connection or it refused. 0. */
KEST_EXPORT int kest_manual_migrate(int index, bool smooth);

/* The byte stream: copies up to size bytes of the queued frames, across
 * frame boundaries, into buffer (which must hold size bytes); never waits.
 * length (when given) receives the count; flag (when given) is set when
 * the read stopped for lack of data at a frame that carries the frame
 * flag. Checks: init; connected. 5 when nothing was copied. 0. */
KEST_EXPORT int kest_read(char* buffer, unsigned size, unsigned* length, bool* flag);

/* The next whole frame into buffer, which holds *size bytes; *size
 * receives the frame's length, and audio, pts, key and flag (each when
 * given) its description. Checks: 1 when buffer or size is null; init;
 * connected; 2 when stream information has arrived that the host has not
 * fetched with kest_query_stream_info (only when no stream-information
 * callback is installed). 5 when no frame is queued. 0, and then also
 * when no frame was copied: *size 0xFFFFFFFE means the buffer is too
 * small (the frame is kept for a retry with a larger buffer),
 * 0xFFFFFFFF that the connection is gone. */
KEST_EXPORT int kest_get_frame(char* buffer, unsigned* size, bool* audio, unsigned long long* pts,
                               bool* key, bool* flag);

/* Copies up to size bytes of the current frame, from offset, into buffer
 * without consuming it; *length receives the count (0 when there is no
 * current frame or offset is outside it). Checks: init; connected; 1 when
 * length is null. 0. */
KEST_EXPORT int kest_peek_frame(char* buffer, unsigned size, unsigned* length, int offset);

/* The current frame's description, each output when given. Checks: init;
 * connected. 5 when there is no current frame. 0. */
KEST_EXPORT int kest_peek_frame_description(bool* audio, long long* pts, bool* key, bool* flag);

/* Makes the next queued frame current (or keeps the current one) and
 * writes its length to *size. Checks: init; 1 when size is null;
 * connected. 5 when no frame is queued; -1 when the connection is gone.
 * 0. */
KEST_EXPORT int kest_prepare_frame(unsigned* size);

/* Drops the current frame and makes the next one current; *size (when
 * given) receives its length, 0 for none, -1 when the connection is gone.
 * Checks: init; connected. 0. */
KEST_EXPORT int kest_next_frame(int* size);

/* Seeks to position percent of the stream (-1.0 ... 100.0) and waits until
 * the server has answered. Checks: init; callback; connected; 1 when
 * position is above 100.0, below -1.0 or not a number. -13 when refused.
 * 0, also when the server refused the position. */
KEST_EXPORT int kest_stream_seek(float position);

/* Seeks to a byte offset of the stream and waits as kest_stream_seek.
 * Checks: init; callback; connected; 1 when offset is negative. -13 when
 * refused. 0. */
KEST_EXPORT int kest_stream_bytes_seek(long long offset);

/* Pause and resume; neither waits. Checks: init; connected. -13 when
 * refused. 0. */
KEST_EXPORT int kest_stream_pause(void);
KEST_EXPORT int kest_stream_resume(void);

/* Ten reception counters into out[0..9]: lost, retransmission requests
 * sent, sequence numbers requested, recovered, duplicate retransmissions,
 * out of order, packets received, packets per second, jitter (ms), bits
 * per second. Checks: 1 when out is null; init; connected. 0. */
KEST_EXPORT int kest_query_statistics(unsigned* out);

/* The current release latency and round-trip time in ms. Checks: 1 when
 * either is null; init; connected. -1 when the receiver cannot tell. 0. */
KEST_EXPORT int kest_query_latency(unsigned long* latency, unsigned long* rtt);

/* Whether the stream is a progressive download; when it is, fullness
 * receives the percentage of the cache held without a gap and ms the play
 * time held. Checks: 1 when any is null; init; connected. 0. */
KEST_EXPORT int kest_query_pdl(bool* is_pdl, float* fullness, unsigned* ms);

/* The stream's description into *info, which must be valid; fetching it
 * ends kest_get_frame's 2. Checks: init; connected. 5 when none has
 * arrived since the connect. 0. */
KEST_EXPORT int kest_query_stream_info(KEST_STREAM_INFO* info);

#ifdef __cplusplus
}
#endif

#endif
