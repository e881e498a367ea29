/*
 * Checks the maximum of the last N samples in the two modes of MovingMax, which differ in when the
 * maximum is refreshed and in what a reset value does. In array mode Max changes only at Update,
 * and the reset value counts as a sample until overwritten; in map mode Max follows each Put, and
 * the reset value vanishes at the first one. Hand-worked cases pin these differences, then random
 * samples are compared with a plain scan of the window.
 */
#include "qos/moving_max.h"

#include <algorithm>
#include <deque>
#include <random>

#include <gtest/gtest.h>

namespace {

TEST(MovingMax, ArrayModeFollowsUpdate) {
    MovingMax window(3);
    EXPECT_EQ(window.Max(), INT32_MIN);
    window.Put(5);
    window.Update();
    EXPECT_EQ(window.Max(), 5);
    window.Put(9);
    window.Put(1);
    EXPECT_EQ(window.Max(), 5) << "Put alone leaves the maximum";
    EXPECT_TRUE(window.IsValid());
    window.Update();
    EXPECT_EQ(window.Max(), 9);
    window.Put(2);
    window.Put(3);
    window.Put(4);
    window.Update();
    EXPECT_EQ(window.Max(), 4);
}

TEST(MovingMax, ArrayModeResetValueTakesPartUntilOverwritten) {
    MovingMax window(3);
    window.Put(5);
    window.Reset(7);
    EXPECT_EQ(window.Max(), 7);
    window.Put(1);
    window.Update();
    // The reset put 7 in all three slots. One Put leaves two of them, so 7 still wins; after three
    // Puts the window is 1, 2, 3.
    EXPECT_EQ(window.Max(), 7);
    window.Put(2);
    window.Put(3);
    window.Update();
    EXPECT_EQ(window.Max(), 3);
}

TEST(MovingMax, MapModeCountsRepeatedValues) {
    MovingMax window(500);
    for (int32_t v = 1; v <= 500; ++v) window.Put(v);
    EXPECT_TRUE(window.IsValid());
    EXPECT_EQ(window.Max(), 500);
    window.Put(0);
    EXPECT_EQ(window.Max(), 500) << "1 left, 500 stays";

    // 600 twice: one copy leaving keeps the other counted.
    window.Reset(INT32_MIN);
    EXPECT_FALSE(window.IsValid());
    window.Put(600);
    window.Put(600);
    for (int i = 0; i < 498; ++i) window.Put(1);
    // The two 600s and 498 ones fill the 500 places. The 2 pushes out the first 600 and the 3 the
    // second, so the maximum falls only at the 3. Keeping values without their counts would lose
    // 600 one step too early.
    window.Put(2);
    EXPECT_EQ(window.Max(), 600);
    window.Put(3);
    EXPECT_EQ(window.Max(), 3);
}

TEST(MovingMax, MapModeResetForgetsTheResetValueAtTheFirstSample) {
    MovingMax window(500);
    window.Put(42);
    window.Reset(0);
    EXPECT_EQ(window.Max(), 0);
    window.Put(-5);
    EXPECT_EQ(window.Max(), -5);
}

// The maximum over the samples put since the last reset, of the last N; the
// reset value while there are none.
class BruteForceMax {
public:
    explicit BruteForceMax(size_t size) : m_size(size) {}
    void put(int32_t v) {
        m_window.push_back(v);
        if (m_window.size() > m_size) m_window.pop_front();
    }
    void reset(int32_t v) {
        m_window.clear();
        m_reset = v;
    }
    int32_t max() const {
        return m_window.empty() ? m_reset : *std::max_element(m_window.begin(), m_window.end());
    }

private:
    size_t m_size;
    std::deque<int32_t> m_window;
    int32_t m_reset = INT32_MIN;
};

// Random samples from a narrow range (so values repeat in the window), now
// and then a run of falling values (so the maximum leaves), and resets.
void check_against_brute_force(int32_t size, bool any_reset_value) {
    // The seed depends only on the size, so a failing step can be reproduced.
    std::mt19937 random(uint32_t(size) * 7919u);
    MovingMax window(size);
    BruteForceMax expected{size_t(size)};
    for (int step = 0; step < 6000; ++step) {
        uint32_t choice = random() % 1000;
        if (choice < 2) {
            // In array mode the reset value stays in the window for a while. INT32_MIN can't win
            // against a sample, so only with that value do both modes match the same model.
            int32_t value = any_reset_value ? int32_t(random() % 100) - 50 : INT32_MIN;
            window.Reset(value);
            expected.reset(value);
        } else {
            int32_t sample = choice < 900 ? int32_t(random() % 64) - 32 : int32_t(random() % 4) * 1000 - 1500;
            window.Put(sample);
            expected.put(sample);
        }
        // Array mode needs this before Max is read; calling it in map mode must change nothing.
        window.Update();
        ASSERT_EQ(window.Max(), expected.max()) << "size " << size << " step " << step;
    }
}

TEST(MovingMax, MapModeMatchesBruteForce) {
    check_against_brute_force(500, true);
    check_against_brute_force(1024, true);
}

TEST(MovingMax, ArrayModeMatchesTheSameBruteForceWithTheSmallestReset) {
    // 499 and 500 are tested in different modes, so the two sizes cover both sides of the switch.
    check_against_brute_force(3, false);
    check_against_brute_force(499, false);
}

}  // namespace
