#pragma once

class CBuffer;

// The demultiplexer's calls up to the client session. Everything but
// on_migrate_done runs on the job thread; on_migrate_done runs on the thread
// that reads frames.
class demux_handler {
public:
    virtual ~demux_handler() = default;
    virtual void on_video_started() = 0;
    virtual void on_audio_started() = 0;
    // Every frame, and every discontinuity marker (a null frame), before it
    // is queued. True: the handler has taken the frame's reference.
    virtual bool on_demuxed_frame(CBuffer* frame, bool audio, long long pts, bool key, int frame_sequence,
                                  int seek_sequence, bool flag, int level) = 0;
    virtual void on_rate_adjust(double speed) = 0;
    // The frames handed to the reader changed bitrate level.
    virtual void on_migrate_done(int level) = 0;
};
