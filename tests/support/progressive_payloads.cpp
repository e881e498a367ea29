/*
 * Builds transport-stream packets and the payloads that carry them, plus file-transfer payloads
 * with a one-byte header. A stream assembled from packets such as those of pes_start_packet can be
 * cut by ts_media_payloads, with ts_header_of supplying the header for each piece.
 */
#include "support/progressive_payloads.h"

#include <algorithm>

#include "media/media_header.h"
#include "media/mpegts.h"

Bytes pes_start_packet(int pid, uint8_t counter, uint8_t stream_id, int64_t pts, bool sps) {
    // Prefix, stream id, no length, '10' and the PTS flag, 5 header bytes.
    Bytes pes = {0, 0, 1, stream_id, 0, 0, 0x80, 0x80, 5, 0, 0, 0, 0, 0};
    // The time stamp overwrites the five zero bytes that begin at offset 9, right after the fixed
    // PES header fields.
    write_pts(pes.data() + 9, 2, pts);
    if (sps) pes.insert(pes.end(), {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E});
    return ts_packet_bytes(pid, true, counter, pes);
}

std::vector<Bytes> ts_media_payloads(const Bytes& ts, size_t packets_per_payload, MediaHeader h,
                                     int64_t pts_step) {
    std::vector<Bytes> payloads;
    const size_t step = packets_per_payload * TS_PACKET_SIZE;
    for (size_t at = 0; at < ts.size(); at += step) {
        const size_t end = std::min(ts.size(), at + step);
        payloads.push_back(media_payload(h, Bytes(ts.begin() + long(at), ts.begin() + long(end))));
        // h is a copy, so advancing its pts leaves the caller's header alone. Starting at 1000
        // with a step of 50, the payloads carry 1000, 1050, 1100.
        h.pts += pts_step;
    }
    return payloads;
}

MediaHeader ts_header_of(uint8_t level, int64_t pts, uint8_t seek_sequence) {
    MediaHeader h;
    h.media_type = MEDIA_TRANSPORT_STREAM;
    h.level = level;
    h.pts = pts;
    h.seek_sequence = seek_sequence;
    return h;
}

Bytes file_transfer_payload(uint8_t seek_sequence, const Bytes& extra, const Bytes& data, bool flag) {
    Bytes bytes;
    bytes.reserve(1 + extra.size() + data.size());
    // Bits 0-1 hold the sequence, bit 2 the flag and bits 3-7 the length of extra, which therefore
    // must not exceed 31. Sequence 2 with the flag and 4 extra bytes gives 2 + 4 + 32 = 38.
    bytes.push_back(uint8_t((seek_sequence & 3) | (flag ? 4 : 0) | (extra.size() << 3)));
    bytes.insert(bytes.end(), extra.begin(), extra.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    return bytes;
}
