#include "network/udp_network_simple.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/pool_probe.h"
#include "support/recording_handler.h"
#include "support/wait.h"

namespace {

using boost::asio::ip::udp;

constexpr uint32_t kPoolSize = 8;
const char* const kNoBuffers = "[E] UDPNetworkSimple::receive - NO BUFFERS";

class UDPNetworkSimpleTest : public ::testing::Test {
protected:
    void SetUp() override {
        pool->set_size(kPoolSize);
        start();
    }
    void TearDown() override { FakeClock::disable(); }

    void start() {
        ASSERT_TRUE(net->start(0, "127.0.0.1", 10));
        port = net->getPort(0);
        // Room for a few hundred small datagrams queued at once.
        int size = 1 << 20;
        setsockopt(net->sock0()->native_handle(), SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }

    void send(int n, size_t length = 10) {
        for (int i = 0; i < n; ++i) peer.send_to(port, pattern(length, uint8_t(i)));
    }

    LogCapture log;
    client_thread thread;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    std::shared_ptr<UDPNetworkSimple> net =
        std::make_shared<UDPNetworkSimple>(thread, pool, false, -1.0f);
    LoopbackPeer peer;
    uint16_t port = 0;
    std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
};

TEST_F(UDPNetworkSimpleTest, PassesReadAtMostAHundred) {
    net->addHandler(peer.endpoint(), handler);
    send(250);
    EXPECT_EQ(net->simple_receive(0), 100);
    EXPECT_EQ(net->simple_receive(0), 100);
    EXPECT_EQ(net->simple_receive(0), 50);
    EXPECT_EQ(net->simple_receive(0), 0);
    ASSERT_EQ(handler->calls.size(), 250u);
    for (int i = 0; i < 250; ++i) {
        const RecordingHandler::Call& call = handler->calls[size_t(i)];
        EXPECT_EQ(call.bytes, pattern(10, uint8_t(i)));
        EXPECT_EQ(call.size, 10u);
        EXPECT_FALSE(call.ec);
        EXPECT_FALSE(call.fatal);
    }
}

TEST_F(UDPNetworkSimpleTest, EmptyDatagramEndsThePass) {
    net->addHandler(peer.endpoint(), handler);
    send(2);
    peer.send_to(port, {});
    peer.send_to(port, pattern(5));
    EXPECT_EQ(net->simple_receive(0), 2);
    EXPECT_EQ(net->simple_receive(0), 1);
    ASSERT_EQ(handler->calls.size(), 3u);
    EXPECT_EQ(handler->calls[2].bytes, pattern(5));
}

TEST_F(UDPNetworkSimpleTest, IdlePassKeepsItsBufferForTheNext) {
    net->addHandler(peer.endpoint(), std::make_shared<RecordingHandler>(1, true));
    EXPECT_EQ(net->simple_receive(0), 0);
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 1);
    EXPECT_EQ(net->simple_receive(0), 0);
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 1);
    send(1);
    EXPECT_EQ(net->simple_receive(0), 1);
    // The kept datagram's buffer, and the next one held for reading.
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 2);
}

TEST_F(UDPNetworkSimpleTest, PoolTable) {
    struct Case {
        const char* name;
        int handler_result;   // -1: no handler
        bool hold_first;      // an idle pass first, so that a buffer is held
        bool exhaust;         // every other buffer taken
        int queued;
        int returned;
        size_t no_buffer_lines;
        size_t free_after;    // once the test has given its buffers back
    };
    const Case cases[] = {
        {"handler takes", 1, false, false, 3, 3, 0, kPoolSize - 1},
        {"handler declines", 0, false, false, 3, 3, 0, kPoolSize - 1},
        {"no handler", -1, false, false, 3, 3, 0, kPoolSize - 1},
        {"exhausted, none held", 1, false, true, 3, 0, 1, kPoolSize},
        {"exhausted, one held", 1, true, true, 3, 1, 1, kPoolSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net->stop();
        start();
        log.clear();
        auto keeper = std::make_shared<RecordingHandler>(c.handler_result, true);
        if (c.handler_result >= 0)
            net->addHandler(peer.endpoint(), keeper);
        else
            net->removeHandler(peer.endpoint());
        if (c.hold_first) {
            EXPECT_EQ(net->simple_receive(0), 0);
        }
        std::vector<CBuffer*> taken;
        if (c.exhaust)
            while (CBuffer* b = pool->GetBuffer()) taken.push_back(b);
        send(c.queued);
        EXPECT_EQ(net->simple_receive(0), c.returned);
        EXPECT_EQ(log.count(kNoBuffers), c.no_buffer_lines);
        if (c.handler_result >= 0) {
            EXPECT_EQ(keeper->calls.size(), size_t(c.returned));
        }
        for (CBuffer* b : taken) b->release();
        net->removeHandler(peer.endpoint());
        keeper.reset();
        EXPECT_EQ(free_buffers(*pool), c.free_after);
    }
}

TEST_F(UDPNetworkSimpleTest, NoPoolMeansNoBuffers) {
    auto poolless = std::make_shared<UDPNetworkSimple>(thread, nullptr, false, -1.0f);
    ASSERT_TRUE(poolless->start(0, nullptr, 1));
    EXPECT_EQ(poolless->simple_receive(0), 0);
    EXPECT_EQ(log.count(kNoBuffers), 1u);
}

TEST_F(UDPNetworkSimpleTest, SecondGogoAddsNoJob) {
    // A job queued first counts the passes; each datagram records the pass
    // that read it.
    std::atomic<int> pass{0};
    thread.add_permanent_job([&pass] {
        ++pass;
        return 0;
    });
    struct PassRecorder final : UDPNetworkHandler {
        explicit PassRecorder(std::atomic<int>& p) : pass(p) {}
        int handleReceive(const boost::system::error_code&, uint32_t, CBuffer* buf, bool) override {
            passes.push_back(pass.load());
            buf->release();
            ++received;
            return 1;
        }
        std::atomic<int>& pass;
        std::vector<int> passes;
        std::atomic<int> received{0};
    };
    auto recorder = std::make_shared<PassRecorder>(pass);
    net->addHandler(peer.endpoint(), recorder);
    send(150);
    net->gogo();
    net->gogo();
    thread.start();
    EXPECT_TRUE(wait_until([&] { return recorder->received.load() == 150; }));
    thread.stop();
    ASSERT_EQ(recorder->passes.size(), 150u);
    const int first = recorder->passes[0];
    for (size_t i = 0; i < 150; ++i) EXPECT_EQ(recorder->passes[i], i < 100 ? first : first + 1) << i;
    net->stop();
}

TEST_F(UDPNetworkSimpleTest, ForeignSenderIsDroppedWhileThePeersOtherPortIsAccepted) {
    FakeClock::enable();
    net->addHandler(peer.endpoint(), handler);
    LoopbackPeer other_port;
    LoopbackPeer foreign(0x7F000002);
    foreign.send_to(port, pattern(8, 1));
    other_port.send_to(port, pattern(8, 2));
    foreign.send_to(port, pattern(8, 3));
    peer.send_to(port, pattern(8, 4));
    EXPECT_EQ(net->simple_receive(0), 4);
    ASSERT_EQ(handler->calls.size(), 2u);
    EXPECT_EQ(handler->calls[0].bytes, pattern(8, 2));
    EXPECT_EQ(handler->calls[1].bytes, pattern(8, 4));
    EXPECT_EQ(net->foreign_datagrams(), 2u);
    const std::string warning = "[W] UDPNetworkSimple::receive - dropped datagram from 127.0.0.2:";
    EXPECT_EQ(log.count(warning), 1u);  // rate-limited

    FakeClock::advance_ms(1000);
    foreign.send_to(port, pattern(8, 5));
    EXPECT_EQ(net->simple_receive(0), 1);
    EXPECT_EQ(net->foreign_datagrams(), 3u);
    EXPECT_EQ(log.count(warning), 2u);
    EXPECT_EQ(log.count("(3 dropped)"), 1u);
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 1);
}

TEST_F(UDPNetworkSimpleTest, ForeignEmptyDatagramsNeitherEndThePassNorEscapeTheCount) {
    net->addHandler(peer.endpoint(), handler);
    LoopbackPeer foreign(0x7F000002);
    const int burst = 60;
    for (int i = 0; i < burst; ++i) foreign.send_to(port, {});
    send(10);
    EXPECT_EQ(net->simple_receive(0), burst + 10);
    EXPECT_EQ(handler->calls.size(), 10u);
    EXPECT_EQ(net->foreign_datagrams(), uint32_t(burst));
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 1);
}

// Counts datagrams from the job thread for a test thread to wait on.
struct CountingHandler final : UDPNetworkHandler {
    int handleReceive(const boost::system::error_code&, uint32_t, CBuffer* buf, bool) override {
        buf->release();
        ++received;
        return 1;
    }
    std::atomic<int> received{0};
};

TEST_F(UDPNetworkSimpleTest, GogoAfterTheThreadDroppedItsJobsReadsAgain) {
    struct Case {
        const char* name;
        std::function<void(client_thread&)> drop_jobs;
    };
    const Case cases[] = {
        {"stop, start", [](client_thread& t) { t.stop(); t.start(); }},
        {"restart", [](client_thread& t) { t.restart(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto counter = std::make_shared<CountingHandler>();
        net->addHandler(peer.endpoint(), counter);
        net->gogo();
        thread.start();
        send(1);
        ASSERT_TRUE(wait_until([&] { return counter->received.load() == 1; }));
        c.drop_jobs(thread);
        net->gogo();
        send(1);
        EXPECT_TRUE(wait_until([&] { return counter->received.load() == 2; }));
        thread.stop();
    }
    net->stop();
}

TEST_F(UDPNetworkSimpleTest, ClosedDescriptorGivesTheErrorLineAndOneFatalCall) {
    net->addHandler(peer.endpoint(), handler);
    net->sock0()->close();
    EXPECT_EQ(net->simple_receive(0), 0);
    EXPECT_EQ(log.count("[E] UDPNetworkSimple::receive - ERROR " + std::to_string(EBADF) +
                        ": The socket argument is not a valid file descriptor."),
              1u);
    ASSERT_EQ(handler->calls.size(), 1u);
    EXPECT_TRUE(handler->calls[0].fatal);
    EXPECT_FALSE(handler->calls[0].had_buffer);
    EXPECT_EQ(handler->calls[0].size, 0u);
    EXPECT_FALSE(handler->calls[0].ec);
}

TEST(UDPNetworkSimpleErrors, TextTable) {
    EXPECT_STREQ(UDPNetworkSimple::receive_error_text(ECONNRESET),
                 "A connection was forcibly closed by a peer. ");
    EXPECT_STREQ(UDPNetworkSimple::receive_error_text(ENOTSOCK),
                 "The socket argument does not refer to a socket. ");
    EXPECT_STREQ(UDPNetworkSimple::receive_error_text(EBADF),
                 "The socket argument is not a valid file descriptor.");
    EXPECT_STREQ(UDPNetworkSimple::receive_error_text(EPERM), "unkown");
}

TEST_F(UDPNetworkSimpleTest, StartStopAndRestart) {
    EXPECT_EQ(free_buffers(*pool), kPoolSize);  // reads are not posted
    EXPECT_FALSE(net->start(0, nullptr, 1));
    EXPECT_EQ(log.count("UDPNetwork::start"), 0u);

    net->addHandler(peer.endpoint(), handler);
    EXPECT_EQ(net->simple_receive(0), 0);  // holds a buffer
    net->stop();
    EXPECT_EQ(free_buffers(*pool), kPoolSize);
    send(1);
    EXPECT_EQ(net->simple_receive(0), 0);

    LoopbackPeer holder;
    EXPECT_FALSE(net->start(holder.port(), nullptr, 1));
    EXPECT_EQ(net->simple_receive(0), 0);

    start();
    net->addHandler(peer.endpoint(), handler);
    send(2);
    EXPECT_EQ(net->simple_receive(0), 2);
}

TEST_F(UDPNetworkSimpleTest, HandlerRegistration) {
    auto second = std::make_shared<RecordingHandler>();
    net->addHandler(peer.endpoint(), handler);
    net->addHandler(peer.endpoint(), second);
    EXPECT_EQ(handler.use_count(), 1);
    send(1);
    EXPECT_EQ(net->simple_receive(0), 1);
    EXPECT_EQ(second->calls.size(), 1u);

    net->removeHandler(udp::endpoint(boost::asio::ip::make_address("10.9.9.9"), 9));
    EXPECT_EQ(log.count("[I] UDPNetworkSimple::removeHandler - 10.9.9.9:9"), 1u);
    EXPECT_EQ(second.use_count(), 1);

    // Without handler (and with an acceptor offered) datagrams are read and
    // their buffers go back to the pool.
    RecordingAcceptor acceptor;
    net->setAcceptor(&acceptor);
    send(2);
    EXPECT_EQ(net->simple_receive(0), 2);
    EXPECT_TRUE(acceptor.calls.empty());
    EXPECT_EQ(free_buffers(*pool), kPoolSize - 1);
}

TEST_F(UDPNetworkSimpleTest, SimpleSendKeepsTheBuffer) {
    CBuffer* buf = pool->GetBuffer();
    std::vector<uint8_t> bytes = pattern(40);
    std::copy(bytes.begin(), bytes.end(), buf->data);
    buf->length = 40;
    EXPECT_TRUE(net->simple_async_send(peer.endpoint(), 0, buf, 12));
    std::vector<uint8_t> got;
    ASSERT_TRUE(peer.receive(got));
    EXPECT_EQ(got, pattern(28, 12));
    EXPECT_EQ(buf->refcount.load(), 1u);

    EXPECT_FALSE(net->simple_async_send(peer.endpoint(), 0, buf, 41));
    EXPECT_FALSE(net->simple_async_send(peer.endpoint(), 0, nullptr, 0));
    EXPECT_EQ(log.count("[E] UDPNetworkSimple::simple_async_send - failed due to NULL buffer in "
                        "parameter."),
              1u);
    net->stop();
    EXPECT_FALSE(net->simple_async_send(peer.endpoint(), 0, buf, 12));
    EXPECT_EQ(log.count("[E] UDPNetworkSimple::simple_async_send - failed."), 2u);
    EXPECT_EQ(buf->refcount.load(), 1u);
    buf->release();

    // The base's gather send works unchanged.
    net->start(0, nullptr, 1);
    EXPECT_TRUE(net->send(peer.endpoint(), 0, pool->GetBuffer(), nullptr, false));
    EXPECT_EQ(free_buffers(*pool), kPoolSize);
}

TEST_F(UDPNetworkSimpleTest, GogoNeedsASharedOwner) {
    UDPNetworkSimple unowned(thread, pool, false, -1.0f);
    unowned.gogo();
    EXPECT_EQ(log.count("[E] UDPNetworkSimple::gogo - not owned by a shared pointer"), 1u);
}

}  // namespace
