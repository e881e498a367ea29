#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/demux_handler.h"
#include "media/media_header.h"

class CBuffer;
class CBufferPool;

using Bytes = std::vector<uint8_t>;

// A live payload as a source hands it on: two bytes, the header, the data.
Bytes media_payload(const MediaHeader& h, const Bytes& data);
// A frame as the queue holds it: the header, then the data.
Bytes queued_frame(const MediaHeader& h, const Bytes& data);
// The payloads of one frame cut into fragments of at most per_fragment data
// bytes: the first carries h with its size set, the rest continuations.
std::vector<Bytes> fragment_frame(MediaHeader h, const Bytes& data, size_t per_fragment);
// A transport stream as live payloads of `packets` 188-byte packets each
// (the last may hold fewer), each behind a transport-stream media header.
std::vector<Bytes> ts_payloads(const Bytes& ts, size_t packets = 7);
// Bytes that differ from frame to frame and along a frame.
Bytes frame_data(uint32_t frame, size_t length);

MediaHeader video_header(uint8_t sequence, bool key, uint32_t size = 0);
MediaHeader audio_header(uint8_t sequence, uint32_t size = 0);

// Records what the demultiplexer tells its handler; takes no frame unless
// told to.
class RecordingDemuxHandler : public demux_handler {
public:
    struct Frame {
        bool marker;
        bool audio;
        long long pts;
        bool key;
        int frame_sequence;
        int seek_sequence;
        bool flag;
        int level;
        Bytes bytes;
    };

    void on_video_started() override { events.push_back("video started"); }
    void on_audio_started() override { events.push_back("audio started"); }
    bool on_demuxed_frame(CBuffer* frame, bool audio, long long pts, bool key, int frame_sequence,
                          int seek_sequence, bool flag, int level) override;
    void on_rate_adjust(double) override { events.push_back("rate"); }
    void on_migrate_done(int level) override { events.push_back("migrated " + std::to_string(level)); }

    size_t count(const std::string& event) const;

    bool take = false;
    std::vector<std::string> events;
    std::vector<Frame> frames;
};
