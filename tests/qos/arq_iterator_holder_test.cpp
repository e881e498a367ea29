/*
 * Exercises the list of outstanding requests and the two indexes that map a sequence number to a
 * position in it. The list must keep its order and its positions while entries come and go. The
 * indexes run through one shared script, then each through the wrap of its own number space, 16
 * bits for live and 25 for progressive.
 */
#include "qos/arq_iterator_holder.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qos/arq_request_list.h"

namespace {

constexpr uint32_t kEnd = arq_request_list::kEnd;

TEST(ArqRequestList, KeepsOrderAndPositionsWhileEntriesLeave) {
    arq_request_list list(2);
    std::vector<arq_request_list::position> p;
    for (uint32_t seq = 10; seq < 15; ++seq) p.push_back(list.push_back(arq_request{seq, seq, seq}));
    // Head, middle and tail leave in turn, so each way of relinking neighbours is covered; p[1]
    // and p[3] must stay valid throughout.
    list.erase(p[0]);
    list.erase(p[2]);
    list.erase(p[4]);
    p.push_back(list.push_back(arq_request{20, 0, 0}));  // reuses a freed node
    EXPECT_EQ(list[p[1]].seq, 11u);
    EXPECT_EQ(list[p[3]].seq, 13u);
    std::vector<uint32_t> order;
    for (auto i = list.begin(); i != kEnd; i = list.next(i)) order.push_back(list[i].seq);
    EXPECT_EQ(order, (std::vector<uint32_t>{11, 13, 20}));
    list.clear();
    EXPECT_EQ(list.begin(), kEnd);
}

TEST(ArqIteratorHolder, BothIndexesAgree) {
    std::vector<std::unique_ptr<arq_iterator_holder>> holders;
    holders.push_back(std::make_unique<fast_arq_iterator_holder>());
    holders.push_back(std::make_unique<progressive_arq_iterator_holder>());
    for (auto& h : holders) {
        EXPECT_EQ(h->find(5), kEnd);
        h->insert(5, 3);
        h->insert(65535, 4);
        EXPECT_EQ(h->find(5), 3u);
        h->insert(5, 7);  // overwrites
        EXPECT_EQ(h->find(5), 7u);
        EXPECT_TRUE(h->any_listed(65534, 2));
        // The second argument is a count: 0 and 6 cover 0..5 and meet 5, while 0 and 5 below stop
        // at 4.
        EXPECT_TRUE(h->any_listed(0, 6));
        EXPECT_FALSE(h->any_listed(6, 100));
        EXPECT_FALSE(h->any_listed(0, 5));
        h->erase(5);
        EXPECT_EQ(h->find(5), kEnd);
        h->clear();
        EXPECT_EQ(h->find(65535), kEnd);
        EXPECT_FALSE(h->any_listed(0, 65536));
    }
}

TEST(ArqIteratorHolder, LiveNumbersAreSixteenBits) {
    fast_arq_iterator_holder h;
    h.insert(3, 1);
    // 65539 keeps only its low 16 bits, which is 3.
    EXPECT_EQ(h.find(65536 + 3), 1u);
    EXPECT_TRUE(h.any_listed(65534, 6));  // wraps to 0..3
}

TEST(ArqIteratorHolder, ProgressiveRangeWrapsAtTwentyFiveBits) {
    progressive_arq_iterator_holder h;
    h.insert(2, 1);
    h.insert(0x1000000, 2);
    EXPECT_TRUE(h.any_listed(0x1FFFFFE, 5));   // ..., 0, 1, 2
    EXPECT_FALSE(h.any_listed(0x1FFFFFE, 4));  // ..., 0, 1
    EXPECT_TRUE(h.any_listed(0xFFFFFF, 2));
    EXPECT_FALSE(h.any_listed(0x1000001, 100));
}

}  // namespace
