/*
 * Checks a counter that hands out local ports from 30000 to 39999 and wraps round at the end. A
 * search offers one port after another to the given function until it accepts one, returns that
 * port and leaves the counter on the one after it. When all 10000 are refused it returns 0 and the
 * counter is back where it began.
 */
#include "sources/local_port_counter.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(LocalPortCounter, StartsAtARandomPortOnFirstUse) {
    std::srand(7);
    const int first_random = std::rand();
    // Seeding again with the same value makes the counter's own draw equal first_random, so the
    // expected port can be computed.
    std::srand(7);
    local_port_counter ports;
    EXPECT_EQ(ports.next(), 30000 + first_random % 10000);
    // Only the first use draws.
    EXPECT_EQ(ports.next(), 30000 + first_random % 10000);
}

TEST(LocalPortCounter, TakesTheFirstPortThatBindsAndGoesOnAfterIt) {
    // In the last case the search starts at 39998, finds 39998, 39999 and 30000 busy, binds 30001
    // on the fourth attempt and leaves 30002 as next.
    const struct {
        int start;
        std::set<int> busy;
        uint16_t bound;
        int next;
        int attempts;
    } cases[] = {
        {31000, {}, 31000, 31001, 1},
        {31000, {31000, 31001}, 31002, 31003, 3},
        {39999, {}, 39999, 30000, 1},
        {39999, {39999}, 30000, 30001, 2},
        {39998, {39998, 39999, 30000}, 30001, 30002, 4},
    };
    for (const auto& c : cases) {
        local_port_counter ports;
        ports.set_next(c.start);
        std::vector<int> tried;
        const uint16_t bound = ports.bind([&](uint16_t port) {
            tried.push_back(port);
            return c.busy.count(port) == 0;
        });
        EXPECT_EQ(bound, c.bound) << c.start;
        EXPECT_EQ(ports.next(), c.next) << c.start;
        EXPECT_EQ(int(tried.size()), c.attempts) << c.start;
    }
}

TEST(LocalPortCounter, EveryPortBusyTriesEachOnceAndEndsWhereItStarted) {
    for (int start : {30000, 34567, 39999}) {
        local_port_counter ports;
        ports.set_next(start);
        std::vector<int> tried;
        const uint16_t bound = ports.bind([&](uint16_t port) {
            tried.push_back(port);
            return false;
        });
        EXPECT_EQ(bound, 0) << start;
        ASSERT_EQ(tried.size(), 10000u) << start;
        // 10000 tries with 10000 distinct values inside the bounds below mean that each port was
        // tried exactly once.
        EXPECT_EQ(std::set<int>(tried.begin(), tried.end()).size(), 10000u) << start;
        EXPECT_EQ(*std::min_element(tried.begin(), tried.end()), 30000);
        EXPECT_EQ(*std::max_element(tried.begin(), tried.end()), 39999);
        EXPECT_EQ(tried.front(), start);
        EXPECT_EQ(ports.next(), start);

        // The next search starts over from the same place.
        EXPECT_EQ(ports.bind([](uint16_t) { return true; }), start);
    }
}

TEST(LocalPortCounter, PullAndDownloadSourcesCountApart) {
    local_port_counter& pull = pull_source_ports();
    local_port_counter& download = download_source_ports();
    ASSERT_NE(&pull, &download);
    pull.set_next(32000);
    download.set_next(35000);
    EXPECT_EQ(pull.bind([](uint16_t) { return true; }), 32000);
    EXPECT_EQ(download.next(), 35000);
    EXPECT_EQ(pull.next(), 32001);
}

}  // namespace
