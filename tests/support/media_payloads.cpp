/*
 * Builds media payloads and frames as byte vectors, and records what a demultiplexer reports. The
 * builders all serialise a MediaHeader and append data; fragment_frame and ts_payloads cut their
 * input and pass each piece to media_payload. frame_data supplies repeatable contents, so a test
 * can recompute what it expects to find in the recorded frames.
 */
#include "support/media_payloads.h"

#include <algorithm>

#include "foundation/buffer.h"
#include "support/pool_probe.h"

Bytes media_payload(const MediaHeader& h, const Bytes& data) {
    Bytes bytes(2 + MediaHeader::kSize);
    // The two leading bytes are nonzero filler; the header starts at offset 2, unlike in
    // queued_frame, where it starts at 0.
    bytes[0] = 0xA5;
    bytes[1] = 0x5A;
    h.write(bytes.data() + 2);
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

Bytes queued_frame(const MediaHeader& h, const Bytes& data) {
    Bytes bytes(MediaHeader::kSize);
    h.write(bytes.data());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}

std::vector<Bytes> fragment_frame(MediaHeader h, const Bytes& data, size_t per_fragment) {
    std::vector<Bytes> payloads;
    // The first fragment must not be marked as a continuation, so that kind is replaced by 0;
    // other kinds are kept.
    const uint8_t kind = h.fragment_kind == MediaHeader::kContinuation ? 0 : h.fragment_kind;
    size_t at = 0;
    // The body runs before the test, so empty data still yields one payload with size 0.
    // per_fragment must be above zero, or at would never advance.
    do {
        const size_t n = std::min(per_fragment, data.size() - at);
        h.fragment_kind = at == 0 ? kind : MediaHeader::kContinuation;
        // One field has two meanings: the whole frame's size in the first fragment, the data
        // offset in later ones. 2500 bytes cut at 1000 give 2500, 1000 and 2000, the last carrying
        // 500 bytes.
        h.size_or_offset = uint32_t(at == 0 ? data.size() : at);
        payloads.push_back(media_payload(h, Bytes(data.begin() + long(at), data.begin() + long(at + n))));
        at += n;
    } while (at < data.size());
    return payloads;
}

std::vector<Bytes> ts_payloads(const Bytes& ts, size_t packets) {
    MediaHeader h;
    h.media_type = MEDIA_TRANSPORT_STREAM;
    // Seven packets make 1316 bytes. packets must not be zero, since the loop advances by step.
    const size_t step = packets * 188;
    std::vector<Bytes> payloads;
    for (size_t at = 0; at < ts.size(); at += step) {
        const size_t end = std::min(ts.size(), at + step);
        payloads.push_back(media_payload(h, Bytes(ts.begin() + long(at), ts.begin() + long(end))));
    }
    return payloads;
}

Bytes frame_data(uint32_t frame, size_t length) {
    Bytes bytes(length);
    // The frame number sets the generator's starting state, so the same frame and length give the
    // same bytes on each call.
    uint32_t x = frame * 2654435761u + 1;
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        bytes[i] = uint8_t(x >> 24);
    }
    return bytes;
}

MediaHeader video_header(uint8_t sequence, bool key, uint32_t size) {
    MediaHeader h;
    h.media_type = MEDIA_VIDEO;
    h.key = key;
    h.frame_sequence = sequence;
    h.size_or_offset = size;
    // Times follow from the sequence number: 3 gives 1200000. Being 8 bits wide, the sequence
    // limits them to 255 steps.
    h.pts = int64_t(sequence) * 400000;
    return h;
}

MediaHeader audio_header(uint8_t sequence, uint32_t size) {
    MediaHeader h;
    h.media_type = MEDIA_AUDIO;
    h.frame_sequence = sequence;
    h.size_or_offset = size;
    h.pts = int64_t(sequence) * 213333;
    return h;
}

bool RecordingDemuxHandler::on_demuxed_frame(CBuffer* frame, bool audio, long long pts, bool key,
                                             int frame_sequence, int seek_sequence, bool flag, int level) {
    // A null frame is recorded as a marker with no bytes. Payloads are copied during the call, so
    // the record doesn't depend on the buffer afterwards.
    frames.push_back(Frame{frame == nullptr, audio, pts, key, frame_sequence, seek_sequence, flag, level,
                           frame ? payload_bytes(frame) : Bytes()});
    return take;
}

size_t RecordingDemuxHandler::count(const std::string& event) const {
    return size_t(std::count(events.begin(), events.end(), event));
}
