/*
 * Checks a moving average over the last N samples by feeding steps through one helper, which
 * compares the value Update returns, the stored average and the validity flag after each sample.
 */
#include "qos/moving_average.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

struct Step {
    int32_t sample;
    int32_t average;
    bool valid;
};

void run(MovingAverage<int32_t>& avg, const std::vector<Step>& steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(avg.Update(steps[i].sample), steps[i].average) << "step " << i;
        EXPECT_EQ(avg.Average(), steps[i].average) << "step " << i;
        EXPECT_EQ(avg.IsValid(), steps[i].valid) << "step " << i;
    }
}

TEST(MovingAverage, AveragesSamplesSoFarThenTheLastN) {
    MovingAverage<int32_t> avg(5);
    EXPECT_FALSE(avg.IsValid());
    EXPECT_EQ(avg.Average(), 0);
    // Once five samples are in, the oldest leaves: 60 gives (20 + 30 + 40 + 50 + 60) / 5 = 40, and
    // -200 gives -20 / 5 = -4.
    run(avg, {{10, 10, false}, {20, 15, false}, {30, 20, false}, {40, 25, false}, {50, 30, true},
              {60, 40, true}, {-200, -4, true}});
}

TEST(MovingAverage, DivisionTruncatesTowardZero) {
    MovingAverage<int32_t> avg(5);
    // -7 / 2 is -3.5, which becomes -3 and not -4.
    run(avg, {{-3, -3, false}, {-4, -3, false}});
}

TEST(MovingAverage, InitWithFillIsValidAtOnce) {
    MovingAverage<int32_t> avg(5);
    avg.Update(1000);
    avg.Init(7, true);
    EXPECT_TRUE(avg.IsValid());
    EXPECT_EQ(avg.Average(), 7);
    // The window holds four 7s and the 12: 40 / 5 = 8. The earlier 1000 is gone.
    run(avg, {{12, 8, true}});
}

TEST(MovingAverage, InitWithoutFillRestartsEmpty) {
    MovingAverage<int32_t> avg(2);
    run(avg, {{100, 100, false}, {200, 150, true}});
    avg.Init(9, false);
    EXPECT_FALSE(avg.IsValid());
    // The 9 is only shown until a sample comes; it never enters the sum, so 4 alone averages 4.
    EXPECT_EQ(avg.Average(), 9);
    run(avg, {{4, 4, false}, {6, 5, true}});
}

TEST(MovingAverage, LargeSamplesDoNotOverflowTheSum) {
    MovingAverage<int32_t> avg(5);
    for (int i = 0; i < 7; ++i) avg.Update(2000000000);
    EXPECT_EQ(avg.Average(), 2000000000);
    // The sum is 4 x 2000000000 - 2000000000 = 6000000000, beyond 32 bits, although the average
    // fits.
    EXPECT_EQ(avg.Update(-2000000000), 1200000000);
}

}  // namespace
