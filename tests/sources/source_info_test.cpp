/*
 * Checks how a 1240-byte source info block is read into fields and written back, and what is
 * derived from those fields. One hand-built block, with a known pattern at each offset, feeds the
 * reading, writing and short-buffer tests, so a change to its bytes must be matched in the
 * expected values. The remaining tests set fields directly and go through tables of cases for the
 * stream type bits, the packet rate limit and the progressive cache size.
 */
#include "sources/source_info.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

// at() throws when an offset lies outside the block, so a mistyped offset fails the test instead
// of corrupting memory.
void put(std::vector<uint8_t>& block, size_t offset, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) block.at(offset++) = b;
}

// Every field of the block at its offset, written byte by byte.
std::vector<uint8_t> hand_block() {
    // The writes below cover all 1240 bytes without a gap. Neighbouring fields mostly hold
    // different values, so a field read from the wrong offset shows up.
    std::vector<uint8_t> v(1240, 0);
    put(v, 0, {0x01, 0x02, 0x03, 0x04});
    put(v, 4, {0x05, 0x06, 0x07, 0x08});
    put(v, 8, {0x09, 0x0a, 0x0b, 0x0c});
    put(v, 12, {0x0d, 0x0e, 0x0f, 0x10});
    // The length is 200 although 64 bytes of data follow. The tests expect 200 back, so read must
    // not clamp it; the same holds for the length at 110.
    put(v, 16, {0xc8, 0x00, 0x00, 0x00});
    for (size_t i = 0; i < 64; ++i) v[20 + i] = uint8_t('A' + i % 26);
    put(v, 84, {0x21, 0x22, 0x23, 0x24});
    put(v, 88, {0x25, 0x26, 0x27, 0x28});
    put(v, 92, {0x29, 0x2a});
    put(v, 94, {0x2b, 0x2c, 0x2d, 0x2e});
    put(v, 98, {0x2f});
    put(v, 99, {0x30});
    put(v, 100, {0x31, 0x32});
    put(v, 102, {0x33, 0x34, 0x35, 0x36});
    put(v, 106, {0x37, 0x38, 0x39, 0x3a});
    put(v, 110, {0xc8, 0x00});
    for (size_t i = 0; i < 64; ++i) v[112 + i] = uint8_t('a' + i % 26);
    for (size_t i = 0; i < 64; ++i) v[176 + i] = uint8_t(0x80 + i);
    // 251 keeps the pattern out of step with powers of two, so a shift by 256 bytes would be
    // noticed.
    for (size_t i = 0; i < 500; ++i) v[240 + i] = uint8_t(i % 251);
    // Little-endian: 0x2328 is 9000, and the next field, 0x002dc6c0, is 3000000.
    put(v, 740, {0x28, 0x23});
    put(v, 742, {0xc0, 0xc6, 0x2d, 0x00});
    put(v, 746, {0x41, 0x42, 0x43, 0x44});
    put(v, 750, {0x45, 0x46, 0x47, 0x48});
    for (size_t i = 754; i < 1235; ++i) v[i] = 0x5a;
    put(v, 1235, {0x10, 0x0e, 0x00, 0x00});
    // 0x0e is 0x02 + 0x04 + 0x08, which turns on all three stream type flags.
    put(v, 1239, {0x0e});
    return v;
}

TEST(SourceInfo, ReadsEveryFieldAtItsOffset) {
    const std::vector<uint8_t> block = hand_block();
    // Odd address: a wide aligned load would trap on MIPS.
    std::vector<uint8_t> storage(block.size() + 1);
    std::memcpy(storage.data() + 1, block.data(), block.size());
    SourceInfo info;
    ASSERT_TRUE(info.read(storage.data() + 1, block.size()));
    EXPECT_EQ(info.value1, 0x04030201u);
    EXPECT_EQ(info.value2, 0x08070605u);
    EXPECT_EQ(info.value3, 0x0c0b0a09u);
    EXPECT_EQ(info.value_at_12, 0x100f0e0du);
    EXPECT_EQ(info.data1_length, 200);
    EXPECT_EQ(info.data1[0], 'A');
    EXPECT_EQ(info.data1[63], 'A' + 63 % 26);
    EXPECT_EQ(info.value_at_84, 0x24232221u);
    EXPECT_EQ(info.value4, 0x28272625u);
    EXPECT_EQ(info.value5, 0x2a29u);
    EXPECT_EQ(info.value6, 0x2e2d2c2bu);
    EXPECT_EQ(info.value7, 0x2f);
    // value9 sits at offset 99, ahead of value8 at 100, so the names do not follow the layout.
    EXPECT_EQ(info.value9, 0x30);
    EXPECT_EQ(info.value8, 0x3231u);
    EXPECT_EQ(info.byte_rate, 0x36353433u);
    EXPECT_EQ(info.value_at_106, 0x3a393837u);
    EXPECT_EQ(info.data2_length, 200);
    EXPECT_EQ(info.data2[63], 'a' + 63 % 26);
    EXPECT_EQ(info.stream_id[0], 0x80);
    EXPECT_EQ(info.stream_id[63], 0x80 + 63);
    EXPECT_EQ(info.block_at_240[499], 499 % 251);
    EXPECT_EQ(info.packet_rate, 9000);
    EXPECT_EQ(info.cache_hint, 3000000u);
    EXPECT_EQ(info.value10, 0x44434241u);
    EXPECT_EQ(info.value11, 0x48474645u);
    EXPECT_EQ(info.reserved[0], 0x5a);
    // Index 480 is the last reserved byte, at 754 + 480 = 1234, directly before duration.
    EXPECT_EQ(info.reserved[480], 0x5a);
    EXPECT_EQ(info.duration, 3600u);
    EXPECT_EQ(info.streamType, 0x0e);
    EXPECT_TRUE(info.ts_payloads());
    EXPECT_TRUE(info.position_tracking());
    EXPECT_TRUE(info.on_demand());
}

TEST(SourceInfo, WriteReproducesTheBlockByteForByte) {
    const std::vector<uint8_t> block = hand_block();
    SourceInfo info;
    ASSERT_TRUE(info.read(block.data(), block.size()));
    // The extra byte in front makes the target address differ by one from the buffer's start and
    // serves as a guard: it must still be 0xEE afterwards.
    std::vector<uint8_t> out(1241, 0xEE);
    ASSERT_TRUE(info.write(out.data() + 1, 1240));
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + 1, out.end()), block);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(SourceInfo, ShortInputAndOutputAreRefused) {
    const std::vector<uint8_t> block = hand_block();
    SourceInfo info;
    info.duration = 77;
    // One byte short is enough for refusal, and the earlier duration of 77 must survive. A refused
    // write likewise leaves the whole buffer as it was.
    EXPECT_FALSE(info.read(block.data(), 1239));
    EXPECT_EQ(info.duration, 77u);
    std::vector<uint8_t> out(1240, 0xEE);
    EXPECT_FALSE(info.write(out.data(), 1239));
    EXPECT_EQ(out, std::vector<uint8_t>(1240, 0xEE));
}

TEST(SourceInfo, StreamTypeBits) {
    // 0xF1 sets every bit except the three that matter, so it must give false throughout.
    const struct {
        uint8_t type;
        bool ts, position, on_demand;
    } cases[] = {
        {0x00, false, false, false}, {0x02, true, false, false}, {0x04, false, true, false},
        {0x08, false, false, true},  {0xF1, false, false, false}, {0xFF, true, true, true},
    };
    for (const auto& c : cases) {
        SourceInfo info;
        info.streamType = c.type;
        EXPECT_EQ(info.ts_payloads(), c.ts) << int(c.type);
        EXPECT_EQ(info.position_tracking(), c.position) << int(c.type);
        EXPECT_EQ(info.on_demand(), c.on_demand) << int(c.type);
    }
}

// A rate of 0 means 1024. Other rates are capped at 8192, or at 32768 with bit 0x08 set: 9000
// becomes 8192 with type 0x02 but stays 9000 with 0x08.
TEST(SourceInfo, PacketRateLimitFollowsTheOnDemandBit) {
    const struct {
        uint16_t rate;
        uint8_t type;
        int limit;
    } cases[] = {
        {0, 0x00, 1024},     {0, 0x08, 1024},      {9000, 0x00, 8192},  {9000, 0x02, 8192},
        {9000, 0x08, 9000},  {40000, 0x08, 32768}, {65535, 0x00, 8192}, {500, 0x00, 500},
    };
    for (const auto& c : cases) {
        SourceInfo info;
        info.packet_rate = c.rate;
        info.streamType = c.type;
        EXPECT_EQ(info.packet_rate_limit(), c.limit) << c.rate << " " << int(c.type);
    }
}

TEST(SourceInfo, ProgressiveCacheSize) {
    // The size is the larger of the configured size and four thirds of the hint, rounded down and
    // capped at this value. 750003 gives 1000004; 1610612735 gives 2147483646, and one more would
    // give 2147483648, which no longer fits.
    const int32_t largest = std::numeric_limits<int32_t>::max();
    const struct {
        int32_t configured;
        uint32_t hint;
        int32_t size;
    } cases[] = {
        {1000000, 0, 1000000},
        {1000000, 750000, 1000000},  // four thirds equal the configured size
        {1000000, 750003, 1000004},
        {1000000, 3000000, 4000000},
        {4000000, 3000000, 4000000},
        // 4 x 2^29 overflows 32 bits.
        {1000000, 1u << 29, 715827882},
        {1000000, 1610612735u, 2147483646},
        {1000000, 1610612736u, largest},
        {1000000, 0xFFFFFFFFu, largest},
    };
    for (const auto& c : cases)
        EXPECT_EQ(progressive_cache_size(c.configured, c.hint), c.size) << c.hint;
}

}  // namespace
