/*
 * Checks the wire form of the settings and statistics records against hand-written bytes, and the
 * limits applied to latency and packet rate. Each record test writes through a ByteWriter,
 * compares the bytes, reads them back and then tries input one byte short. Readers report failure
 * through ok() and not through the record they return, so a caller has to check it after reading.
 */
#include <vector>

#include <gtest/gtest.h>

#include "foundation/bytes.h"
#include "qos/net_recv_stats.h"
#include "qos/packet_rate.h"
#include "qos/qos_settings.h"

namespace {

TEST(QoSSettings, ThirteenPackedBytes) {
    QoSSettings s;
    // Three 32-bit fields, low byte first, and one flag byte make the 13 bytes. The flag follows
    // without padding, so the record can't be copied from an ordinary aligned struct.
    s.max_latency = 0x11223344;
    s.rtt = 250;
    s.jitter = 0x01000080;
    s.adaptive_latency = true;
    const std::vector<uint8_t> expected = {0x44, 0x33, 0x22, 0x11, 0xFA, 0x00, 0x00,
                                           0x00, 0x80, 0x00, 0x00, 0x01, 0x01};
    ASSERT_EQ(expected.size(), QoSSettings::kWireSize);
    // The spare leading byte puts the record off its natural alignment, so writing and reading
    // must work at any address.
    std::vector<uint8_t> out(QoSSettings::kWireSize + 1, 0xEE);
    ByteWriter w(out.data() + 1, QoSSettings::kWireSize);
    s.write(w);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), expected);

    ByteReader r(out.data() + 1, QoSSettings::kWireSize);
    EXPECT_TRUE(QoSSettings::read(r) == s);
    EXPECT_TRUE(r.ok());
}

TEST(QoSSettings, ReadFlagAndShortRecord) {
    std::vector<uint8_t> bytes(QoSSettings::kWireSize, 0);
    // Byte 12 is the flag. A value of 2 shows that any non-zero byte means true, not only 1.
    bytes[12] = 0x02;
    ByteReader any_non_zero(bytes.data(), bytes.size());
    EXPECT_TRUE(QoSSettings::read(any_non_zero).adaptive_latency);

    ByteReader short_record(bytes.data(), bytes.size() - 1);
    QoSSettings::read(short_record);
    EXPECT_FALSE(short_record.ok());
}

TEST(QoSSettings, MaxLatencyClampsToSixteenBits) {
    struct Case {
        uint32_t ms;
        uint16_t clamped;
    };
    // Cutting to the low 16 bits would turn 65536 into 0; clamping gives 65535.
    const Case cases[] = {{0, 0}, {2000, 2000}, {65535, 65535}, {65536, 65535}, {70000, 65535}, {UINT32_MAX, 65535}};
    for (const Case& c : cases) {
        QoSSettings s;
        s.max_latency = c.ms;
        EXPECT_EQ(s.max_latency_u16(), c.clamped) << c.ms;
    }
}

TEST(NetRecvStats, FortyBytesInFieldOrder) {
    NetRecvStats s;
    // The fields differ in value and most in which byte is set, so two swapped fields or a wrong
    // byte order would change the expected bytes.
    s.OutOfOrder = 0x01;
    s.Dropped = 0x0202;
    s.Duplicates = 0x030303;
    s.Packets = 0x04040404;
    s.PacketRate = 0x05;
    s.Jitter = 0x0600;
    s.Bitrate = 0x070000;
    s.MaxReorder = 0x08000000;
    s.MaxDropBurst = 0xFFFFFFFF;
    s.KBytes = 0x0A0B0C0D;
    const std::vector<uint8_t> expected = {
        0x01, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00, 0x03, 0x03, 0x03, 0x00, 0x04, 0x04,
        0x04, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00,
        0x00, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D, 0x0C, 0x0B, 0x0A,
    };
    ASSERT_EQ(expected.size(), NetRecvStats::kWireSize);
    std::vector<uint8_t> out(NetRecvStats::kWireSize + 1, 0xEE);
    ByteWriter w(out.data() + 1, NetRecvStats::kWireSize);
    s.write(w);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), expected);

    ByteReader r(out.data() + 1, NetRecvStats::kWireSize);
    EXPECT_TRUE(NetRecvStats::read(r) == s);
    EXPECT_TRUE(r.ok());

    ByteReader short_record(out.data() + 1, NetRecvStats::kWireSize - 1);
    NetRecvStats::read(short_record);
    EXPECT_FALSE(short_record.ok());
}

TEST(PacketRate, LiveAndOnDemandLimits) {
    struct Case {
        int rate, live, vod;
    };
    // A rate of 0 stands for 1024 in both functions. Above that they differ only in the ceiling,
    // 8192 for live and 32768 for on demand: 40000 becomes 8192 or 32768.
    const Case cases[] = {
        {0, 1024, 1024},      {1, 1, 1},           {500, 500, 500},       {8192, 8192, 8192},
        {8193, 8192, 8193},   {32768, 8192, 32768}, {40000, 8192, 32768}, {65535, 8192, 32768},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(get_max_packet_rate(c.rate), c.live) << c.rate;
        EXPECT_EQ(get_max_vod_packet_rate(c.rate), c.vod) << c.rate;
    }
}

}  // namespace
