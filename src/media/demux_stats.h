#pragma once

#include <atomic>
#include <cstdint>

// The demultiplexer's frame counters, in the order the statistics records
// copy them.
struct DemuxStats {
    uint32_t reserved = 0;
    uint32_t fragment_errors = 0;
    uint32_t video_frames = 0;
    uint32_t video_frames_read = 0;
    uint32_t video_frames_dropped = 0;
    uint32_t audio_frames = 0;
    uint32_t audio_frames_read = 0;
    uint32_t audio_frames_dropped = 0;

    bool operator==(const DemuxStats& other) const;
    bool operator!=(const DemuxStats& other) const { return !(*this == other); }
};
// The statistics records copy it word for word.
static_assert(sizeof(DemuxStats) == 32, "DemuxStats is eight 32-bit words");

// The live counters: the job thread moves most of them and the reading
// thread the two read counts, while statistics queries copy them from host
// threads. Each is a 32-bit word on its own, so a snapshot may mix moments.
struct DemuxCounters {
    std::atomic<uint32_t> fragment_errors{0};
    std::atomic<uint32_t> video_frames{0};
    std::atomic<uint32_t> video_frames_read{0};
    std::atomic<uint32_t> video_frames_dropped{0};
    std::atomic<uint32_t> audio_frames{0};
    std::atomic<uint32_t> audio_frames_read{0};
    std::atomic<uint32_t> audio_frames_dropped{0};

    static void add(std::atomic<uint32_t>& counter, uint32_t n = 1) {
        counter.fetch_add(n, std::memory_order_relaxed);
    }
    DemuxStats snapshot() const;
    void reset();
};
