/*
 * Pins the 16-byte layout of MediaHeader to bytes written out by hand, in both directions, so that
 * a matching mistake in read and write cannot hide. The first four bytes form one little-endian
 * word of packed fields, byte 4 packs three more, and the last eight hold the signed presentation
 * time. The remaining tests cover bits that reading ignores, unaligned input and input that is too
 * short.
 */
#include "media/media_header.h"

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/media_payloads.h"

namespace {

struct WordCase {
    const char* name;
    MediaHeader header;
    const char* bytes;
};

// The fields not set here keep their defaults. The word test relies on those being zero, since it
// expects twelve zero bytes after the first word.
MediaHeader make(uint8_t kind, bool key, bool encrypted, uint8_t type, uint8_t sequence, uint32_t size) {
    MediaHeader h;
    h.fragment_kind = kind;
    h.key = key;
    h.encrypted = encrypted;
    h.media_type = type;
    h.frame_sequence = sequence;
    h.size_or_offset = size;
    return h;
}

void expect_same(const MediaHeader& a, const MediaHeader& b) {
    EXPECT_EQ(a.fragment_kind, b.fragment_kind);
    EXPECT_EQ(a.key, b.key);
    EXPECT_EQ(a.encrypted, b.encrypted);
    EXPECT_EQ(a.media_type, b.media_type);
    EXPECT_EQ(a.frame_sequence, b.frame_sequence);
    EXPECT_EQ(a.size_or_offset, b.size_or_offset);
    EXPECT_EQ(a.seek_sequence, b.seek_sequence);
    EXPECT_EQ(a.frame_flag, b.frame_flag);
    EXPECT_EQ(a.level, b.level);
    EXPECT_EQ(a.pts, b.pts);
}

TEST(MediaHeaderTest, WordZeroAgainstHandWrittenBytes) {
    // From the lowest bit up, the word holds kind (2 bits), key (1), encrypted (1), type (2),
    // sequence (8) and size or offset (18). In the first case 1000 << 14 is 0xFA0000, 5 << 6 is
    // 0x140, video gives 0x20 and key 0x04. The sum 0x00FA0164 is stored as 64 01 FA 00.
    const WordCase cases[] = {
        {"video key, seq 5, size 1000", make(0, true, false, MEDIA_VIDEO, 5, 1000), "64 01 FA 00"},
        {"continuation at 1422", make(2, false, false, MEDIA_VIDEO, 5, 1422), "62 81 63 01"},
        {"audio size 300", make(0, false, false, MEDIA_AUDIO, 0, 300), "10 00 4B 00"},
        {"transport stream", make(0, false, false, MEDIA_TRANSPORT_STREAM, 0, 0), "30 00 00 00"},
        {"encrypted whole frame, kind 3", make(3, false, true, MEDIA_WHOLE_FRAME, 0, 0), "0B 00 00 00"},
        {"every field at its maximum", make(3, true, true, 3, 255, MediaHeader::kMaxSizeOrOffset), "FF FF FF FF"},
    };
    for (const WordCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes expected = hex_bytes(c.bytes);
        expected.resize(MediaHeader::kSize, 0);
        // The 0xEE fill shows that write sets all 16 bytes: any byte it left alone would differ
        // from the expected zeros.
        Bytes written(MediaHeader::kSize, 0xEE);
        c.header.write(written.data());
        EXPECT_EQ(written, expected);
        MediaHeader read;
        ASSERT_TRUE(MediaHeader::read(expected.data(), expected.size(), read));
        expect_same(read, c.header);
    }
}

TEST(MediaHeaderTest, ByteFourAndPresentationTime) {
    // Byte 4 is 0x11: bits 0-1 give seek sequence 1, bit 2 the clear frame flag and bits 3-5 level
    // 2. The last eight bytes are little-endian two's complement, here a negative time.
    const Bytes bytes = hex_bytes("64 01 FA 00 | 11 00 00 00 | 00 A4 27 FF FF FF FF FF");
    MediaHeader h;
    ASSERT_TRUE(MediaHeader::read(bytes.data(), bytes.size(), h));
    EXPECT_EQ(h.level, 2);
    EXPECT_EQ(h.seek_sequence, 1);
    EXPECT_FALSE(h.frame_flag);
    EXPECT_EQ(h.pts, -14179328);

    Bytes written(MediaHeader::kSize);
    h.write(written.data());
    EXPECT_EQ(written, bytes);

    // Byte 4 at its maximum, and the unread bits 6-7 and bytes 5-7 ignored.
    const Bytes full = hex_bytes("00 00 00 00 | FF AA BB CC | 00 00 00 00 00 00 00 80");
    ASSERT_TRUE(MediaHeader::read(full.data(), full.size(), h));
    EXPECT_EQ(h.seek_sequence, 3);
    EXPECT_TRUE(h.frame_flag);
    EXPECT_EQ(h.level, 7);
    EXPECT_EQ(h.pts, INT64_MIN);
    h.write(written.data());
    // Writing does not bring back the ignored bits: 0xFF in byte 4 becomes 0x3F, and bytes 5-7
    // become zero.
    EXPECT_EQ(written, hex_bytes("00 00 00 00 | 3F 00 00 00 | 00 00 00 00 00 00 00 80"));
}

TEST(MediaHeaderTest, ReadsAtAnOddAddressAndRefusesShortInput) {
    // The leading 00 only shifts the header by one byte, so the multi-byte fields are read from
    // unaligned addresses.
    Bytes bytes = hex_bytes("00 | 62 81 63 01 | 1C 00 00 00 | 01 02 03 04 05 06 07 08");
    MediaHeader h;
    ASSERT_TRUE(MediaHeader::read(bytes.data() + 1, 16, h));
    EXPECT_EQ(h.size_or_offset, 1422u);
    EXPECT_TRUE(h.frame_flag);
    EXPECT_EQ(h.level, 3);
    EXPECT_EQ(h.pts, 0x0807060504030201);

    MediaHeader untouched = make(1, true, false, MEDIA_AUDIO, 9, 77);
    // With 15 bytes, one too few, read fails and leaves the checked fields of the caller's header
    // as they were.
    EXPECT_FALSE(MediaHeader::read(bytes.data() + 1, 15, untouched));
    EXPECT_EQ(untouched.frame_sequence, 9);
    EXPECT_EQ(untouched.size_or_offset, 77u);
}

}  // namespace
