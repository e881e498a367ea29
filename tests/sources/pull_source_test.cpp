// The pull source against scripted servers on loopback addresses, with the
// job thread running. Most tests keep the fake clock frozen: datagrams still
// flow (the network's receive job runs on every pass) while no timer fires
// unless the test moves the clock, so no request is resent behind its back.
// Tests that need data released by the receiver run on the real clock.

#include "sources/pull_source.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "network/udp_network_simple.h"
#include "qos/qos_settings.h"
#include "sources/local_port_counter.h"
#include "sources/network_source_peers.h"
#include "support/log_capture.h"
#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"
#include "support/wait.h"

namespace sw = server_wire;

namespace {

using Bytes = std::vector<uint8_t>;
using Record = ScriptedServer::Record;

// Connect's SSRC (the session passes its tick count) and the streams'.
constexpr uint32_t T = 0x10203040;
constexpr uint32_t R = 0x5EED0001;
constexpr uint32_t R2 = 0x5EED0002;

// uint32_t(-1) in rtt and jitter means not configured, which leaves the source to work them out
// from the pull reply. A test that sets them expects its own values to stay.
QoSSettings unset_qos(uint32_t max_latency = 8000) {
    QoSSettings qos;
    qos.max_latency = max_latency;
    qos.rtt = uint32_t(-1);
    qos.jitter = uint32_t(-1);
    qos.adaptive_latency = true;
    return qos;
}

// A stream information block that says so: its packet rate and stream id set.
Bytes block(uint16_t packet_rate = 400, const std::string& stream_id = "adopted-id") {
    // The packet rate is at offset 740 with the low byte first: 400 is 0x0190, stored as 0x90,
    // 0x01. The stream id is copied to offset 176 without a length check, so it has to fit its
    // field.
    Bytes b = sw::info_block();
    b[740] = uint8_t(packet_rate);
    b[741] = uint8_t(packet_rate >> 8);
    std::copy(stream_id.begin(), stream_id.end(), b.begin() + 176);
    return b;
}

// Marks an accept that leaves the echo field as the caller set it. Negative ages are real inputs,
// so -1 could not serve.
constexpr int NO_ECHO = 0x7FFFFFFF;

// A server's answers to the pull request, in the request's own SSRC.
ScriptedServer::Answer pull_answer(std::function<Bytes(const Record&)> body) {
    ScriptedServer::Answer answer;
    answer.echo_ssrc = true;
    answer.body = std::move(body);
    return answer;
}

// Accepts with accept.ssrc, which the server sends in from then on. The echo
// is the request's sender time less echo_age_ms.
ScriptedServer::Answer accept_answer(sw::PullAccept accept, int echo_age_ms = NO_ECHO) {
    // The answer runs later, when a request arrives, so accept is captured by value. It is copied
    // again for each request because the echo depends on that request's sender time. A negative
    // age wraps in unsigned arithmetic: with -1000 the echo is sent + 1000, a time in the future.
    ScriptedServer::Answer answer = pull_answer([accept, echo_age_ms](const Record& request) {
        sw::PullAccept reply = accept;
        uint32_t sent = 0;
        if (echo_age_ms != NO_ECHO && sw::read_pull_sender_time(request.bytes, sent))
            reply.echo = sent - uint32_t(echo_age_ms);
        return sw::pull_accept(reply);
    });
    answer.switch_ssrc = true;
    answer.then_ssrc = accept.ssrc;
    return answer;
}

ScriptedServer::Answer redirect_answer(const std::string& host) {
    return pull_answer([host](const Record&) { return sw::pull_redirect(host); });
}

ScriptedServer::Answer bytes_answer(const Bytes& body) {
    return pull_answer([body](const Record&) { return body; });
}

// Reads the previous SSRC that the client put into its pull request, at body offset 249.
uint32_t previous_field(const Record& request) { return sw::get_u32(&request.bytes[sw::at(249)]); }

// One client's source with its own network object, handlers and previous
// SSRC, as a session would hold them.
struct Client {
    Client(client_thread& thread, std::shared_ptr<CBufferPool> pool, QoSSettings qos, bool with_data_handler)
        : network(std::make_shared<UDPNetworkSimple>(thread, pool, false, -1.0f)),
          source(std::make_shared<pull_source>(&status, stream_guid("chan-1", 6), *thread.m_io_service,
                                               previous_ssrc)) {
        if (with_data_handler) source->set_data_handler(&data);
        source->configure(node_guid("node-1", 6), session_guid("sess-1", 6), qos, false, -1.0f, "", false, false,
                          -1, 1500);
    }

    StatusLog status;
    DataLog data;
    // The source gets this variable by reference and writes the accepted SSRC into it. It is
    // declared before source, so it exists before the source and outlives the Client's own hold on
    // it.
    unsigned long previous_ssrc = 0;
    std::shared_ptr<UDPNetworkSimple> network;
    std::shared_ptr<pull_source> source;
};

class PullSource : public ::testing::Test {
protected:
    explicit PullSource(bool fake_clock = true) : m_fake_clock(fake_clock) {}

    void SetUp() override {
        if (m_fake_clock) FakeClock::enable();
        pool->set_size(256);
        thread.start();
    }

    // Sources are stopped on the job thread, where their callbacks run. After the thread has
    // ended, the io_service is restarted and polled so that queued handlers run while the clients
    // still exist. Destroying the clients first would leave those handlers with freed logs.
    void TearDown() override {
        on_job_thread([this] {
            for (auto& client : clients) client->source->stop();
        });
        thread.stop();
        thread.m_io_service->restart();
        thread.m_io_service->poll();
        clients.clear();
        FakeClock::disable();
    }

    Client& client(QoSSettings qos = unset_qos(), bool with_data_handler = true) {
        // Clients are held by pointer, so a reference returned earlier stays valid when a later
        // call makes the vector grow.
        clients.push_back(std::make_unique<Client>(thread, pool, qos, with_data_handler));
        return *clients.back();
    }

    bool start(Client& c, const std::string& host, uint16_t port, bool reconnect = false) {
        bool started = false;
        // start() runs on the job thread, as the source's handlers do, and the caller waits for
        // its return value. A test that needs another SSRC than T, or wants to look at state
        // during the call, calls the source directly.
        on_job_thread([&] { started = c.source->start(c.network, host, port, pool, reconnect, T, true); });
        return started;
    }

    void on_job_thread(const std::function<void()>& work) {
        std::promise<void> done;
        thread.add_job([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // A job, then a pass after that job's I/O poll.
    void sync() {
        on_job_thread([] {});
        on_job_thread([] {});
    }

    // Over the thread's 100 ms poll interval, so that every step polls.
    void step(int64_t ms = 110) {
        FakeClock::advance_ms(ms);
        sync();
    }

    Record first_pull(const ScriptedServer& server, size_t n = 1) {
        Record r;
        // The expectation only records a timeout; the test goes on with whatever r holds.
        EXPECT_TRUE(server.wait_for(ScriptedServer::inbound(sw::PULL_SOURCE), n, 5000, &r));
        return r;
    }

    client_thread thread;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    std::vector<std::unique_ptr<Client>> clients;

private:
    bool m_fake_clock;
};

class PullSourceLive : public PullSource {
protected:
    PullSourceLive() : PullSource(false) {}
};

// Checks the request as the server receives it, then what the accept changes on the client's side.
TEST_F(PullSource, TheRequestCarriesConnectsSsrcAndThePreviousOne) {
    ScriptedServer server;
    server.answer(sw::PULL_SOURCE, accept_answer({R, block()}));
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    const Record request = first_pull(server);
    EXPECT_EQ(request.header.type, sw::RESEND_REQUEST);
    EXPECT_EQ(request.header.ssrc, T);
    // A 12-byte header followed by a 275-byte body, which ends with the two bytes checked below at
    // 273 and 274.
    EXPECT_EQ(request.bytes.size(), 12u + 275u);
    EXPECT_EQ(previous_field(request), 0u);
    EXPECT_EQ(sw::get_u32(&request.bytes[sw::at(16)]), 5u);  // round trip not configured
    EXPECT_EQ(request.bytes[sw::at(273)], 23);
    EXPECT_EQ(request.bytes[sw::at(274)], 14);
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 1; }));
    // The information reaches the handler from within the job thread's work. Waiting for that
    // thread once more lets it finish before previous_ssrc, a plain variable, is read here.
    sync();
    // The accepted stream's SSRC becomes the previous one; the source's own
    // stays connect's.
    EXPECT_EQ(c.previous_ssrc, R);
    EXPECT_EQ(c.source->get_ssrc(), T);
    EXPECT_TRUE(c.status.codes().empty());
}

// A new stream must not reuse the SSRC of the previous one. If connect's value equals it, the
// source adds one: T becomes T + 1, and 0xFFFFFFFF wraps to 0. With T + 5 as the previous value
// there is no clash and T stays.
TEST_F(PullSource, ConnectsSsrcEqualToThePreviousOneMovesOn) {
    const struct {
        unsigned long previous;
        uint32_t header;
    } cases[] = {{T, T + 1}, {0xFFFFFFFF, 0}, {T + 5, T}};
    for (const auto& k : cases) {
        ScriptedServer server;
        server.answer(sw::PULL_SOURCE, accept_answer({R, block()}));
        Client& c = client();
        // Set before the start, because the request built during connect carries it.
        c.previous_ssrc = k.previous;
        bool started = false;
        on_job_thread([&] {
            started = c.source->start(c.network, "127.0.0.1", server.port(), pool, false,
                                      uint32_t(k.previous == 0xFFFFFFFF ? 0xFFFFFFFF : T), true);
        });
        ASSERT_TRUE(started);
        const Record request = first_pull(server);
        EXPECT_EQ(request.header.ssrc, k.header) << k.previous;
        EXPECT_EQ(previous_field(request), uint32_t(k.previous));
    }
}

// One accept reply and the receiver settings it must lead to. The fields up to configured describe
// the input, those after it the outcome.
struct AcceptCase {
    const char* name;
    uint32_t length;  // body bytes sent
    // Set apart from length to describe a datagram whose length field disagrees with its size.
    uint32_t stated;  // the body length field, 0: the bytes sent
    bool info;
    int echo_age_ms;
    uint32_t server_latency;
    QoSSettings configured;
    uint32_t rtt, jitter, max_latency;
    bool progressive;
};

// The reply has optional parts, recognised by length: 21 bytes without the block, 1261 with it,
// 1266 with the echo and the progressive flag, 1270 with the server's latency. Where the stated
// length and the bytes sent differ, the smaller one counts: 1261 of either gives the outcome of a
// plain 1261.
TEST_F(PullSource, AcceptedFormsSetTheReceiver) {
    QoSSettings configured = unset_qos(3000);
    configured.rtt = 120;
    configured.jitter = 40;
    // Without an echo the round trip is 200 and the jitter a third of it, 66. An echo 5 ms old
    // gives 30 and 50, the lower limits; one 300 ms old gives 300 and 100. A server latency
    // replaces the configured 3000, but 0 becomes 1 and 20000 becomes 8000. A shorter reply has no
    // latency field, so the configured value stays.
    const AcceptCase cases[] = {
        {"no block, no echo", 21, 0, false, NO_ECHO, 0, unset_qos(), 200, 66, 8000, false},
        {"block, no echo", 1261, 0, true, NO_ECHO, 0, unset_qos(), 200, 66, 8000, false},
        {"echo 5 ms old", 1266, 0, true, 5, 0, unset_qos(), 30, 50, 8000, true},
        {"server latency 0", 1270, 0, true, 5, 0, unset_qos(3000), 30, 50, 1, true},
        {"server latency 20000", 1270, 0, true, 5, 20000, unset_qos(3000), 30, 50, 8000, true},
        {"server latency 500", 1270, 0, true, 300, 500, unset_qos(3000), 300, 100, 500, true},
        {"length past the datagram", 1261, 1270, true, 5, 500, unset_qos(3000), 200, 66, 3000, false},
        {"datagram past the length", 1270, 1261, true, 5, 500, unset_qos(3000), 200, 66, 3000, false},
        {"configured values stay", 1266, 0, true, 5, 0, configured, 120, 40, 3000, true},
        // The wall clock stepped back between request and reply.
        {"echo from the future", 1266, 0, true, -1000, 0, unset_qos(3000), 3000, 1000, 3000, true},
    };
    for (const AcceptCase& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer server;
        sw::PullAccept accept;
        accept.ssrc = R;
        if (k.info) accept.block = block();
        // Set for every row, so the progressive result depends on whether the reply is long enough
        // to hold the flag.
        accept.progressive = true;
        accept.max_latency = k.server_latency;
        accept.length = k.length;
        accept.stated = k.stated;
        server.answer(sw::PULL_SOURCE, accept_answer(accept, k.echo_age_ms));
        Client& c = client(k.configured);
        ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
        ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 1; }));
        // An accept without the block still calls the handler, with a null information. There is
        // no receiver yet, which query_qos shows by returning false. The QoS checks below can pass
        // only after the later information message has created one.
        if (!k.info) {
            EXPECT_EQ(c.data.infos()[0], nullptr);
            QoSSettings none;
            EXPECT_FALSE(c.source->query_qos(none));
            // The information that comes later creates the receiver.
            server.send_request(sw::source_info(1, block(500)), ScriptedServer::Mode::RESENT);
            ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 2; }));
            // The client must also answer the information request, besides passing its content on.
            ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::SOURCE_INFO), 1, 5000));
            ASSERT_NE(c.data.infos()[1], nullptr);
            // 500 tells this block from the default 400.
            EXPECT_EQ(c.data.infos()[1]->packet_rate, 500);
        } else {
            ASSERT_NE(c.data.infos()[0], nullptr);
            EXPECT_EQ(c.data.infos()[0]->packet_rate, 400);
            EXPECT_EQ(c.source->get_stream_id().to_string(), "adopted-id");
        }
        // query_qos must not run before the job thread has finished handling the reply.
        sync();
        QoSSettings qos;
        ASSERT_TRUE(c.source->query_qos(qos));
        EXPECT_EQ(qos.rtt, k.rtt);
        EXPECT_EQ(qos.jitter, k.jitter);
        EXPECT_EQ(c.source->max_latency(), k.max_latency);
        EXPECT_EQ(c.source->get_progresive(), k.progressive && k.info);
        EXPECT_TRUE(c.status.codes().empty());
    }
}

// A refusal ends the pull with one stop code, chosen by status: 1, 2 and 4 share one, 3 and 5
// another, 8 and 10 have their own, and the rest of the statuses listed give STOP_REFUSED. Replies
// that cannot be read give STOP_REFUSED too.
TEST_F(PullSource, RefusalsAndUnreadableRepliesFailWithTheirStopCodes) {
    Bytes no_nul = sw::pull_redirect("127.0.0.2");
    // Drops the last byte, the NUL that ends the host name.
    no_nul.pop_back();
    const struct {
        const char* name;
        Bytes body;
        uint32_t code;
        std::string line;
    } cases[] = {
        {"1", sw::pull_refuse(1), STOP_UNAVAILABLE, "error - 1"},
        {"2", sw::pull_refuse(2), STOP_UNAVAILABLE, "error - 2"},
        {"3", sw::pull_refuse(3), STOP_REPLY_STATUS_3_5, "error - 3"},
        {"4", sw::pull_refuse(4), STOP_UNAVAILABLE, "error - 4"},
        {"5", sw::pull_refuse(5), STOP_REPLY_STATUS_3_5, "error - 5"},
        {"6", sw::pull_refuse(6), STOP_REFUSED, "error - 6"},
        {"8", sw::pull_refuse(8), STOP_REPLY_STATUS_8, "error - 8"},
        {"9", sw::pull_refuse(9), STOP_REFUSED, "error - 9"},
        {"10", sw::pull_refuse(10), STOP_REPLY_STATUS_10, "error - 10"},
        {"11", sw::pull_refuse(11), STOP_REFUSED, "error - 11"},
        {"12", sw::pull_refuse(12), STOP_REFUSED, "error - 12"},
        {"negative", sw::pull_refuse(0xFFFFFFFF), STOP_REFUSED, "error - -1"},
        {"accepted without its SSRC", sw::pull_refuse(0), STOP_REFUSED, "(101) too short"},
        {"block cut short", sw::pull_accept({R, block(), 0, false, 0, 1260}), STOP_REFUSED,
         "(101) too short"},
        {"redirect without NUL", no_nul, STOP_REFUSED, "(101) host without NUL"},
    };
    ScriptedServer server;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Replaces the answer of the previous row, so it must be set before this row's client
        // starts.
        server.answer(sw::PULL_SOURCE, bytes_answer(k.body));
        Client& c = client();
        // A new capture per row, so that the counts below cover this row alone.
        LogCapture log(LOG_INFO);
        ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
        ASSERT_TRUE(wait_until([&] { return !c.status.codes().empty(); }));
        // The code is visible before the handler has returned; after this pass a second code or
        // log line would be there to be counted.
        sync();
        EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{k.code});
        EXPECT_EQ(log.count("pull_source::on_ravo_reply"), 1u);
        EXPECT_EQ(log.count(k.line), 1u);
        // A failed pull does not call the data handler, not even with a null information.
        EXPECT_TRUE(c.data.infos().empty());
    }
}

TEST_F(PullSourceLive, RedirectsFollowWithANewPortEachAndReportNothing) {
    ScriptedServer first("127.0.0.1");
    // A redirect names a host without a port, so the client keeps the port it was started with.
    // The second and third servers therefore listen on the first one's port number at other
    // loopback addresses.
    ScriptedServer second("127.0.0.2", first.port());
    ScriptedServer third("127.0.0.3", first.port());
    first.answer(sw::PULL_SOURCE, redirect_answer("127.0.0.2"));
    second.answer(sw::PULL_SOURCE, redirect_answer("127.0.0.3"));
    third.answer(sw::PULL_SOURCE, accept_answer({R, block(100)}));
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", first.port()));

    const Record one = first_pull(first), two = first_pull(second), three = first_pull(third);
    // Each pull records its SSRC as the previous one, and the next moves on by one: T, T + 1, T +
    // 2 in the headers and 0, T, T + 1 in the previous field.
    EXPECT_EQ(one.header.ssrc, T);
    EXPECT_EQ(two.header.ssrc, T + 1);
    EXPECT_EQ(three.header.ssrc, T + 2);
    EXPECT_EQ(previous_field(one), 0u);
    EXPECT_EQ(previous_field(two), T);
    EXPECT_EQ(previous_field(three), T + 1);
    // Comparing all three pairs also catches a third pull that goes back to the first local port.
    EXPECT_NE(one.peer_port, two.peer_port);
    EXPECT_NE(two.peer_port, three.peer_port);
    EXPECT_NE(one.peer_port, three.peer_port);

    // Data from the last server shows that the receiver works after two changes of socket. The
    // rate matches the 100 in its block, and the 20 indexes must arrive in order from 0.
    ScriptedServer::Data data;
    data.rate = 100;
    data.count = 20;
    third.start_data(data);
    ASSERT_TRUE(wait_until([&] { return c.data.indexes().size() == 20; }));
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 20; ++i) expected.push_back(i);
    EXPECT_EQ(c.data.indexes(), expected);
    // One call in total: following a redirect does not announce a null information, whereas a
    // server's re-pull does.
    ASSERT_EQ(c.data.infos().size(), 1u);
    EXPECT_NE(c.data.infos()[0], nullptr);
    EXPECT_TRUE(c.status.codes().empty());
}

// The server redirects to itself, so the client would go round endlessly without a limit. The
// first pull and eight followed redirects make nine requests; the redirect that answers the ninth
// is not followed and ends in STOP_REFUSED.
TEST_F(PullSource, TheNinthRedirectInARowFails) {
    ScriptedServer server;
    server.answer(sw::PULL_SOURCE, redirect_answer("127.0.0.1"));
    Client& c = client();
    LogCapture log(LOG_WARNING);
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    ASSERT_TRUE(wait_until([&] { return !c.status.codes().empty(); }));
    sync();
    EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{STOP_REFUSED});
    EXPECT_EQ(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 9u);
    EXPECT_EQ(log.count("redirected 8 times in a row, failed."), 1u);
}

// A re-pull request arrives on a running stream. The client acknowledges it, tells the handler
// with a null information that the stream is over, and connects to the named host from a timer.
// The frozen clock makes the gap between these steps visible.
TEST_F(PullSource, ServerRepullIsAnsweredFromTheOldPortThenPullsAgain) {
    ScriptedServer first("127.0.0.1");
    ScriptedServer second("127.0.0.2", first.port());
    first.answer(sw::PULL_SOURCE, accept_answer({R, block()}));
    second.answer(sw::PULL_SOURCE, accept_answer({R2, block(600)}));
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", first.port()));
    const Record pulled = first_pull(first);
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 1; }));

    first.send_request(sw::repull_source("127.0.0.2"), ScriptedServer::Mode::RESENT);
    Record ack;
    ASSERT_TRUE(first.wait_for(
        [](const Record& r) { return r.inbound && r.control && r.header.type == sw::RESEND_REPLY; }, 1, 5000,
        &ack));
    // The acknowledgement must leave from the socket and with the SSRC of the stream being given
    // up, since the server knows the client by these.
    EXPECT_EQ(ack.peer_port, pulled.peer_port);
    EXPECT_EQ(ack.header.ssrc, R);
    // The first 12 bytes are the header; what follows must be a reply to REPULL_SOURCE with status
    // 0.
    EXPECT_EQ(Bytes(ack.bytes.begin() + 12, ack.bytes.end()), sw::status_reply(sw::REPULL_SOURCE, 0));
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 2; }));
    EXPECT_EQ(c.data.infos()[1], nullptr);
    // Nothing connects before the thread polls its timers again.
    sync();
    EXPECT_TRUE(second.records(ScriptedServer::inbound(sw::PULL_SOURCE)).empty());

    // 110 ms is over the poll interval, so this pass runs the timer that starts the connect.
    step();
    const Record again = first_pull(second);
    // The accepted stream's SSRC was R, so the new pull goes out with R + 1 and names R as the
    // previous one.
    EXPECT_EQ(again.header.ssrc, R + 1);
    EXPECT_EQ(previous_field(again), R);
    EXPECT_NE(again.peer_port, pulled.peer_port);
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 3; }));
    ASSERT_NE(c.data.infos()[2], nullptr);
    // 600 is the rate in the second server's block, so the information is from the new stream and
    // not a repeat of the old.
    EXPECT_EQ(c.data.infos()[2]->packet_rate, 600);
    sync();
    EXPECT_EQ(c.previous_ssrc, R2);
    EXPECT_TRUE(c.status.codes().empty());
}

TEST_F(PullSource, RepullWithoutNulIsDropped) {
    ScriptedServer server;
    server.answer(sw::PULL_SOURCE, accept_answer({R, block()}));
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 1; }));
    Bytes request = sw::repull_source("127.0.0.2");
    // Without its last byte the host name has no terminating NUL, and the request must be ignored.
    request.pop_back();
    LogCapture log(LOG_WARNING);
    server.send_request(request, ScriptedServer::Mode::SINGLE);
    ASSERT_TRUE(wait_until([&] { return log.count("(110) host without NUL") == 1; }));
    // A re-pull connects from a timer, so without this step a connect that was wrongly scheduled
    // would go unnoticed. One pull and one information in total show that the stream was left
    // alone.
    step();
    EXPECT_EQ(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 1u);
    EXPECT_EQ(c.data.infos().size(), 1u);
}

TEST_F(PullSource, UnresolvableHostFailsBeforeStartReturns) {
    Client& c = client();
    LogCapture log(LOG_ERROR);
    // Starts as true so that the check below shows start() really returned false.
    bool started = true;
    size_t reported_during_start = 0;
    on_job_thread([&] {
        started = c.source->start(c.network, "nonexistent.invalid", 5004, pool, false, T, true);
        // Counted inside the same job, right after start() returns, so the code must have been
        // reported during the call and not by later work.
        reported_during_start = c.status.codes().size();
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(reported_during_start, 1u);
    EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{STOP_RESOLVE_FAILED});
    EXPECT_EQ(log.count("pull_source::connect host:port = nonexistent.invalid:5004 failed resolving."), 1u);
}

// A redirect never meets an empty pool: its reply frees the buffer of the
// request it answers. The server's re-pull request frees none.
TEST_F(PullSource, NoBufferForTheRequest) {
    ScriptedServer server;
    server.answer(sw::PULL_SOURCE, accept_answer({R, block()}));
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 1; }));
    // Buffers taken out of the pool are kept here so that none can be handed to the source until
    // the end.
    std::vector<CBuffer*> held;
    // Emptied on the job thread and after the accept, when the pull request's own buffer is no
    // longer in use. The loop ends when GetBuffer returns null.
    on_job_thread([&] {
        while (CBuffer* b = c.source->pool()->GetBuffer()) held.push_back(b);
    });
    LogCapture log(LOG_ERROR);
    server.send_request(sw::repull_source("127.0.0.1"), ScriptedServer::Mode::SINGLE);
    // The null information shows that the re-pull is carried out although no buffer was left to
    // acknowledge it. The lack of a buffer at this stage is logged and gives no stop code.
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 2; }));
    sync();
    EXPECT_EQ(log.count("pull_source::on_ravo_message - V2_REPULL_SOURCE - NO BUFFERS!!"), 1u);
    EXPECT_TRUE(c.status.codes().empty());
    // The connect finds no buffer for its request and, with nothing left
    // to expire, fails.
    step();
    // The failure comes one step later, from the connect. No request went out, so no expiry would
    // ever report it; the stop code has to come at once.
    EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{STOP_NETWORK_FAILED});
    EXPECT_EQ(log.count("pull_source::send_pull_source - NO BUFFERS!!"), 1u);
    // Still the one pull from the start: the second was not sent.
    EXPECT_EQ(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 1u);

    // At start the same shortage is a bare false.
    Client& other = client();
    on_job_thread([&] {
        while (CBuffer* b = other.source->pool()->GetBuffer()) held.push_back(b);
    });
    // Unlike an unresolvable host, which returns false and also reports a code, this shortage is
    // told by the return value alone.
    EXPECT_FALSE(start(other, "127.0.0.1", server.port()));
    EXPECT_TRUE(other.status.codes().empty());
    // Released only now, because the shortage has to last through the second client's start.
    for (CBuffer* b : held) b->release();
}

// Each attempt to start the network on a local port fails, and start() gives up with a single stop
// code rather than one per attempt.
TEST_F(PullSource, NoLocalPortFailsWithStopCode4) {
    Client& c = client();
    local_port_counter& ports = pull_source_ports();
    // Every port of the range taken is too many to arrange; one network
    // that cannot start at all fails each attempt the same way.
    c.network->configure_multicast(256);
    // The counter is not the test's own, so the check compares it with a value read just before
    // the start, not with a fixed port.
    const int before = ports.next();
    EXPECT_FALSE(start(c, "127.0.0.1", 5004));
    EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{STOP_NETWORK_FAILED});
    EXPECT_EQ(ports.next(), before);
}

// With reconnect set, a refused pull is repeated by the source itself after a delay that doubles
// from 2 s and stays at 32 s. The clock moves in small steps, and a changed local port marks the
// moment of each new connect.
TEST_F(PullSource, OwnRepullsBackOffTo32SecondsUntilStopped) {
    ScriptedServer server;
    server.answer(sw::PULL_SOURCE, bytes_answer(sw::pull_refuse(1)));
    Client& c = client();
    const int64_t begun_us = Clock::monotonic_us();
    ASSERT_TRUE(start(c, "127.0.0.1", server.port(), true));
    // Every connect binds a new local port: that tells when one ran.
    auto local_port = [&] {
        uint16_t port = 0;
        // Asked on the job thread, which is the one that rebinds the network.
        on_job_thread([&] { port = c.network->getPort(0); });
        return port;
    };
    uint16_t port = local_port();
    // The first pull happens during start(), at time 0. Seven more give the seven gaps compared
    // below.
    std::vector<int64_t> pulls_ms = {0};
    // The seven delays add up to 126 s, so the limit of 150 s leaves room for the steps and still
    // ends the loop if no pull comes.
    while (pulls_ms.size() < 8 && Clock::monotonic_us() - begun_us < 150000000) {
        // Each refusal is in before the clock moves on.
        ASSERT_TRUE(server.wait_for(ScriptedServer::outbound(sw::PULL_SOURCE), pulls_ms.size(), 5000));
        // The server having sent its refusal does not mean the client has handled it. This lets
        // the job thread take it in and set its timer before time moves, or the gap would be
        // measured from the wrong point.
        sync();
        do {
            step(250);
        } while (local_port() == port && Clock::monotonic_us() - begun_us < 150000000);
        port = local_port();
        pulls_ms.push_back((Clock::monotonic_us() - begun_us) / 1000);
    }
    ASSERT_EQ(pulls_ms.size(), 8u);
    const int64_t delays_s[] = {2, 4, 8, 16, 32, 32, 32};
    for (size_t i = 0; i < 7; ++i) {
        const int64_t gap = pulls_ms[i + 1] - pulls_ms[i];
        EXPECT_GE(gap, delays_s[i] * 1000) << i;
        // The clock moves by 250 ms and the thread polls at intervals of 100 ms, so a pull can be
        // seen late by a few hundred milliseconds. It must not be early at all.
        EXPECT_LT(gap, delays_s[i] * 1000 + 400) << i;
    }
    ASSERT_TRUE(server.wait_for(ScriptedServer::outbound(sw::PULL_SOURCE), 8, 5000));
    sync();
    // One request per connect: an expired or resent request would raise this count.
    EXPECT_EQ(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 8u);
    // Eight refusals and no stop code: while the source reconnects by itself, a refusal is not
    // reported.
    EXPECT_TRUE(c.status.codes().empty());

    // Stopped while the next re-pull waits: none follows.
    on_job_thread([&] { c.source->stop(); });
    // 160 steps of 250 ms are 40 s, longer than the 32 s delay that was pending at the stop.
    for (int i = 0; i < 160; ++i) step(250);
    EXPECT_EQ(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 8u);
}

TEST_F(PullSource, AcceptedWithoutDataHandler) {
    ScriptedServer server;
    server.answer(sw::PULL_SOURCE, accept_answer({R, block()}));
    // The false leaves the source without a data handler, so the accept has nobody to give the
    // stream information to and must still create the receiver.
    Client& c = client(unset_qos(), false);
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    // The data log stays empty here, so the wait watches query_qos, which turns true once there is
    // a receiver.
    ASSERT_TRUE(wait_until([&] {
        QoSSettings qos;
        return c.source->query_qos(qos);
    }));
    EXPECT_TRUE(c.status.codes().empty());
}

TEST_F(PullSourceLive, DataFlowsOnceTheInformationMakesTheReceiver) {
    ScriptedServer server;
    sw::PullAccept accept;
    accept.ssrc = R;
    // 21 bytes is the form without a block: the pull is accepted, but nothing yet describes the
    // stream.
    accept.length = 21;
    server.answer(sw::PULL_SOURCE, accept_answer(accept));
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 1; }));

    ScriptedServer::Data early;
    early.rate = 200;
    early.count = 10;
    server.start_data(early);
    // Waits until the ten early packets are sent, so that they precede the information and meet a
    // source without a receiver.
    ASSERT_TRUE(wait_until([&] { return server.data_sent() == 10; }));
    server.send_request(sw::source_info(1, block(200)), ScriptedServer::Mode::RESENT);
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 2; }));
    // The early packets are dropped, not kept for later: the receiver's arrival does not bring
    // them back.
    EXPECT_TRUE(c.data.indexes().empty());

    ScriptedServer::Data later;
    later.rate = 200;
    later.count = 20;
    // The sequence goes on at 10, where the early packets ended, and the timestamp does too: 10
    // packets of 450 ticks make 4500. The index jumps to 100 instead, so a packet's origin can be
    // read from it: 100 to 119 are the later ones.
    later.first_seq = 10;
    later.first_index = 100;
    later.first_timestamp = 10 * 450;
    server.start_data(later);
    ASSERT_TRUE(wait_until([&] { return c.data.indexes().size() == 20; }));
    EXPECT_EQ(c.data.indexes().front(), 100u);
    EXPECT_EQ(c.data.indexes().back(), 119u);
    EXPECT_TRUE(c.status.codes().empty());
}

// Host threads read and change the QoS and statistics while the job thread
// redirects, accepts, re-pulls and stops.
TEST_F(PullSourceLive, HostCallsDuringRedirectsRepullsAndStop) {
    ScriptedServer first("127.0.0.1");
    ScriptedServer second("127.0.0.2", first.port());
    first.answer(sw::PULL_SOURCE, redirect_answer("127.0.0.2"));
    second.answer(sw::PULL_SOURCE, accept_answer({R, block()}));
    Client& c = client();
    // Atomic because the test thread sets it while the host thread reads it in its loop.
    std::atomic<bool> done{false};
    // Started before the pull, so the calls also meet a source that has no receiver yet. Their
    // results are ignored: query_qos may rightly return false between streams. What counts is that
    // they overlap with the job thread replacing its receiver.
    std::thread host([&] {
        while (!done.load()) {
            QoSSettings qos;
            c.source->query_qos(qos);
            QoSSettings change = unset_qos(100);
            change.rtt = 40;
            change.jitter = 30;
            c.source->update_qos(change);
            NetRecvStats net;
            ArqRecvStats arq;
            c.source->get_recv_stats(&net, &arq);
        }
    });
    ASSERT_TRUE(start(c, "127.0.0.1", first.port()));
    ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 1; }));
    for (int round = 0; round < 3; ++round) {
        second.send_request(sw::repull_source("127.0.0.2"), ScriptedServer::Mode::RESENT);
        // The first accept gives one information. Each re-pull adds two, a null one and the new
        // stream's, so the counts to wait for are 3, 5 and 7.
        ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == size_t(3 + 2 * round); }));
    }
    // The stop runs while the host thread is still calling. Ending that thread first would leave
    // this overlap out of the test.
    on_job_thread([&] { c.source->stop(); });
    done = true;
    // Joined before done leaves scope and before TearDown destroys the client, since the thread
    // uses both by reference.
    host.join();
    EXPECT_TRUE(c.status.codes().empty());
}

}  // namespace
