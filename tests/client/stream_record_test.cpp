/*
 * Checks how a parsed source information block becomes the record the host sees. Both tests build
 * raw bytes, parse them with read_block and convert the result with to_stream_record, so parsing
 * and conversion are tested together. One test derives each byte from its offset, the other marks
 * the bytes that must not reach the record.
 */
#include "client/stream_record.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "sources/source_info.h"
#include "support/source_blocks.h"

namespace {

// A rejected block is recorded as a failure but still returned, because ASSERT_TRUE cannot be used
// in a function that returns a value.
SourceInfo read_block(const std::vector<uint8_t>& bytes) {
    SourceInfo block;
    EXPECT_TRUE(block.read(bytes.data(), bytes.size()));
    return block;
}

bool all_zero(const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST(StreamRecord, CopiesEachFieldFromItsOffset) {
    const SourceInfo block = read_block(offset_patterned_block());
    // Stale bytes where the record lands must not survive the conversion.
    sourceInfo record;
    std::memset(&record, 0xA5, sizeof record);
    record = to_stream_record(block);

    // Byte i of the block is i mod 251.
    EXPECT_EQ(record.value1, 0x03020100u);
    EXPECT_EQ(record.value2, 0x07060504u);
    EXPECT_EQ(record.value3, 0x0b0a0908u);
    EXPECT_EQ(record.value_at_12, 0x0f0e0d0cu);
    EXPECT_EQ(record.data1_length, 0x13121110);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(record.data1[i], 20 + i) << i;
    EXPECT_EQ(record.value_at_84, 0x57565554u);
    EXPECT_EQ(record.value4, 0x5b5a5958u);
    EXPECT_EQ(record.value5, 0x5d5cu);
    EXPECT_EQ(record.value6, 0x61605f5eu);
    // The checks follow offsets, not names: value9 is byte 99, value8 is bytes 100 and 101.
    EXPECT_EQ(record.value7, 0x62u);
    EXPECT_EQ(record.value9, 0x63u);
    EXPECT_EQ(record.value8, 0x6564u);
    EXPECT_EQ(record.byte_rate, 0x69686766u);
    EXPECT_EQ(record.value_at_106, 0x6d6c6b6au);
    EXPECT_EQ(record.data2_length, 0x6f6eu);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(record.data2[i], 112 + i) << i;
    for (int i = 0; i < 28; ++i) EXPECT_EQ(record.stream_id[i], 176 + i) << i;
    EXPECT_EQ(record.stream_id_28, 204);
    EXPECT_EQ(record.stream_id_29, 205);
    EXPECT_EQ(record.stream_id_30, 206);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(record.block_at_240[i], (240 + i) % 251) << i;
    EXPECT_EQ(record.value10, 0xf7f6f5f4u);
    // The pattern wraps inside this word: its bytes are 248, 249, 250 and then 0, so the top byte
    // is zero.
    EXPECT_EQ(record.value11, 0x00faf9f8u);
    EXPECT_EQ(record.duration, 0xeae9e8e7u);
    EXPECT_EQ(record.streamType, 0xeb);

    // Nothing fills these two; the host sees zeros.
    EXPECT_TRUE(all_zero(record.reserved1, sizeof record.reserved1));
    EXPECT_TRUE(all_zero(record.reserved2, sizeof record.reserved2));
}

TEST(StreamRecord, IdentifierBytesPastTheCopiedOnesStayBehind) {
    std::vector<uint8_t> bytes(1240, 0);
    // The identifier starts at 176 and the record takes 31 bytes of it, 28 in stream_id and three
    // single ones, so 207 to 239 are marked.
    for (size_t i = 176 + 31; i < 240; ++i) bytes[i] = 0xee;
    const sourceInfo record = to_stream_record(read_block(bytes));
    EXPECT_TRUE(all_zero(record.stream_id, sizeof record.stream_id));
    EXPECT_EQ(record.stream_id_30, 0);
    EXPECT_TRUE(all_zero(record.reserved1, sizeof record.reserved1));
}

}  // namespace
