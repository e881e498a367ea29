// The network source on the fake clock: a recording channel stands for the
// control channel, the test polls the I/O service and feeds the server's
// side through the scripted server's own codecs.

#include "sources/network_source.h"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "qos/qos_recv.h"
#include "support/fake_ticks.h"
#include "support/log_capture.h"
#include "support/pool_probe.h"
#include "support/recording_channel.h"
#include "support/scripted_server/server_wire.h"
#include "sources/network_source_peers.h"

namespace sw = server_wire;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t SSRC = 0x11223344;

// Each test gets one source that is connected but not started, so it can call init_qos first or
// leave the source without a receiver. Tests that need several runs build further sources on the
// same clock, I/O service and pool.
class NetworkSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool that feeds the channel. Tests compare its free buffers with 256 at the end to
        // show that each buffer came back.
        pool->set_size(256);
        source = std::make_shared<TestSource>(&status, &data, stream_guid("stream-1", 8), io);
        source->init_network(SSRC, channel);
        source->connected();
        start_us = Clock::monotonic_us();
    }

    void TearDown() override {
        // A test may have stopped the source already; a second stop() just returns false. The poll
        // then runs handlers still queued while the logs and the channel they may use exist.
        source->stop();
        io.poll();
    }

    QoSSettings qos(uint32_t max_latency = 1000, uint32_t rtt = 200, uint32_t jitter = 50) {
        QoSSettings s;
        s.max_latency = max_latency;
        s.rtt = rtt;
        s.jitter = jitter;
        s.adaptive_latency = true;
        return s;
    }

    // Moves the fake clock in 10 ms steps, running what falls due.
    void run_ms(int64_t ms) {
        // Ten milliseconds is the resolution of the whole suite: an event due at 550 ms is absent
        // after run_ms(540) and present after 10 more. A length that is no multiple of 10 is
        // rounded up, so 15 advances 20, and zero or less runs nothing.
        for (int64_t t = 0; t < ms; t += 10) {
            ticks.advance_ms(10);
            io.poll();
            // poll() leaves the service stopped when it runs out of work, and a stopped service
            // runs nothing more until restart().
            io.restart();
        }
    }
    // Counts from SetUp, not from source->start() or from the current time. At 5000,
    // run_until_ms(25540) advances 20540 ms; a moment already past advances nothing.
    void run_until_ms(int64_t since_start_ms) { run_ms(since_start_ms - (Clock::monotonic_us() - start_us) / 1000); }
    int64_t now_ms() const { return (Clock::monotonic_us() - start_us) / 1000; }

    size_t keep_alives() const { return channel->sent(sw::KEEP_ALIVE).size(); }

    // Answers a keep-alive with a reply of the given size. The echoed sender time lies rtt_ms back
    // on the wall clock, so the source measures that round trip: 120 gives an rtt of 120. The ten
    // statistics words all differ, so a test can tell which word was stored where.
    void reply_keep_alive(size_t size, uint32_t rtt_ms) {
        const uint32_t now = uint32_t(Clock::wall_us() / 1000);
        const uint32_t net[5] = {11, 12, 13, 14, 15};
        const uint32_t arq[5] = {21, 22, 23, 24, 25};
        channel->reply(sw::keep_alive_reply(net, arq, now - rtt_ms, size));
    }

    // The sequence number is also the payload index, so data.indexes() shows which packets reached
    // the handler and in what order.
    Bytes live_packet(uint32_t seq, uint32_t ssrc = SSRC, size_t size = 200) {
        sw::DataHeader h;
        h.seq = seq;
        h.timestamp = seq * 180;
        h.ssrc = ssrc;
        sw::Payload p;
        p.index = seq;
        return sw::data_packet(h, p, size);
    }

    // ticks is declared first, so it is built before everything that reads the clock and destroyed
    // last. The source comes after the logs, the channel and the I/O service, so the fixture drops
    // it before them.
    FakeTicks ticks;
    boost::asio::io_service io;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>(pool);
    StatusLog status;
    DataLog data;
    std::shared_ptr<TestSource> source;
    int64_t start_us = 0;
};

TEST_F(NetworkSourceTest, KeepAlivesAt550msThenEverySecondWithTheHistogramFirstAndEveryThird) {
    source->init_qos(SSRC, qos(), 500, false);
    ASSERT_TRUE(source->start());
    // A source that is already running refuses a second start, which must not add a second series
    // of passes: the counts below would double.
    EXPECT_FALSE(source->start());
    run_ms(540);
    EXPECT_EQ(keep_alives(), 0u);
    run_ms(10);
    EXPECT_EQ(keep_alives(), 1u);
    // Each pass: (keep-alives so far, histograms so far).
    const size_t expected[][2] = {{2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 2}, {7, 3}};
    for (const auto& e : expected) {
        run_ms(1000);
        EXPECT_EQ(keep_alives(), e[0]) << now_ms();
        EXPECT_EQ(channel->sent(sw::ARQ_HISTOGRAM).size(), e[1]) << now_ms();
    }
    // The histogram goes out just before its keep-alive, as a plain message.
    ASSERT_GE(channel->m_sent.size(), 2u);
    EXPECT_FALSE(channel->sent(sw::ARQ_HISTOGRAM)[0].reliable);
    sw::Histogram histogram;
    ASSERT_TRUE(sw::read_histogram(channel->sent(sw::ARQ_HISTOGRAM)[0].bytes, histogram));
    EXPECT_EQ(histogram.bins_count, 100u);
    EXPECT_EQ(channel->sent(sw::ARQ_HISTOGRAM)[0].bytes.size(), 230u);
    sw::KeepAlive keep;
    ASSERT_TRUE(sw::read_keep_alive(channel->sent(sw::KEEP_ALIVE)[0].bytes, keep));
    EXPECT_EQ(keep.flow, 0xFF);
    EXPECT_EQ(keep.count, 1);
    // The clock now stands at 6550 ms and the first keep-alive left at 550, so its send time is
    // 6000 ms back.
    EXPECT_EQ(keep.sender_time, uint32_t(Clock::wall_us() / 1000 - 6000));
    EXPECT_TRUE(channel->sent(sw::KEEP_ALIVE)[0].reliable);
    EXPECT_FALSE(channel->sent(sw::KEEP_ALIVE)[0].resend);
}

// No init_qos here, so the source has no receiver to take statistics or a histogram from. The
// passes at 550, 1550, 2550 and 3550 ms still send keep-alives, four in all.
TEST_F(NetworkSourceTest, WithoutReceiverKeepAlivesCarryZeroStatisticsAndNoHistogram) {
    source->start();
    run_ms(3600);
    EXPECT_EQ(keep_alives(), 4u);
    EXPECT_TRUE(channel->sent(sw::ARQ_HISTOGRAM).empty());
    sw::KeepAlive keep;
    ASSERT_TRUE(sw::read_keep_alive(channel->sent(sw::KEEP_ALIVE)[3].bytes, keep));
    EXPECT_EQ(keep.flow, 0xFF);
    for (uint32_t w : keep.net) EXPECT_EQ(w, 0u);
}

TEST_F(NetworkSourceTest, PassWithoutBufferNeitherSendsNorCounts) {
    source->init_qos(SSRC, qos(), 500, false);
    source->start();
    std::vector<CBuffer*> held;
    while (CBuffer* b = source->pool()->GetBuffer()) held.push_back(b);
    {
        LogCapture log;
        run_ms(550);
        EXPECT_EQ(log.count("network_source::check_connection_status - no keepalive buffers"), 1u);
    }
    EXPECT_EQ(keep_alives(), 0u);
    for (CBuffer* b : held) b->release();
    // Reaches the pass at 1550 ms. Had the failed pass been counted, this one would be the second
    // and would carry no histogram.
    run_ms(1000);
    // The first counted pass: the histogram comes with it.
    EXPECT_EQ(keep_alives(), 1u);
    EXPECT_EQ(channel->sent(sw::ARQ_HISTOGRAM).size(), 1u);
}

// Without a reply the silence runs from the start. The pass at 19550 ms sees 19.55 s and goes on;
// the next, at 20550, sees 20.55 s and ends the source. The failure is therefore noticed up to a
// second after the limit.
TEST_F(NetworkSourceTest, SilenceFailsAtThePassAfterTwentySeconds) {
    source->start();
    run_until_ms(20540);
    EXPECT_TRUE(status.codes().empty());
    {
        LogCapture log;
        run_ms(10);
        EXPECT_EQ(log.count("network_source::check_connection_status - stream-1 - TIME OUT"), 1u);
    }
    ASSERT_EQ(status.codes(), std::vector<uint32_t>{STOP_NO_REPLY});
    EXPECT_EQ((status.at_us()[0] - start_us) / 1000, 20550);
    // The time-out also ends the passes: no more keep-alives leave in the next three seconds and
    // the handler is not told again.
    const size_t sent = keep_alives();
    run_ms(3000);
    EXPECT_EQ(keep_alives(), sent);
    EXPECT_EQ(status.codes().size(), 1u);
}

TEST_F(NetworkSourceTest, TimeOutCountsFromTheLastKnownReply) {
    source->start();
    run_until_ms(5000);
    reply_keep_alive(100, 0);
    // 25.0 s is not over 20 s after the reply; the pass at 25.55 s is.
    run_until_ms(25540);
    EXPECT_TRUE(status.codes().empty());
    run_ms(10);
    EXPECT_EQ(status.codes(), std::vector<uint32_t>{STOP_NO_REPLY});
    // The life time ends at the last reply, at 5 s, not at the failure 20 s later.
    EXPECT_EQ(source->life_time(), 5u);
}

// Once a second, up to 20 s, the channel delivers replies whose ids the source does not take as
// answers. If one of them counted, the time-out would start again from it and the pass at 20550 ms
// would find the source alive.
TEST_F(NetworkSourceTest, UnknownRepliesRefreshNothing) {
    source->start();
    for (int t = 1; t <= 20; ++t) {
        run_until_ms(t * 1000);
        channel->reply(sw::body(sw::STOP_MULTICAST));
        channel->reply(sw::body(102));
    }
    run_until_ms(20560);
    EXPECT_EQ(status.codes(), std::vector<uint32_t>{STOP_NO_REPLY});
}

TEST_F(NetworkSourceTest, DataAloneKeepsTheSourceAliveAtTwentyPacketsASecond) {
    // Every 256th packet refreshes: at 20/s that is every 12.8 s, at 10/s
    // every 25.6 s, past the time-out.
    const struct {
        // Packets a second. Both rates divide 1000 into steps that are multiples of 10, as run_ms
        // needs for exact pacing.
        int rate;
        bool fails;
    } cases[] = {{20, false}, {10, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        // Each rate has its own log, so a failure is charged to the right source.
        StatusLog log;
        auto s = std::make_shared<TestSource>(&log, &data, stream_guid("s", 1), io);
        auto ch = std::make_shared<RecordingChannel>(pool);
        s->init_network(SSRC, ch);
        s->connected();
        s->start();
        const int64_t begin = Clock::monotonic_us();
        // Forty seconds leave room for two time-outs in a row. At 10 packets a second the pass at
        // 20.55 s fails before the 256th packet arrives at about 25.6 s; at 20 a second the gap of
        // 12.8 s stays below the limit.
        for (int i = 0; (Clock::monotonic_us() - begin) < 40000000; ++i) {
            ch->data(live_packet(uint32_t(i)));
            run_ms(1000 / c.rate);
        }
        EXPECT_EQ(!log.codes().empty(), c.fails);
        // The source holds a plain pointer to log, which ends with this iteration, so it has to be
        // stopped first.
        s->stop();
    }
}

// The wall clock jumps an hour ahead at 3 s and two hours back at 8 s. Timing taken from it would
// end the source at the first jump or hold back the passes after the second. On the monotonic
// clock the passes from 550 to 15550 ms all happen, which makes 16.
TEST_F(NetworkSourceTest, WallClockStepsChangeNothing) {
    source->start();
    run_until_ms(3000);
    FakeClock::set_wall_us(Clock::wall_us() + 3600LL * 1000000);
    run_until_ms(8000);
    FakeClock::set_wall_us(Clock::wall_us() - 2 * 3600LL * 1000000);
    run_until_ms(15600);
    EXPECT_TRUE(status.codes().empty());
    EXPECT_EQ(keep_alives(), 16u);
}

// The reset comes at 1250 ms with a pass pending for 1550. That pass is put off to one second
// after the reset, 2250 ms, instead of running in addition.
TEST_F(NetworkSourceTest, StatsResetMovesThePendingPass) {
    source->start();
    run_until_ms(1250);
    EXPECT_EQ(keep_alives(), 1u);
    source->on_stats_reset();
    run_until_ms(2240);
    EXPECT_EQ(keep_alives(), 1u);
    run_ms(10);
    EXPECT_EQ(keep_alives(), 2u);
}

// Seconds are cut, not rounded: a refresh at 2990 ms gives 2. Time passing alone changes nothing,
// so the value is still 2 at 9000 ms, until the PAUSE reply refreshes it and makes it 9.
TEST_F(NetworkSourceTest, LifeTimeCountsWholeSecondsToTheLastRefresh) {
    EXPECT_EQ(source->life_time(), 0u);
    source->start();
    run_until_ms(2990);
    reply_keep_alive(100, 0);
    EXPECT_EQ(source->life_time(), 2u);
    run_until_ms(9000);
    EXPECT_EQ(source->life_time(), 2u);
    channel->reply(sw::body(sw::PAUSE));
    EXPECT_EQ(source->life_time(), 9u);
}

TEST_F(NetworkSourceTest, ReportsEachFailureOnceWhileActive) {
    source->start();
    source->on_recv_failed(SendRecvHandler::SR_RECV_FAILED);
    // on_send_failed takes over the request and has to release it, also when the failure is not
    // reported. The free count of 256 at the end checks this.
    CBuffer* request = pool->GetBuffer();
    source->on_send_failed(request, SendRecvHandler::SR_SEND_TIMEOUT);
    EXPECT_EQ(status.codes(), std::vector<uint32_t>{STOP_NETWORK_FAILED});
    // The second failure only changes the code.
    EXPECT_EQ(source->stop_code(), uint32_t(STOP_NO_REPLY));
    EXPECT_EQ(free_buffers(*pool), 256u);
}

// Server information arriving before the start is kept. stop() stops the channel, drops the
// receiver, so query_qos fails, and zeroes the packet rate while has_info() stays true. No pass
// runs afterwards.
TEST_F(NetworkSourceTest, StartAndStopTwice) {
    source->init_qos(SSRC, qos(), 500, false);
    channel->request(sw::source_info(1, sw::info_block(7)));
    ASSERT_TRUE(source->start());
    EXPECT_TRUE(source->stop());
    EXPECT_FALSE(channel->started);
    EXPECT_EQ(source->get_info()->packet_rate, 0u);
    EXPECT_TRUE(source->has_info());
    EXPECT_FALSE(source->stop());
    QoSSettings s;
    EXPECT_FALSE(source->query_qos(s));
    run_ms(2000);
    EXPECT_EQ(keep_alives(), 0u);
}

// get_qos_buffer may grow the source's pool, which begins with 128 buffers: (1024 - 128) / 64 = 14
// increases, each logged once.
TEST_F(NetworkSourceTest, QoSBufferPoolGrowsBy64UpTo1024) {
    std::vector<CBuffer*> held;
    LogCapture log;
    while (CBuffer* b = source->get_qos_buffer()) held.push_back(b);
    EXPECT_EQ(held.size(), 1024u);
    EXPECT_EQ(log.count("network_source::get_qos_buffer - not enought buffers, increasing."), 14u);
    EXPECT_EQ(source->pool()->get_total(), 1024u);
    EXPECT_EQ(source->get_qos_buffer(), nullptr);
    // One line comes from the call that ended the loop, the other from the extra call just above.
    EXPECT_EQ(log.count("network_source::get_qos_buffer - no more buffers."), 2u);
    for (CBuffer* b : held) b->release();
}

// A reply of 1000 bytes stores its statistics but adds no latency sample; one of 1001 bytes does
// both. So no UPDATE_QOS goes out up to 5600 ms, and the pass at 6550 ms, the only one after the
// larger reply, sends exactly one.
TEST_F(NetworkSourceTest, KeepAliveRepliesStoreStatisticsAndSampleOnlyAbove1000Bytes) {
    source->init_qos(SSRC, qos(1000, 200, 50), 500, false);
    source->start();
    run_until_ms(600);
    reply_keep_alive(1000, 120);
    NetSendStats net;
    ArqSendStats arq;
    EXPECT_TRUE(source->get_send_stats(&net, &arq));
    EXPECT_EQ(net.words[0], 11u);
    EXPECT_EQ(arq.words[4], 25u);
    run_until_ms(5600);
    EXPECT_TRUE(channel->sent(sw::UPDATE_QOS).empty());
    reply_keep_alive(1001, 120);
    run_until_ms(6600);
    ASSERT_EQ(channel->sent(sw::UPDATE_QOS).size(), 1u);
    sw::UpdateQos update;
    ASSERT_TRUE(sw::read_update_qos(channel->sent(sw::UPDATE_QOS)[0].bytes, update));
    // Words 2 and 3 of the update are rtt and jitter. The receiver must end up with the values the
    // server was sent, which the query below checks.
    EXPECT_EQ(update.words[2], 120u);
    QoSSettings now;
    ASSERT_TRUE(source->query_qos(now));
    EXPECT_EQ(now.rtt, 120u);
    EXPECT_EQ(now.jitter, update.words[3]);
}

// One row: the receiver's settings before the call, the samples in the ring, and whether an
// UPDATE_QOS is expected. rtt and jitter are the new values and are read only when update is true.
struct AdjustCase {
    uint32_t max_latency, rx_rtt, rx_jitter;
    std::vector<std::pair<uint32_t, uint32_t>> samples;  // (jitter, rtt)
    bool update;
    uint32_t rtt, jitter;
};

TEST_F(NetworkSourceTest, AdjustQoSTable) {
    // A jitter change of 15 is left alone on 100 but sent on 50, so the tolerance grows with the
    // current value; on 100 a change of 25 is sent. The sample 5/12 is raised to 30 for both. Of
    // 40/150 and 20/400 the first pair is taken whole, not the largest value of each column. In
    // the last row an rtt of 600 passes uncapped although the maximum latency is 500.
    const AdjustCase cases[] = {
        {1000, 200, 50, {{58, 200}}, false, 0, 0},
        {1000, 200, 50, {{65, 200}}, true, 200, 65},
        {1000, 200, 100, {{115, 200}}, false, 0, 0},
        {1000, 200, 100, {{125, 200}}, true, 200, 125},
        {1000, 200, 100, {{100, 235}}, false, 0, 0},
        {1000, 200, 100, {{100, 245}}, true, 245, 100},
        {1000, 200, 100, {{5, 12}}, true, 30, 30},
        {1000, 300, 100, {{40, 150}, {20, 400}}, true, 150, 40},
        {500, 200, 100, {{500, 600}}, true, 600, 500},
    };
    for (const AdjustCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rx_jitter << "/" << c.rx_rtt << " first sample "
                                        << c.samples[0].first << "/" << c.samples[0].second);
        // A new source for each row, because an applied update would change the settings the next
        // row starts from.
        auto s = std::make_shared<TestSource>(&status, &data, stream_guid("s", 1), io);
        auto ch = std::make_shared<RecordingChannel>(pool);
        s->init_network(SSRC, ch);
        s->init_qos(SSRC, qos(c.max_latency, c.rx_rtt, c.rx_jitter), 500, false);
        for (auto sample : c.samples) s->add_sample(sample.first, sample.second);
        QoSSettings settings;
        // True also when the samples call for no change; only what was sent tells the two outcomes
        // apart.
        EXPECT_TRUE(s->adjust_qos(settings));
        const auto sent = ch->sent(sw::UPDATE_QOS);
        ASSERT_EQ(sent.size(), c.update ? 1u : 0u);
        if (!c.update) continue;
        sw::UpdateQos u;
        ASSERT_TRUE(sw::read_update_qos(sent[0].bytes, u));
        // The quotients are integer divisions. For the row 100/245 the second word is 1000 / 245 =
        // 4 and the eighth is 245 / 2 = 122; in the last row 500 / 600 gives 0.
        const uint32_t words[9] = {2, c.max_latency / c.rtt, c.rtt, c.jitter, 0, 1, 2, c.rtt / 2, c.max_latency};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(u.words[i], words[i]) << i;
        QoSSettings applied;
        ASSERT_TRUE(s->query_qos(applied));
        EXPECT_EQ(applied.rtt, c.rtt);
        EXPECT_EQ(applied.jitter, c.jitter);
        s->stop();
    }
}

// The jitter of 700 is cut to the maximum latency before it is logged, hence 500 in the first
// line. The rtt is logged as measured, 600.
TEST_F(NetworkSourceTest, JitterOverTheMaximumIsCappedAndLogged) {
    source->init_qos(SSRC, qos(500, 200, 100), 500, false);
    source->add_sample(700, 600);
    LogCapture log;
    QoSSettings settings;
    source->adjust_qos(settings);
    EXPECT_EQ(log.count("network_source::adjust_qos - jitter over max; jitter=500 max latency=500"), 1u);
    EXPECT_EQ(log.count("network_source::adjust_qos - jitter over max; rtt=600 max latency=500"), 1u);
}

TEST_F(NetworkSourceTest, ReceiverWithoutEngineEndsTheSourceWithCode11) {
    source->init_qos(SSRC, qos(), 500, false);
    // Far enough from the receiver's 50/200 that the first pass has new settings to apply.
    source->add_sample(40, 100);
    source->start();
    // Stops the receiver behind the source's back. The source still holds it, so the pass at 550
    // ms tries to update it, fails and ends the source.
    source->qos_receiver()->stop();
    run_ms(560);
    EXPECT_EQ(status.codes(), std::vector<uint32_t>{STOP_QOS_FAILED});
}

// Both calls need a receiver and return false until init_qos has made one. Afterwards an update
// with the receiver's own max_latency of 1000 is accepted, while 1001 is refused.
TEST_F(NetworkSourceTest, UpdateAndQueryQoS) {
    QoSSettings s = qos(1000);
    EXPECT_FALSE(source->update_qos(s));
    EXPECT_FALSE(source->query_qos(s));
    source->init_qos(SSRC, qos(1000, 100, 40), 500, false);
    EXPECT_TRUE(source->update_qos(qos(1000, 150, 60)));
    EXPECT_FALSE(source->update_qos(qos(1001, 150, 60)));
    QoSSettings now;
    ASSERT_TRUE(source->query_qos(now));
    EXPECT_EQ(now.rtt, 150u);
}

TEST_F(NetworkSourceTest, MulticastWatchFallsBackAfterFourSecondsWithoutData) {
    source->start();
    // Unicast data before the join does not count.
    channel->data(live_packet(1));
    Bytes reply;
    ASSERT_TRUE(channel->request(sw::config_multicast("239.1.2.3", 5000), &reply));
    // Offset 12 holds the result, 0 for a successful join, and offset 8 repeats the id of the
    // request answered.
    EXPECT_EQ(sw::get_u32(&reply[sw::at(12)]), 0u);
    EXPECT_EQ(sw::get_u32(&reply[sw::at(8)]), uint32_t(sw::CONFIG_MULTICAST));
    EXPECT_EQ(channel->joins, std::vector<std::string>{"239.1.2.3:5000"});
    const int64_t joined = now_ms();
    // The watch looks 4 s after the join, so at 3.9 s the group is still joined.
    run_until_ms(joined + 3900);
    EXPECT_EQ(channel->leaves, 0);
    {
        LogCapture log;
        run_until_ms(joined + 4000);
        EXPECT_EQ(log.count("network_source::check_multicast_status - no packets received"), 1u);
    }
    EXPECT_EQ(channel->leaves, 1);
    // Leaving the group is not enough: the server has to be told as well, by a request marked for
    // resending.
    const auto stops = channel->sent(sw::STOP_MULTICAST);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].bytes.size(), 24u);
    EXPECT_EQ(sw::get_u32(&stops[0].bytes[sw::at(4)]), 16u);
    EXPECT_TRUE(stops[0].resend);
}

// One event happens 2 s after the join. Data ends the worry for good. A second configuration
// starts the four seconds again, so the source leaves at 6 s, between the two checks. A server
// stop leaves at once. A packet cut to 12 bytes does not count as data, so the watch still fires
// at 4 s.
TEST_F(NetworkSourceTest, MulticastWatchCases) {
    enum Step { DATA_AFTER_JOIN, SECOND_CONFIG_AT_2S, SERVER_STOP, SHORT_DATAGRAM };
    const struct {
        Step step;
        int leaves_at_4s;
        int leaves_at_7s;
    } cases[] = {{DATA_AFTER_JOIN, 0, 0}, {SECOND_CONFIG_AT_2S, 0, 1}, {SERVER_STOP, 1, 1}, {SHORT_DATAGRAM, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.step));
        auto s = std::make_shared<TestSource>(&status, &data, stream_guid("s", 1), io);
        auto ch = std::make_shared<RecordingChannel>(pool);
        s->init_network(SSRC, ch);
        s->connected();
        s->start();
        // Times are relative to this case, as the clock runs on from one to the next.
        const int64_t t0 = now_ms();
        ch->request(sw::config_multicast("239.1.2.3", 5000));
        run_until_ms(t0 + 2000);
        if (c.step == DATA_AFTER_JOIN) ch->data(live_packet(1));
        if (c.step == SECOND_CONFIG_AT_2S) ch->request(sw::config_multicast("239.1.2.3", 5000));
        if (c.step == SERVER_STOP) {
            Bytes reply;
            ASSERT_TRUE(ch->request(sw::stop_multicast(), &reply));
            EXPECT_EQ(sw::get_u32(&reply[sw::at(8)]), uint32_t(sw::STOP_MULTICAST));
        }
        if (c.step == SHORT_DATAGRAM) {
            const Bytes packet = live_packet(1);
            ch->data(Bytes(packet.begin(), packet.begin() + 12));
        }
        run_until_ms(t0 + 4000);
        EXPECT_EQ(ch->leaves, c.leaves_at_4s);
        run_until_ms(t0 + 7000);
        EXPECT_EQ(ch->leaves, c.leaves_at_7s);
        // When the server asked for the stop, the source leaves the group without sending a
        // STOP_MULTICAST of its own; in the other cases each leave comes with one.
        EXPECT_EQ(ch->sent(sw::STOP_MULTICAST).size(), c.step == SERVER_STOP ? 0u : size_t(c.leaves_at_7s));
        s->stop();
    }
}

// The server still gets an answer, with result 1. Since nothing was joined, five seconds without
// data cause neither a leave nor a STOP_MULTICAST.
TEST_F(NetworkSourceTest, FailedJoinAnswersOneAndArmsNoWatch) {
    source->start();
    channel->join_result = false;
    Bytes reply;
    ASSERT_TRUE(channel->request(sw::config_multicast("239.1.2.3", 5000), &reply));
    EXPECT_EQ(sw::get_u32(&reply[sw::at(12)]), 1u);
    run_ms(5000);
    EXPECT_EQ(channel->leaves, 0);
    EXPECT_TRUE(channel->sent(sw::STOP_MULTICAST).empty());
}

TEST_F(NetworkSourceTest, ServerStopReasonsEndTheSource) {
    // Pairs of the reason byte from the server and the stop code reported. Reasons 0 and 4 share
    // code 13, and 5 and 7 give 0, yet even code 0 is reported as a fatal error.
    const std::pair<uint8_t, uint32_t> cases[] = {{0, 13}, {1, 8}, {2, 9}, {3, 10}, {4, 13}, {5, 0}, {7, 0}};
    for (auto c : cases) {
        SCOPED_TRACE(int(c.first));
        StatusLog log;
        auto s = std::make_shared<TestSource>(&log, &data, stream_guid("s", 1), io);
        auto ch = std::make_shared<RecordingChannel>(pool);
        s->init_network(SSRC, ch);
        s->connected();
        // Server requests are handled whatever the stopped flag.
        EXPECT_FALSE(ch->request(sw::stop(c.first)));
        EXPECT_EQ(log.codes(), std::vector<uint32_t>{c.second});
        // The same stop again gets no reply, as before, and is not reported a second time.
        EXPECT_FALSE(ch->request(sw::stop(c.first)));
        EXPECT_EQ(log.codes().size(), 1u);
    }
}

TEST_F(NetworkSourceTest, SourceInfoResetsTheReceiverAndTellsTheHandler) {
    source->init_qos(SSRC, qos(), 500, true);
    source->start();
    source->seek(10.0f);
    // The seek raised the receiver's expected sequence to 1. New source information must set it
    // back to 0, which shows that the receiver was reset.
    EXPECT_EQ(source->qos_receiver()->expected_progressive_seek_sequence(), 1);
    Bytes block = sw::info_block(0);
    block[740] = 0x10;  // packet rate 16
    Bytes reply;
    // A has-info byte of 2 counts as yes, just as 1 does.
    ASSERT_TRUE(channel->request(sw::source_info(2, block), &reply));
    EXPECT_EQ(sw::get_u32(&reply[sw::at(8)]), uint32_t(sw::SOURCE_INFO));
    EXPECT_EQ(sw::get_u32(&reply[sw::at(12)]), 0u);
    EXPECT_EQ(source->qos_receiver()->expected_progressive_seek_sequence(), 0);
    EXPECT_TRUE(source->has_info());
    EXPECT_EQ(source->get_info()->packet_rate, 16u);
    ASSERT_EQ(data.infos().size(), 1u);
    EXPECT_EQ(data.infos()[0], source->get_info());
    // Zero means the source has no information now: the stored block is cleared and the handler
    // gets null, not a pointer to an empty block.
    ASSERT_TRUE(channel->request(sw::source_info(0), &reply));
    EXPECT_FALSE(source->has_info());
    EXPECT_EQ(source->get_info()->packet_rate, 0u);
    ASSERT_EQ(data.infos().size(), 2u);
    EXPECT_EQ(data.infos()[1], nullptr);
}

TEST_F(NetworkSourceTest, BadOrUnknownServerRequestsGetNoReply) {
    source->start();
    const Bytes config = sw::config_multicast("239.1.2.3", 1);
    const Bytes cases[] = {
        sw::repull_source("elsewhere"),             // the pull source's
        sw::body(102),                              // no message has it
        Bytes(sw::body(sw::SOURCE_INFO)),           // no has-info byte
        sw::source_info(1, Bytes(100, 1)),          // block cut short
        Bytes(sw::body(sw::STOP)),                  // no reason
        Bytes(config.begin(), config.begin() + 40),
        Bytes(8, 0),                                // no body header
    };
    // The group name fills its 64 bytes and has no terminating NUL. Reading it as a C string would
    // run on into the port, so the request has to be dropped.
    Bytes group(64, 'a');
    Bytes no_nul = sw::body(sw::CONFIG_MULTICAST, group);
    sw::put_u16(no_nul, 5000);
    LogCapture log;
    for (const Bytes& body : cases) EXPECT_FALSE(channel->request(body));
    EXPECT_FALSE(channel->request(no_nul));
    EXPECT_EQ(log.count("network_source::on_ravo_message unexpected message!! id=110"), 1u);
    EXPECT_EQ(log.count("network_source::on_ravo_message unexpected message!! id=102"), 1u);
    EXPECT_TRUE(channel->joins.empty());
    EXPECT_TRUE(status.codes().empty());
    EXPECT_TRUE(data.infos().empty());
    // Rejected requests still have to give their buffers back.
    EXPECT_EQ(free_buffers(*pool), 256u);
}

// Source information, a migrate reply and data packets are the three things a data handler is told
// of. With a null handler each must pass without a call, and the source itself must release the
// payloads nobody takes, or the pool would not return to 256.
TEST_F(NetworkSourceTest, NullDataHandlerIsChecked) {
    auto s = std::make_shared<TestSource>(&status, nullptr, stream_guid("s", 1), io);
    auto ch = std::make_shared<RecordingChannel>(pool);
    s->init_network(SSRC, ch);
    s->init_qos(SSRC, qos(), 500, false);
    s->start();
    EXPECT_TRUE(ch->request(sw::source_info(0)));
    ch->reply(sw::migrate_reply(0, 1, 2, 3));
    for (uint32_t i = 0; i < 50; ++i) ch->data(live_packet(i));
    s->stop();
    EXPECT_EQ(free_buffers(*pool), 256u);
}

TEST_F(NetworkSourceTest, CommandsAsTheServerDecodesThem) {
    source->init_qos(SSRC, qos(), 500, true);
    source->start();
    for (int i = 0; i < 3; ++i) source->seek(1.0f);
    // The receiver's expected sequence must follow the seeks sent. Over the third, fourth and
    // fifth it reads 3, 0 and 1, and seeks by percent and by bytes share the one count.
    EXPECT_EQ(source->qos_receiver()->expected_progressive_seek_sequence(), 3);
    EXPECT_TRUE(source->seek(-1.0f));
    EXPECT_EQ(source->qos_receiver()->expected_progressive_seek_sequence(), 0);
    // Starts at a value the test does not expect, so the 0 below must come from the message: a
    // negative position is sent as 0. offset, rate and reason are preset in the same way.
    float percent = 5;
    ASSERT_TRUE(sw::read_seek(channel->sent(sw::SEEK).back().bytes, percent));
    EXPECT_EQ(percent, 0.0f);
    EXPECT_TRUE(channel->sent(sw::SEEK).back().resend);
    EXPECT_TRUE(source->seek_by_bytes(-5));
    int64_t offset = 1;
    ASSERT_TRUE(sw::read_seek_by_bytes(channel->sent(sw::SEEK_BY_BYTES).back().bytes, offset));
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(source->qos_receiver()->expected_progressive_seek_sequence(), 1);
    EXPECT_TRUE(source->set_playrate(1.5f));
    float rate = 0;
    uint32_t tail = 0;
    ASSERT_TRUE(sw::read_set_playrate(channel->sent(sw::SET_PLAYRATE).back().bytes, rate, tail));
    EXPECT_EQ(rate, 1.5f);
    EXPECT_EQ(tail, 0xFFFFFFFFu);
    EXPECT_FALSE(channel->sent(sw::SET_PLAYRATE).back().reliable);
    EXPECT_TRUE(source->pause());
    EXPECT_TRUE(source->resume());
    EXPECT_EQ(channel->sent(sw::PAUSE).size(), 1u);
    EXPECT_EQ(channel->sent(sw::PAUSE)[0].bytes.size(), 24u);
    EXPECT_TRUE(channel->sent(sw::RESUME)[0].resend);
    // The stop goes out unreliably, with nothing to confirm or repeat it, so the source sends five
    // copies.
    EXPECT_TRUE(source->disconnect(v2StopReason(2)));
    const auto stops = channel->sent(sw::STOP);
    ASSERT_EQ(stops.size(), 5u);
    for (const auto& stop : stops) {
        uint8_t reason = 9;
        ASSERT_TRUE(sw::read_stop(stop.bytes, reason));
        EXPECT_EQ(reason, 2);
        EXPECT_FALSE(stop.reliable);
    }
    EXPECT_EQ(free_buffers(*source->pool()), 128u);
}

// Without start() each command returns false before it changes anything. The seek sequence matters
// most: if it moved without a message, the receiver would wait for a seek the server never heard
// of. The hard migrate must not change the SSRC either.
TEST_F(NetworkSourceTest, CommandsOnAStoppedSourceSendNothing) {
    source->init_qos(SSRC, qos(), 500, true);
    EXPECT_FALSE(source->pause());
    EXPECT_FALSE(source->resume());
    EXPECT_FALSE(source->seek(3.0f));
    EXPECT_FALSE(source->seek_by_bytes(3));
    EXPECT_FALSE(source->set_playrate(2.0f));
    EXPECT_FALSE(source->disconnect(V2_STOP_REASON_USER));
    EXPECT_FALSE(source->migrate("x", 0, false, 0, 1));
    EXPECT_TRUE(channel->m_sent.empty());
    EXPECT_EQ(source->qos_receiver()->expected_progressive_seek_sequence(), 0);
    EXPECT_EQ(source->get_ssrc(), SSRC);
}

// Commands take their buffer first and change state only once they have it. With no buffer the
// seek sequence and the SSRC, in the source and in the channel, stay as they were.
TEST_F(NetworkSourceTest, CommandsWithAnEmptyPoolChangeNothing) {
    source->init_qos(SSRC, qos(), 500, true);
    source->start();
    std::vector<CBuffer*> held;
    while (CBuffer* b = source->pool()->GetBuffer()) held.push_back(b);
    LogCapture log;
    EXPECT_FALSE(source->pause());
    EXPECT_FALSE(source->resume());
    EXPECT_FALSE(source->seek(3.0f));
    EXPECT_FALSE(source->seek_by_bytes(3));
    EXPECT_FALSE(source->set_playrate(2.0f));
    EXPECT_FALSE(source->disconnect(V2_STOP_REASON_USER));
    EXPECT_FALSE(source->migrate("x", 0, false, 0, 1));
    EXPECT_TRUE(channel->m_sent.empty());
    EXPECT_EQ(source->qos_receiver()->expected_progressive_seek_sequence(), 0);
    EXPECT_EQ(source->get_ssrc(), SSRC);
    EXPECT_EQ(channel->getSSRC(), SSRC);
    for (const char* line : {"network_source::pause - NO BUFFERS!!", "network_source::resume - NO BUFFERS!!",
                             "network_source::set_playrate - NO BUFFERS!!", "network_source::migrate - NO BUFFERS!!"})
        EXPECT_EQ(log.count(line), 1u) << line;
    // seek and seek_by_bytes log the same text, one line each.
    EXPECT_EQ(log.count("network_source::seek - NO BUFFERS!!"), 2u);
    // The source's own messages never grow the pool.
    EXPECT_EQ(source->pool()->get_total(), 128u);
    for (CBuffer* b : held) b->release();
}

TEST_F(NetworkSourceTest, DisconnectStopsSilentlyWhenThePoolRunsDry) {
    source->start();
    std::vector<CBuffer*> held;
    while (CBuffer* b = source->pool()->GetBuffer()) held.push_back(b);
    // Leaves three free buffers, fewer than the five copies a disconnect sends.
    for (int i = 0; i < 3; ++i) {
        held.back()->release();
        held.pop_back();
    }
    // The channel releases each copy as it goes, so all five go out.
    EXPECT_TRUE(source->disconnect(V2_STOP_REASON_USER));
    EXPECT_EQ(channel->sent(sw::STOP).size(), 5u);
    for (CBuffer* b : held) b->release();
}

TEST_F(NetworkSourceTest, HardMigrateMovesToANewSsrcOnceSent) {
    source->init_qos(SSRC, qos(), 500, false);
    source->start();
    FakeClock::set_wall_us(1330956187000000 + 777);
    // The new SSRC is the low 32 bits of the wall clock in milliseconds. The 777 microseconds are
    // cut, and 1330956187000 modulo 2^32 gives 3811292536.
    const uint32_t S = uint32_t(Clock::wall_us() / 1000);
    ASSERT_TRUE(source->migrate("chan-2", 0, false, 1234, 0x102));
    const auto sent = channel->sent(sw::MIGRATE_REQUEST);
    ASSERT_EQ(sent.size(), 1u);
    sw::Header header;
    ASSERT_TRUE(sw::read_header(sent[0].bytes, header));
    // The request still travels under the old SSRC, by which the server knows the stream; the new
    // one is in the body. Source and channel switch to it only after the request is sent.
    EXPECT_EQ(header.ssrc, SSRC);
    EXPECT_EQ(header.type, sw::RESEND_REQUEST);
    sw::Migrate m;
    ASSERT_TRUE(sw::read_migrate(sent[0].bytes, m));
    EXPECT_EQ(m.ssrc, S);
    EXPECT_EQ(m.smooth, 0);
    EXPECT_EQ(m.ceiling, 1234u);
    // Only the low byte of the index is sent: 0x102 becomes 2.
    EXPECT_EQ(m.index, 2);
    EXPECT_EQ(m.name, "chan-2");
    EXPECT_EQ(m.four, 4);
    EXPECT_EQ(source->get_ssrc(), S);
    EXPECT_EQ(channel->getSSRC(), S);
    // The receiver takes S only: old-SSRC packets are dropped.
    for (uint32_t i = 0; i < 40; ++i) {
        // Packets 0 to 19 carry the old SSRC, 20 to 39 the new one, so the first index delivered
        // must be at least 20.
        channel->data(live_packet(i, i < 20 ? SSRC : S));
        ticks.advance_ms(2);
    }
    run_ms(1000);
    ASSERT_FALSE(data.indexes().empty());
    EXPECT_GE(data.indexes().front(), 20u);
    // Result 0 from the server reaches the handler as ok, hence the leading 1 in the row; the
    // other three values pass through unchanged.
    channel->reply(sw::migrate_reply(0, 30, 7, 2));
    ASSERT_EQ(data.migrations().size(), 1u);
    EXPECT_EQ(data.migrations()[0], (std::vector<int>{1, 30, 7, 2}));
    // A smooth switch after the hard one carries S.
    ASSERT_TRUE(source->migrate("chan-3", 0, true, 0, 1));
    ASSERT_TRUE(sw::read_migrate(channel->sent(sw::MIGRATE_REQUEST)[1].bytes, m));
    EXPECT_EQ(m.ssrc, S);
    EXPECT_EQ(m.smooth, 1);
}

TEST_F(NetworkSourceTest, SmoothMigrateCarriesTheChannelsSsrc) {
    // After a pull the stream's SSRC (the channel's) differs from the field.
    channel->setSSRC(0xABCDEF01);
    source->start();
    ASSERT_TRUE(source->migrate("", 0, true, 0, 0));
    sw::Migrate m;
    ASSERT_TRUE(sw::read_migrate(channel->sent(sw::MIGRATE_REQUEST)[0].bytes, m));
    EXPECT_EQ(m.ssrc, 0xABCDEF01u);
    // The length includes the terminating NUL, so an empty name takes 1.
    EXPECT_EQ(m.name_field, 1);
    EXPECT_EQ(source->get_ssrc(), 0xABCDEF01u);
    // A hard one without a receiver keeps it too.
    ASSERT_TRUE(source->migrate("b", 0, false, 0, 0));
    ASSERT_TRUE(sw::read_migrate(channel->sent(sw::MIGRATE_REQUEST)[1].bytes, m));
    EXPECT_EQ(m.ssrc, 0xABCDEF01u);
    // With its NUL a name may take 1024 bytes: 1023 characters fit, 1024 are refused.
    EXPECT_FALSE(source->migrate(std::string(1024, 'n'), 0, true, 0, 0));
    EXPECT_TRUE(source->migrate(std::string(1023, 'n'), 0, true, 0, 0));
}

TEST_F(NetworkSourceTest, TailPollReleasesTheLastPacketsAndRequestsTheLastLosses) {
    QoSSettings s;
    s.max_latency = 160;
    s.rtt = 40;
    // Jitter 0 and no adaptation keep the delay fixed, so which packets are still held depends
    // only on the settings above.
    s.jitter = 0;
    s.adaptive_latency = false;
    source->init_qos(SSRC, s, 500, false);
    source->start();
    // 2 ms apart; 98 goes missing just before the stream ends at 99.
    for (uint32_t i = 0; i < 100; ++i) {
        // The clock moves here but the I/O service is not polled, so what is delivered in this
        // loop is released by arriving packets alone. The newest ones are still held when the
        // stream ends.
        if (i != 98) channel->data(live_packet(i));
        ticks.advance_ms(2);
    }
    const size_t delivered = data.indexes().size();
    EXPECT_LT(delivered, 98u);
    // From here no packet arrives, so only the source's own timer can release the rest and notice
    // that 98 is missing.
    run_ms(1000);
    EXPECT_FALSE(channel->raw().empty());
    std::vector<uint32_t> numbers;
    uint32_t ssrc = 0;
    // The loss request goes out as a raw datagram and names just 98, under the stream's SSRC.
    ASSERT_TRUE(sw::read_arq_request(channel->raw().front().bytes, false, numbers, ssrc));
    EXPECT_EQ(numbers, std::vector<uint32_t>{98});
    EXPECT_EQ(ssrc, SSRC);
    // No retransmission is fed in, so 98 is given up: 99 of the 100 packets arrive, and the last
    // is 99.
    ASSERT_EQ(data.indexes().size(), 99u);
    EXPECT_EQ(data.indexes().back(), 99u);
}

}  // namespace

namespace {

// init_network is left out, so there is no channel. pause() fails, and the passes at 550, 1550 and
// 2550 ms have nowhere to send. Each must still release the buffer it took, or the source's pool
// would be short of 128, and none of this counts as a fatal error.
TEST_F(NetworkSourceTest, WithoutAChannelEverySendReleasesItsBuffer) {
    auto s = std::make_shared<TestSource>(&status, &data, stream_guid("s", 1), io);
    s->init_qos(SSRC, qos(), 500, false);
    s->connected();
    s->start();
    EXPECT_FALSE(s->pause());
    run_ms(3000);
    EXPECT_TRUE(status.codes().empty());
    EXPECT_EQ(free_buffers(*s->pool()), 128u);
    s->stop();
}

TEST_F(NetworkSourceTest, PacketRateAboveTheMaximumWarnsAtEveryPass) {
    // The third argument of init_qos is the highest packet rate allowed. The stream of 100 packets
    // a second is over the first limit and well under the second.
    for (unsigned max_rate : {50u, 1000u}) {
        SCOPED_TRACE(max_rate);
        StatusLog log;
        auto s = std::make_shared<TestSource>(&log, &data, stream_guid("s", 1), io);
        auto ch = std::make_shared<RecordingChannel>(pool);
        s->init_network(SSRC, ch);
        s->init_qos(SSRC, qos(200, 40, 0), max_rate, false);
        s->connected();
        s->start();
        // 100 packets a second for 4 s.
        for (uint32_t i = 0; i < 400; ++i) {
            ch->data(live_packet(i));
            run_ms(10);
        }
        const size_t warnings = log.warnings().size();
        if (max_rate == 50u) {
            // Four passes fall within the 4 s. The bound asks for two, which leaves room for early
            // passes that have no full rate measured yet.
            EXPECT_GE(warnings, 2u);
            for (network_warnings w : log.warnings()) EXPECT_EQ(w, NETWORK_WARNING_PACKET_RATE);
        } else {
            EXPECT_EQ(warnings, 0u);
        }
        s->stop();
    }
}

}  // namespace
