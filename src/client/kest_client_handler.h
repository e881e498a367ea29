#pragma once

#include <cstdint>

#include "foundation/export.h"

class CBuffer;

enum eConnectionStatus {
    CONNECTION_STATUS_DISCONNECTED = 0,
    CONNECTION_STATUS_CONNECTING = 1,
    CONNECTION_STATUS_CONNECTED = 2,
    CONNECTION_STATUS_DISCONNECTING = 3,
    CONNECTION_STATUS_RECONNECTING = 4,
};

// The server's description of a stream as the client hands it on, with
// natural alignment (1328 bytes; the layout is part of the binary
// interface). The client interprets only data1_length, data2_length,
// duration and streamType; the rest is the server's business.
struct sourceInfo {
    uint32_t value1;
    uint32_t value2;
    uint32_t value3;
    uint32_t value_at_12;
    int32_t data1_length;  // of data1; may exceed 64 or be negative
    uint8_t data1[64];
    uint32_t value_at_84;
    uint32_t value4;
    uint16_t value5;
    uint32_t value6;
    uint8_t value7;
    uint8_t value9;
    uint16_t value8;
    uint32_t byte_rate;
    uint32_t value_at_106;
    uint16_t data2_length;  // of data2; may exceed 64
    uint8_t data2[64];
    uint8_t stream_id[28];  // the first 28 bytes of the stream identifier
    uint8_t stream_id_28;
    uint8_t stream_id_29;
    uint8_t stream_id_30;
    uint8_t reserved1[97];  // zero
    uint8_t block_at_240[500];
    uint8_t reserved2[506];  // zero
    uint32_t value10;
    uint32_t value11;
    uint32_t duration;   // whole seconds; 0 for a live stream
    uint8_t streamType;  // 0x02 transport-stream payloads, 0x04 position tracking, 0x08 on demand
};

// What the client reports to its host. Every call but the ones noted comes
// on the library's worker thread, which also receives the stream: a handler
// that blocks stalls the stream.
class KEST_EXPORT Zarid_client_handler {
public:
    // New stream information, before the stream's frames. The record is
    // valid only during the call. progressive: the stream is downloaded into
    // the progressive cache.
    virtual void on_stream_info(sourceInfo& info, bool progressive) = 0;

    // Each completed frame is offered here before it is queued for reading.
    // The frame's payload starts at its 16-byte media header; the buffer is
    // the library's and valid only during the call. Return true to take the
    // frame: the library then releases it instead of queueing it.
    virtual bool on_stream_frame(CBuffer* frame, bool audio, long long pts, bool key, int sequence,
                                 int seek_sequence, bool flag, int level);

    // The receiver has begun raising its release latency, and has finished
    // at latency milliseconds.
    virtual void on_latency_updating();
    virtual void on_latency_updated(unsigned long latency);

    // The bitrate level after a migration. Also called on the thread that
    // reads frames.
    virtual void on_migrate_done(int level);

    // The first video and audio frames of the stream; and the end of both,
    // when the stream information is gone.
    virtual void on_video_started() = 0;
    virtual void on_audio_started() = 0;
    virtual void on_video_stopped() = 0;
    virtual void on_audio_stopped() = 0;

    // Every change of the connection status; disconnected also comes on the
    // host thread that disconnects.
    virtual void on_connection_status(eConnectionStatus status) = 0;

    virtual ~Zarid_client_handler();
};
