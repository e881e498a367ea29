#include "media/demux_stats.h"

#include <initializer_list>

bool DemuxStats::operator==(const DemuxStats& o) const {
    return reserved == o.reserved && fragment_errors == o.fragment_errors && video_frames == o.video_frames &&
           video_frames_read == o.video_frames_read && video_frames_dropped == o.video_frames_dropped &&
           audio_frames == o.audio_frames && audio_frames_read == o.audio_frames_read &&
           audio_frames_dropped == o.audio_frames_dropped;
}

DemuxStats DemuxCounters::snapshot() const {
    DemuxStats s;
    s.fragment_errors = fragment_errors.load(std::memory_order_relaxed);
    s.video_frames = video_frames.load(std::memory_order_relaxed);
    s.video_frames_read = video_frames_read.load(std::memory_order_relaxed);
    s.video_frames_dropped = video_frames_dropped.load(std::memory_order_relaxed);
    s.audio_frames = audio_frames.load(std::memory_order_relaxed);
    s.audio_frames_read = audio_frames_read.load(std::memory_order_relaxed);
    s.audio_frames_dropped = audio_frames_dropped.load(std::memory_order_relaxed);
    return s;
}

void DemuxCounters::reset() {
    for (std::atomic<uint32_t>* c : {&fragment_errors, &video_frames, &video_frames_read, &video_frames_dropped,
                                     &audio_frames, &audio_frames_read, &audio_frames_dropped})
        c->store(0, std::memory_order_relaxed);
}
