/*
 * Checks that freed blocks of the node size are kept and reused, first directly and then beneath a
 * std::map.
 */
#include "qos/node_recycler.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

namespace {

TEST(NodeRecycler, FreedBlocksOfTheNodeSizeAreHandedOutAgain) {
    node_recycler recycler;
    void* a = recycler.take(40);
    void* b = recycler.take(40);
    recycler.give(a, 40);
    recycler.give(b, 40);
    // The block given back last is taken first.
    EXPECT_EQ(recycler.take(40), b);
    EXPECT_EQ(recycler.take(40), a);
    void* other = recycler.take(64);  // another size: straight from the heap
    recycler.give(other, 64);
    void* fresh = recycler.take(40);
    // a and b are both still in use here, and the 64-byte block must not serve a request for 40.
    EXPECT_NE(fresh, a);
    EXPECT_NE(fresh, b);
    // The recycler frees what it holds when it goes.
    for (void* block : {a, b, fresh}) recycler.give(block, 40);
}

TEST(NodeRecycler, MapInSteadyUseReusesItsNodes) {
    node_recycler recycler;
    using Alloc = recycling_allocator<std::pair<const int, int>>;
    std::map<int, int, std::less<int>, Alloc> counts{Alloc(recycler)};
    std::set<const void*> nodes;
    for (int round = 0; round < 100; ++round) {
        // The keys are new in each round, so only recycled memory can keep the number of distinct
        // node addresses at the 8 alive at once.
        for (int v = 0; v < 8; ++v) nodes.insert(&*counts.emplace(round * 8 + v, 1).first);
        counts.clear();
    }
    EXPECT_EQ(nodes.size(), 8u);
}

}  // namespace
