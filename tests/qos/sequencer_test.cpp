#include "qos/sequencer.h"

#include <memory>

#include <gtest/gtest.h>

namespace {

struct DiffCase {
    uint32_t a, b;
    int32_t diff;
};

TEST(Sequencer, Live16Bit) {
    std::unique_ptr<sequencer_interface> seq(new sequencer<RtpHeader, 16>);
    EXPECT_EQ(seq->next(65535), 0u);
    EXPECT_EQ(seq->next(7), 8u);
    const DiffCase cases[] = {
        {0, 65535, 1},      {65535, 0, -1},     {0, 32768, -32768},  {32768, 0, -32768},
        {32767, 0, 32767},  {0, 32767, -32767}, {5 + 65536, 5, 0},   {0x12340005, 3, 2},
        {100, 100, 0},      {10, 65530, 16},
    };
    for (const DiffCase& c : cases) EXPECT_EQ(seq->diff(c.a, c.b), c.diff) << c.a << " - " << c.b;

    const uint8_t header[12] = {0x12, 0xE1, 0x34, 0x12};
    EXPECT_EQ(seq->get(header, sizeof header), 0x1234u) << "byte 0 and the marker are not part of it";
}

TEST(Sequencer, Progressive25Bit) {
    std::unique_ptr<sequencer_interface> seq(new sequencer<ProgressiveRtpHeader, 25>);
    const uint32_t top = (1u << 25) - 1;
    EXPECT_EQ(seq->next(top), 0u);
    EXPECT_EQ(seq->next(0xFFFF), 0x10000u);
    const DiffCase cases[] = {
        {0, top, 1},
        {top, 0, -1},
        {0, 1u << 24, -16777216},
        {1u << 24, 0, -16777216},
        {(1u << 24) - 1, 0, 16777215},
        {3 + (1u << 25), 3, 0},
        {0x80000000u | 9, 4, 5},
        {70000, 65535, 4465},
    };
    for (const DiffCase& c : cases) EXPECT_EQ(seq->diff(c.a, c.b), c.diff) << c.a << " - " << c.b;

    const uint8_t example[12] = {0x12, 0xE1, 0x34, 0x12};
    EXPECT_EQ(seq->get(example, sizeof example), 0x1121234u);
    const uint8_t marker_only[12] = {0x00, 0x80, 0x00, 0x00};
    EXPECT_EQ(seq->get(marker_only, sizeof marker_only), 1u << 24);
}

TEST(Sequencer, ShortHeaderReadsZero) {
    const uint8_t bytes[11] = {0x12, 0xE1, 0x34, 0x12};
    EXPECT_EQ((sequencer<RtpHeader, 16>().get(bytes, sizeof bytes)), 0u);
    EXPECT_EQ((sequencer<ProgressiveRtpHeader, 25>().get(bytes, sizeof bytes)), 0u);
}

}  // namespace
