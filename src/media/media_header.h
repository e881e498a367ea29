#pragma once

#include <cstddef>
#include <cstdint>

class CBuffer;

// What a payload's data are, from the media header.
enum MediaType : uint8_t {
    MEDIA_WHOLE_FRAME = 0,
    MEDIA_AUDIO = 1,
    MEDIA_VIDEO = 2,
    MEDIA_TRANSPORT_STREAM = 3,
};

// The 16 bytes the sender writes in front of every live payload's data:
// little-endian word 0 (fragment kind, key, encrypted, media type, frame
// sequence, size or offset), byte 4 (seek sequence, frame flag, level),
// three unused bytes and the signed 64-bit presentation time.
struct MediaHeader {
    static constexpr size_t kSize = 16;
    static constexpr uint8_t kContinuation = 2;
    static constexpr uint32_t kMaxSizeOrOffset = (uint32_t(1) << 18) - 1;

    uint8_t fragment_kind = 0;
    bool key = false;
    bool encrypted = false;
    uint8_t media_type = MEDIA_WHOLE_FRAME;
    uint8_t frame_sequence = 0;
    // A first fragment's frame size, a continuation's position in the frame.
    uint32_t size_or_offset = 0;
    uint8_t seek_sequence = 0;
    bool frame_flag = false;
    uint8_t level = 0;
    int64_t pts = 0;

    bool is_continuation() const { return fragment_kind == kContinuation; }
    bool is_video_like() const { return media_type == MEDIA_WHOLE_FRAME || media_type == MEDIA_VIDEO; }

    // False, leaving out untouched, when fewer than 16 bytes are given.
    static bool read(const uint8_t* bytes, size_t length, MediaHeader& out);
    // 16 bytes; fields wider than their bits are cut to them, unused bits 0.
    void write(uint8_t* bytes) const;
};

// The header at a frame buffer's payload start; false when the payload is
// too short to hold one.
bool frame_header(const CBuffer& frame, MediaHeader& out);
