#include "network/udp_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/pool_probe.h"
#include "support/recording_handler.h"
#include "support/socket_probe.h"
#include "support/wait.h"

namespace {

using boost::asio::ip::udp;

constexpr uint32_t kPoolSize = 8;

class UDPNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { pool->set_size(kPoolSize); }
    void TearDown() override {
        net->stop();
        poll();
        FakeClock::disable();
    }

    void poll() {
        if (io.stopped()) io.restart();
        io.poll();
    }

    // Polls the service until done holds, for at most two seconds.
    bool poll_until(const std::function<bool()>& done) {
        return wait_until(
            [&] {
                poll();
                return done();
            },
            2000);
    }

    uint16_t start(int reads = 1) {
        EXPECT_TRUE(net->start(0, "127.0.0.1", reads));
        return net->getPort(0);
    }

    udp::endpoint local() { return {boost::asio::ip::address_v4::loopback(), net->getPort(0)}; }

    CBuffer* filled(const std::vector<uint8_t>& bytes) {
        CBuffer* buffer = pool->GetBuffer();
        std::copy(bytes.begin(), bytes.end(), buffer->data);
        buffer->length = uint32_t(bytes.size());
        return buffer;
    }

    LogCapture log;
    boost::asio::io_service io;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    std::shared_ptr<UDPNetwork> net = std::make_shared<UDPNetwork>(io, pool, nullptr, true, -1.0f);
};

TEST_F(UDPNetworkTest, DispatchTable) {
    struct Case {
        const char* name;
        bool handler_for_sender;   // else for the sender's address with another port
        int handler_result;
        bool acceptor;
        size_t handler_calls;
        size_t acceptor_calls;
    };
    const Case cases[] = {
        {"registered handler takes it", true, 1, false, 1, 0},
        {"same address, other port", false, 1, false, 0, 0},
        {"same address, other port, acceptor", false, 1, true, 0, 1},
        {"handler declines, no acceptor", true, 0, false, 1, 0},
        {"handler declines, acceptor", true, 0, true, 1, 1},
    };
    const uint16_t port = start();
    LoopbackPeer sender, marker;
    auto marker_handler = std::make_shared<RecordingHandler>();
    net->addHandler(marker.endpoint(), marker_handler);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto handler = std::make_shared<RecordingHandler>(c.handler_result);
        udp::endpoint key = sender.endpoint();
        if (!c.handler_for_sender) {
            uint16_t other = uint16_t(key.port() + 1);
            if (other == marker.port()) ++other;
            key.port(other);
        }
        net->addHandler(key, handler);
        RecordingAcceptor acceptor;
        net->setAcceptor(c.acceptor ? &acceptor : nullptr);

        sender.send_to(port, pattern(33));
        // With one receive posted, datagrams are dispatched in arrival order.
        const size_t markers = marker_handler->calls.size();
        marker.send_to(port, pattern(1));
        ASSERT_TRUE(poll_until([&] { return marker_handler->calls.size() > markers; }));

        ASSERT_EQ(handler->calls.size(), c.handler_calls);
        if (c.handler_calls) {
            EXPECT_EQ(handler->calls[0].size, 33u);
            EXPECT_EQ(handler->calls[0].bytes, pattern(33));
            EXPECT_FALSE(handler->calls[0].fatal);
            EXPECT_FALSE(handler->calls[0].ec);
        }
        ASSERT_EQ(acceptor.calls.size(), c.acceptor_calls);
        if (c.acceptor_calls) {
            EXPECT_EQ(acceptor.calls[0].size, 33u);
            EXPECT_EQ(acceptor.calls[0].sock, 0u);
            EXPECT_EQ(acceptor.calls[0].sender, sender.endpoint());
        }
        // Only the one posted receive holds a buffer.
        EXPECT_EQ(free_buffers(*pool), kPoolSize - 1);
        net->removeHandler(key);
    }
    net->setAcceptor(nullptr);
}

TEST_F(UDPNetworkTest, UnregisteredSenderWithoutAcceptorGoesBackToThePool) {
    const uint16_t port = start();
    LoopbackPeer stranger, marker;
    auto marker_handler = std::make_shared<RecordingHandler>();
    net->addHandler(marker.endpoint(), marker_handler);
    stranger.send_to(port, pattern(20));
    marker.send_to(port, pattern(1));
    ASSERT_TRUE(poll_until([&] { return !marker_handler->calls.empty(); }));
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 1);
}

TEST_F(UDPNetworkTest, DatagramsWithOneReadArriveInOrder) {
    const uint16_t port = start(1);
    LoopbackPeer peer;
    auto handler = std::make_shared<RecordingHandler>();
    net->addHandler(peer.endpoint(), handler);
    for (uint8_t i = 0; i < 20; ++i) peer.send_to(port, pattern(10 + i, i));
    ASSERT_TRUE(poll_until([&] { return handler->calls.size() == 20; }));
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(handler->calls[i].bytes, pattern(10 + i, i));
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 1);
}

TEST_F(UDPNetworkTest, ReceivesStayPostedPerSocket) {
    ASSERT_TRUE(net->start(std::vector<uint16_t>{0, 0}, "127.0.0.1", 3));
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 6);
    EXPECT_EQ(log.count("[D] UDPNetwork::start - socket created. pending 3 reads"), 2u);
    LoopbackPeer peer;
    auto handler = std::make_shared<RecordingHandler>();
    net->addHandler(peer.endpoint(), handler);
    peer.send_to(net->getPort(1), pattern(5));
    ASSERT_TRUE(poll_until([&] { return handler->calls.size() == 1; }));
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 6);
}

TEST_F(UDPNetworkTest, EmptyPoolRetriesEverySecond) {
    FakeClock::enable();
    std::vector<CBuffer*> taken;
    while (CBuffer* b = pool->GetBuffer()) taken.push_back(b);
    const uint16_t port = start(1);
    EXPECT_EQ(log.count("[E] UDPNetwork::receive - No buffers available"), 1u);
    FakeClock::advance_ms(999);
    poll();
    EXPECT_EQ(log.count("[E] UDPNetwork::receive - No buffers available"), 1u);
    FakeClock::advance_ms(1);
    poll();
    EXPECT_EQ(log.count("[E] UDPNetwork::receive - No buffers available"), 2u);

    for (CBuffer* b : taken) b->release();
    FakeClock::advance_ms(1000);
    poll();
    EXPECT_EQ(log.count("[E] UDPNetwork::receive - No buffers available"), 2u);
    LoopbackPeer peer;
    auto handler = std::make_shared<RecordingHandler>();
    net->addHandler(peer.endpoint(), handler);
    peer.send_to(port, pattern(7));
    EXPECT_TRUE(poll_until([&] { return handler->calls.size() == 1; }));
}

TEST_F(UDPNetworkTest, PendingRetryAfterStopPostsNothing) {
    FakeClock::enable();
    std::vector<CBuffer*> taken;
    while (CBuffer* b = pool->GetBuffer()) taken.push_back(b);
    start(1);
    net->stop();
    for (CBuffer* b : taken) b->release();
    FakeClock::advance_ms(1000);
    poll();
    EXPECT_EQ(log.count("[D] UDPNetwork::receive_restart error"), 1u);
    EXPECT_EQ(free_buffers(*pool), kPoolSize);
}

TEST_F(UDPNetworkTest, GatherSendIsOneDatagramAndReleasesBoth) {
    start(0);
    LoopbackPeer peer;
    CBuffer* header = filled(pattern(12, 100));
    CBuffer* payload = filled(pattern(28, 0));
    EXPECT_TRUE(net->send(peer.endpoint(), 0, header, payload, false));
    EXPECT_EQ(free_buffers(*pool), kPoolSize);
    std::vector<uint8_t> got;
    ASSERT_TRUE(peer.receive(got));
    std::vector<uint8_t> expected = pattern(12, 100);
    std::vector<uint8_t> tail = pattern(28, 0);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, expected);

    EXPECT_TRUE(net->send(peer.endpoint(), 0, filled(pattern(9)), nullptr, true));
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got, pattern(9));
}

TEST_F(UDPNetworkTest, PayloadStartsAtTheOffset) {
    start(0);
    LoopbackPeer peer;
    CBuffer* header = filled(pattern(16, 50));
    header->addOffset(4);
    header->length = 12;
    EXPECT_TRUE(net->send(peer.endpoint(), 0, header, nullptr, false));
    std::vector<uint8_t> got;
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got, pattern(12, 54));
}

TEST_F(UDPNetworkTest, FailedSendsStillReleaseBoth) {
    start(0);
    LoopbackPeer peer;
    // Port 0 is no destination; socket 3 does not exist.
    const udp::endpoint nowhere(boost::asio::ip::address_v4::loopback(), 0);
    EXPECT_FALSE(net->send(nowhere, 0, filled(pattern(12)), filled(pattern(28)), false));
    EXPECT_FALSE(net->send(peer.endpoint(), 3, filled(pattern(12)), filled(pattern(28)), false));
    EXPECT_EQ(log.count("[D] UDPNetwork::send - sync send failed. e=9 msg="), 1u);
    EXPECT_EQ(free_buffers(*pool), kPoolSize);
}

// One end of a loopback TCP connection whose peer never reads, non-blocking
// and filled until the kernel takes no more: in place of the UDP socket's
// descriptor it stands for a send buffer that stays full (a connected TCP
// socket ignores the destination that sendmsg names).
class FullSocket {
public:
    FullSocket() {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), length);
        listen(m_listener, 1);
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        connect(m_fd, reinterpret_cast<sockaddr*>(&address), length);
        m_accepted = accept(m_listener, nullptr, nullptr);
        setsockopt(m_accepted, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
        const std::vector<uint8_t> chunk(4096, 0x5A);
        while (::send(m_fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
    }
    ~FullSocket() {
        close(m_fd);
        close(m_accepted);
        close(m_listener);
    }
    int fd() const { return m_fd; }

private:
    int m_listener = -1;
    int m_fd = -1;
    int m_accepted = -1;
};

TEST_F(UDPNetworkTest, FullSendBufferOfABlockingSocketDropsTheDatagramAfterABoundedWait) {
    start(0);
    LoopbackPeer peer;
    FullSocket full;
    ASSERT_EQ(dup2(full.fd(), net->sock0()->native_handle()), net->sock0()->native_handle());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(net->send(peer.endpoint(), 0, filled(pattern(12)), filled(pattern(28)), false));
    CBuffer* kept = filled(pattern(40));
    EXPECT_FALSE(net->simple_async_send(peer.endpoint(), 0, kept, 0));
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds(2 * 95));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(log.count("[W] UDPNetwork::send - no room to send to " +
                        boost::lexical_cast<std::string>(peer.endpoint()) + " for 100 ms, datagram dropped"),
              2u);
    EXPECT_EQ(kept->refcount.load(), 1u);
    kept->release();
    EXPECT_EQ(free_buffers(*pool), kPoolSize);
}

TEST_F(UDPNetworkTest, AfterStopNothingIsSentAndEverythingIsReleased) {
    start(2);
    LoopbackPeer peer;
    net->stop();
    EXPECT_FALSE(net->send(peer.endpoint(), 0, filled(pattern(12)), filled(pattern(28)), false));
    CBuffer* kept = filled(pattern(40));
    EXPECT_FALSE(net->simple_async_send(peer.endpoint(), 0, kept, 12));
    EXPECT_EQ(kept->refcount.load(), 1u);
    kept->release();
    EXPECT_EQ(net->getPort(0), 0);
    EXPECT_EQ(net->sock0(), nullptr);
    poll();
    EXPECT_EQ(log.count("[D] UDPNetwork:receive finished. sock=0"), 2u);
    EXPECT_EQ(free_buffers(*pool), kPoolSize);
    EXPECT_EQ(net->get_recv_buffers(), pool);
}

TEST_F(UDPNetworkTest, SimpleSendSkipsTheFirstBytesAndKeepsTheBuffer) {
    start(0);
    LoopbackPeer peer;
    CBuffer* buf = filled(pattern(40));
    EXPECT_TRUE(net->simple_async_send(peer.endpoint(), 0, buf, 12));
    std::vector<uint8_t> got;
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got, pattern(28, 12));
    EXPECT_EQ(buf->refcount.load(), 1u);

    EXPECT_TRUE(net->simple_async_send(peer.endpoint(), 0, buf, 40));  // an empty datagram
    ASSERT_TRUE(peer.receive(got));
    EXPECT_TRUE(got.empty());
    for (int skip : {41, -1}) {
        SCOPED_TRACE(skip);
        EXPECT_FALSE(net->simple_async_send(peer.endpoint(), 0, buf, skip));
    }
    EXPECT_EQ(log.count("[E] UDPNetwork::simple_async_send - skip "), 2u);
    EXPECT_FALSE(peer.receive(got, 50));
    EXPECT_EQ(buf->refcount.load(), 1u);
    buf->release();

    EXPECT_FALSE(net->simple_async_send(peer.endpoint(), 0, nullptr, 0));
    EXPECT_EQ(log.count("[E] UDPNetwork::simple_async_send - failed due to NULL buffer in parameter."),
              1u);
}

TEST_F(UDPNetworkTest, StartTable) {
    start(1);
    EXPECT_FALSE(net->start(0, nullptr, 1));
    EXPECT_EQ(log.count("[D] UDPNetwork::start - already started"), 1u);
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 1);  // no second receive
    net->stop();

    EXPECT_TRUE(net->start(std::vector<UDPNetworkEndpoint>{}, 1));
    EXPECT_EQ(net->sock0(), nullptr);
    EXPECT_TRUE(net->start(0, nullptr, 1));  // still stopped: accepted
    EXPECT_NE(net->sock0(), nullptr);
}

TEST_F(UDPNetworkTest, SecondEndpointThatCannotBindLeavesTheFirstRunning) {
    LoopbackPeer holder, peer;
    const std::vector<UDPNetworkEndpoint> endpoints{{"127.0.0.1", 0}, {"127.0.0.1", holder.port()}};
    EXPECT_FALSE(net->start(endpoints, 1));
    EXPECT_EQ(log.count("[D] UDPNetwork::start - socket creation failed"), 1u);
    EXPECT_FALSE(net->start(0, nullptr, 1));
    EXPECT_EQ(log.count("[D] UDPNetwork::start - already started"), 1u);

    auto handler = std::make_shared<RecordingHandler>();
    net->addHandler(peer.endpoint(), handler);
    peer.send_to(net->getPort(0), pattern(3));
    EXPECT_TRUE(poll_until([&] { return handler->calls.size() == 1; }));
    EXPECT_EQ(net->getPort(1), 0);
}

TEST_F(UDPNetworkTest, StopEndsDeliveryAndReturnsEveryBuffer) {
    const uint16_t port = start(3);
    LoopbackPeer peer;
    auto handler = std::make_shared<RecordingHandler>();
    net->addHandler(peer.endpoint(), handler);
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 3);
    net->stop();
    EXPECT_EQ(handler.use_count(), 1);  // the map let go
    peer.send_to(port, pattern(4));
    poll();
    poll();
    EXPECT_TRUE(handler->calls.empty());
    EXPECT_EQ(free_buffers(*pool), kPoolSize);
    // The aborted receives held the object; now only the test does.
    EXPECT_EQ(net.use_count(), 1);
}

TEST_F(UDPNetworkTest, HandlerRegistrationLines) {
    const udp::endpoint never(boost::asio::ip::make_address("10.1.2.3"), 4567);
    net->removeHandler(never);
    EXPECT_EQ(log.count("[I] UDPNetwork::removeHandler - 10.1.2.3:4567"), 1u);
    EXPECT_EQ(log.count("[W] UDPNetwork::removeHandler - cant find handler 10.1.2.3:4567"), 1u);

    auto handler = std::make_shared<RecordingHandler>();
    for (uint16_t port = 1; port <= 1024; ++port)
        net->addHandler(udp::endpoint(boost::asio::ip::address_v4::loopback(), port), handler);
    EXPECT_EQ(log.count("[I] UDPNetwork::addHandler - 127.0.0.1:1024"), 1u);
    EXPECT_EQ(log.count("[W] UDPNetwork::addHandler"), 0u);
    net->addHandler(never, handler);
    EXPECT_EQ(log.count("[W] UDPNetwork::addHandler - handler map full, not added 10.1.2.3:4567"), 1u);
}

TEST_F(UDPNetworkTest, MulticastSettingsApplyToLaterSockets) {
    start(0);
    EXPECT_TRUE(net->configure_multicast(4));
    EXPECT_EQ(multicast_ttl(net->sock0()->native_handle()), 1);
    net->stop();
    start(0);
    EXPECT_EQ(multicast_ttl(net->sock0()->native_handle()), 4);
}

TEST(NetworkErrorFaker, LossIsClampedBeforeConversion) {
    struct Case {
        float loss;
        int32_t threshold;
    };
    const Case cases[] = {
        {-1.0f, 0}, {0.0f, 0}, {0.5f, 1073741824}, {1.0f, INT32_MAX}, {7.0f, INT32_MAX},
        {NAN, 0},   {INFINITY, INT32_MAX},
    };
    for (const Case& c : cases) {
        network_error_faker faker(c.loss);
        EXPECT_EQ(faker.threshold(), c.threshold) << c.loss;
        unsigned char packet[4] = {};
        EXPECT_FALSE(faker.fake(packet));
    }
}

}  // namespace
