// The control channel's timing as a server sees it: real time, the job thread
// running with its 100 ms polling, the single-peer network object reading on
// it. Each scenario takes a few seconds of real time, so each is a test of
// its own and they run side by side.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "network/udp_network_simple.h"
#include "network/udp_send_recv.h"
#include "support/control_bytes.h"
#include "support/loopback_peer.h"
#include "support/pool_probe.h"
#include "support/send_recv_recorder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using steady = std::chrono::steady_clock;

int64_t ms_since(steady::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - start).count();
}

class ChannelTiming : public ::testing::Test {
protected:
    void SetUp() override {
        pool->set_size(64);
        ASSERT_TRUE(network->start(0, "127.0.0.1", 10));
        channel = std::make_shared<UDPSendRecv>(*thread.m_io_service, network, server.endpoint(), 0, false);
        thread.start();
        on_job_thread([this] {
            channel->start(&handler);
            network->gogo();
        });
        // A later pass, so that the receive job holds its buffer by now.
        on_job_thread([this] { baseline = free_buffers(*pool); });
    }

    void TearDown() override {
        on_job_thread([this] {
            channel->stop();
            network->stop();
        });
        thread.stop();
        // The loop has ended: the cancelled tick can run here.
        thread.m_io_service->restart();
        thread.m_io_service->poll();
        channel.reset();
    }

    void on_job_thread(const std::function<void()>& work) {
        std::promise<void> done;
        thread.add_job([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Sends a request with an empty body from the job thread; returns when
    // it was sent, by the library's clock.
    int64_t send_request(bool resend) {
        int64_t sent_us = 0;
        on_job_thread([&] {
            sent_us = Clock::monotonic_us();
            channel->send_ravo_message(buffer_with(*pool, Bytes(12, 0)), true, !resend, resend, false);
        });
        return sent_us;
    }

    // Every datagram the server gets until ms_total after start.
    std::vector<int64_t> arrivals_until(steady::time_point start, int64_t ms_total, std::vector<Bytes>* kept = nullptr) {
        std::vector<int64_t> at;
        for (int64_t left = ms_total - ms_since(start); left > 0; left = ms_total - ms_since(start)) {
            Bytes bytes;
            if (!server.receive(bytes, int(left))) continue;
            at.push_back(ms_since(start));
            if (kept) kept->push_back(bytes);
        }
        return at;
    }

    size_t free_now() {
        size_t n = 0;
        on_job_thread([&] { n = free_buffers(*pool); });
        return n;
    }

    client_thread thread;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    std::shared_ptr<UDPNetworkSimple> network = std::make_shared<UDPNetworkSimple>(thread, pool, false, -1.0f);
    LoopbackPeer server;
    SendRecvRecorder handler{pool};
    std::shared_ptr<UDPSendRecv> channel;
    size_t baseline = 0;
};

TEST_F(ChannelTiming, UnansweredResentRequestGoesOutEvery100MsAndFailsAfter3s) {
    const steady::time_point start = steady::now();
    const int64_t sent_us = send_request(true);
    std::vector<Bytes> requests;
    const std::vector<int64_t> at = arrivals_until(start, 3700, &requests);

    EXPECT_GE(at.size(), 25u);
    EXPECT_LE(at.size(), 32u);
    for (const Bytes& bytes : requests) EXPECT_EQ(requests[0], bytes);
    // The first repeat follows on the tick's own schedule; the rest one per tick.
    for (size_t i = 2; i < at.size(); ++i) EXPECT_LE(at[i] - at[i - 1], 250) << i;
    EXPECT_LE(at.back(), 3400);

    const std::vector<SendRecvRecorder::Failure> failures = handler.failures();
    ASSERT_EQ(1u, failures.size());
    EXPECT_EQ(SendRecvHandler::SR_SEND_TIMEOUT, failures[0].error);
    EXPECT_EQ(requests[0], failures[0].request);
    EXPECT_GE(failures[0].at_us - sent_us, 3000000);
    EXPECT_LE(failures[0].at_us - sent_us, 3400000);
    EXPECT_EQ(baseline, free_now());
}

TEST_F(ChannelTiming, UnansweredSingleRequestGoesOutOnceAndIsDroppedSilently) {
    const steady::time_point start = steady::now();
    send_request(false);
    EXPECT_EQ(1u, arrivals_until(start, 3600).size());
    EXPECT_TRUE(handler.failures().empty());
    EXPECT_EQ(baseline, free_now());
}

TEST_F(ChannelTiming, ResentRequestAnsweredAt250MsStopsResending) {
    const steady::time_point start = steady::now();
    send_request(true);
    std::vector<Bytes> requests;
    const std::vector<int64_t> before = arrivals_until(start, 250, &requests);
    ASSERT_FALSE(requests.empty());
    const Bytes reply = control_bytes(3, id_of(requests[0]), 0, {0xAB});
    // The server answers the first sending and, from its reply cache, each repeat.
    for (size_t i = 0; i < requests.size(); ++i) server.send_to(network->getPort(0), reply);
    const std::vector<int64_t> after = arrivals_until(start, 1000);

    EXPECT_GE(before.size(), 2u);
    EXPECT_LE(before.size(), 4u);
    // A repeat may already have been on its way when the reply came.
    EXPECT_LE(after.size(), 1u);
    for (int64_t t : after) EXPECT_LE(t, 400);
    EXPECT_EQ(std::vector<Bytes>{reply}, handler.replies());
    EXPECT_TRUE(handler.failures().empty());
    EXPECT_EQ(baseline, free_now());
}

}  // namespace
