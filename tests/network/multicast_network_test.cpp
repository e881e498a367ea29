#include "network/multicast_network.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "network/udp_network.h"
#include "network/udp_send_recv.h"
#include "support/control_bytes.h"
#include "support/io_wait.h"
#include "support/log_capture.h"
#include "support/loopback_channel.h"
#include "support/network_namespace.h"
#include "support/pool_probe.h"
#include "support/recording_handler.h"
#include "support/send_recv_recorder.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char* const s_group = "239.1.2.3";
// The namespace is the test's own, so no other socket can hold this port.
const uint16_t s_port = 47000;
const uint32_t s_pool_size = 32;

// A handler whose owner lets go of it from inside its own delivery; it goes
// on using itself afterwards, which only the delivery's reference makes safe.
class SelfDroppingHandler : public UDPNetworkHandler {
public:
    explicit SelfDroppingHandler(std::shared_ptr<SelfDroppingHandler>& owner) : m_owner(owner) {}

    int handleReceive(const boost::system::error_code&, uint32_t, CBuffer* buf, bool) override {
        std::shared_ptr<SelfDroppingHandler>& owner = m_owner;
        owner.reset();
        buf->release();
        return ++m_calls;
    }

private:
    std::shared_ptr<SelfDroppingHandler>& m_owner;
    int m_calls = 0;
};

class Multicast : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!enter_multicast_namespace(why)) GTEST_SKIP() << "no network namespace can be made here: " << why;
        pool->set_size(s_pool_size);
    }

    std::shared_ptr<MulticastNetwork> make_receiver() {
        return std::make_shared<MulticastNetwork>(io, receiver, pool);
    }

    bool received(size_t n) {
        return poll_until(io, [&] { return receiver->calls.size() >= n; });
    }

    // Lets the service run for a while; for showing that nothing arrives.
    void settle() { poll_until(io, [] { return false; }, 50); }

    boost::asio::io_service io;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 8);
    std::shared_ptr<RecordingHandler> receiver = std::make_shared<RecordingHandler>();
};

TEST_F(Multicast, JoinsTheGroupAndKeepsTenReceivesPosted) {
    auto multicast = make_receiver();
    ASSERT_TRUE(multicast->start(s_group, s_port, ""));
    EXPECT_EQ(1, igmp_users(s_group));
    EXPECT_FALSE(multicast->start(s_group, s_port, ""));
    EXPECT_EQ(s_pool_size - 10, free_buffers(*pool));

    // The last one is longer than a buffer and arrives cut to its capacity.
    const std::vector<size_t> sizes = {5, 1452, 1500};
    for (size_t i = 0; i < sizes.size(); ++i) send_to_group(s_group, s_port, pattern(sizes[i], uint8_t(i)));
    ASSERT_TRUE(received(3));
    const uint32_t expected[] = {5, 1452, 1452};
    for (size_t i = 0; i < 3; ++i) {
        const RecordingHandler::Call& call = receiver->calls[i];
        EXPECT_EQ(expected[i], call.size);
        EXPECT_EQ(expected[i], call.length);
        EXPECT_EQ(pattern(expected[i], uint8_t(i)), call.bytes);
        EXPECT_FALSE(call.ec);
        EXPECT_FALSE(call.fatal);
    }
    EXPECT_EQ(s_pool_size - 10, free_buffers(*pool));

    // The SSRC is only recorded: every datagram still reaches the handler.
    multicast->setSSRC(0x01020304);
    send_to_group(s_group, s_port, control_bytes(0, 1, 0x0A0B0C0D));
    ASSERT_TRUE(received(4));

    EXPECT_TRUE(multicast->stop());
    EXPECT_EQ(0, igmp_users(s_group));
    EXPECT_FALSE(multicast->stop());
    send_to_group(s_group, s_port, pattern(8));
    settle();
    EXPECT_EQ(4u, receiver->calls.size());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Multicast, DatagramsRefusedOrWithoutHandlerGoBackToThePool) {
    auto multicast = make_receiver();
    ASSERT_TRUE(multicast->start(s_group, s_port, ""));
    auto refusing = std::make_shared<RecordingHandler>(0);
    multicast->setHandler(refusing);
    send_to_group(s_group, s_port, pattern(20));
    ASSERT_TRUE(poll_until(io, [&] { return refusing->calls.size() == 1; }));
    EXPECT_EQ(s_pool_size - 10, free_buffers(*pool));

    multicast->setHandler(std::weak_ptr<UDPNetworkHandler>());
    send_to_group(s_group, s_port, pattern(20));
    settle();
    EXPECT_EQ(1u, refusing->calls.size());
    EXPECT_EQ(s_pool_size - 10, free_buffers(*pool));

    // A handler that has gone is not called.
    auto gone = std::make_shared<RecordingHandler>();
    multicast->setHandler(gone);
    gone.reset();
    send_to_group(s_group, s_port, pattern(20));
    settle();
    EXPECT_EQ(s_pool_size - 10, free_buffers(*pool));
    multicast->stop();
}

TEST_F(Multicast, HandlerIsKeptAliveForTheWholeDelivery) {
    // Allocated apart from its count, so that its memory goes with its last
    // strong reference, where ASan can see a late use.
    std::shared_ptr<SelfDroppingHandler> owner;
    owner.reset(new SelfDroppingHandler(owner));
    std::weak_ptr<SelfDroppingHandler> watch = owner;
    auto multicast = std::make_shared<MulticastNetwork>(io, owner, pool);
    ASSERT_TRUE(multicast->start(s_group, s_port, ""));
    send_to_group(s_group, s_port, pattern(10));
    ASSERT_TRUE(poll_until(io, [&] { return watch.expired(); }));
    send_to_group(s_group, s_port, pattern(10));
    settle();
    EXPECT_EQ(s_pool_size - 10, free_buffers(*pool));
    multicast->stop();
}

TEST_F(Multicast, StarvedChainsRetryEverySecondAndResume) {
    FakeClock::enable();
    std::vector<CBuffer*> held;
    while (CBuffer* buf = pool->GetBuffer()) held.push_back(buf);
    LogCapture log;
    const std::string starved = "[E] MulticastNetwork::receive - No buffers available";
    auto multicast = make_receiver();
    ASSERT_TRUE(multicast->start(s_group, s_port, ""));
    EXPECT_EQ(10u, log.count(starved));
    settle();
    FakeClock::advance_ms(999);
    settle();
    EXPECT_EQ(10u, log.count(starved));
    FakeClock::advance_ms(1);
    settle();
    EXPECT_EQ(20u, log.count(starved));

    for (CBuffer* buf : held) buf->release();
    FakeClock::advance_ms(1000);
    settle();
    EXPECT_EQ(20u, log.count(starved));
    EXPECT_EQ(s_pool_size - 10, free_buffers(*pool));
    send_to_group(s_group, s_port, pattern(30));
    EXPECT_TRUE(received(1));
    multicast->stop();
    FakeClock::disable();
}

TEST_F(Multicast, StopEndsAPendingRetryWithoutPostingAReceive) {
    FakeClock::enable();
    std::vector<CBuffer*> held;
    while (CBuffer* buf = pool->GetBuffer()) held.push_back(buf);
    auto multicast = make_receiver();
    ASSERT_TRUE(multicast->start(s_group, s_port, ""));
    EXPECT_TRUE(multicast->stop());
    for (CBuffer* buf : held) buf->release();
    FakeClock::advance_ms(1000);
    settle();
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
    FakeClock::disable();
}

TEST_F(Multicast, ChannelReceivesTheGroupLikeItsPeer) {
    LoopbackChannel loop(io, pool, false);
    std::shared_ptr<UDPSendRecv>& channel = loop.channel;
    SendRecvRecorder& handler = loop.handler;
    handler.set_reply_body({0x5A});
    channel->setSSRC(0x55);
    channel->start(&handler);

    ASSERT_TRUE(channel->start_multicast_recv(s_group, s_port));
    ASSERT_TRUE(channel->start_multicast_recv(s_group, s_port));
    EXPECT_EQ(1, igmp_users(s_group));
    // The first receiver's aborted receives give their buffers back.
    settle();
    EXPECT_EQ(s_pool_size - 12, free_buffers(*pool));

    LogCapture log;
    const Bytes data = control_bytes(0x1234, 0x5678, 0x55, {1, 2, 3}, 0x21);
    send_to_group(s_group, s_port, control_bytes(0x1234, 0x5678, 0x56, {1, 2, 3}, 0x21));
    send_to_group(s_group, s_port, data);
    ASSERT_TRUE(poll_until(io, [&] { return !handler.messages().empty(); }));
    EXPECT_EQ(std::vector<Bytes>{data}, handler.messages());
    EXPECT_EQ(1u, log.count("[W] UDPSendRecv::handleReceive - ssrc error"));

    // A request from the group is answered to the peer, as any request is.
    send_to_group(s_group, s_port, control_bytes(2, 77, 0x55));
    Bytes reply;
    ASSERT_TRUE(poll_until(io, [&] { return loop.server.receive(reply, 0); }));
    EXPECT_EQ(control_bytes(4, 77, 0x55, {0x5A}), reply);

    // A stopped channel takes nothing from the group; the receiver goes on.
    channel->stop();
    send_to_group(s_group, s_port, data);
    settle();
    EXPECT_EQ(1u, handler.messages().size());
    EXPECT_EQ(s_pool_size - 12, free_buffers(*pool));
    EXPECT_EQ(1, igmp_users(s_group));

    EXPECT_TRUE(channel->stop_multicast_recv());
    EXPECT_EQ(0, igmp_users(s_group));
    EXPECT_FALSE(channel->start_multicast_recv("ff02::1", s_port));
    EXPECT_FALSE(channel->start_multicast_recv("no group", s_port));
    EXPECT_TRUE(channel->stop_multicast_recv());
    loop.network->stop();
    settle();
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

// A reply that arrives through the group makes the owner drop the channel and
// its network object; the delivery must keep the channel alive until it has
// returned, and the channel's end leaves the group.
TEST_F(Multicast, HandlerMayDropTheChannelFromAGroupDelivery) {
    LoopbackChannel loop(io, pool, true);
    loop.drop_on_reply();
    loop.channel->start(&loop.handler);
    ASSERT_TRUE(loop.channel->start_multicast_recv(s_group, s_port));
    LogCapture log;
    const Bytes request = loop.send_resent_request();
    send_to_group(s_group, s_port, control_bytes(3, id_of(request), 0));
    ASSERT_TRUE(poll_until(io, [&] { return !loop.handler.replies().empty(); }));
    EXPECT_FALSE(loop.channel);
    EXPECT_EQ(1u, log.count("[D] UDPSendRecv::~UDPSendRecv"));
    EXPECT_EQ(0, igmp_users(s_group));
    settle();
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

// Addresses that do not parse as IPv4 end start with false before any receive
// is posted; only stop makes the object accept a start again. No group is
// joined, so this needs no namespace.
TEST(MulticastAddresses, BadAddressesFailTheStart) {
    const struct {
        const char* group;
        const char* local;
        const char* line;
    } cases[] = {
        {"239.1.2.3", "256.1.1.1", "[E] MulticastNetwork::start - bad local ip provided (256.1.1.1), ec = "},
        {"239.1.2.3", "::1", "[E] MulticastNetwork::start - bad local ip provided (::1), ec = "},
        {"239.1.2.3", "local", "[E] MulticastNetwork::start - bad local ip provided (local), ec = "},
        {"ff02::1", "", "[E] MulticastNetwork::start - bad group address (ff02::1)"},
        {"239.1.2", "", "[E] MulticastNetwork::start - bad group address (239.1.2)"},
        {"", "", "[E] MulticastNetwork::start - bad group address ()"},
        {"10.1.2.3", "", "[E] MulticastNetwork::start - failed in m_multicast_socket.set_option() - ec = "},
    };
    boost::asio::io_service io;
    auto pool = std::make_shared<CBufferPool>(1452, 8);
    pool->set_size(s_pool_size);
    auto receiver = std::make_shared<RecordingHandler>();
    for (const auto& c : cases) {
        LogCapture log;
        auto multicast = std::make_shared<MulticastNetwork>(io, receiver, pool);
        EXPECT_FALSE(multicast->start(c.group, 0, c.local)) << c.group << " " << c.local;
        EXPECT_EQ(1u, log.count(c.line)) << c.line;
        EXPECT_EQ(s_pool_size, free_buffers(*pool));
        EXPECT_FALSE(multicast->start("239.1.2.3", 0, ""));
        EXPECT_TRUE(multicast->stop());
        EXPECT_FALSE(multicast->stop());
    }
}

}  // namespace
