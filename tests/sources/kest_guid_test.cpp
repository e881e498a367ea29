/*
 * Checks the fixed-size identifiers built from raw bytes: which bytes are stored, which count in a
 * comparison and which show up as text. Comparison looks at the whole storage while the text ends
 * at the first NUL, so two ids can print alike and still differ.
 */
#include "sources/kest_guid.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(KestGuid, DefaultIsAllZeroAndPrintsEmpty) {
    node_guid node;
    for (size_t i = 0; i < node_guid::SIZE; ++i) EXPECT_EQ(node.data()[i], 0) << i;
    EXPECT_EQ(node.to_string(), "");
    EXPECT_EQ(node, node_guid());
}

TEST(KestGuid, EqualityComparesEveryByte) {
    std::vector<uint8_t> bytes(64, 'a');
    const stream_guid a(bytes.data(), bytes.size());
    // Only the last of the 64 bytes differs, so a comparison that stopped early would call the two
    // equal.
    bytes[63] = 'b';
    const stream_guid b(bytes.data(), bytes.size());
    EXPECT_NE(a, b);
    EXPECT_EQ(a, stream_guid(a));
    // A byte after the first NUL still counts.
    const uint8_t x[] = {'x', 0, 1};
    const uint8_t y[] = {'x', 0, 2};
    EXPECT_NE(session_guid(x, sizeof x), session_guid(y, sizeof y));
    EXPECT_EQ(session_guid(x, sizeof x).to_string(), session_guid(y, sizeof y).to_string());
}

TEST(KestGuid, ToStringStopsAtFirstNulOrAfterN) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {std::string(64, 'z'), std::string(64, 'z')},
        {std::string(70, 'q'), std::string(64, 'q')},  // longer input is cut to N
        {std::string("\0abc", 4), ""},
        {std::string("channel-7\0tail", 14), "channel-7"},
        {"short", "short"},
    };
    for (const Case& c : cases) {
        const stream_guid id(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(id.to_string(), c.text) << c.bytes.size();
    }
}

TEST(KestGuid, CopiesByValue) {
    const uint8_t bytes[] = {'n', 'o', 'd', 'e'};
    node_guid a(bytes, sizeof bytes);
    node_guid b;
    b = a;
    // Overwriting the original after the assignment shows that b holds bytes of its own.
    a = node_guid();
    EXPECT_EQ(b.to_string(), "node");
    EXPECT_EQ(a.to_string(), "");
}

}  // namespace
