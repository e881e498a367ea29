#include "network/udp_single_socket_provider.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/socket_probe.h"

namespace {

class SingleSocketProviderTest : public ::testing::Test {
protected:
    boost::asio::io_service io;
    LogCapture log;
};

TEST_F(SingleSocketProviderTest, SocketOptionsReadBack) {
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking" : "non-blocking");
        UDPSingleSocketProvider provider(io, blocking);
        ASSERT_TRUE(provider.Create(0, nullptr, false, 1));
        int fd = provider.GetSocket(0).native_handle();
        EXPECT_EQ(int_socket_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
        EXPECT_EQ(int_socket_option(fd, IPPROTO_IP, IP_TOS), 0xB8);
        EXPECT_EQ(int_socket_option(fd, IPPROTO_IP, IP_MTU_DISCOVER), IP_PMTUDISC_DO);
        EXPECT_EQ(is_non_blocking(fd), !blocking);
    }
    EXPECT_EQ(log.count("[W] "), 0u);
}

TEST_F(SingleSocketProviderTest, BindsAnyAddressOnASystemPort) {
    UDPSingleSocketProvider provider(io, false);
    ASSERT_TRUE(provider.Create(0, nullptr, false, 1));
    boost::asio::ip::udp::endpoint local = provider.GetSocket(0).local_endpoint();
    EXPECT_TRUE(local.address().is_unspecified());
    EXPECT_NE(local.port(), 0);
    EXPECT_EQ(provider.getPort(0), local.port());
    EXPECT_EQ(provider.getLocalIP(0), 0u);
}

TEST_F(SingleSocketProviderTest, BindsTheGivenAddress) {
    UDPSingleSocketProvider provider(io, false);
    ASSERT_TRUE(provider.Create(0, "127.0.0.1", false, 1));
    EXPECT_EQ(provider.getLocalIP(3), 0x7F000001u);
}

TEST_F(SingleSocketProviderTest, PortInUseFailsWithTheBindLine) {
    LoopbackPeer holder;
    UDPSingleSocketProvider provider(io, false);
    EXPECT_FALSE(provider.Create(holder.port(), nullptr, false, 1));
    EXPECT_EQ(log.count("[E] UDPSingleSocketProvider::Create: m_sock.bind(" +
                        std::to_string(holder.port()) + ") - ec = "),
              1u);
    EXPECT_TRUE(provider.GetSocket(0).is_open());
    provider.Close();
    EXPECT_FALSE(provider.GetSocket(0).is_open());
}

TEST_F(SingleSocketProviderTest, MulticastHopsTable) {
    struct Case {
        bool multicast;
        uint16_t hops;
        bool created;
        int ttl;
    };
    const Case cases[] = {
        {false, 7, true, 1},  // the system default stays
        {true, 1, true, 1},
        {true, 4, true, 4},
        {true, 255, true, 255},
        {true, 256, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.multicast) + "/" + std::to_string(c.hops));
        UDPSingleSocketProvider provider(io, false);
        EXPECT_EQ(provider.Create(0, nullptr, c.multicast, c.hops), c.created);
        EXPECT_EQ(multicast_ttl(provider.GetSocket(0).native_handle()), c.ttl);
    }
    EXPECT_EQ(log.count("[W] UDPSingleSocketProvider::Create: multicast hops value out of range"), 1u);
}

TEST_F(SingleSocketProviderTest, AddressTextThatIsNotDottedIPv4IsRefused) {
    for (const char* text : {"localhost", "1.2.3", "256.1.1.1", "::1", "", "127.0.0.1 "}) {
        SCOPED_TRACE(text);
        log.clear();
        UDPSingleSocketProvider provider(io, false);
        EXPECT_FALSE(provider.Create(0, text, false, 1));
        EXPECT_EQ(log.count("[W] UDPSingleSocketProvider::Create: bad local address"), 1u);
    }
}

TEST_F(SingleSocketProviderTest, SecondCreateReportsAlreadyOpen) {
    UDPSingleSocketProvider provider(io, true);
    ASSERT_TRUE(provider.Create(0, nullptr, false, 1));
    EXPECT_FALSE(provider.Create(0, nullptr, false, 1));
    EXPECT_EQ(log.count("[W] UDPSingleSocketProvider::Create: m_sock.open - ec = Already open"), 1u);
}

TEST_F(SingleSocketProviderTest, SingleSocketAnswers) {
    UDPSingleSocketProvider provider(io, false);
    ASSERT_TRUE(provider.Create(0, nullptr, false, 1));
    int index = -7;
    UDPSocketProvider::socket_type& first = provider.GetSocket(&index);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(&provider.GetSocket(nullptr), &first);
    EXPECT_EQ(&provider.GetSocket(5), &first);
    EXPECT_EQ(provider.getCount(), 1u);
    std::vector<AddressInfo> addresses{{3, 0}};
    EXPECT_EQ(provider.ResetSteps(addresses), -1);
}

TEST_F(SingleSocketProviderTest, CloseOfAClosedSocketDoesNothing) {
    UDPSingleSocketProvider provider(io, false);
    EXPECT_NO_THROW(provider.Close());
    ASSERT_TRUE(provider.Create(0, nullptr, false, 1));
    provider.Close();
    EXPECT_NO_THROW(provider.Close());
    EXPECT_THROW(provider.getPort(0), boost::system::system_error);
}

TEST_F(SingleSocketProviderTest, DestructorLogs) {
    { UDPSingleSocketProvider provider(io, false); }
    EXPECT_EQ(log.count("[D] UDPSingleSocketProvider::~UDPSingleSocketProvider()"), 1u);
}

}  // namespace
