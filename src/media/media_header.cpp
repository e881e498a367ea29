/*
 * Converts the 16-byte media header between its wire form and the struct. Reading and writing use
 * the same bit positions, so a change to one has to be made in the other.
 */
#include "media/media_header.h"

#include "foundation/buffer.h"
#include "foundation/bytes.h"

bool MediaHeader::read(const uint8_t* bytes, size_t length, MediaHeader& out) {
    if (length < kSize) return false;
    // For example 0x00FA0064 gives fragment kind 0, key set, not encrypted, media type 2, frame
    // sequence 1 and size 1000, which is the word shifted right by 14.
    const uint32_t word = load_u32le(bytes);
    const uint8_t flags = bytes[4];
    out.fragment_kind = uint8_t(word & 3);
    out.key = (word >> 2) & 1;
    out.encrypted = (word >> 3) & 1;
    out.media_type = uint8_t((word >> 4) & 3);
    // The cast keeps 8 bits and so cuts off the size above them.
    out.frame_sequence = uint8_t(word >> 6);
    out.size_or_offset = word >> 14;
    out.seek_sequence = flags & 3;
    out.frame_flag = (flags >> 2) & 1;
    out.level = (flags >> 3) & 7;
    out.pts = int64_t(load_u64le(bytes + 8));
    return true;
}

void MediaHeader::write(uint8_t* bytes) const {
    const uint32_t word = uint32_t(fragment_kind & 3) | uint32_t(key) << 2 | uint32_t(encrypted) << 3 |
                          uint32_t(media_type & 3) << 4 | uint32_t(frame_sequence) << 6 |
                          (size_or_offset & kMaxSizeOrOffset) << 14;
    store_u32le(bytes, word);
    bytes[4] = uint8_t((seek_sequence & 3) | uint8_t(frame_flag) << 2 | (level & 7) << 3);
    bytes[5] = bytes[6] = bytes[7] = 0;
    store_u64le(bytes + 8, uint64_t(pts));
}

bool frame_header(const CBuffer& frame, MediaHeader& out) {
    return MediaHeader::read(frame.data + frame.offset, frame.length, out);
}
