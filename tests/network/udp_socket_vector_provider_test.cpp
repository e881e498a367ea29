#include "network/udp_socket_vector_provider.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/socket_probe.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

std::vector<AddressInfo> weighted(const std::vector<int32_t>& weights, uint32_t address = kLoopback) {
    std::vector<AddressInfo> list;
    for (int32_t w : weights) list.push_back({w, address});
    return list;
}

std::vector<int> picks(UDPSocketVectorProvider& provider, int n) {
    std::vector<int> order;
    for (int i = 0; i < n; ++i) {
        int index = -2;
        UDPSocketProvider::socket_type& s = provider.GetSocket(&index);
        EXPECT_EQ(&s, &provider.GetSocket(index < 0 ? 0 : index));
        order.push_back(index);
    }
    return order;
}

class SocketVectorProviderTest : public ::testing::Test {
protected:
    boost::asio::io_service io;
};

TEST_F(SocketVectorProviderTest, WeightedSequenceTable) {
    struct Case {
        std::vector<int32_t> weights;
        std::vector<int> sequence;
    };
    const Case cases[] = {
        {{3, 1}, {0, 0, 1, 0, 0, 0, 1, 0}},
        {{2, 3}, {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0}},
        {{1, 1, 1}, {0, 1, 2, 0, 1, 2, 0, 1, 2}},
        {{0, 1}, {1, 1, 1}},
        {{-4, 2}, {1, 1, 1}},  // a negative weight counts as 0
        {{0, 0}, {-1, -1}},    // nothing in the turns
    };
    for (const Case& c : cases) {
        std::vector<AddressInfo> list = weighted(c.weights);
        UDPSocketVectorProvider provider(list, io);
        ASSERT_TRUE(provider.Create(0, nullptr));
        EXPECT_EQ(picks(provider, int(c.sequence.size())), c.sequence)
            << "weights " << ::testing::PrintToString(c.weights);
    }
}

std::vector<int> shares(UDPSocketVectorProvider& provider, int sockets, int n) {
    std::vector<int> counts(size_t(sockets), 0);
    for (int index : picks(provider, n)) {
        if (index >= 0) ++counts[size_t(index)];
    }
    return counts;
}

TEST_F(SocketVectorProviderTest, LargeWeightsKeepTheirShares) {
    struct Case {
        std::vector<int32_t> weights;
        int picks;
        std::vector<int> shares;
    };
    const Case cases[] = {
        // Their multiple wraps 64 bits in three factors' worth of steps.
        {{65521, 65519, 65497}, 30000, {10001, 10000, 9999}},
        // A multiple just below 2^63.
        {{1 << 30, 2147483647, 3}, 3000, {1000, 2000, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.weights));
        std::vector<AddressInfo> list = weighted(c.weights);
        UDPSocketVectorProvider provider(list, io);
        ASSERT_TRUE(provider.Create(0, nullptr));
        const std::vector<int> got = shares(provider, int(c.weights.size()), c.picks);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.shares[i], 1) << i;
    }
}

TEST_F(SocketVectorProviderTest, WeightsWhoseMultiplePasses2To63AreRefused) {
    const std::vector<int32_t> refused[] = {
        {1 << 30, 2147483647, 5},                 // below 2^64, above 2^63
        {2147483647, 2147483629, 2147483587},     // past 2^64
    };
    for (const std::vector<int32_t>& weights : refused) {
        SCOPED_TRACE(::testing::PrintToString(weights));
        LogCapture log;
        std::vector<AddressInfo> list = weighted(weights);
        UDPSocketVectorProvider provider(list, io);
        EXPECT_FALSE(provider.Create(0, nullptr));
        EXPECT_EQ(log.count("[W] UDPSocketVectorProvider::UpdateSteps - weights refused"), 1u);
        EXPECT_EQ(picks(provider, 2), (std::vector<int>{-1, -1}));
        EXPECT_EQ(provider.ResetSteps(list), -1);
        std::vector<AddressInfo> fair = weighted({1, 1, 1});
        EXPECT_EQ(provider.ResetSteps(fair), 0);
        EXPECT_EQ(picks(provider, 3), (std::vector<int>{0, 1, 2}));
    }
}

TEST_F(SocketVectorProviderTest, CloseWhileAnotherThreadPicks) {
    std::vector<AddressInfo> list = weighted({2, 1});
    UDPSocketVectorProvider provider(list, io);
    ASSERT_TRUE(provider.Create(0, nullptr));
    std::thread picker([&provider] {
        for (int i = 0; i < 20000; ++i) {
            int index = 0;
            provider.GetSocket(&index);
        }
    });
    for (int i = 0; i < 200; ++i) {
        provider.Close();
        provider.UpdateSteps();
    }
    picker.join();
    EXPECT_EQ(shares(provider, 2, 3), (std::vector<int>{2, 1}));
}

TEST_F(SocketVectorProviderTest, SocketsAreSetUpAndBound) {
    std::vector<AddressInfo> list = weighted({1, 0, 1});
    UDPSocketVectorProvider provider(list, io);
    ASSERT_TRUE(provider.Create(0, "ignored"));
    EXPECT_EQ(provider.getCount(), 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        int fd = provider.GetSocket(i).native_handle();
        EXPECT_EQ(int_socket_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
        EXPECT_EQ(int_socket_option(fd, IPPROTO_IP, IP_TOS), 0xB8);
        EXPECT_EQ(int_socket_option(fd, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_WANT);
        EXPECT_FALSE(is_non_blocking(fd));
        EXPECT_NE(provider.getPort(i), 0);  // weight 0 is bound too
        EXPECT_EQ(provider.getLocalIP(i), kLoopback);
    }
}

TEST_F(SocketVectorProviderTest, AnyAddressAndPortZeroLeavesTheSocketUnbound) {
    std::vector<AddressInfo> list = weighted({1}, 0);
    UDPSocketVectorProvider provider(list, io);
    ASSERT_TRUE(provider.Create(0, nullptr));
    EXPECT_TRUE(provider.GetSocket(0).is_open());
    EXPECT_EQ(provider.getPort(0), 0);
    EXPECT_EQ(provider.getLocalIP(0), 0u);
}

TEST_F(SocketVectorProviderTest, TheInterfaceCreateWorks) {
    std::vector<AddressInfo> list = weighted({1, 1});
    UDPSocketVectorProvider provider(list, io);
    UDPSocketProvider& base = provider;
    ASSERT_TRUE(base.Create(0, nullptr, true, 4));
    EXPECT_EQ(picks(provider, 4), (std::vector<int>{0, 1, 0, 1}));
}

TEST_F(SocketVectorProviderTest, ResetStepsRestartsTheTurnsButKeepsZeroWeightsOut) {
    std::vector<AddressInfo> list = weighted({1, 0});
    UDPSocketVectorProvider provider(list, io);
    ASSERT_TRUE(provider.Create(0, nullptr));
    picks(provider, 3);
    std::vector<AddressInfo> reweighted = weighted({3, 5});
    EXPECT_EQ(provider.ResetSteps(reweighted), 0);
    EXPECT_EQ(picks(provider, 3), (std::vector<int>{0, 0, 0}));

    reweighted = weighted({1, 3});
    provider.ResetSteps(reweighted);
    ASSERT_TRUE(provider.Create(0, nullptr));  // a new Create brings socket 1 back
    EXPECT_EQ(picks(provider, 4), (std::vector<int>{1, 1, 0, 1}));
}

TEST_F(SocketVectorProviderTest, ASocketThatFailsToReopenLeavesTheTurns) {
    std::vector<AddressInfo> list = weighted({1, 1});
    UDPSocketVectorProvider provider(list, io);
    ASSERT_TRUE(provider.Create(0, nullptr));
    std::vector<AddressInfo> unbindable = {{1, kLoopback}, {1, 0x01020304}};  // not a local address
    provider.ResetSteps(unbindable);
    EXPECT_FALSE(provider.Create(0, nullptr));
    EXPECT_EQ(picks(provider, 2), (std::vector<int>{-1, -1}));
    provider.ResetSteps(list);
    EXPECT_EQ(picks(provider, 3), (std::vector<int>{0, 0, 0}));
}

TEST_F(SocketVectorProviderTest, RefusedRequests) {
    std::vector<AddressInfo> list = weighted({1, 1});
    UDPSocketVectorProvider provider(list, io);
    // Before Create nothing is in the turns.
    int index = 7;
    EXPECT_EQ(&provider.GetSocket(&index), &provider.GetSocket(0));
    EXPECT_EQ(index, -1);
    ASSERT_TRUE(provider.Create(0, nullptr));
    EXPECT_EQ(&provider.GetSocket(nullptr), &provider.GetSocket(0));
    for (int bad : {-1, 2, 1000}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(provider.GetSocket(bad).is_open());
        EXPECT_EQ(provider.getPort(bad), 0);
        EXPECT_EQ(provider.getLocalIP(bad), 0u);
    }

    std::vector<AddressInfo> none;
    UDPSocketVectorProvider empty(none, io);
    EXPECT_TRUE(empty.Create(0, nullptr));
    EXPECT_EQ(empty.getCount(), 0);
    EXPECT_FALSE(empty.GetSocket(&index).is_open());
    EXPECT_EQ(index, -1);
}

TEST_F(SocketVectorProviderTest, CloseClosesEverySocketAndCreateReopensThem) {
    std::vector<AddressInfo> list = weighted({2, 0});
    UDPSocketVectorProvider provider(list, io);
    ASSERT_TRUE(provider.Create(0, nullptr));
    provider.Close();
    EXPECT_FALSE(provider.GetSocket(0).is_open());
    EXPECT_FALSE(provider.GetSocket(1).is_open());
    int index = 0;
    provider.GetSocket(&index);
    EXPECT_EQ(index, -1);
    ASSERT_TRUE(provider.Create(0, nullptr));
    EXPECT_TRUE(provider.GetSocket(1).is_open());
    EXPECT_NE(provider.getPort(1), 0);
}

TEST_F(SocketVectorProviderTest, ConcurrentPicksKeepTheShares) {
    std::vector<AddressInfo> list = weighted({3, 1});
    UDPSocketVectorProvider provider(list, io);
    ASSERT_TRUE(provider.Create(0, nullptr));
    int counts[4][2] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&provider, &counts, t] {
            for (int i = 0; i < 2000; ++i) {
                int index = -1;
                provider.GetSocket(&index);
                ++counts[t][index];
            }
        });
    }
    for (std::thread& t : threads) t.join();
    int total[2] = {};
    for (const auto& c : counts) {
        total[0] += c[0];
        total[1] += c[1];
    }
    EXPECT_EQ(total[0], 6000);
    EXPECT_EQ(total[1], 2000);
}

}  // namespace
