// The download source against scripted servers on loopback addresses, with
// the job thread running. Most tests keep the fake clock frozen: datagrams
// still flow (the network's receive job runs on every pass) while no timer
// fires unless the test moves the clock, so no request is resent behind its
// back. Tests that stream data run on the real clock.

#include "sources/download_source.h"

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
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"
#include "support/wait.h"

namespace sw = server_wire;

namespace {

using Bytes = std::vector<uint8_t>;
using Record = ScriptedServer::Record;

// The stream's SSRC, a second one, and a connect SSRC other than the
// session's 0.
constexpr uint32_t R = 0x5EED0001;
constexpr uint32_t R2 = 0x5EED0002;
constexpr uint32_t T = 0x10203040;
const char* const PATH = "a/b.ts";

// The source with what only the network source sees, and a way to take the
// last free buffer just before a reply is handled.
class PeekSource : public download_source {
public:
    using download_source::download_source;
    bool file_transfer() const { return m_file_transfer; }
    void on_ravo_reply(CBuffer* reply) override {
        if (starve) {
            while (CBuffer* b = m_pool->GetBuffer()) taken.push_back(b);
        }
        download_source::on_ravo_reply(reply);
    }
    void give_back() {
        for (CBuffer* b : taken) b->release();
        taken.clear();
    }
    bool starve = false;
    std::vector<CBuffer*> taken;
};

QoSSettings unset_qos(uint32_t max_latency = 3000) {
    QoSSettings qos;
    qos.max_latency = max_latency;
    qos.rtt = uint32_t(-1);
    qos.jitter = uint32_t(-1);
    qos.adaptive_latency = true;
    return qos;
}

struct Options {
    QoSSettings qos = unset_qos();
    bool file_transfer = false;
    bool progressive = true;
    int cache_size = -1;
    std::string path = PATH;
    bool serialize = false;
};

constexpr int NO_ECHO = 0x7FFFFFFF;

// Answers the download request with accept.ssrc, which the server sends in
// from then on. The echo is the request's sender time less echo_age_ms.
ScriptedServer::Answer accept_answer(sw::DownloadAccept accept, int echo_age_ms = 12) {
    ScriptedServer::Answer answer;
    answer.echo_ssrc = true;
    answer.body = [accept, echo_age_ms](const Record& request) {
        sw::DownloadAccept reply = accept;
        uint32_t sent = 0;
        if (sw::read_download_sender_time(request.bytes, sent)) reply.echo = sent - uint32_t(echo_age_ms);
        return sw::download_accept(reply);
    };
    answer.switch_ssrc = true;
    answer.then_ssrc = accept.ssrc;
    return answer;
}

ScriptedServer::Answer silent() {
    ScriptedServer::Answer answer;
    answer.silent = true;
    return answer;
}

ScriptedServer::Answer bytes_answer(const Bytes& body) {
    ScriptedServer::Answer answer;
    answer.echo_ssrc = true;
    answer.body = [body](const Record&) { return body; };
    return answer;
}

// The older request's acceptance in the pull reply's form.
ScriptedServer::Answer old_accept(sw::PullAccept accept, int echo_age_ms = NO_ECHO) {
    ScriptedServer::Answer answer;
    answer.echo_ssrc = true;
    answer.body = [accept, echo_age_ms](const Record& request) {
        sw::PullAccept reply = accept;
        uint32_t sent = 0;
        if (echo_age_ms != NO_ECHO && sw::read_pull_sender_time(request.bytes, sent))
            reply.echo = sent - uint32_t(echo_age_ms);
        return sw::pull_accept(reply);
    };
    answer.switch_ssrc = true;
    answer.then_ssrc = accept.ssrc;
    return answer;
}

Bytes block(uint16_t packet_rate) {
    Bytes b = sw::info_block(0x3C);
    b[740] = uint8_t(packet_rate);
    b[741] = uint8_t(packet_rate >> 8);
    return b;
}

uint32_t u32_at(const Record& r, size_t body_offset) { return sw::get_u32(&r.bytes[sw::at(body_offset)]); }

// One client's source with its own network object, handlers and previous
// SSRC, as a session holds them.
struct Client {
    Client(client_thread& thread, std::shared_ptr<CBufferPool> pool, const Options& options)
        : network(std::make_shared<UDPNetworkSimple>(thread, pool, false, -1.0f)),
          source(std::make_shared<PeekSource>(&status, *thread.m_io_service, options.path, stream_guid("b.ts", 4),
                                              previous_ssrc)) {
        source->set_data_handler(&data);
        source->configure(node_guid("node-1", 6), session_guid("sess-1", 6), options.qos, options.serialize, 0, "eth0",
                          options.file_transfer, options.progressive, options.cache_size, 1500);
    }
    ~Client() { source->give_back(); }

    StatusLog status;
    DataLog data;
    unsigned long previous_ssrc = 0;
    std::shared_ptr<UDPNetworkSimple> network;
    std::shared_ptr<PeekSource> source;
};

class DownloadSource : public ::testing::Test {
protected:
    explicit DownloadSource(bool fake_clock = true) : m_fake_clock(fake_clock) {}

    void SetUp() override {
        if (m_fake_clock) FakeClock::enable();
        pool->set_size(1024);
        thread.start();
    }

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

    Client& client(const Options& options = Options()) {
        clients.push_back(std::make_unique<Client>(thread, pool, options));
        return *clients.back();
    }

    bool start(Client& c, const std::string& host, uint16_t port, unsigned long ssrc = 0) {
        bool started = false;
        on_job_thread([&] { started = c.source->start(c.network, host, port, pool, ssrc); });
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

    Record first(const ScriptedServer& server, uint32_t id, size_t n = 1) {
        Record r;
        EXPECT_TRUE(server.wait_for(ScriptedServer::inbound(id), n, 5000, &r));
        return r;
    }

    bool connected(Client& c) {
        return wait_until([&] { return c.data.infos().size() == 1; }) && (sync(), true);
    }

    client_thread thread;
    std::shared_ptr<CBufferPool> pool = std::make_shared<CBufferPool>(1452, 0);
    std::vector<std::unique_ptr<Client>> clients;

private:
    bool m_fake_clock;
};

class DownloadSourceLive : public DownloadSource {
protected:
    DownloadSourceLive() : DownloadSource(false) {}
};

TEST_F(DownloadSource, TheRequestAsksForThePathAtTheConfiguredSpeed) {
    const struct {
        const char* name;
        bool file_transfer, progressive;
        uint8_t speed;
    } cases[] = {
        {"file transfer", true, true, 2},
        {"file transfer alone", true, false, 2},
        {"progressive", false, true, 1},
        {"neither", false, false, 0},
    };
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, accept_answer({R}));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server.clear_records();
        Options options;
        options.file_transfer = k.file_transfer;
        options.progressive = k.progressive;
        Client& c = client(options);
        c.previous_ssrc = 0x777;
        ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
        const Record request = first(server, sw::DOWNLOAD_SOURCE);
        EXPECT_EQ(request.header.type, sw::RESEND_REQUEST);
        EXPECT_EQ(request.header.ssrc, 0u);  // the session's ssrc 0 stands
        ASSERT_EQ(request.bytes.size(), 230u);
        EXPECT_EQ(Bytes(request.bytes.begin() + 12, request.bytes.begin() + 24),
                  hex_bytes("1f 11 4a bf da 00 00 00 7b 00 00 00"));
        EXPECT_EQ(u32_at(request, 16), 10u);
        EXPECT_EQ(u32_at(request, 186), 0x777u);
        EXPECT_EQ(request.bytes[sw::at(198)], k.speed);
        EXPECT_EQ(u32_at(request, 199), 0xFFFFFFFFu);
        EXPECT_EQ(Bytes(request.bytes.begin() + sw::at(207), request.bytes.end()),
                  hex_bytes("17 0e 07 00 61 2f 62 2e 74 73 00"));
        ASSERT_TRUE(connected(c));
        EXPECT_EQ(c.previous_ssrc, R);
        EXPECT_TRUE(c.status.codes().empty());
    }
}

TEST_F(DownloadSource, ConnectsSsrcEqualToThePreviousOneMovesOn) {
    const struct {
        unsigned long previous;
        unsigned long ssrc;
        uint32_t header;
    } cases[] = {{T, T, T + 1}, {0xFFFFFFFF, 0xFFFFFFFF, 0}, {T + 5, T, T}, {0, 0, 0}};
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, silent());
    for (const auto& k : cases) {
        server.clear_records();
        Client& c = client();
        c.previous_ssrc = k.previous;
        ASSERT_TRUE(start(c, "127.0.0.1", server.port(), k.ssrc));
        const Record request = first(server, sw::DOWNLOAD_SOURCE);
        EXPECT_EQ(request.header.ssrc, k.header) << k.previous;
        EXPECT_EQ(u32_at(request, 186), uint32_t(k.previous));
        // The channel's SSRC replaces the previous one once the request is out.
        EXPECT_EQ(c.previous_ssrc, k.header);
    }
}

struct AcceptCase {
    const char* name;
    uint8_t speed;
    uint16_t packet_rate;
    uint32_t server_latency;
    int echo_age_ms;
    QoSSettings configured;
    bool progressive, file_transfer;
    uint32_t rate_limit, max_latency, rtt, jitter;
    bool speed_line;
};

TEST_F(DownloadSource, AcceptedReplySetsFlagsQosAndReceiver) {
    QoSSettings configured = unset_qos();
    configured.rtt = 120;
    configured.jitter = 40;
    const AcceptCase cases[] = {
        {"normal speed", 0, 400, 3000, 12, unset_qos(), false, false, 400, 3000, 30, 50, false},
        {"progressive", 1, 400, 3000, 12, unset_qos(), true, false, 400, 3000, 30, 50, false},
        {"file transfer", 2, 400, 3000, 12, unset_qos(), true, true, 400, 3000, 30, 50, false},
        {"unknown speed", 3, 400, 3000, 12, unset_qos(), false, false, 400, 3000, 30, 50, true},
        {"rate not stated", 1, 0, 3000, 12, unset_qos(), true, false, 1024, 3000, 30, 50, false},
        {"rate over the cap", 1, 40000, 3000, 12, unset_qos(), true, false, 32768, 3000, 30, 50, false},
        {"server latency 0", 1, 400, 0, 12, unset_qos(), true, false, 400, 1, 30, 50, false},
        {"server latency 20000", 1, 400, 20000, 12, unset_qos(), true, false, 400, 8000, 30, 50, false},
        {"a slow round trip", 1, 400, 3000, 600, unset_qos(), true, false, 400, 3000, 600, 200, false},
        {"configured values stay", 1, 400, 3000, 600, configured, true, false, 400, 3000, 120, 40, false},
        // The wall clock stepped back between request and reply.
        {"echo from the future", 1, 400, 2000, -1000, unset_qos(), true, false, 400, 2000, 2000, 666, false},
    };
    ScriptedServer server;
    for (const AcceptCase& k : cases) {
        SCOPED_TRACE(k.name);
        sw::DownloadAccept accept;
        accept.ssrc = R;
        accept.speed = k.speed;
        accept.packet_rate = k.packet_rate;
        accept.max_latency = k.server_latency;
        server.answer(sw::DOWNLOAD_SOURCE, accept_answer(accept, k.echo_age_ms));
        server.set_ssrc(0);
        Options options;
        options.qos = k.configured;
        // Configured flags the reply's speed must override.
        options.file_transfer = !k.file_transfer;
        options.progressive = !k.progressive;
        Client& c = client(options);
        LogCapture log(LOG_ERROR);
        ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
        ASSERT_TRUE(connected(c));
        QoSSettings qos;
        ASSERT_TRUE(c.source->query_qos(qos));
        EXPECT_EQ(qos.rtt, k.rtt);
        EXPECT_EQ(qos.jitter, k.jitter);
        EXPECT_EQ(c.source->max_latency(), k.max_latency);
        EXPECT_EQ(c.source->max_packet_rate(), k.rate_limit);
        EXPECT_EQ(c.source->get_progresive(), k.progressive);
        EXPECT_EQ(c.source->file_transfer(), k.file_transfer);
        EXPECT_EQ(log.count("download_source::on_ravo_reply - unexpected speed value. path= a/b.ts"),
                  k.speed_line ? 1u : 0u);
        EXPECT_EQ(c.previous_ssrc, R);
        EXPECT_EQ(c.source->get_ssrc(), 0u);
        EXPECT_TRUE(c.status.codes().empty());
    }
}

TEST_F(DownloadSource, TheReplyBuildsTheStreamInformation) {
    const struct {
        int32_t duration_ms;
        std::string duration_bytes;
    } cases[] = {{1999, "01 00 00 00"}, {-1500, "ff ff ff ff"}, {999, "00 00 00 00"}, {7200000, "20 1c 00 00"}};
    ScriptedServer server;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.duration_ms);
        sw::DownloadAccept accept;
        accept.ssrc = R;
        accept.packet_rate = 0x0203;
        accept.cache_hint = 0x04050607;
        accept.max_latency = 3000;
        accept.pair[0] = 0x11121314;
        accept.pair[1] = 0x21222324;
        accept.duration_ms = k.duration_ms;
        accept.speed = 1;
        accept.stream_type = 0x0E;
        server.answer(sw::DOWNLOAD_SOURCE, accept_answer(accept));
        server.set_ssrc(0);
        Client& c = client();
        ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
        ASSERT_TRUE(connected(c));
        Bytes expected(SourceInfo::SIZE, 0);
        const Bytes fields = hex_bytes("03 02 | 07 06 05 04 | 14 13 12 11 | 24 23 22 21");
        std::copy(fields.begin(), fields.end(), expected.begin() + 740);
        const Bytes duration = hex_bytes(k.duration_bytes);
        std::copy(duration.begin(), duration.end(), expected.begin() + 1235);
        expected[1239] = 0x0E;
        ASSERT_EQ(c.data.infos().size(), 1u);
        EXPECT_EQ(c.data.infos()[0], c.source->get_info());
        EXPECT_TRUE(c.source->has_info());
        Bytes held(SourceInfo::SIZE);
        c.source->get_info()->write(held.data(), held.size());
        EXPECT_EQ(held, expected);
    }
}

TEST_F(DownloadSource, KeepAlivesBeginAbout550MsAfterTheReply) {
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, accept_answer({R}));
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    ASSERT_TRUE(connected(c));
    for (int i = 0; i < 4; ++i) step();
    EXPECT_TRUE(server.records(ScriptedServer::inbound(sw::KEEP_ALIVE)).empty());
    step();
    step();
    const Record keep_alive = first(server, sw::KEEP_ALIVE);
    EXPECT_EQ(keep_alive.header.ssrc, R);
    EXPECT_TRUE(c.status.codes().empty());
}

// The older request as a server that knows no other form receives it.
void expect_older_request(const Record& request, uint32_t previous) {
    ASSERT_EQ(request.bytes.size(), 287u);
    EXPECT_EQ(request.header.type, sw::RESEND_REQUEST);
    EXPECT_EQ(Bytes(request.bytes.begin() + 12, request.bytes.begin() + 32),
              hex_bytes("1e 11 4a bf 13 01 00 00 65 00 00 00 02 00 00 00 05 00 00 00"));
    EXPECT_EQ(u32_at(request, 249), previous);
    EXPECT_EQ(request.bytes[sw::at(264)], 1);  // progressive
    EXPECT_EQ(request.bytes[sw::at(265)], 0);  // no reconnect of its own
    EXPECT_EQ(request.bytes[sw::at(266)], 0);  // no file transfer
    EXPECT_EQ(u32_at(request, 267), 0xFFFFFFFFu);
    EXPECT_EQ(u32_at(request, 271), 0u);
}

TEST_F(DownloadSource, UseTheOlderFormThenItsAcceptedReplyConnects) {
    const struct {
        const char* name;
        sw::PullAccept accept;
        int echo_age_ms;
        bool info;
        uint32_t rate_limit, max_latency, rtt, jitter;
    } cases[] = {
        {"with a block", {R, block(500), 0, true, 700, 1270}, 12, true, 500, 700, 30, 50},
        {"block, no echo", {R, block(40000), 0, true, 0, 1261}, NO_ECHO, true, 32768, 3000, 200, 66},
        {"without a block", {R, {}, 0, true, 0, 21}, NO_ECHO, false, 1024, 3000, 200, 66},
        {"server latency 0", {R, block(500), 0, true, 0, 1270}, 12, true, 500, 1, 30, 50},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ScriptedServer server;
        server.answer(sw::DOWNLOAD_SOURCE, bytes_answer(sw::status_reply(sw::DOWNLOAD_SOURCE, 2)));
        server.answer(sw::PULL_SOURCE, old_accept(k.accept, k.echo_age_ms));
        Client& c = client();
        c.previous_ssrc = 0x777;
        ASSERT_TRUE(start(c, "127.0.0.1", server.port(), T));
        const Record download = first(server, sw::DOWNLOAD_SOURCE);
        EXPECT_EQ(u32_at(download, 186), 0x777u);
        const Record older = first(server, sw::PULL_SOURCE);
        expect_older_request(older, T);
        EXPECT_EQ(older.header.ssrc, T);
        EXPECT_EQ(older.peer_port, download.peer_port);
        ASSERT_TRUE(connected(c));
        ASSERT_EQ(c.data.infos().size(), 1u);
        EXPECT_EQ(c.data.infos()[0] != nullptr, k.info);
        EXPECT_EQ(c.source->has_info(), k.info);
        QoSSettings qos;
        ASSERT_TRUE(c.source->query_qos(qos));
        EXPECT_EQ(qos.rtt, k.rtt);
        EXPECT_EQ(qos.jitter, k.jitter);
        EXPECT_EQ(c.source->max_latency(), k.max_latency);
        EXPECT_EQ(c.source->max_packet_rate(), k.rate_limit);
        // The flags stay as configured: the older reply's own is not read.
        EXPECT_TRUE(c.source->get_progresive());
        EXPECT_EQ(c.previous_ssrc, R);
        EXPECT_EQ(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 1u);

        for (int i = 0; i < 6; ++i) step();
        EXPECT_EQ(first(server, sw::KEEP_ALIVE).header.ssrc, R);
        EXPECT_TRUE(c.status.codes().empty());
    }
}

TEST_F(DownloadSource, EachUseTheOlderFormReplySendsOneOlderRequest) {
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, bytes_answer(sw::status_reply(sw::DOWNLOAD_SOURCE, 2)));
    server.answer(sw::PULL_SOURCE, silent());
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", server.port(), T));
    first(server, sw::PULL_SOURCE);
    sync();
    EXPECT_EQ(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 1u);
    // The server repeats its answer on a request the source sends again:
    // one more older request, not two.
    on_job_thread([&] { EXPECT_TRUE(c.source->send_connect_request()); });
    first(server, sw::PULL_SOURCE, 2);
    sync();
    EXPECT_EQ(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 2u);
    EXPECT_TRUE(c.status.codes().empty());
}

TEST_F(DownloadSource, OlderReplyRefusalsFailAndNoRedirectIsFollowed) {
    const struct {
        const char* name;
        Bytes body;
        uint32_t code;
    } cases[] = {
        {"1", sw::pull_refuse(1), STOP_UNAVAILABLE},
        {"2", sw::pull_refuse(2), STOP_UNAVAILABLE},
        {"3", sw::pull_refuse(3), STOP_REPLY_STATUS_3_5},
        {"4", sw::pull_refuse(4), STOP_UNAVAILABLE},
        {"5", sw::pull_refuse(5), STOP_REPLY_STATUS_3_5},
        {"6", sw::pull_refuse(6), STOP_REFUSED},
        {"redirect", sw::pull_redirect("127.0.0.2"), STOP_UNAVAILABLE},
        {"8", sw::pull_refuse(8), STOP_REPLY_STATUS_8},
        {"9", sw::pull_refuse(9), STOP_REFUSED},
        {"10", sw::pull_refuse(10), STOP_REPLY_STATUS_10},
        {"11", sw::pull_refuse(11), STOP_REFUSED},
        {"12", sw::pull_refuse(12), STOP_REFUSED},
        {"accepted without its SSRC", sw::pull_refuse(0), STOP_REFUSED},
        {"block cut short", sw::pull_accept({R, block(500), 0, false, 0, 1260}), STOP_REFUSED},
    };
    ScriptedServer server;
    ScriptedServer elsewhere("127.0.0.2", server.port());
    server.answer(sw::DOWNLOAD_SOURCE, bytes_answer(sw::status_reply(sw::DOWNLOAD_SOURCE, 2)));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server.answer(sw::PULL_SOURCE, bytes_answer(k.body));
        Client& c = client();
        ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
        ASSERT_TRUE(wait_until([&] { return !c.status.codes().empty(); }));
        step();
        EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{k.code});
        EXPECT_TRUE(c.data.infos().empty());
    }
    EXPECT_TRUE(elsewhere.records().empty());
}

TEST_F(DownloadSource, DownloadRefusalsFailWithTheirStopCodes) {
    const struct {
        uint32_t status;
        uint32_t code;
    } cases[] = {{1, STOP_UNAVAILABLE},     {3, STOP_REPLY_STATUS_3_5}, {4, STOP_UNAVAILABLE},
                 {5, STOP_REPLY_STATUS_3_5}, {6, STOP_REFUSED},          {7, STOP_UNAVAILABLE},
                 {8, STOP_REPLY_STATUS_8},   {9, STOP_REFUSED},          {10, STOP_REPLY_STATUS_10},
                 {11, STOP_REFUSED},         {12, STOP_REFUSED},         {0x80000000, STOP_REFUSED}};
    ScriptedServer server;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.status);
        server.answer(sw::DOWNLOAD_SOURCE, bytes_answer(sw::status_reply(sw::DOWNLOAD_SOURCE, k.status)));
        Client& c = client();
        LogCapture log(LOG_INFO);
        ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
        ASSERT_TRUE(wait_until([&] { return !c.status.codes().empty(); }));
        sync();
        EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{k.code});
        EXPECT_EQ(log.count("download_source::on_ravo_reply V2_DOWNLOAD_SOURCE path = a/b.ts error - " +
                            std::to_string(k.status)),
                  1u);
        EXPECT_TRUE(c.data.infos().empty());
    }
    EXPECT_TRUE(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).empty());
}

TEST_F(DownloadSource, RepliesTooShortForTheirStatusFail) {
    const struct {
        const char* name;
        Bytes body;
        std::string line;
    } cases[] = {
        {"status 0 in 20 bytes", sw::download_accept({R, 0, 0, 0, {}, 0, 0, 0, 0, 20}),
         "(123) too short: 20 body bytes of 48"},
        {"status 0 in 47 bytes", sw::download_accept({R, 0, 0, 0, {}, 0, 0, 0, 0, 47}),
         "(123) too short: 47 body bytes of 48"},
        {"no status", sw::body(sw::DOWNLOAD_SOURCE, {2, 0}), "(123) too short: 14 body bytes of 16"},
    };
    ScriptedServer server;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        server.answer(sw::DOWNLOAD_SOURCE, bytes_answer(k.body));
        Client& c = client();
        LogCapture log(LOG_WARNING);
        ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
        ASSERT_TRUE(wait_until([&] { return !c.status.codes().empty(); }));
        sync();
        EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{STOP_REFUSED});
        EXPECT_EQ(log.count(k.line), 1u);
        EXPECT_TRUE(c.data.infos().empty());
    }
}

TEST_F(DownloadSource, NoReplyFailsWithStopCode3AfterAbout3Seconds) {
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, silent());
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    first(server, sw::DOWNLOAD_SOURCE);
    int64_t waited_ms = 0;
    while (c.status.codes().empty() && waited_ms < 5000) {
        step();
        waited_ms += 110;
    }
    EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{STOP_NO_REPLY});
    EXPECT_GE(waited_ms, 2900);
    EXPECT_LE(waited_ms, 3400);
    EXPECT_GE(server.records(ScriptedServer::inbound(sw::DOWNLOAD_SOURCE)).size(), 20u);
}

TEST_F(DownloadSource, OlderRequestWithoutBufferFails) {
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, bytes_answer(sw::status_reply(sw::DOWNLOAD_SOURCE, 2)));
    Client& c = client();
    c.source->starve = true;
    LogCapture log(LOG_ERROR);
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    ASSERT_TRUE(wait_until([&] { return !c.status.codes().empty(); }));
    sync();
    EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{STOP_NETWORK_FAILED});
    EXPECT_EQ(log.count("download_source::send_old_connect_request - NO BUFFERS!!"), 1u);
    EXPECT_TRUE(server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).empty());
}

TEST_F(DownloadSource, RequestWithoutBufferIsABareFalse) {
    Client& c = client();
    std::vector<CBuffer*> held;
    on_job_thread([&] {
        while (CBuffer* b = c.source->pool()->GetBuffer()) held.push_back(b);
    });
    ScriptedServer server;
    LogCapture log(LOG_ERROR);
    EXPECT_FALSE(start(c, "127.0.0.1", server.port()));
    EXPECT_EQ(log.count("download_source::send_download_source_request - NO BUFFERS!!"), 1u);
    EXPECT_EQ(log.count("download_source::start send_connect_request failed."), 1u);
    EXPECT_TRUE(c.status.codes().empty());
    EXPECT_EQ(c.source->stop_code(), uint32_t(STOP_NONE));
    for (CBuffer* b : held) b->release();
}

TEST_F(DownloadSource, PathLimit) {
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, silent());
    Options longest;
    longest.path = std::string(1023, 'p');
    Client& fits = client(longest);
    ASSERT_TRUE(start(fits, "127.0.0.1", server.port()));
    EXPECT_EQ(first(server, sw::DOWNLOAD_SOURCE).bytes.size(), 1247u);

    ScriptedServer other;
    Options too_long;
    too_long.path = std::string(1024, 'p');
    Client& c = client(too_long);
    LogCapture log(LOG_ERROR);
    const int before = download_source_ports().next();
    EXPECT_FALSE(start(c, "127.0.0.1", other.port()));
    EXPECT_EQ(c.source->stop_code(), uint32_t(STOP_UNAVAILABLE));
    EXPECT_EQ(log.count("download_source::start - path too long"), 1u);
    EXPECT_EQ(download_source_ports().next(), before);
    step();
    EXPECT_TRUE(other.records().empty());
    EXPECT_TRUE(c.status.codes().empty());
}

TEST_F(DownloadSource, UnresolvableHostFailsBeforeStartReturns) {
    Client& c = client();
    LogCapture log(LOG_ERROR);
    bool started = true;
    size_t reported_during_start = 0;
    on_job_thread([&] {
        started = c.source->start(c.network, "nonexistent.invalid", 5004, pool, 0);
        reported_during_start = c.status.codes().size();
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(reported_during_start, 1u);
    EXPECT_EQ(c.status.codes(), std::vector<uint32_t>{STOP_RESOLVE_FAILED});
    EXPECT_EQ(log.count("download_source::connect host:port = nonexistent.invalid:5004 failed resolving."), 1u);
}

TEST_F(DownloadSource, PortSearchIsItsOwnAndWraps) {
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, silent());
    local_port_counter& ports = download_source_ports();
    const int pull_next = pull_source_ports().next();
    ports.set_next(local_port_counter::END - 1);
    Client& c = client();
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    uint16_t bound = 0;
    on_job_thread([&] { bound = c.network->getPort(0); });
    // The last port may be busy on this machine; then the search wrapped.
    EXPECT_TRUE(bound == local_port_counter::END - 1 || bound == local_port_counter::FIRST) << bound;
    EXPECT_EQ(ports.next(), bound == local_port_counter::FIRST ? local_port_counter::FIRST + 1
                                                               : local_port_counter::FIRST);
    EXPECT_EQ(pull_source_ports().next(), pull_next);

    // A network that cannot start at all fails every port once.
    Client& broken = client();
    broken.network->configure_multicast(256);
    const int before = ports.next();
    EXPECT_FALSE(start(broken, "127.0.0.1", server.port()));
    EXPECT_EQ(broken.status.codes(), std::vector<uint32_t>{STOP_NETWORK_FAILED});
    EXPECT_EQ(ports.next(), before);
}

// Streams count numbered packets with 5% seeded loss after an accepted reply
// of the given speed; returns what reached the data handler.
std::vector<uint32_t> numbers(uint32_t n) {
    std::vector<uint32_t> out(n);
    for (uint32_t i = 0; i < n; ++i) out[i] = i;
    return out;
}

class DownloadSourceStream : public DownloadSourceLive {
protected:
    std::vector<uint32_t> stream(uint8_t speed, ScriptedServer::Data script) {
        sw::DownloadAccept accept;
        accept.ssrc = R;
        accept.speed = speed;
        accept.packet_rate = uint16_t(script.rate);
        // Room for several rounds of retransmission on a loaded machine.
        accept.max_latency = 1000;
        server.answer(sw::DOWNLOAD_SOURCE, accept_answer(accept));
        Options options;
        options.qos.rtt = 20;
        options.qos.adaptive_latency = false;
        Client& c = client(options);
        EXPECT_TRUE(start(c, "127.0.0.1", server.port()));
        EXPECT_TRUE(connected(c));
        script.payload_type = sw::PT_PROGRESSIVE;
        script.file_transfer = speed == 2;
        server.start_data(script);
        wait_until([&] { return c.data.indexes().size() >= script.count; }, 30000);
        // Nothing more may come: no copy, no late duplicate.
        wait_until([] { return false; }, 500);
        EXPECT_TRUE(c.status.codes().empty());
        EXPECT_GT(server.records(ScriptedServer::inbound_arq()).size(), 10u);
        return c.data.indexes();
    }

    ScriptedServer server;
};

TEST_F(DownloadSourceStream, ProgressiveEveryPacketOnceAndInOrderAtFivePercentLoss) {
    ScriptedServer::Data script;
    script.rate = 500;
    script.count = 3000;
    script.loss = 0.05;
    script.seed = 21;
    EXPECT_EQ(stream(1, script), numbers(3000));
}

TEST_F(DownloadSourceStream, FileTransferEveryPacketOnceAndInOrderAtFivePercentLoss) {
    ScriptedServer::Data script;
    script.rate = 500;
    script.count = 1500;
    script.loss = 0.05;
    script.seed = 22;
    script.flow = 3;
    EXPECT_EQ(stream(2, script), numbers(1500));
}

// A source that serialises its data handling still delivers, and says so.
TEST_F(DownloadSourceLive, SerializedDataHandling) {
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, accept_answer({R, 500, 0, 300, {}, 0, 1}));
    Options options;
    options.serialize = true;
    Client& c = client(options);
    ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
    EXPECT_EQ(first(server, sw::DOWNLOAD_SOURCE).bytes[sw::at(185)], 2);
    ASSERT_TRUE(connected(c));
    ScriptedServer::Data script;
    script.payload_type = sw::PT_PROGRESSIVE;
    script.rate = 500;
    script.count = 100;
    server.start_data(script);
    ASSERT_TRUE(wait_until([&] { return c.data.indexes().size() >= 100; }));
    EXPECT_EQ(c.data.indexes(), numbers(100));
    on_job_thread([&] { EXPECT_TRUE(c.source->stop()); });
    EXPECT_TRUE(c.status.codes().empty());
}

// Host threads read and change the QoS and statistics while the job thread
// applies accepted replies and stops the sources.
TEST_F(DownloadSourceLive, HostCallsWhileTheReplyIsAppliedAndTheSourceStops) {
    ScriptedServer server;
    server.answer(sw::DOWNLOAD_SOURCE, accept_answer({R, 400, 0, 3000}));
    for (int round = 0; round < 4; ++round) {
        Client& c = client();
        std::atomic<bool> done{false};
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
        ASSERT_TRUE(start(c, "127.0.0.1", server.port()));
        ASSERT_TRUE(wait_until([&] { return c.data.infos().size() == 1; }));
        on_job_thread([&] { c.source->stop(); });
        done = true;
        host.join();
        EXPECT_TRUE(c.status.codes().empty());
    }
}

}  // namespace
