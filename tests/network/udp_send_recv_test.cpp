#include "network/udp_send_recv.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "network/udp_network.h"
#include "support/control_bytes.h"
#include "support/io_wait.h"
#include "support/log_capture.h"
#include "support/loopback_channel.h"
#include "support/pool_probe.h"
#include "support/send_recv_recorder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using boost::asio::ip::address_v4;
using boost::asio::ip::udp;

const uint32_t s_pool_size = 32;

// A network object that keeps what would go out instead of sending it.
class RecordingNetwork : public UDPNetwork {
public:
    RecordingNetwork(boost::asio::io_service& io, std::shared_ptr<CBufferPool> pool)
        : UDPNetwork(io, std::move(pool), nullptr, false, -1.0f) {}

    bool send(endpoint to, uint32_t, CBuffer* header, CBuffer* payload, bool) override {
        Bytes bytes = payload_bytes(header);
        if (payload) {
            const Bytes more = payload_bytes(payload);
            bytes.insert(bytes.end(), more.begin(), more.end());
            payload->release();
        }
        header->release();
        destinations.push_back(to);
        sent.push_back(bytes);
        return true;
    }

    std::vector<endpoint> destinations;
    std::vector<Bytes> sent;
};

class Channel : public ::testing::Test {
protected:
    void SetUp() override {
        FakeClock::enable();
        pool->set_size(s_pool_size);
        channel = make_channel();
    }

    void TearDown() override {
        if (channel) channel->stop();
        // Its handler map holds on to the channels registered with it.
        network->stop();
        poll();
        channel.reset();
        FakeClock::disable();
    }

    std::shared_ptr<UDPSendRecv> make_channel() {
        return std::make_shared<UDPSendRecv>(io, network, peer, 0, true);
    }

    // A message ready for send_ravo_message: 12 bytes for the header, then body.
    CBuffer* message(const Bytes& body = {0xB0, 0xD1}) {
        Bytes bytes(12 + body.size(), 0xEE);
        std::copy(body.begin(), body.end(), bytes.begin() + 12);
        return buffer_with(*pool, bytes);
    }

    // Hands bytes in as the network object does: length not set, one
    // reference; a buffer not taken goes back to the pool.
    int deliver(const Bytes& bytes) {
        CBuffer* buf = buffer_with(*pool, bytes);
        buf->length = 0;
        const int taken = channel->handleReceive({}, uint32_t(bytes.size()), buf, false);
        if (!taken) buf->release();
        return taken;
    }

    void poll() {
        io.restart();
        io.poll();
    }

    void tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            FakeClock::advance_ms(100);
            poll();
        }
    }

    const std::vector<Bytes>& sent() const { return network->sent; }

    boost::asio::io_service io;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 8);
    std::shared_ptr<RecordingNetwork> network = std::make_shared<RecordingNetwork>(io, pool);
    SendRecvRecorder handler{pool};
    udp::endpoint peer{address_v4::loopback(), 40000};
    std::shared_ptr<UDPSendRecv> channel;
};

TEST_F(Channel, WritesTheHeaderWithIdsFromOneAndTheChannelSsrc) {
    channel->setSSRC(0x01020304);
    channel->start(&handler);
    channel->send_ravo_message(message(), true, false, true, false);
    channel->send_ravo_message(message({0x42}), true, true, false, false);
    ASSERT_EQ(2u, sent().size());
    EXPECT_EQ((Bytes{0x80, 0x60, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0xB0, 0xD1}), sent()[0]);
    EXPECT_EQ((Bytes{0x80, 0x60, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02, 0x01, 0x42}), sent()[1]);
    EXPECT_EQ(peer, network->destinations[0]);
}

TEST_F(Channel, DeliveryClassSetsTheType) {
    channel->start(&handler);
    const struct {
        bool reliable;
        bool resend;
        uint16_t type;
    } cases[] = {{false, false, 0}, {false, true, 0}, {true, true, 1}, {true, false, 2}};
    for (const auto& c : cases) {
        network->sent.clear();
        channel->send_ravo_message(message(), c.reliable, false, c.resend, false);
        ASSERT_EQ(1u, sent().size());
        EXPECT_EQ(c.type, type_of(sent()[0])) << c.reliable << c.resend;
    }
}

TEST_F(Channel, RestartBeginsIdsAtOneAgain) {
    channel->start(&handler);
    channel->send_ravo_message(message(), false, false, false, false);
    channel->send_ravo_message(message(), false, false, false, false);
    channel->stop();
    channel->start(&handler);
    channel->send_ravo_message(message(), false, false, false, false);
    ASSERT_EQ(3u, sent().size());
    EXPECT_EQ(2u, id_of(sent()[1]));
    EXPECT_EQ(1u, id_of(sent()[2]));
}

TEST_F(Channel, UnansweredResentRequestGoesOutEveryTickThenFailsOnce) {
    channel->start(&handler);
    channel->send_ravo_message(message(), true, false, true, false);
    const Bytes request = sent()[0];
    // Cached at t = 0; ticks at 100 ms … 3000 ms resend it, the one at 3100 ms
    // is the first more than 3 s later.
    tick(30);
    EXPECT_EQ(31u, sent().size());
    for (const Bytes& bytes : sent()) EXPECT_EQ(request, bytes);
    EXPECT_TRUE(handler.failures().empty());
    tick();
    EXPECT_EQ(31u, sent().size());
    ASSERT_EQ(1u, handler.failures().size());
    EXPECT_EQ(request, handler.failures()[0].request);
    EXPECT_EQ(SendRecvHandler::SR_SEND_TIMEOUT, handler.failures()[0].error);
    tick(5);
    EXPECT_EQ(1u, handler.failures().size());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, UnansweredSingleRequestGoesOutOnceAndLeavesSilently) {
    channel->start(&handler);
    channel->send_ravo_message(message(), true, true, false, false);
    EXPECT_EQ(s_pool_size - 1, free_buffers(*pool));
    tick(31);
    EXPECT_EQ(1u, sent().size());
    EXPECT_TRUE(handler.failures().empty());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, ReplyEndsTheRequestAndLaterRepliesAreDroppedQuietly) {
    channel->setSSRC(7);
    channel->start(&handler);
    channel->send_ravo_message(message(), true, false, true, false);
    tick(2);
    EXPECT_EQ(3u, sent().size());
    const Bytes reply = control_bytes(3, 1, 7, {0x51});
    EXPECT_EQ(1, deliver(reply));
    EXPECT_EQ(1, deliver(reply));
    EXPECT_EQ(1, deliver(control_bytes(4, 99, 7)));
    tick(40);
    EXPECT_EQ(3u, sent().size());
    ASSERT_EQ(1u, handler.replies().size());
    EXPECT_EQ(reply, handler.replies()[0]);
    EXPECT_TRUE(handler.failures().empty());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, SingleRequestIsCompletedByItsReply) {
    channel->start(&handler);
    channel->send_ravo_message(message(), true, true, false, false);
    EXPECT_EQ(1, deliver(control_bytes(4, 1, 0)));
    ASSERT_EQ(1u, handler.replies().size());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, ResentRequestFromThePeerIsHandledOnceAndRepeatsComeFromTheCache) {
    channel->setSSRC(0x0A0B0C0D);
    channel->start(&handler);
    handler.set_reply_body({0x77, 0x88});
    const Bytes request = control_bytes(1, 5, 0x0A0B0C0D, {0x01});
    deliver(request);
    ASSERT_EQ(1u, sent().size());
    const Bytes expected = {0x80, 0x60, 0x03, 0x00, 0x05, 0x00, 0x00, 0x00, 0x0D, 0x0C, 0x0B, 0x0A, 0x77, 0x88};
    EXPECT_EQ(expected, sent()[0]);
    // Repeats for 2.9 s, one per tick.
    for (int i = 0; i < 29; ++i) {
        tick();
        deliver(request);
    }
    EXPECT_EQ(1u, handler.requests().size());
    ASSERT_EQ(30u, sent().size());
    for (const Bytes& bytes : sent()) EXPECT_EQ(expected, bytes);
    // The reply leaves the cache at the first tick more than 3 s after it
    // was cached; the next repeat is handled as new.
    tick(2);
    deliver(request);
    EXPECT_EQ(2u, handler.requests().size());
    EXPECT_EQ(31u, sent().size());
}

TEST_F(Channel, OtherRequestTypesAreHandledAtEveryArrivalWithTypePlusTwo) {
    channel->start(&handler);
    handler.set_reply_body({0x10});
    const struct {
        uint16_t request;
        uint16_t reply;
    } cases[] = {{2, 4}, {2, 4}, {7, 9}, {0xFFFF, 1}};
    uint32_t id = 40;
    for (const auto& c : cases) {
        network->sent.clear();
        deliver(control_bytes(c.request, ++id, 0));
        ASSERT_EQ(1u, sent().size()) << c.request;
        EXPECT_EQ(control_bytes(c.reply, id, 0, {0x10}), sent()[0]) << c.request;
    }
    EXPECT_EQ(4u, handler.requests().size());
    tick(40);
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, PlainMessageGetsNoReplyAndTheHandlersReplyIsReleased) {
    channel->start(&handler);
    handler.set_reply_body({0x10});
    deliver(control_bytes(0, 3, 0));
    deliver(control_bytes(0, 3, 0));
    EXPECT_EQ(2u, handler.requests().size());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, SsrcFilterAppliesToDataAndControlOnceSet) {
    channel->start(&handler);
    EXPECT_EQ(1, deliver(control_bytes(0, 1, 0x12345678, {}, 0x21)));
    EXPECT_EQ(1, deliver(control_bytes(0, 1, 0x12345678)));
    EXPECT_EQ(1u, handler.messages().size());
    EXPECT_EQ(1u, handler.requests().size());

    channel->setSSRC(0x12345678);
    EXPECT_EQ(0x12345678u, channel->getSSRC());
    LogCapture log;
    const struct {
        uint32_t ssrc;
        uint8_t kind;
        int taken;
    } cases[] = {{0x12345678, 0x21, 1}, {0x12345678, 0x60, 1}, {0x12345679, 0x21, 0},
                 {0x12345679, 0x60, 0}, {0, 0x21, 0},          {0x78563412, 0x60, 0}};
    for (const auto& c : cases) EXPECT_EQ(c.taken, deliver(control_bytes(0, 1, c.ssrc, {}, c.kind))) << c.ssrc;
    EXPECT_EQ(4u, log.count("[W] UDPSendRecv::handleReceive - ssrc error"));
    EXPECT_EQ(2u, handler.messages().size());
    EXPECT_EQ(2u, handler.requests().size());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, LowSevenBitsOfByteOneSeparateControlFromData) {
    channel->start(&handler);
    const struct {
        uint8_t kind;
        bool control;
    } cases[] = {{0x60, true}, {0xE0, true}, {0x61, false}, {0x00, false}, {0xDF, false}};
    for (const auto& c : cases) {
        const size_t requests = handler.requests().size();
        const size_t messages = handler.messages().size();
        const Bytes bytes = control_bytes(2, 9, 0, {0x99}, c.kind);
        EXPECT_EQ(1, deliver(bytes));
        EXPECT_EQ(requests + (c.control ? 1 : 0), handler.requests().size()) << int(c.kind);
        ASSERT_EQ(messages + (c.control ? 0 : 1), handler.messages().size()) << int(c.kind);
        if (!c.control) {
            EXPECT_EQ(bytes, handler.messages().back());
        }
    }
}

TEST_F(Channel, DatagramShorterThanAHeaderIsDroppedWhateverTheBufferHeld) {
    channel->start(&handler);
    LogCapture log;
    // The buffer holds a whole type-1 request, as an earlier datagram may
    // have left it; only the size says what arrived.
    const Bytes stale = control_bytes(1, 3, 0);
    for (uint32_t size = 1; size < 12; ++size) {
        CBuffer* buf = buffer_with(*pool, stale);
        EXPECT_EQ(1, channel->handleReceive({}, size, buf, false)) << size;
    }
    EXPECT_EQ(11u, log.count("[W] UDPSendRecv::handleReceive - datagram shorter than a header"));
    EXPECT_TRUE(handler.requests().empty());
    EXPECT_TRUE(handler.messages().empty());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, NothingIsTakenOrSentBeforeStartOrAfterStop) {
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(0, deliver(control_bytes(2, 1, 0)));
        EXPECT_EQ(0, deliver(control_bytes(0, 1, 0, {}, 0x21)));
        EXPECT_FALSE(channel->send_message(message(), message(), false, false));
        EXPECT_FALSE(channel->send_ravo_message(message(), true, false, true, false));
        EXPECT_FALSE(channel->send_ravo_message(message(), true, true, false, false));
        // Nothing went out, so nothing is kept waiting for a reply.
        EXPECT_EQ(s_pool_size, free_buffers(*pool));
        channel->start(&handler);
        channel->stop();
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(handler.requests().empty());
    EXPECT_TRUE(handler.messages().empty());
}

TEST_F(Channel, SendMessageSendsBothBuffersAsOneDatagramWithoutHeader) {
    channel->start(&handler);
    EXPECT_TRUE(channel->send_message(buffer_with(*pool, {1, 2, 3}), buffer_with(*pool, {4, 5}), true, false));
    EXPECT_TRUE(channel->send_message(buffer_with(*pool, {6}), nullptr, true, false));
    EXPECT_EQ((std::vector<Bytes>{{1, 2, 3, 4, 5}, {6}}), sent());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, StopLogsEveryCallAndStartTwiceChangesNothing) {
    LogCapture log;
    channel->stop();
    EXPECT_EQ(1u, log.count("[I] UDPSendRecv::stop()"));
    channel->start(&handler);
    channel->send_ravo_message(message(), false, false, false, false);
    channel->start(&handler);
    channel->send_ravo_message(message(), false, false, false, false);
    EXPECT_EQ(2u, id_of(sent()[1]));
    channel->stop();
    channel->stop();
    EXPECT_EQ(3u, log.count("[I] UDPSendRecv::stop()"));
}

TEST_F(Channel, EndpointQueriesFillOnlyWhatTheyAreGiven) {
    address_v4 address = address_v4::broadcast();
    uint16_t port = 1;
    channel->getLocalEndpoint(&address, nullptr);
    EXPECT_EQ(address_v4::broadcast(), address);
    channel->getEndpoint(nullptr, &port);
    EXPECT_EQ(40000, port);
    channel->getEndpoint(&address, nullptr);
    EXPECT_EQ(address_v4::loopback(), address);

    channel->start(&handler);
    channel->setEndpoint(address_v4({127, 0, 0, 2}), 40002);
    channel->send_message(message(), nullptr, false, false);
    EXPECT_EQ(udp::endpoint(address_v4({127, 0, 0, 2}), 40002), network->destinations.back());
}

TEST_F(Channel, DestructorReleasesEveryCachedBuffer) {
    channel->start(&handler);
    handler.set_reply_body({1});
    channel->send_ravo_message(message(), true, false, true, false);
    channel->send_ravo_message(message(), true, true, false, false);
    deliver(control_bytes(1, 8, 0));
    deliver(control_bytes(1, 9, 0));
    EXPECT_EQ(s_pool_size - 4, free_buffers(*pool));
    LogCapture log;
    // The network object's handler map lets go of the channel when it stops.
    channel->stop();
    network->stop();
    poll();
    channel.reset();
    EXPECT_EQ(1u, log.count("[D] UDPSendRecv::~UDPSendRecv"));
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, ExpiryGoesOnCorrectlyWhenTheHandlerSendsFromItsFailure) {
    channel->start(&handler);
    for (int i = 0; i < 3; ++i) channel->send_ravo_message(message(), true, false, true, false);
    // Each failure sends a fresh request, which lands in the cache being walked.
    handler.on_failure_do([this] { channel->send_ravo_message(message(), true, false, true, false); });
    tick(31);
    ASSERT_EQ(3u, handler.failures().size());
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(i + 1, id_of(handler.failures()[i].request));
    handler.on_failure_do(nullptr);
    tick(31);
    ASSERT_EQ(6u, handler.failures().size());
    for (uint32_t i = 3; i < 6; ++i) EXPECT_EQ(i + 1, id_of(handler.failures()[i].request));
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, FatalReceiveFailureReachesTheHandler) {
    channel->start(&handler);
    LogCapture log;
    EXPECT_EQ(1, channel->handleReceive({}, 0, nullptr, true));
    const boost::system::error_code refused(ECONNREFUSED, boost::system::system_category());
    CBuffer* buf = buffer_with(*pool, control_bytes(2, 1, 0));
    EXPECT_EQ(1, channel->handleReceive(refused, 12, buf, false));
    EXPECT_EQ(1, channel->handleReceive({}, 12, nullptr, false));
    EXPECT_EQ((std::vector<SendRecvHandler::SR_SendError>{SendRecvHandler::SR_RECV_FAILED}), handler.recv_failures());
    EXPECT_EQ(2u, log.count("[W] UDPSendRecv::handleReceive - error = "));
    EXPECT_EQ(1u, log.count("[W] UDPSendRecv::handleReceive - buffer is null. error="));
    EXPECT_TRUE(handler.requests().empty());
    EXPECT_EQ(s_pool_size, free_buffers(*pool));
}

TEST_F(Channel, AddedReplyAnswersTheRequestWithoutTheHandler) {
    channel->setSSRC(3);
    channel->start(&handler);
    CBuffer* request = buffer_with(*pool, control_bytes(1, 21, 3));
    CBuffer* reply = buffer_with(*pool, Bytes(13, 0x44));
    channel->addReply(request, reply);
    LogCapture log;
    CBuffer* other = buffer_with(*pool, Bytes(13, 0x45));
    channel->addReply(request, other);
    EXPECT_EQ(1u, log.count("[W] UDPSendRecv::saveReply - reply already exists id=21"));
    request->release();
    reply->release();
    other->release();
    deliver(control_bytes(1, 21, 3));
    EXPECT_TRUE(handler.requests().empty());
    ASSERT_EQ(1u, sent().size());
    Bytes expected = control_bytes(3, 21, 3);
    expected.push_back(0x44);
    EXPECT_EQ(expected, sent()[0]);
}

}  // namespace

namespace {

// The owner of a channel drops it, and its network object, from inside the
// channel's own delivery: the delivery path must keep the channel alive until
// the call has returned (ASan watches the unlock that follows).
TEST(ChannelOverSockets, HandlerMayDropTheDeliveringChannel) {
    boost::asio::io_service io;
    auto pool = std::make_shared<CBufferPool>(1452, 8);
    pool->set_size(16);
    LoopbackChannel loop(io, pool, true);
    loop.drop_on_reply();
    LogCapture log;
    loop.channel->start(&loop.handler);
    const Bytes request = loop.send_resent_request();
    loop.server.send_to(loop.local_port(), control_bytes(3, id_of(request), 0));
    ASSERT_TRUE(poll_until(io, [&] { return !loop.handler.replies().empty(); }));
    EXPECT_FALSE(loop.channel);
    EXPECT_EQ(1u, log.count("[D] UDPSendRecv::~UDPSendRecv"));
    poll_until(io, [] { return false; }, 20);
    EXPECT_EQ(16u, free_buffers(*pool));
}

}  // namespace
