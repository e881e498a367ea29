#ifndef KEST_STATS_H
#define KEST_STATS_H

/* Reception statistics as the host reads them: plain records of unsigned
 * 32-bit words, each a copy of the library's own counters, unscaled. Their
 * layout is part of the binary interface. Usable from C and C++. */

#include <stddef.h>
#include <stdint.h>

/* Retransmission: what the receiver asked for and what came back. */
typedef struct arqStats {
    uint32_t Lost;          /* packets given up */
    uint32_t RequestsSent;  /* request entries sent, resends included */
    uint32_t MaxBurstLoss;  /* largest gap requested at once */
    uint32_t Requested;     /* sequence numbers requested */
    uint32_t QueueFull;     /* times the retransmission queue overflowed and was emptied */
    uint32_t Recovered;     /* retransmissions delivered */
    uint32_t ArqDuplicates; /* duplicates dropped */
} arqStats;

/* The network as the receiver sees it. */
typedef struct qosStats {
    uint32_t OutOfOrder;   /* packets that came behind a higher sequence number */
    uint32_t Dropped;      /* sequence numbers skipped when packets left the jitter buffer */
    uint32_t Duplicates;   /* packets received twice */
    uint32_t Packets;      /* datagrams received, bad ones included */
    uint32_t PacketRate;   /* packets per second */
    uint32_t Jitter;       /* milliseconds */
    uint32_t Bitrate;      /* bits per second */
    uint32_t MaxReorder;   /* sequence numbers */
    uint32_t MaxDropBurst; /* sequence numbers */
    uint32_t KBytes;       /* bytes received / 1000, each datagram counted as its length + 28 */
} qosStats;

/* The demultiplexer's frame counters. */
typedef struct demuxStats {
    uint32_t reserved; /* always 0 */
    uint32_t fragment_errors;
    uint32_t video_frames;
    uint32_t video_frames_read;
    uint32_t video_frames_dropped;
    uint32_t audio_frames;
    uint32_t audio_frames_read;
    uint32_t audio_frames_dropped;
} demuxStats;

#if defined(__cplusplus)
#define KEST_STATS_LAYOUT(name, condition) static_assert(condition, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KEST_STATS_LAYOUT(name, condition) _Static_assert(condition, #name)
#else
#define KEST_STATS_LAYOUT(name, condition) typedef char kest_stats_layout_##name[(condition) ? 1 : -1]
#endif

KEST_STATS_LAYOUT(arq_size, sizeof(arqStats) == 28);
KEST_STATS_LAYOUT(arq_Lost, offsetof(arqStats, Lost) == 0);
KEST_STATS_LAYOUT(arq_RequestsSent, offsetof(arqStats, RequestsSent) == 4);
KEST_STATS_LAYOUT(arq_MaxBurstLoss, offsetof(arqStats, MaxBurstLoss) == 8);
KEST_STATS_LAYOUT(arq_Requested, offsetof(arqStats, Requested) == 12);
KEST_STATS_LAYOUT(arq_QueueFull, offsetof(arqStats, QueueFull) == 16);
KEST_STATS_LAYOUT(arq_Recovered, offsetof(arqStats, Recovered) == 20);
KEST_STATS_LAYOUT(arq_ArqDuplicates, offsetof(arqStats, ArqDuplicates) == 24);

KEST_STATS_LAYOUT(qos_size, sizeof(qosStats) == 40);
KEST_STATS_LAYOUT(qos_OutOfOrder, offsetof(qosStats, OutOfOrder) == 0);
KEST_STATS_LAYOUT(qos_Dropped, offsetof(qosStats, Dropped) == 4);
KEST_STATS_LAYOUT(qos_Duplicates, offsetof(qosStats, Duplicates) == 8);
KEST_STATS_LAYOUT(qos_Packets, offsetof(qosStats, Packets) == 12);
KEST_STATS_LAYOUT(qos_PacketRate, offsetof(qosStats, PacketRate) == 16);
KEST_STATS_LAYOUT(qos_Jitter, offsetof(qosStats, Jitter) == 20);
KEST_STATS_LAYOUT(qos_Bitrate, offsetof(qosStats, Bitrate) == 24);
KEST_STATS_LAYOUT(qos_MaxReorder, offsetof(qosStats, MaxReorder) == 28);
KEST_STATS_LAYOUT(qos_MaxDropBurst, offsetof(qosStats, MaxDropBurst) == 32);
KEST_STATS_LAYOUT(qos_KBytes, offsetof(qosStats, KBytes) == 36);

KEST_STATS_LAYOUT(demux_size, sizeof(demuxStats) == 32);
KEST_STATS_LAYOUT(demux_reserved, offsetof(demuxStats, reserved) == 0);
KEST_STATS_LAYOUT(demux_fragment_errors, offsetof(demuxStats, fragment_errors) == 4);
KEST_STATS_LAYOUT(demux_video_frames, offsetof(demuxStats, video_frames) == 8);
KEST_STATS_LAYOUT(demux_video_frames_read, offsetof(demuxStats, video_frames_read) == 12);
KEST_STATS_LAYOUT(demux_video_frames_dropped, offsetof(demuxStats, video_frames_dropped) == 16);
KEST_STATS_LAYOUT(demux_audio_frames, offsetof(demuxStats, audio_frames) == 20);
KEST_STATS_LAYOUT(demux_audio_frames_read, offsetof(demuxStats, audio_frames_read) == 24);
KEST_STATS_LAYOUT(demux_audio_frames_dropped, offsetof(demuxStats, audio_frames_dropped) == 28);

#undef KEST_STATS_LAYOUT

#endif
