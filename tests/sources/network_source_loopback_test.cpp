// The network source in real time: the job thread runs it with the
// single-peer network object and a control channel, and the scripted server
// stands for the streaming server on 127.0.0.1. Bounds allow for the job
// thread's 100 ms I/O polling.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "network/udp_network_simple.h"
#include "network/udp_send_recv.h"
#include "sources/network_source_peers.h"
#include "support/network_namespace.h"
#include "support/pool_probe.h"
#include "support/scripted_server/scripted_server.h"
#include "support/wait.h"

namespace sw = server_wire;

namespace {

using Bytes = std::vector<uint8_t>;
using Record = ScriptedServer::Record;
constexpr uint32_t SSRC = 0x5EED0001;

QoSSettings settings(uint32_t max_latency, uint32_t rtt, uint32_t jitter, bool adaptive = true) {
    QoSSettings s;
    s.max_latency = max_latency;
    s.rtt = rtt;
    s.jitter = jitter;
    s.adaptive_latency = adaptive;
    return s;
}

// One connection: network object, channel and source on a job thread.
class Connection {
public:
    // Builds the client side in order of need: the channel takes the network object and the
    // server's port, and the source learns of the channel only later, in start(). The server is
    // told the client's port at the end, once the network has been started and getPort(0) can be
    // asked.
    Connection(client_thread& thread, ScriptedServer& server, StatusLog& status, DataLog& data)
        : m_thread(thread) {
        pool->set_size(1024);
        network = std::make_shared<UDPNetworkSimple>(thread, pool, false, -1.0f);
        network->start(0, "127.0.0.1", 1);
        const boost::asio::ip::udp::endpoint peer(boost::asio::ip::make_address_v4("127.0.0.1"), server.port());
        channel = std::make_shared<UDPSendRecv>(*thread.m_io_service, network, peer, 0, false);
        source = std::make_shared<TestSource>(&status, &data, stream_guid("loop", 4), *thread.m_io_service);
        server.set_client(network->getPort(0));
    }

    // Stops the source before the network it sends through, and waits, so the members are
    // destroyed only after both calls have returned. The job thread must still be running here, or
    // the wait would never end.
    ~Connection() {
        on_job_thread([this] {
            source->stop();
            network->stop();
        });
    }

    // qos null: no receiver.
    void start(const QoSSettings* qos, unsigned rate = 1024, bool progressive = false) {
        // One job does the whole sequence, so no other job runs between the steps. The source has
        // its SSRC and channel before the network is set going, and the receiver, if wanted,
        // exists before the source starts.
        on_job_thread([&] {
            source->init_network(SSRC, channel);
            network->gogo();
            source->connected();
            if (qos) source->init_qos(SSRC, *qos, rate, progressive);
            source->start();
        });
    }

    // Queues the work and blocks until the job thread has run it. That is why the callers' lambdas
    // may capture locals by reference, and why results stored in them can be read as soon as this
    // returns.
    void on_job_thread(const std::function<void()>& work) {
        std::promise<void> done;
        m_thread.add_job([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Members are destroyed in reverse order of declaration, so this object lets go of the source
    // first and of the pool last. The pool is made by its initializer, before the constructor body
    // sets its size.
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    std::shared_ptr<UDPNetworkSimple> network;
    std::shared_ptr<UDPSendRecv> channel;
    std::shared_ptr<TestSource> source;

private:
    client_thread& m_thread;
};

// Runs a job thread and a scripted server for one test. The connection is made only when the test
// calls connect(), so the server's answers can be set up first; on_job_thread() and
// ms_after_start() may be used only after that.
class NetworkSourceLoopback : public ::testing::Test {
protected:
    void SetUp() override { thread.start(); }
    void TearDown() override {
        // The connection goes first, because its destructor hands work to the job thread and waits
        // for it.
        connection.reset();
        thread.stop();
    }
    void connect(const QoSSettings* qos = nullptr, unsigned rate = 1024, bool progressive = false) {
        server.set_ssrc(SSRC);
        connection.reset(new Connection(thread, server, status, data));
        connection->start(qos, rate, progressive);
        // Taken after the start job has finished, so times measured from here come out slightly
        // shorter than from source->start() itself.
        started = std::chrono::steady_clock::now();
    }
    int64_t ms_after_start(const Record& r) const {
        // Records carry microseconds, so the start is brought to the same unit and only the
        // difference is cut to milliseconds.
        const int64_t start = std::chrono::duration_cast<std::chrono::microseconds>(started.time_since_epoch()).count();
        return (r.at_us - start) / 1000;
    }
    void on_job_thread(const std::function<void()>& work) { connection->on_job_thread(work); }

    client_thread thread;
    ScriptedServer server;
    StatusLog status;
    DataLog data;
    // Declared after the thread and the two logs that its source is given, so it would be
    // destroyed before them even without the reset in TearDown.
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point started;
};

TEST_F(NetworkSourceLoopback, KeepAliveCadenceAndOneQoSUpdateFromLateReplies) {
    ScriptedServer::KeepAlive keep;
    // One byte more than in the test with short replies below: replies of 1001 bytes are measured,
    // replies of 1000 are not.
    keep.datagram_size = 1001;
    keep.delay_ms = 50;
    server.set_keep_alive(keep);
    // The round trip starts at 300 ms, far above the scripted delay of 50 ms, so the measurements
    // give the receiver a reason to send an update.
    const QoSSettings qos = settings(1000, 300, 30);
    connect(&qos);
    Record seventh;
    ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::KEEP_ALIVE), 7, 10000, &seventh));
    const auto keep_alives = server.records(ScriptedServer::inbound(sw::KEEP_ALIVE));
    const int64_t first = ms_after_start(keep_alives[0]);
    EXPECT_GE(first, 550);
    EXPECT_LE(first, 700);
    for (size_t i = 1; i < 7; ++i) {
        const int64_t gap = (keep_alives[i].at_us - keep_alives[i - 1].at_us) / 1000;
        EXPECT_GE(gap, 1000) << i;
        EXPECT_LE(gap, 1200) << i;
    }
    // The histogram precedes keep-alives 1, 4 and 7 and no others.
    std::vector<size_t> before;
    size_t count = 0;
    for (const Record& r : server.records()) {
        if (!r.inbound || !r.control) continue;
        if (r.message_id == sw::KEEP_ALIVE) ++count;
        // A histogram belongs to the keep-alive that follows it, hence count + 1: with none seen
        // yet it is noted as 1, after three as 4.
        if (r.message_id == sw::ARQ_HISTOGRAM) before.push_back(count + 1);
    }
    EXPECT_EQ(before, (std::vector<size_t>{1, 4, 7}));
    // Samples of the 50 ms delay, and one update that the receiver applied.
    uint32_t samples = 0;
    std::vector<uint32_t> rtts;
    // The count and the samples are read in one job, so no other job can change the list in
    // between.
    on_job_thread([&] {
        samples = connection->source->samples();
        for (uint32_t i = 0; i < samples; ++i) rtts.push_back(connection->source->sample(i).rtt);
    });
    EXPECT_GE(samples, 6u);
    for (uint32_t rtt : rtts) {
        EXPECT_GE(rtt, 50u);
        EXPECT_LE(rtt, 70u);
    }
    // One update from 300 ms down to the measured round trip. A second one
    // only follows when a late first sample leaves the minimum more than
    // 10 ms and a fifth above a later one, which a loaded machine can do.
    const auto updates = server.records(ScriptedServer::inbound(sw::UPDATE_QOS));
    ASSERT_GE(updates.size(), 1u);
    EXPECT_LE(updates.size(), 2u);
    // Declared outside the loop because its last value is needed afterwards: words 2 and 3 of the
    // latest update must be the round trip and the jitter now in force.
    sw::UpdateQos update;
    for (const Record& r : updates) {
        ASSERT_TRUE(sw::read_update_qos(r.bytes, update));
        EXPECT_GE(update.words[2], 50u);
        EXPECT_LE(update.words[2], 70u);
    }
    QoSSettings now;
    ASSERT_TRUE(connection->source->query_qos(now));
    EXPECT_EQ(now.rtt, update.words[2]);
    EXPECT_EQ(now.jitter, update.words[3]);
    EXPECT_TRUE(status.codes().empty());
}

TEST_F(NetworkSourceLoopback, ShortKeepAliveRepliesGiveNoSamples) {
    ScriptedServer::KeepAlive keep;
    keep.datagram_size = 1000;
    keep.delay_ms = 50;
    server.set_keep_alive(keep);
    const QoSSettings qos = settings(1000, 300, 30);
    connect(&qos);
    ASSERT_TRUE(server.wait_for(ScriptedServer::outbound(sw::KEEP_ALIVE), 3, 5000));
    // Starts at 1 so that the check for 0 passes only if the job really stored a value.
    uint32_t samples = 1;
    on_job_thread([&] { samples = connection->source->samples(); });
    EXPECT_EQ(samples, 0u);
    EXPECT_TRUE(server.records(ScriptedServer::inbound(sw::UPDATE_QOS)).empty());
    NetSendStats net;
    connection->source->get_send_stats(&net, nullptr);
    EXPECT_EQ(net.words[0], 1u);
}

TEST_F(NetworkSourceLoopback, UnansweredPauseFailsWithCode3AfterThreeSeconds) {
    ScriptedServer::Answer silent;
    // The request arrives and is recorded but gets no answer, so the source goes on resending
    // until it gives up.
    silent.silent = true;
    server.answer(sw::PAUSE, silent);
    connect();
    bool sent = false;
    // The clock starts before the job is queued, so the measured time also holds the wait for the
    // job thread; the upper bound of 3500 ms leaves room for that.
    const auto asked = std::chrono::steady_clock::now();
    on_job_thread([&] { sent = connection->source->pause(); });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(wait_until([&] { return !status.codes().empty(); }, 5000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_GE(ms, 2900);
    EXPECT_LE(ms, 3500);
    EXPECT_EQ(status.codes(), std::vector<uint32_t>{STOP_NO_REPLY});
    // 25 requests within three seconds mean a resend about every 120 ms or more often.
    EXPECT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PAUSE), 25, 2000));
}

TEST_F(NetworkSourceLoopback, ClosedSocketFailsWithCode4) {
    connect();
    // Closing in a job keeps the close from falling into the middle of other work on the job
    // thread.
    on_job_thread([&] { connection->network->sock0()->close(); });
    ASSERT_TRUE(wait_until([&] { return !status.codes().empty(); }, 3000));
    EXPECT_EQ(status.codes(), std::vector<uint32_t>{STOP_NETWORK_FAILED});
}

TEST_F(NetworkSourceLoopback, EngineGoneFailsWithCode11) {
    const QoSSettings qos = settings(1000, 300, 30);
    connect(&qos);
    // A keep-alive reply shows that the exchange is running before the receiver is taken away.
    ASSERT_TRUE(server.wait_for(ScriptedServer::outbound(sw::KEEP_ALIVE), 1, 3000));
    // Only the receiver is stopped; the source stays up and has to notice the loss by itself.
    on_job_thread([&] { connection->source->qos_receiver()->stop(); });
    ASSERT_TRUE(wait_until([&] { return !status.codes().empty(); }, 3000));
    EXPECT_EQ(status.codes(), std::vector<uint32_t>{STOP_QOS_FAILED});
}

TEST_F(NetworkSourceLoopback, ServerStopReasonsInEveryMode) {
    // Each pair is the reason byte in the server's stop message and the code the source must
    // report. Reasons 1, 2 and 3 have codes of their own, 0 and 4 share 13, and 5 and 7 are
    // reported as 0.
    const std::pair<uint8_t, uint32_t> reasons[] = {{0, 13}, {1, 8}, {2, 9}, {3, 10}, {4, 13}, {5, 0}, {7, 0}};
    const ScriptedServer::Mode modes[] = {ScriptedServer::Mode::PLAIN, ScriptedServer::Mode::SINGLE,
                                          ScriptedServer::Mode::RESENT};
    connect();
    size_t reports = 0;
    int n = 0;
    for (auto reason : reasons) {
        // The modes take turns over the seven reasons: 0 goes out PLAIN, 1 SINGLE, 2 RESENT, 3
        // PLAIN again. Each mode is met at least twice, but not each reason in each mode.
        const ScriptedServer::Mode mode = modes[n++ % 3];
        SCOPED_TRACE(testing::Message() << int(reason.first) << " mode " << int(mode));
        // Puts the source back into the connected state, so that every round begins alike whatever
        // the stop before it has changed.
        on_job_thread([&] { connection->source->connected(); });
        server.send_request(sw::stop(reason.first), mode);
        ASSERT_TRUE(wait_until([&] { return status.codes().size() == reports + 1; }, 2000));
        EXPECT_EQ(status.codes().back(), reason.second);
        ++reports;
    }
    // No V2_STOP is ever answered.
    wait_until([] { return false; }, 300);
    for (const Record& r : server.records())
        if (r.inbound && r.control) {
            EXPECT_NE(r.message_id, uint32_t(sw::STOP));
        }
}

TEST_F(NetworkSourceLoopback, SourceInfoInEveryModeHandledOnce) {
    const QoSSettings qos = settings(1000, 300, 30);
    connect(&qos);
    const ScriptedServer::Mode modes[] = {ScriptedServer::Mode::PLAIN, ScriptedServer::Mode::SINGLE,
                                          ScriptedServer::Mode::RESENT};
    size_t handled = 0;
    for (auto mode : modes) {
        SCOPED_TRACE(int(mode));
        const uint32_t counter = server.send_request(sw::source_info(1, sw::info_block(0)), mode);
        ASSERT_TRUE(wait_until([&] { return data.infos().size() == handled + 1; }, 2000));
        ++handled;
        // A reply repeats the counter of its request, which tells it apart from the other control
        // messages the client sends.
        const auto answered = [counter](const Record& r) { return r.inbound && r.control && r.header.counter == counter; };
        if (mode == ScriptedServer::Mode::PLAIN) {
            // A PLAIN request is handled but not answered, so here silence is the right result.
            EXPECT_FALSE(server.wait_for(answered, 1, 300));
            continue;
        }
        Record reply;
        ASSERT_TRUE(server.wait_for(answered, 1, 2000, &reply));
        EXPECT_EQ(sw::get_u32(&reply.bytes[sw::at(12)]), 0u);
        // The kind of reply follows the kind of request: RESEND_REPLY for RESENT, REPLY for
        // SINGLE.
        EXPECT_EQ(reply.header.type, mode == ScriptedServer::Mode::RESENT ? sw::RESEND_REPLY : sw::REPLY);
        if (mode != ScriptedServer::Mode::RESENT) continue;
        // A repeat is answered from the reply cache, not handled again.
        Record request;
        // One request per mode has gone out by now, so the third record is the RESENT one. Its
        // bytes are sent again unchanged, with the same counter, which makes it a repeat and not a
        // new request.
        ASSERT_TRUE(server.wait_for(ScriptedServer::outbound(sw::SOURCE_INFO), 3, 1000, &request));
        server.send_raw(request.bytes);
        ASSERT_TRUE(server.wait_for(answered, 2, 2000));
        EXPECT_EQ(data.infos().size(), handled);
    }
    // Unknown requests: no reply.
    const uint32_t counter = server.send_request(sw::repull_source("other"), ScriptedServer::Mode::SINGLE);
    EXPECT_FALSE(server.wait_for([counter](const Record& r) { return r.inbound && r.control && r.header.counter == counter; },
                                 1, 500));
}

TEST_F(NetworkSourceLoopback, SeekAsTheServerSeesItDropsOldSequencePackets) {
    const QoSSettings qos = settings(400, 40, 0, false);
    connect(&qos, 1000, true);
    ScriptedServer::Data stream;
    stream.payload_type = sw::PT_PROGRESSIVE;
    stream.rate = 200;
    stream.seek_sequence = 0;
    server.start_data(stream);
    ASSERT_TRUE(wait_until([&] { return data.delivered() >= 20; }, 3000));
    // Three seeks bring the sequence to 3, a fourth (to -1 %) back to 0.
    for (int i = 0; i < 3; ++i) on_job_thread([&] { connection->source->seek(50.0f); });
    server.stop_data();
    const size_t before = data.delivered();
    stream.first_index = 100000;
    stream.first_seq = 5000;
    // The sequence stands at 3 by now, so packets marked 2 belong to an earlier position and must
    // be dropped. Their indexes from 100000 up tell them from the first stream's in the last
    // check.
    stream.seek_sequence = 2;
    server.start_data(stream);
    // A condition that is never true turns this into a plain wait, here 300 ms in which stale
    // packets could have been delivered.
    wait_until([] { return false; }, 300);
    EXPECT_EQ(data.delivered(), before);
    server.stop_data();
    // A negative percentage goes out as 0 and takes the sequence back to 0, so that packets marked
    // 0 are accepted again below.
    on_job_thread([&] { connection->source->seek(-1.0f); });
    // The earlier seeks may have been resent: the last one is the one to -1 %.
    const auto to_start = [](const Record& r) {
        float percent = 1;
        return r.inbound && sw::read_seek(r.bytes, percent) && percent == 0.0f;
    };
    ASSERT_TRUE(server.wait_for(to_start, 1, 2000));
    stream.first_index = 200000;
    stream.first_seq = 9000;
    stream.seek_sequence = 0;
    server.start_data(stream);
    ASSERT_TRUE(wait_until([&] { return data.delivered() >= before + 20; }, 3000));
    // Covers the whole run at once: the first stream lies below 100000, the stale one from 100000
    // up and the accepted one from 200000 up.
    for (uint32_t index : data.indexes()) EXPECT_TRUE(index < 100000 || index >= 200000) << index;
}

TEST_F(NetworkSourceLoopback, HardMigrateEndToEnd) {
    const QoSSettings qos = settings(300, 40, 0, false);
    connect(&qos, 1000);
    server.set_ssrc(SSRC);
    ScriptedServer::Answer late;
    // While the answer is held back for 450 ms the request goes out again, which is why at least
    // two are expected below.
    late.delay_ms = 450;
    late.body = [](const Record&) { return sw::migrate_reply(0, 30, 0, 1); };
    server.answer(sw::MIGRATE_REQUEST, late);
    ScriptedServer::Data stream;
    stream.rate = 200;
    server.start_data(stream);
    ASSERT_TRUE(wait_until([&] { return data.delivered() >= 40; }, 3000));
    bool sent = false;
    // The third argument chooses the kind of switch: false is hard, true is smooth.
    on_job_thread([&] { sent = connection->source->migrate("next", 0, false, 0, 1); });
    ASSERT_TRUE(sent);
    ASSERT_TRUE(wait_until([&] { return data.migrations().size() == 1; }, 3000));
    // The 30, 0 and 1 of the scripted reply arrive as they are, while its leading 0 is reported as
    // 1.
    EXPECT_EQ(data.migrations()[0], (std::vector<int>{1, 30, 0, 1}));
    const auto requests = server.records(ScriptedServer::inbound(sw::MIGRATE_REQUEST));
    ASSERT_GE(requests.size(), 2u);
    sw::Migrate m;
    ASSERT_TRUE(sw::read_migrate(requests[0].bytes, m));
    // S is the new SSRC, which the client puts into the body of the request. The headers, those of
    // resends included, still carry the old one; after the reply both source and server use S.
    const uint32_t S = m.ssrc;
    EXPECT_NE(S, SSRC);
    for (const Record& r : requests) EXPECT_EQ(r.header.ssrc, SSRC);
    EXPECT_EQ(connection->source->get_ssrc(), S);
    EXPECT_EQ(server.ssrc(), S);
    // Data on S goes on; a packet still carrying the old SSRC is dropped.
    const size_t after = data.delivered();
    sw::DataHeader old;
    old.ssrc = SSRC;
    old.seq = 60000;
    sw::Payload marker;
    // An index far above what the stream reaches in this test, so the one stale packet can be
    // recognised if it gets through.
    marker.index = 999999;
    server.send_raw(sw::data_packet(old, marker, 200));
    // Forty more packets show that the stream runs on and give the stale packet time to arrive, so
    // its absence means that it was dropped.
    ASSERT_TRUE(wait_until([&] { return data.delivered() >= after + 40; }, 3000));
    for (uint32_t index : data.indexes()) EXPECT_NE(index, 999999u);
    // A smooth switch now carries S.
    on_job_thread([&] { sent = connection->source->migrate("again", 0, true, 0, 2); });
    Record smooth;
    // The requests of the hard switch are already on record, so the next one after them belongs to
    // the smooth switch.
    ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::MIGRATE_REQUEST), requests.size() + 1, 2000, &smooth));
    ASSERT_TRUE(sw::read_migrate(smooth.bytes, m));
    EXPECT_EQ(m.ssrc, S);
    EXPECT_TRUE(status.codes().empty());
}

TEST_F(NetworkSourceLoopback, SmoothMigrateWithTheStreamsOwnSsrcStreamsOn) {
    const QoSSettings qos = settings(300, 40, 0, false);
    connect(&qos, 1000);
    // After a pull the stream's SSRC is the channel's and the receiver's,
    // not the source field's.
    const uint32_t stream_ssrc = 0x0BADF00D;
    // Channel and receiver change within one job, so no other job finds the two with different
    // SSRCs.
    on_job_thread([&] {
        connection->channel->setSSRC(stream_ssrc);
        connection->source->qos_receiver()->SetSSRC(stream_ssrc);
    });
    server.set_ssrc(stream_ssrc);
    ScriptedServer::Answer answer;
    answer.body = [](const Record&) { return sw::migrate_reply(0, 30, 0, 1); };
    server.answer(sw::MIGRATE_REQUEST, answer);
    ScriptedServer::Data stream;
    stream.rate = 200;
    server.start_data(stream);
    ASSERT_TRUE(wait_until([&] { return data.delivered() >= 20; }, 3000));
    on_job_thread([&] { connection->source->migrate("next", 0, true, 0, 1); });
    ASSERT_TRUE(wait_until([&] { return data.migrations().size() == 1; }, 3000));
    // Counted after the migration was reported, so the 40 packets awaited next show that data
    // still passes on the unchanged SSRC.
    const size_t after = data.delivered();
    ASSERT_TRUE(wait_until([&] { return data.delivered() >= after + 40; }, 3000));
    EXPECT_EQ(server.ssrc(), stream_ssrc);
    EXPECT_TRUE(status.codes().empty());
}

}  // namespace

namespace {

// Adds a complete run of numbered packets and a check that no pooled buffer has been lost.
class NetworkSourceStream : public NetworkSourceLoopback {
protected:
    // Streams n numbered packets and waits until the last has left the
    // receiver; returns what reached the data handler.
    std::vector<uint32_t> stream(const ScriptedServer::Data& script) {
        const QoSSettings qos = settings(300, 20, 0, false);
        connect(&qos, script.rate);
        server.start_data(script);
        // The result is not checked here: after a timeout the returned list is short and the
        // caller's comparison fails. The caller must set script.count, since it decides when the
        // wait ends.
        wait_until([&] { return data.delivered() >= script.count; }, 20000);
        // Nothing more may come: no copy, no late duplicate.
        wait_until([] { return false; }, 500);
        return data.indexes();
    }

    // Stops source and network first, as buffers they still hold would count as missing. Call it
    // last in a test: the connection carries no more data afterwards, and its destructor stops
    // both a second time.
    void expect_pools_full() {
        connection->on_job_thread([&] {
            connection->source->stop();
            connection->network->stop();
        });
        EXPECT_EQ(free_buffers(*connection->pool), connection->pool->get_total());
        EXPECT_EQ(free_buffers(*connection->source->pool()), connection->source->pool()->get_total());
    }
};

// The indexes 0 to n - 1 in order; a single comparison with them finds lost, repeated and swapped
// packets.
std::vector<uint32_t> numbers(uint32_t n) {
    std::vector<uint32_t> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

TEST_F(NetworkSourceStream, EveryPacketOnceAndInOrderAtFivePercentLoss) {
    ScriptedServer::Data script;
    script.rate = 500;
    script.count = 3000;
    script.loss = 0.05;
    script.seed = 11;
    EXPECT_EQ(stream(script), numbers(3000));
    EXPECT_TRUE(status.codes().empty());
    // At 5 % loss about 150 of the 3000 packets go missing, so more than 50 ARQ messages show that
    // the full list came from repair and not from a run without loss.
    EXPECT_GT(server.records(ScriptedServer::inbound_arq()).size(), 50u);
    expect_pools_full();
}

TEST_F(NetworkSourceStream, EveryPacketOnceAndInOrderWithLossReorderingAndDuplicates) {
    ScriptedServer::Data script;
    script.rate = 500;
    script.count = 3000;
    script.loss = 0.05;
    // At 1 % each, about 30 packets come out of order and 30 come twice, so the receiver has to
    // sort and to drop copies as well as repair.
    script.reorder = 0.01;
    script.duplicate = 0.01;
    script.seed = 12;
    EXPECT_EQ(stream(script), numbers(3000));
    expect_pools_full();
}

// Host threads read statistics and change QoS while the job thread streams,
// sends commands and builds the connection anew, over and over.
TEST_F(NetworkSourceStream, HostCallsRaceNothingWhileTheJobThreadCycles) {
    ScriptedServer::KeepAlive keep;
    server.set_keep_alive(keep);
    const QoSSettings qos = settings(300, 20, 0, false);
    connect(&qos, 500);
    ScriptedServer::Data script;
    script.rate = 500;
    script.loss = 0.02;
    server.start_data(script);
    std::atomic<bool> done{false};
    std::vector<std::thread> hosts;
    // The same source object lives through all the cycles, and only its channel is replaced, so
    // the host threads can go on using this pointer.
    std::shared_ptr<TestSource> source = connection->source;
    for (int t = 0; t < 3; ++t) {
        hosts.emplace_back([&, t] {
            while (!done) {
                NetRecvStats net;
                ArqRecvStats arq;
                NetSendStats snet;
                ArqSendStats sarq;
                QoSSettings now;
                source->get_recv_stats(&net, &arq);
                source->get_send_stats(&snet, &sarq);
                source->query_qos(now);
                // Each thread asks for a different round trip, 20, 21 or 22 ms, so the settings
                // really change while the stream runs.
                source->update_qos(settings(300, 20 + t, 5));
            }
        });
    }
    for (int cycle = 0; cycle < 4; ++cycle) {
        for (int i = 0; i < 8; ++i) {
            connection->on_job_thread([&] {
                source->seek_by_bytes(i);
                source->set_playrate(1.0f);
            });
            wait_until([] { return false; }, 100);
        }
        // The rebuild is one job, so other jobs never meet a half-built connection, while the host
        // threads keep calling in throughout. The source is stopped before its channel is
        // exchanged.
        connection->on_job_thread([&] {
            source->stop();
            const boost::asio::ip::udp::endpoint peer(boost::asio::ip::make_address_v4("127.0.0.1"), server.port());
            connection->channel =
                std::make_shared<UDPSendRecv>(*thread.m_io_service, connection->network, peer, 0, false);
            source->init_network(SSRC, connection->channel);
            source->init_qos(SSRC, qos, 500, false);
            source->connected();
            source->start();
        });
    }
    done = true;
    // The threads use locals of this test by reference and must end before it does. Nothing
    // between their start and this loop may return early, so no ASSERT belongs there: destroying a
    // thread that is still joinable ends the program.
    for (std::thread& host : hosts) host.join();
    server.stop_data();
    EXPECT_GT(server.records(ScriptedServer::inbound(sw::KEEP_ALIVE)).size(), 3u);
    EXPECT_GT(data.delivered(), 500u);
}

// Multicast needs a network namespace of its own; the server and the job
// thread are made inside it.
class NetworkSourceMulticast : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // The skip returns from SetUp, so TearDown then runs with both pointers null and the job
        // thread not started.
        if (!enter_multicast_namespace(why)) GTEST_SKIP() << "no network namespace can be made here: " << why;
        // A socket belongs to the network namespace it was opened in, and a new thread inherits
        // that of its creator. Server and job thread must therefore come after the switch, which
        // is why the server is held by pointer here.
        server.reset(new ScriptedServer);
        server->set_ssrc(SSRC);
        thread.start();
        const QoSSettings qos = settings(300, 20, 0, false);
        connection.reset(new Connection(thread, *server, status, data));
        connection->start(&qos, 500);
    }
    void TearDown() override {
        connection.reset();
        thread.stop();
        server.reset();
    }

    // Has the server announce the group, then checks both the client's reply and the membership
    // itself. A failed ASSERT leaves only this helper, not the test that called it.
    void join() {
        server->send_request(sw::config_multicast(GROUP, GROUP_PORT), ScriptedServer::Mode::RESENT);
        Record reply;
        ASSERT_TRUE(server->wait_for(ScriptedServer::inbound(sw::CONFIG_MULTICAST), 1, 2000, &reply));
        EXPECT_EQ(sw::get_u32(&reply.bytes[sw::at(12)]), 0u);
        EXPECT_EQ(igmp_users(GROUP), 1);
    }

    static constexpr const char* GROUP = "239.12.34.56";
    static constexpr uint16_t GROUP_PORT = 45678;
    client_thread thread;
    std::unique_ptr<ScriptedServer> server;
    StatusLog status;
    DataLog data;
    std::unique_ptr<Connection> connection;
};

TEST_F(NetworkSourceMulticast, GroupDataIsDeliveredAndKeepsTheMembership) {
    join();
    ScriptedServer::Data script;
    script.rate = 200;
    script.group = GROUP;
    script.group_port = GROUP_PORT;
    server->start_data(script);
    ASSERT_TRUE(wait_until([&] { return data.delivered() >= 100; }, 5000));
    // Outlasts the four seconds after which a group without data is given up, so a membership
    // still in place shows that the data counted.
    wait_until([] { return false; }, 4200);
    EXPECT_EQ(igmp_users(GROUP), 1);
    EXPECT_TRUE(server->records(ScriptedServer::inbound(sw::STOP_MULTICAST)).empty());
}

TEST_F(NetworkSourceMulticast, NoGroupDataFallsBackToUnicastAfterFourSeconds) {
    ScriptedServer::Data script;
    script.rate = 100;
    server->start_data(script);
    ASSERT_TRUE(wait_until([&] { return data.delivered() >= 20; }, 3000));
    server->stop_data();
    // Taken before the join, so the measured time can only be longer than the source's own wait.
    const auto joined = std::chrono::steady_clock::now();
    join();
    Record stop;
    ASSERT_TRUE(server->wait_for(ScriptedServer::inbound(sw::STOP_MULTICAST), 1, 6000, &stop));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - joined).count();
    EXPECT_GE(ms, 3900);
    EXPECT_EQ(stop.bytes.size(), 24u);
    EXPECT_EQ(stop.header.type, sw::RESEND_REQUEST);
    EXPECT_EQ(igmp_users(GROUP), 0);
    // The server's answer ends the resends, and unicast goes on.
    wait_until([] { return false; }, 300);
    const size_t requests = server->records(ScriptedServer::inbound(sw::STOP_MULTICAST)).size();
    EXPECT_LE(requests, 3u);
    wait_until([] { return false; }, 300);
    // The same count 300 ms later means that the resends have really ended and were not just
    // between two sends.
    EXPECT_EQ(server->records(ScriptedServer::inbound(sw::STOP_MULTICAST)).size(), requests);
    const size_t before = data.delivered();
    script.first_seq = 20000;
    script.first_index = 20000;
    server->start_data(script);
    EXPECT_TRUE(wait_until([&] { return data.delivered() >= before + 20; }, 3000));
    EXPECT_TRUE(status.codes().empty());
}

TEST_F(NetworkSourceMulticast, ServerStopLeavesTheGroupAndCancelsTheWatch) {
    join();
    server->send_request(sw::stop_multicast(), ScriptedServer::Mode::RESENT);
    Record reply;
    ASSERT_TRUE(server->wait_for(ScriptedServer::inbound(sw::STOP_MULTICAST), 1, 2000, &reply));
    // The server's request and the client's answer share a message id, so the type is what shows
    // this record to be the answer.
    EXPECT_EQ(reply.header.type, sw::RESEND_REPLY);
    EXPECT_EQ(sw::get_u32(&reply.bytes[sw::at(12)]), 0u);
    EXPECT_EQ(igmp_users(GROUP), 0);
    wait_until([] { return false; }, 4500);
    // The wait outlasts the four-second watch that began with the join. The single record is the
    // client's reply to the server's stop; a second would mean that the watch had still fired.
    EXPECT_EQ(server->records(ScriptedServer::inbound(sw::STOP_MULTICAST)).size(), 1u);
}

}  // namespace
