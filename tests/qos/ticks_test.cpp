#include "qos/ticks.h"

#include <gtest/gtest.h>

#include "foundation/clock.h"

namespace {

class TicksTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeClock::enable(5000000);
        m_base = Ticks::base_us();
    }
    void TearDown() override { FakeClock::disable(); }

    void at_us_after_base(int64_t us) { FakeClock::set_monotonic_us(m_base + us); }

    int64_t m_base = 0;
};

TEST_F(TicksTest, CountsAtTheRateGiven) {
    struct Case {
        uint64_t rate;
        int64_t elapsed_us;
        int64_t count;
    };
    const Case cases[] = {
        {90000, 1000000, 90000}, {90000, 2500, 225},  {90000, 11, 0},     {90000, 12, 1},
        {1000, 999, 0},          {1000, 1000, 1},     {1000, 2500, 2},    {44100, 1000000, 44100},
        {1000000, 7, 7},         {7, 1000000 * 3, 21}, {90000, 0, 0},
    };
    for (const Case& c : cases) {
        Ticks ticks(c.rate);
        at_us_after_base(c.elapsed_us);
        EXPECT_EQ(ticks.GetLocalCount(), c.count) << c.rate << " after " << c.elapsed_us << " us";
    }
}

TEST_F(TicksTest, LaterInstanceCountsFromTheSharedBase) {
    Ticks first(90000);
    at_us_after_base(10000000);
    Ticks later(1000);
    EXPECT_EQ(later.GetLocalCount(), 10000);
    EXPECT_EQ(first.GetLocalCount(), 900000);
    EXPECT_EQ(Ticks::base_us(), m_base);
}

TEST_F(TicksTest, DecadesElapseWithoutOverflow) {
    const int64_t seconds = int64_t(40) * 365 * 86400;
    at_us_after_base(seconds * 1000000 + 999999);
    // A rate prime to the microsecond clock keeps the full 10^6 frequency.
    EXPECT_EQ(Ticks(999983).GetLocalCount(), seconds * 999983 + 999982);
    EXPECT_EQ(Ticks(90000).GetLocalCount(), seconds * 90000 + 89999);
}

TEST_F(TicksTest, ThirtyTwoBitCountWraps) {
    Ticks ms(1000);
    at_us_after_base((int64_t(1) << 32) * 1000 - 1000);
    EXPECT_EQ(ms.GetLocal32LCount(), 0xFFFFFFFFu);
    at_us_after_base(((int64_t(1) << 32) + 5) * 1000);
    EXPECT_EQ(ms.GetLocalCount(), (int64_t(1) << 32) + 5);
    EXPECT_EQ(ms.GetLocal32LCount(), 5u);

    // 2^32 counts of the 90 kHz clock: about 13.3 hours.
    Ticks media(90000);
    at_us_after_base((int64_t(1) << 32) * 100 / 9 + 100);
    EXPECT_EQ(media.GetLocal32LCount(), 8u);
}

}  // namespace
