/*
 * Pins the byte layout of two records: the receiver's statistics and the packet that asks for
 * missing numbers. Expected bytes are spelled out, so a change of width or byte order fails here
 * even if writer and reader still agree. A request is built in steps: the header, then entries
 * through a builder placed behind it, then the count.
 */
#include <vector>

#include <gtest/gtest.h>

#include "foundation/bytes.h"
#include "qos/arq_recv_stats.h"
#include "qos/arq_request_packet.h"

namespace {

TEST(ArqRecvStats, EightLittleEndianWords) {
    ArqRecvStats s;
    s.Lost = 0xFFFF;
    s.Requested = 0x01020304;
    s.RequestsSent = 5;
    s.MaxBurstLoss = 0x100;
    s.QueueFull = 7;
    s.Recovered = 0x80000000u;
    s.ArqDuplicates = 9;
    // Lost takes a full word, 0xFFFF becoming FF FF 00 00. The fifth word, bytes 16..19, belongs
    // to none of the fields set above and stays 0.
    const std::vector<uint8_t> expected = {
        0xFF, 0xFF, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x09, 0x00, 0x00, 0x00,
    };
    ASSERT_EQ(expected.size(), ArqRecvStats::kWireSize);
    // Written at an odd address: no aligned word access.
    std::vector<uint8_t> out(ArqRecvStats::kWireSize + 1, 0xEE);
    ByteWriter w(out.data() + 1, ArqRecvStats::kWireSize);
    s.write(w);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), expected);

    ByteReader r(out.data() + 1, ArqRecvStats::kWireSize);
    EXPECT_EQ(ArqRecvStats::read(r), s);
    EXPECT_TRUE(r.ok());

    ByteReader short_record(expected.data(), expected.size() - 1);
    // One byte short: read still returns, and only ok() tells that the result must not be used.
    ArqRecvStats::read(short_record);
    EXPECT_FALSE(short_record.ok());
}

TEST(ArqRequestPacket, LiveLayout) {
    std::vector<uint8_t> packet(ArqRequestPacket::kMaxSize + 1, 0xEE);
    uint8_t* p = packet.data() + 1;
    ASSERT_TRUE(ArqRequestPacket::write_header(p, ArqRequestPacket::kMaxSize, 0xA1B2C3D4));
    live_arq_packet_builder builder;
    builder.buffer(p + ArqRequestPacket::kEntriesOffset, ArqRequestPacket::kMaxEntryBytes);
    for (uint32_t i : {0u, 1u, 2u}) ASSERT_TRUE(builder.insert(i, 65534 + i));  // 65534, 65535, 0 (as 16 bits)
    ASSERT_TRUE(ArqRequestPacket::write_count(p, ArqRequestPacket::kMaxSize, 3));
    EXPECT_EQ(builder.size(), 6u);
    // Bytes 8..11 are the ssrc, 12 and 13 the count, and from 16 on each entry takes 2 bytes, low
    // byte first; 65536 is cut to 0.
    const std::vector<uint8_t> expected = {0x80, 0x58, 0, 0, 0, 0, 0, 0, 0xD4, 0xC3, 0xB2, 0xA1,
                                           0x03, 0x00, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(p, p + expected.size()), expected);

    ArqRequestPacket decoded;
    ASSERT_TRUE(ArqRequestPacket::read(expected.data(), expected.size(), false, decoded));
    EXPECT_EQ(decoded.ssrc, 0xA1B2C3D4u);
    EXPECT_EQ(decoded.sequences, (std::vector<uint32_t>{65534, 65535, 0}));
}

TEST(ArqRequestPacket, ProgressiveLayout) {
    const std::vector<uint8_t> expected = {0x80, 0x58, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x00,
                                           0x02, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0x01, 0x34, 0x12, 0x00, 0x01};
    // Exactly 16 + 2 x 4 bytes, so that a third entry has no room.
    std::vector<uint8_t> packet(expected.size(), 0xEE);
    ASSERT_TRUE(ArqRequestPacket::write_header(packet.data(), packet.size(), 1));
    progressive_arq_packet_builder builder;
    builder.buffer(packet.data() + ArqRequestPacket::kEntriesOffset, packet.size() - ArqRequestPacket::kEntriesOffset);
    ASSERT_TRUE(builder.insert(0, 0x1FFFFFF));
    ASSERT_TRUE(builder.insert(1, 0x1001234));
    EXPECT_FALSE(builder.insert(2, 7));  // no room left: nothing written
    ASSERT_TRUE(ArqRequestPacket::write_count(packet.data(), packet.size(), 2));
    EXPECT_EQ(packet, expected);

    ArqRequestPacket decoded;
    ASSERT_TRUE(ArqRequestPacket::read(expected.data(), expected.size(), true, decoded));
    EXPECT_EQ(decoded.sequences, (std::vector<uint32_t>{0x1FFFFFF, 0x1001234}));
}

TEST(ArqRequestPacket, EntriesPerPacket) {
    // 1380 bytes of entries divided by 2 or 4, with 16 bytes in front of them.
    EXPECT_EQ(ArqRequestPacket::max_entries(false), 690u);
    EXPECT_EQ(ArqRequestPacket::max_entries(true), 345u);
    EXPECT_EQ(ArqRequestPacket::kMaxSize, 1396u);
}

TEST(ArqRequestPacket, ReadRefusesWhatIsNotAWholeRequest) {
    const std::vector<uint8_t> good = {0x80, 0x58, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x02, 0x00, 0, 0, 5, 0, 6, 0};
    ArqRequestPacket decoded;
    // The count says two entries, so 16 + 2 x 2 = 20 bytes are needed and every length from 0 to
    // 19 is refused.
    for (size_t size = 0; size < good.size(); ++size)
        EXPECT_FALSE(ArqRequestPacket::read(good.data(), size, false, decoded)) << size;
    EXPECT_TRUE(ArqRequestPacket::read(good.data(), good.size(), false, decoded));
    EXPECT_FALSE(ArqRequestPacket::read(good.data(), good.size(), true, decoded));  // 2 x 4 bytes missing
    std::vector<uint8_t> data_packet = good;
    data_packet[1] = 0x56;
    EXPECT_FALSE(ArqRequestPacket::read(data_packet.data(), data_packet.size(), false, decoded));
}

TEST(ArqRequestPacket, WritersRefuseShortBuffers) {
    uint8_t small[15] = {};
    // The ssrc ends at byte 12 and the count field at 16, so 11 and 15 are each one byte short. A
    // refused write must leave the buffer untouched, which the zeros below confirm.
    EXPECT_FALSE(ArqRequestPacket::write_header(small, 11, 1));
    EXPECT_FALSE(ArqRequestPacket::write_count(small, sizeof small, 1));
    for (uint8_t b : small) EXPECT_EQ(b, 0);
}

}  // namespace
