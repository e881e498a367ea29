#ifndef KEST_H
#define KEST_H

/* The library's C interface: what a C host sees of status and stream
 * information. Layouts and values are part of the binary interface. */

#include <stdbool.h>
#include <stdint.h>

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

#ifdef __cplusplus
}
#endif

#endif
