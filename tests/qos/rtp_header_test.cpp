#include "qos/rtp_header.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "qos/rtp_payload.h"

namespace {

// Copies the bytes to an odd address, where a wide load would trap on MIPS.
struct Unaligned {
    explicit Unaligned(const std::vector<uint8_t>& bytes) : storage(bytes.size() + 1) {
        std::copy(bytes.begin(), bytes.end(), storage.begin() + 1);
    }
    const uint8_t* data() const { return storage.data() + 1; }
    size_t size() const { return storage.size() - 1; }
    std::vector<uint8_t> storage;
};

TEST(RtpHeader, ReadsTheLittleEndianFields) {
    Unaligned packet({0x80, 0xD6, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE, 0x99});
    RtpHeader h;
    ASSERT_TRUE(RtpHeader::read(packet.data(), packet.size(), h));
    EXPECT_EQ(h.first, 0x80);
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payload_type, PT_DATA);
    EXPECT_EQ(h.sequence(), 0x1234u);
    EXPECT_EQ(h.timestamp, 0x12345678u);
    EXPECT_EQ(h.ssrc, 0xDEADBEEFu);
}

TEST(RtpHeader, WritesTheSameBytes) {
    RtpHeader h;
    h.payload_type = PT_ARQ;
    h.set_sequence(0xABCD);
    h.timestamp = 0x01020304;
    h.ssrc = 0xA0B0C0D0;
    std::vector<uint8_t> out(13, 0xEE);
    ASSERT_TRUE(h.write(out.data() + 1, 12));
    const std::vector<uint8_t> expected = {0xEE, 0x80, 0x58, 0xCD, 0xAB, 0x04, 0x03,
                                           0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(out, expected);

    RtpHeader back;
    ASSERT_TRUE(RtpHeader::read(out.data() + 1, 12, back));
    EXPECT_EQ(back.first, h.first);
    EXPECT_EQ(back.marker, h.marker);
    EXPECT_EQ(back.payload_type, h.payload_type);
    EXPECT_EQ(back.sequence(), h.sequence());
    EXPECT_EQ(back.timestamp, h.timestamp);
    EXPECT_EQ(back.ssrc, h.ssrc);
}

TEST(RtpHeader, ShortDatagramHasNoHeader) {
    std::vector<uint8_t> bytes(11, 0x80);
    RtpHeader h;
    h.ssrc = 77;
    EXPECT_FALSE(RtpHeader::read(bytes.data(), bytes.size(), h));
    EXPECT_EQ(h.ssrc, 77u);
    EXPECT_FALSE(h.write(bytes.data(), bytes.size()));
    EXPECT_EQ(bytes, std::vector<uint8_t>(11, 0x80));
}

TEST(ProgressiveRtpHeader, TwentyFiveBitSequence) {
    struct Case {
        std::vector<uint8_t> first_four;
        uint8_t payload_type;
        uint32_t sequence;
    };
    const Case cases[] = {
        {{0x12, 0xE1, 0x34, 0x12}, PT_PROGRESSIVE_DATA, 0x1121234},
        {{0x00, 0x80, 0x00, 0x00}, 0x00, 1u << 24},
        {{0xFF, 0xE2, 0xFF, 0xFF}, PT_PROGRESSIVE_ARQ, (1u << 25) - 1},
        {{0x80, 0x61, 0x01, 0x00}, PT_PROGRESSIVE_DATA, 0x800001},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = c.first_four;
        bytes.resize(RtpHeader::kSize, 0);
        Unaligned packet(bytes);
        ProgressiveRtpHeader h;
        ASSERT_TRUE(ProgressiveRtpHeader::read(packet.data(), packet.size(), h));
        EXPECT_EQ(h.payload_type, c.payload_type);
        EXPECT_EQ(h.sequence(), c.sequence);

        ProgressiveRtpHeader built;
        built.payload_type = c.payload_type;
        built.set_sequence(c.sequence);
        std::vector<uint8_t> out(RtpHeader::kSize);
        ASSERT_TRUE(built.write(out.data(), out.size()));
        EXPECT_EQ(out, bytes);
    }
}

TEST(RtpPayload, MediaSeekSequenceOnlyInPacketsOf31BytesOrMore) {
    std::vector<uint8_t> bytes(31, 0);
    bytes[18] = 0xFE;
    bytes[19] = 0x03;
    Unaligned packet(bytes);
    uint8_t seek = 9;
    EXPECT_FALSE(read_media_seek_sequence(packet.data(), 30, seek));
    EXPECT_EQ(seek, 9);
    ASSERT_TRUE(read_media_seek_sequence(packet.data(), 31, seek));
    EXPECT_EQ(seek, 2);
}

TEST(RtpPayload, FileTransferHeader) {
    struct Case {
        std::vector<uint8_t> bytes_12_on;
        bool ok;
        uint8_t seek;
        bool has_flow_control;
        uint8_t flow_control;
    };
    const Case cases[] = {
        {{}, false, 0, false, 0},
        {{0x03}, true, 3, false, 0},
        {{0x06, 0xFF}, true, 2, false, 0},
        {{0x09, 0xA0}, true, 1, true, 5},
        {{0x80, 0xFF}, true, 0, true, 7},
        {{0x10, 0x1F}, true, 0, true, 0},
        {{0x08}, false, 0, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(12, 0);
        bytes.insert(bytes.end(), c.bytes_12_on.begin(), c.bytes_12_on.end());
        FileTransferHeader h;
        ASSERT_EQ(FileTransferHeader::read(bytes.data(), bytes.size(), h), c.ok) << bytes.size();
        if (!c.ok) continue;
        EXPECT_EQ(h.seek_sequence, c.seek);
        EXPECT_EQ(h.has_flow_control, c.has_flow_control);
        EXPECT_EQ(h.flow_control, c.flow_control);
    }
}

}  // namespace
