/*
 * Checks a jitter estimate that collects samples in periods, keeps the maximum of each closed
 * period and derives one value from the latest three. The fake clock drives it: a period is closed
 * not by time alone but by the first sample after its end, so each test advances the clock and
 * then puts a sample. Start must come first, since samples put before it are ignored.
 */
#include "qos/moving_median.h"

#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"

namespace {

constexpr uint32_t kPeriodMs = 3000;

class MaxMovingMedianTest : public ::testing::Test {
protected:
    void SetUp() override { FakeClock::enable(1000000); }
    void TearDown() override { FakeClock::disable(); }

    // One sample just after the current period's end closes it; the sample
    // belongs to the period it closes.
    static void close_period(MaxMovingMedian& jitter, int32_t sample) {
        // The extra millisecond matters, because a sample exactly at the end time still leaves the
        // period open.
        FakeClock::advance_ms(kPeriodMs + 1);
        jitter.Put(sample);
    }
};

TEST_F(MaxMovingMedianTest, EstimateFromThePeriodMaxima) {
    struct Case {
        std::vector<int32_t> maxima;
        int32_t estimate;
    };
    // Up to two periods give their largest value. From three on, the latest three are sorted, and
    // their maximum counts only if it is below one and a half times the median; otherwise the
    // median does. With median 12 the limit is 18, so 17 is taken and 18 is not. In the case of
    // four periods the 100 has already dropped out.
    const Case cases[] = {
        {{}, 0},
        {{7}, 7},
        {{3, 9}, 9},
        {{10, 12, 40}, 12},
        {{10, 12, 17}, 17},
        {{10, 12, 18}, 12},
        {{0, 0, 5}, 0},
        {{40, 10, 12}, 12},
        {{100, 10, 12, 17}, 17},
        {{-4, -9, -1}, -4},
        // Far-apart values sort correctly; a subtracting comparison would
        // overflow and misplace them.
        {{2000000000, -2000000000, 5}, 5},
        {{INT32_MIN + 1, INT32_MAX, 0}, 0},
        // One and a half times a large median lies beyond 32 bits.
        {{2000000000, 2000000000, 2100000000}, 2100000000},
    };
    for (const Case& c : cases) {
        MaxMovingMedian jitter(30, kPeriodMs);
        jitter.Start();
        for (int32_t m : c.maxima) close_period(jitter, m);
        EXPECT_EQ(jitter.Max(), c.estimate) << "periods: " << c.maxima.size();
        EXPECT_EQ(jitter.IsValid(), c.maxima.size() >= 3);
    }
}

TEST_F(MaxMovingMedianTest, PeriodMaximumIsTheLargestSampleOfThePeriod) {
    MaxMovingMedian jitter(30, kPeriodMs);
    jitter.Start();
    jitter.Put(5);
    jitter.Put(30);
    FakeClock::advance_ms(kPeriodMs);
    jitter.Put(8);
    EXPECT_EQ(jitter.Max(), 0) << "the period ends only after its end time";
    close_period(jitter, 2);
    // The closed period held 5, 30, 8 and the closing 2.
    EXPECT_EQ(jitter.Max(), 30);
    // The next period began at the closing sample.
    FakeClock::advance_ms(kPeriodMs);
    jitter.Put(1);
    FakeClock::advance_ms(1);
    jitter.Put(4);
    // The second period closes with 4, and of two periods the larger one is the estimate.
    EXPECT_EQ(jitter.Max(), 30);
    EXPECT_FALSE(jitter.IsValid());
}

TEST_F(MaxMovingMedianTest, NothingCountsBeforeStart) {
    MaxMovingMedian jitter(30, kPeriodMs);
    EXPECT_FALSE(jitter.IsStarted());
    jitter.Put(50);
    close_period(jitter, 60);
    EXPECT_EQ(jitter.Max(), 0);
    jitter.Start();
    EXPECT_TRUE(jitter.IsStarted());
    close_period(jitter, 1);
    // Had the 50 or 60 been kept, the period closed here would show it instead of 1.
    EXPECT_EQ(jitter.Max(), 1);
}

TEST_F(MaxMovingMedianTest, SecondStartKeepsThePeriodEnd) {
    MaxMovingMedian jitter(30, kPeriodMs);
    jitter.Start();
    FakeClock::advance_ms(2000);
    // If this call restarted the period, it would end at 5000 ms; the sample at 3001 ms closes it,
    // so the end stayed at 3000 ms.
    jitter.Start();
    FakeClock::advance_ms(1001);
    jitter.Put(3);
    EXPECT_EQ(jitter.Max(), 3);
}

TEST_F(MaxMovingMedianTest, PeriodClosesAcrossTheMillisecondWrap) {
    FakeClock::set_monotonic_us((int64_t(1) << 32) * 1000 - 1000 * 1000);
    MaxMovingMedian jitter(30, kPeriodMs);
    jitter.Start();  // ends at 2000 ms past the wrap
    // This is 1 ms before the 32-bit wrap, where the end time is already a small number. A plain
    // comparison would take it for long past; the wrapped difference has to be read as signed.
    FakeClock::advance_ms(999);
    jitter.Put(7);
    EXPECT_EQ(jitter.Max(), 0) << "not closed at once";
    FakeClock::advance_ms(2001);  // exactly the end
    jitter.Put(8);
    EXPECT_EQ(jitter.Max(), 0);
    FakeClock::advance_ms(1);
    jitter.Put(9);
    EXPECT_EQ(jitter.Max(), 9) << "closed at the first sample after the end";
}

TEST_F(MaxMovingMedianTest, ResetEmptiesThePeriodsAndStaysStarted) {
    MaxMovingMedian jitter(30, kPeriodMs);
    jitter.Start();
    for (int32_t m : {10, 12, 17}) close_period(jitter, m);
    ASSERT_TRUE(jitter.IsValid());
    jitter.Reset();
    EXPECT_FALSE(jitter.IsValid());
    EXPECT_TRUE(jitter.IsStarted());
    EXPECT_EQ(jitter.Max(), 0);
    close_period(jitter, 4);
    // A period surviving the reset, such as 17, would outweigh the 4.
    EXPECT_EQ(jitter.Max(), 4);
}

TEST_F(MaxMovingMedianTest, MapModeWindowGivesTheSameEstimate) {
    // The window sizes select the two modes of the maximum underneath. The period maxima are 15
    // and -20, the second one showing a period of negative samples only.
    for (int32_t window : {30, 3 * 1024}) {
        MaxMovingMedian jitter(window, kPeriodMs);
        jitter.Start();
        for (int32_t s : {-20, 15, -3}) jitter.Put(s);
        close_period(jitter, -7);
        for (int32_t s : {-20, -30}) jitter.Put(s);
        close_period(jitter, -25);
        EXPECT_EQ(jitter.Max(), 15) << "window " << window;
    }
}

// The comparison takes pointers, as a sort callback does, and its result is checked to be exactly
// -1, 0 or 1.
TEST(MovingMedianLong, CompareOrdersExtremes) {
    struct Case {
        int32_t a, b;
        int sign;
    };
    const Case cases[] = {
        {INT32_MIN, INT32_MAX, -1}, {INT32_MAX, INT32_MIN, 1}, {INT32_MIN, INT32_MIN, 0},
        {-1, 1, -1},                {5, -5, 1},                 {0, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(MovingMedianLong::compare(&c.a, &c.b), c.sign) << c.a << " " << c.b;
}

}  // namespace

