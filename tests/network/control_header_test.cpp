#include "network/control_header.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ControlHeader, EncodesLittleEndianFieldsBehindTheFixedBytes) {
    ControlHeader header;
    header.type = SR_MSG_RESEND_REQUEST;
    header.id = 1;
    header.ssrc = 0x01020304;
    uint8_t out[12];
    ASSERT_TRUE(header.encode(out, sizeof out));
    const uint8_t expected[12] = {0x80, 0x60, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(out, expected, sizeof out));
}

TEST(ControlHeader, DecodesAHandWrittenHeaderAtAnOddAddress) {
    // One byte of lead-in puts every multi-byte field off its natural alignment.
    const uint8_t bytes[13] = {0xAA, 0xE0, 0x60, 0x09, 0x01, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE};
    ControlHeader header;
    ASSERT_TRUE(ControlHeader::decode(bytes + 1, 12, header));
    EXPECT_EQ(0xE0, header.flags);
    EXPECT_EQ(0x60, header.kind);
    EXPECT_EQ(0x0109, header.type);
    EXPECT_EQ(0x12345678u, header.id);
    EXPECT_EQ(0xDEADBEEFu, header.ssrc);
}

TEST(ControlHeader, RoundTripsEveryField) {
    ControlHeader header;
    header.flags = 0xC1;
    header.kind = 0x61;
    header.type = 0xFFFE;
    header.id = 0xFFFFFFFF;
    header.ssrc = 0x80000001;
    std::vector<uint8_t> out(16, 0x55);
    ASSERT_TRUE(header.encode(out.data() + 3, 12));
    ControlHeader back;
    ASSERT_TRUE(ControlHeader::decode(out.data() + 3, 12, back));
    EXPECT_EQ(header.flags, back.flags);
    EXPECT_EQ(header.kind, back.kind);
    EXPECT_EQ(header.type, back.type);
    EXPECT_EQ(header.id, back.id);
    EXPECT_EQ(header.ssrc, back.ssrc);
    EXPECT_EQ(0x55, out[2]);
    EXPECT_EQ(0x55, out[3 + 12]);
}

TEST(ControlHeader, RefusesTooLittleRoomOrData) {
    uint8_t out[12];
    std::memset(out, 0x55, sizeof out);
    EXPECT_FALSE(ControlHeader().encode(out, 11));
    EXPECT_EQ(0x55, out[0]);

    const uint8_t bytes[12] = {0x80, 0x60, 1, 0, 7, 0, 0, 0, 1, 2, 3, 4};
    for (size_t length = 0; length < 12; ++length) {
        ControlHeader header;
        header.id = 99;
        EXPECT_FALSE(ControlHeader::decode(bytes, length, header)) << length;
        EXPECT_EQ(99u, header.id) << length;
    }
}

TEST(ControlHeader, DeliveryClassGivesTheRequestType) {
    struct Case {
        bool reliable;
        bool resend;
        uint16_t type;
    };
    const Case cases[] = {
        {false, false, SR_MSG_PLAIN},
        {false, true, SR_MSG_PLAIN},
        {true, true, SR_MSG_RESEND_REQUEST},
        {true, false, SR_MSG_REQUEST},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.type, ControlHeader::request_type(c.reliable, c.resend)) << c.reliable << c.resend;
}

TEST(ControlHeader, ReplyTypeIsRequestTypePlusTwoModulo16Bits) {
    const uint16_t cases[][2] = {{0, 2}, {1, 3}, {2, 4}, {7, 9}, {0xFFFE, 0}, {0xFFFF, 1}};
    for (const auto& c : cases) EXPECT_EQ(c[1], ControlHeader::reply_type(c[0])) << c[0];
}

TEST(ControlHeader, LowSevenBitsOfByteOneMarkAControlMessage) {
    const struct {
        uint8_t kind;
        bool control;
    } cases[] = {{0x60, true}, {0xE0, true}, {0x61, false}, {0x00, false}, {0xDF, false}, {0x5F, false}};
    for (const auto& c : cases) {
        ControlHeader header;
        header.kind = c.kind;
        EXPECT_EQ(c.control, header.is_control()) << int(c.kind);
    }
}

}  // namespace
