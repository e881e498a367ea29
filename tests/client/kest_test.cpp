// The C interface as a host calls it: every function in every state of the
// client with the edge arguments, the server port choice, the last-error
// codes after real failures. Servers are scripted on 127.0.0.1.

#include "client/kest.h"

#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/c_host.h"
#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"
#include "support/wait.h"
#include "support/watchdog.h"

namespace sw = server_wire;

namespace {

using Record = ScriptedServer::Record;

constexpr uint32_t STREAM_SSRC = 0x5EED0022;

void accept_pulls(ScriptedServer& server, uint8_t stream_type = 0x02, bool progressive = false) {
    sw::PullAccept accept;
    accept.ssrc = STREAM_SSRC;
    accept.block = sw::stream_block(100, stream_type);
    accept.progressive = progressive;
    accept.max_latency = 2000;
    server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
}

void refuse_pulls(ScriptedServer& server, uint32_t status) {
    ScriptedServer::Answer refuse;
    refuse.echo_ssrc = true;
    refuse.body = [status](const Record&) { return sw::pull_refuse(status); };
    server.answer(sw::PULL_SOURCE, refuse);
}

void ignore(ScriptedServer& server, uint32_t message_id) {
    ScriptedServer::Answer silent;
    silent.silent = true;
    server.answer(message_id, silent);
}

// Answers the port test for its own port with result.
void answer_port_test(ScriptedServer& server, uint32_t result) {
    ScriptedServer::Answer answer;
    const uint16_t port = server.port();
    answer.body = [result, port](const Record&) { return sw::port_test_reply(result, port); };
    server.answer(sw::PORT_TEST, answer);
}

class Kest : public ::testing::Test {
protected:
    void SetUp() override { kest_configure_ports(nullptr, 0); }
    void TearDown() override {
        kest_destroy();
        kest_configure_ports(nullptr, 0);
    }

    // Initialised and ready to connect.
    static void start() { ASSERT_TRUE(start_kest("chan", 1000)); }

    static void ports(std::vector<unsigned short> list) { kest_configure_ports(list.data(), int(list.size())); }

    // A host for each round of a test. Hosts outlive the kest_destroy of
    // TearDown, whose disconnect they may hear.
    CHost& fresh_host() { return hosts.emplace_back(); }

    CHost host;
    std::deque<CHost> hosts;
};

// The table: each call with its result in each state.

enum State { UNINITIALISED, IDLE, CONNECTING, CONNECTED, RECONNECTING, IN_CALLBACK, STATES };
const char* const STATE_NAMES[] = {"uninitialised", "idle",         "connecting",
                                   "connected",     "reconnecting", "in a callback"};

struct Row {
    const char* call;
    std::function<int()> run;
    int expected[STATES];
};

char g_buffer[256];
unsigned char g_pdl[4096];

std::vector<Row> table() {
    static int a, b, c, d, next_size;
    static unsigned length, size, words[10];
    static bool flag, audio, key, is_pdl;
    static unsigned long latency, rtt;
    static unsigned long long pts;
    static long long peeked_pts;
    static float fullness;
    static KEST_STREAM_INFO info;
    static const char* names[] = {"chan"};
    static unsigned rates[] = {1000};
    const std::string pdl_file = ::testing::TempDir() + "kest_table.pdl";
    return {
        {"version", [] { return kest_version(&a, &b, &c, &d); }, {0, 0, 0, 0, 0, 0}},
        {"get_last_error", [] { return kest_get_last_error(); }, {-3, 0, 0, 0, -11, 0}},
        {"configure_logging off", [] { return kest_configure_logging(-1, nullptr); }, {-3, 0, 0, 0, 0, 0}},
        {"configure_id", [] { return kest_configure_id("node-22c", "session"); }, {-3, 0, 0, 0, 0, 0}},
        {"configure_id with a tab", [] { return kest_configure_id("node\t22c", nullptr); }, {-3, 1, 1, 1, 1, 1}},
        {"configure_ports none", [] { return kest_configure_ports(nullptr, 0); }, {0, 0, 0, 0, 0, 0}},
        {"configure_error_correction -1", [] { return kest_configure_error_correction(-1); }, {-3, 1, 1, 1, 1, 1}},
        {"configure_error_correction 1000", [] { return kest_configure_error_correction(1000); },
         {-3, 0, 1, 0, 0, 0}},
        {"configure_decryption", [] { return kest_configure_decryption("key", "iv"); }, {-13, -13, -13, -13, -13, -13}},
        {"configure_pdl path and buffer", [pdl_file] { return kest_configure_pdl(4096, pdl_file.c_str(), g_pdl); },
         {-3, 1, 1, 1, 1, 1}},
        {"configure_pdl size 0", [] { return kest_configure_pdl(0, nullptr, nullptr); }, {-3, 1, 4, 4, 4, 4}},
        {"configure_channel", [] { return kest_configure_channel(names, rates, 1, false); }, {-3, 0, 4, 4, 4, 4}},
        {"connect null host", [] { return kest_connect(nullptr, 1, 0, false, nullptr, nullptr, nullptr, nullptr); },
         {-3, 1, 1, 1, 1, -1}},
        {"connect empty host", [] { return kest_connect("", 1, 0, false, nullptr, nullptr, nullptr, nullptr); },
         {-3, 1, 1, 1, 1, -1}},
        {"connect port 0, no list",
         [] { return kest_connect("127.0.0.1", 0, 0, false, nullptr, nullptr, nullptr, nullptr); },
         {-3, 1, 4, 4, 4, -1}},
        {"async_connect null host",
         [] { return kest_async_connect(nullptr, 1, 0, false, nullptr, nullptr, nullptr, nullptr); },
         {-3, 1, 1, 1, 1, 1}},
        {"async_connect port 0, no list",
         [] { return kest_async_connect("127.0.0.1", 0, 0, false, nullptr, nullptr, nullptr, nullptr); },
         {-3, 1, 4, 4, 4, 4}},
        {"manual_migrate automatic", [] { return kest_manual_migrate(-1, false); }, {-3, -1, 0, 0, -1, 0}},
        {"manual_migrate to no step", [] { return kest_manual_migrate(5, false); }, {-3, -1, -1, -1, -1, -1}},
        {"read", [] { return kest_read(g_buffer, sizeof g_buffer, &length, &flag); }, {-3, -4, -4, 5, -4, 5}},
        {"read nothing into nothing", [] { return kest_read(g_buffer, 0, nullptr, nullptr); }, {-3, -4, -4, 5, -4, 5}},
        {"get_frame null buffer", [] { return kest_get_frame(nullptr, &size, &audio, &pts, &key, &flag); },
         {1, 1, 1, 1, 1, 1}},
        {"get_frame null size", [] { return kest_get_frame(g_buffer, nullptr, &audio, &pts, &key, &flag); },
         {1, 1, 1, 1, 1, 1}},
        {"get_frame",
         [] {
             size = sizeof g_buffer;
             return kest_get_frame(g_buffer, &size, nullptr, nullptr, nullptr, nullptr);
         },
         {-3, -4, -4, 5, -4, 5}},
        {"peek_frame null length", [] { return kest_peek_frame(g_buffer, sizeof g_buffer, nullptr, 0); },
         {-3, -4, -4, 1, -4, 1}},
        {"peek_frame", [] { return kest_peek_frame(g_buffer, sizeof g_buffer, &length, 0); }, {-3, -4, -4, 0, -4, 0}},
        {"peek_frame_description", [] { return kest_peek_frame_description(nullptr, nullptr, nullptr, nullptr); },
         {-3, -4, -4, 5, -4, 5}},
        {"peek_frame_description all", [] { return kest_peek_frame_description(&audio, &peeked_pts, &key, &flag); },
         {-3, -4, -4, 5, -4, 5}},
        {"prepare_frame null", [] { return kest_prepare_frame(nullptr); }, {-3, 1, 1, 1, 1, 1}},
        {"prepare_frame", [] { return kest_prepare_frame(&size); }, {-3, -4, -4, 5, -4, 5}},
        {"next_frame null", [] { return kest_next_frame(nullptr); }, {-3, -4, -4, 0, -4, 0}},
        {"next_frame", [] { return kest_next_frame(&next_size); }, {-3, -4, -4, 0, -4, 0}},
        {"stream_seek 100.0", [] { return kest_stream_seek(100.0f); }, {-3, -4, -4, 0, -4, -1}},
        {"stream_seek -1.0", [] { return kest_stream_seek(-1.0f); }, {-3, -4, -4, 0, -4, -1}},
        {"stream_seek 100.5", [] { return kest_stream_seek(100.5f); }, {-3, -4, -4, 1, -4, -1}},
        {"stream_seek -1.5", [] { return kest_stream_seek(-1.5f); }, {-3, -4, -4, 1, -4, -1}},
        {"stream_seek NaN", [] { return kest_stream_seek(std::nanf("")); }, {-3, -4, -4, 1, -4, -1}},
        {"stream_bytes_seek -1", [] { return kest_stream_bytes_seek(-1); }, {-3, -4, -4, 1, -4, -1}},
        {"stream_bytes_seek 0", [] { return kest_stream_bytes_seek(0); }, {-3, -4, -4, 0, -4, -1}},
        {"stream_pause", [] { return kest_stream_pause(); }, {-3, -4, -4, 0, -4, 0}},
        {"stream_resume", [] { return kest_stream_resume(); }, {-3, -4, -4, 0, -4, 0}},
        {"query_statistics null", [] { return kest_query_statistics(nullptr); }, {1, 1, 1, 1, 1, 1}},
        {"query_statistics", [] { return kest_query_statistics(words); }, {-3, -4, -4, 0, -4, 0}},
        {"query_latency null latency", [] { return kest_query_latency(nullptr, &rtt); }, {1, 1, 1, 1, 1, 1}},
        {"query_latency null rtt", [] { return kest_query_latency(&latency, nullptr); }, {1, 1, 1, 1, 1, 1}},
        {"query_latency", [] { return kest_query_latency(&latency, &rtt); }, {-3, -4, -4, 0, -4, 0}},
        {"query_pdl null flag", [] { return kest_query_pdl(nullptr, &fullness, &length); }, {1, 1, 1, 1, 1, 1}},
        {"query_pdl null fullness", [] { return kest_query_pdl(&is_pdl, nullptr, &length); }, {1, 1, 1, 1, 1, 1}},
        {"query_pdl null ms", [] { return kest_query_pdl(&is_pdl, &fullness, nullptr); }, {1, 1, 1, 1, 1, 1}},
        {"query_pdl", [] { return kest_query_pdl(&is_pdl, &fullness, &length); }, {-3, -4, -4, 0, -4, 0}},
        {"query_stream_info", [] { return kest_query_stream_info(&info); }, {-3, -4, -4, 0, -4, 0}},
    };
}

// The calls that leave the state, in this order.
std::vector<Row> closing_rows(State state) {
    const Row init = {"init", [] { return kest_init(-1, nullptr); }, {0, 3, 3, 3, 3, 3}};
    std::vector<Row> rows = {
        {"disconnect", [] { return kest_disconnect(); }, {-3, -4, 0, 0, 0, -1}},
        {"destroy", [] { return kest_destroy(); }, {-3, 0, 0, 0, 0, -1}},
    };
    // Initialising comes last where it succeeds, first where it is refused.
    if (state == UNINITIALISED) {
        rows.push_back(init);
    } else {
        rows.insert(rows.begin(), init);
    }
    return rows;
}

std::vector<std::string> run_rows(const std::vector<Row>& rows, State state) {
    std::vector<std::string> wrong;
    for (const Row& row : rows) {
        const int got = row.run();
        if (got != row.expected[state])
            wrong.push_back(std::string(row.call) + ": " + std::to_string(got) + " instead of " +
                            std::to_string(row.expected[state]));
    }
    return wrong;
}

TEST_F(Kest, EveryFunctionAnswersInEveryState) {
    run_with_watchdog(
        [&] {
            const std::vector<Row> rows = table();
            for (int s = 0; s < STATES; ++s) {
                const State state = State(s);
                SCOPED_TRACE(STATE_NAMES[state]);
                ScriptedServer server;
                CHost& host = fresh_host();
                std::vector<std::string> wrong;
                if (state != UNINITIALISED) start();
                if (state == CONNECTING) ignore(server, sw::PULL_SOURCE);
                if (state == CONNECTED || state == IN_CALLBACK) accept_pulls(server);
                if (state == RECONNECTING) refuse_pulls(server, 3);
                std::mutex inside_mutex;
                bool inside_done = false;
                if (state == IN_CALLBACK) {
                    host.inside_status = [&](KEST_STATUS status) {
                        if (status != KEST_STATUS_CONNECTED) return;
                        std::vector<std::string> found = run_rows(rows, state);
                        for (const std::string& w : run_rows(closing_rows(state), state)) found.push_back(w);
                        std::lock_guard<std::mutex> hold(inside_mutex);
                        wrong = found;
                        inside_done = true;
                    };
                }
                if (state >= CONNECTING) {
                    ASSERT_EQ(host.connect("127.0.0.1", server.port(), 0, true), KEST_OK);
                    const int reached = state == CONNECTING ? 1 : state == RECONNECTING ? 4 : 2;
                    ASSERT_TRUE(host.wait_status(reached));
                }
                if (state == IN_CALLBACK) {
                    ASSERT_TRUE(wait_until([&] {
                        std::lock_guard<std::mutex> hold(inside_mutex);
                        return inside_done;
                    }));
                } else {
                    wrong = run_rows(rows, state);
                    if (state == CONNECTING || state == RECONNECTING) {
                        // The state must not have moved on under the table.
                        EXPECT_EQ(host.statuses().back(), state == CONNECTING ? 1 : 4);
                    }
                    for (const std::string& w : run_rows(closing_rows(state), state)) wrong.push_back(w);
                }
                EXPECT_EQ(wrong, std::vector<std::string>{});
                kest_destroy();
            }
        },
        60000);
}

TEST_F(Kest, ConnectWaitsForTheOutcome) {
    run_with_watchdog([&] {
        start();
        const struct {
            const char* name;
            std::function<void(ScriptedServer&)> script;
            int code;
            std::vector<int> statuses;
        } cases[] = {
            {"accepted", [](ScriptedServer& s) { accept_pulls(s); }, KEST_OK, {1, 2}},
            {"refused, trying again", [](ScriptedServer& s) { refuse_pulls(s, 3); }, KEST_CONNECT_RECONNECTING,
             {1, 3, 4}},
            {"refused for good", [](ScriptedServer& s) { refuse_pulls(s, 1); }, KEST_ERROR_FAILED, {1, 3, 0}},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.name);
            ScriptedServer server;
            k.script(server);
            CHost& host = fresh_host();
            EXPECT_EQ(host.connect("127.0.0.1", server.port()), k.code);
            // The callback comes after the status that ended the wait is stored.
            EXPECT_TRUE(host.wait_status(k.statuses.back()));
            EXPECT_EQ(host.statuses(), k.statuses);
            kest_disconnect();
        }
    });
}

TEST_F(Kest, APortListIsTestedOnceAndTheGivenPortIgnored) {
    run_with_watchdog(
        [&] {
            start();
            ScriptedServer silent;
            ignore(silent, sw::PORT_TEST);
            ScriptedServer serving;
            answer_port_test(serving, 0);
            accept_pulls(serving);
            ScriptedServer other;
            accept_pulls(other);
            ports({silent.port(), serving.port()});

            EXPECT_EQ(host.connect("127.0.0.1", other.port()), KEST_OK);
            EXPECT_EQ(serving.records(ScriptedServer::inbound(sw::PORT_TEST)).size(), 1u);
            EXPECT_EQ(silent.records(ScriptedServer::inbound(sw::PORT_TEST)).size(), 1u);
            EXPECT_EQ(serving.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 1u);
            EXPECT_TRUE(other.records().empty());
            ASSERT_EQ(kest_disconnect(), KEST_OK);

            // The same host text again: the port found before, no test.
            serving.clear_records();
            EXPECT_EQ(host.connect("127.0.0.1", 0), KEST_OK);
            EXPECT_TRUE(serving.records(ScriptedServer::inbound(sw::PORT_TEST)).empty());
            EXPECT_EQ(serving.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 1u);
            ASSERT_EQ(kest_disconnect(), KEST_OK);

            // The asynchronous connect takes a given port as it is.
            serving.clear_records();
            EXPECT_EQ(host.connect("127.0.0.1", other.port(), 0, true), KEST_OK);
            EXPECT_TRUE(host.wait_status(KEST_STATUS_CONNECTED, 3));
            EXPECT_EQ(other.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(), 1u);
            EXPECT_TRUE(serving.records().empty());
            ASSERT_EQ(kest_disconnect(), KEST_OK);

            // A new list forgets the found port.
            ports({serving.port()});
            EXPECT_EQ(host.connect("127.0.0.1", 0), KEST_OK);
            EXPECT_EQ(serving.records(ScriptedServer::inbound(sw::PORT_TEST)).size(), 1u);
        },
        30000);
}

TEST_F(Kest, AFailedPortTestConnectsNothingAndRemembersNothing) {
    run_with_watchdog([&] {
        start();
        ScriptedServer refusing;
        answer_port_test(refusing, 1);
        accept_pulls(refusing);
        ports({refusing.port()});
        EXPECT_EQ(host.connect("127.0.0.1", refusing.port()), KEST_ERROR_PORT_TEST_FAILED);
        EXPECT_EQ(host.connect("127.0.0.1", 0, 0, true), KEST_ERROR_PORT_TEST_FAILED);
        EXPECT_EQ(refusing.records(ScriptedServer::inbound(sw::PORT_TEST)).size(), 2u);
        EXPECT_TRUE(refusing.records(ScriptedServer::inbound(sw::PULL_SOURCE)).empty());
        EXPECT_EQ(kest_get_last_error(), 0);
    });
}

TEST_F(Kest, EachFailureHasItsLastErrorCode) {
    run_with_watchdog(
        [&] {
            start();
            // What fails: a refusal status, a server stop reason after the
            // stream came up, or the host.
            const struct {
                const char* name;
                int refusal;
                int stop_reason;
                const char* host;
                int connect_code;
                int last_error;
            } cases[] = {
                {"refused 1", 1, -1, nullptr, -1, -10},     {"refused 2", 2, -1, nullptr, -1, -10},
                {"refused 3", 3, -1, nullptr, 7, -11},      {"refused 4", 4, -1, nullptr, -1, -10},
                {"refused 5", 5, -1, nullptr, 7, -11},      {"refused 6", 6, -1, nullptr, 7, -1},
                {"refused 8", 8, -1, nullptr, 7, 4},        {"refused 10", 10, -1, nullptr, 7, -18},
                {"refused 11", 11, -1, nullptr, 7, -1},     {"stopped 0", -1, 0, nullptr, 0, -1},
                {"stopped 1", -1, 1, nullptr, 0, -7},       {"stopped 2", -1, 2, nullptr, 0, -8},
                {"end of file", -1, 3, nullptr, 0, -12},    {"no such host", -1, -1, "no-such-host.invalid", -1, -15},
            };
            for (const auto& k : cases) {
                SCOPED_TRACE(k.name);
                ScriptedServer server;
                if (k.refusal >= 0) {
                    refuse_pulls(server, uint32_t(k.refusal));
                } else {
                    accept_pulls(server);
                }
                CHost& host = fresh_host();
                EXPECT_EQ(host.connect(k.host ? k.host : "127.0.0.1", server.port()), k.connect_code);
                if (k.stop_reason >= 0) {
                    EXPECT_EQ(kest_get_last_error(), 0);
                    server.send_request(sw::stop(uint8_t(k.stop_reason)), ScriptedServer::Mode::SINGLE);
                    // A stop of reason 0 is followed by a reconnect, the others end it.
                    ASSERT_TRUE(host.wait_status(k.stop_reason == 0 ? KEST_STATUS_RECONNECTING
                                                                    : KEST_STATUS_DISCONNECTED));
                }
                EXPECT_EQ(kest_get_last_error(), k.last_error);
                kest_disconnect();
            }
        },
        60000);
}

TEST_F(Kest, ACacheTooSmallForTheStreamIsItsOwnError) {
    run_with_watchdog([&] {
        start();
        ASSERT_EQ(kest_configure_pdl(2000, nullptr, nullptr), KEST_OK);
        ScriptedServer server;
        accept_pulls(server, 0x0C, true);
        EXPECT_EQ(host.connect("127.0.0.1", server.port()), KEST_ERROR_FAILED);
        EXPECT_EQ(kest_get_last_error(), -16);
    });
}

TEST_F(Kest, ACallbackFindsAControlOperationOfAnotherThreadBusy) {
    run_with_watchdog([&] {
        start();
        ScriptedServer server;
        accept_pulls(server);
        ScriptedServer other;
        accept_pulls(other);
        std::vector<int> inside;
        host.inside_status = [&](KEST_STATUS status) {
            if (status != KEST_STATUS_DISCONNECTING) return;
            inside.push_back(kest_manual_migrate(-1, false));
            inside.push_back(kest_async_connect("127.0.0.1", other.port(), 0, false, nullptr, nullptr, nullptr,
                                                nullptr));
            inside.push_back(kest_get_last_error());
        };
        ASSERT_EQ(host.connect("127.0.0.1", server.port()), KEST_OK);
        EXPECT_EQ(kest_disconnect(), KEST_OK);
        EXPECT_EQ(inside, (std::vector<int>{KEST_ERROR_BUSY, KEST_ERROR_BUSY, 0}));
        EXPECT_TRUE(other.records().empty());
    });
}

TEST_F(Kest, TheVersionIsOneThreeZeroBuild3607AndMarkedInTheLibrary) {
    int v[4] = {-1, -1, -1, -1};
    EXPECT_EQ(kest_version(&v[0], &v[1], &v[2], &v[3]), KEST_OK);
    EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{1, 3, 0, 3607}));
    std::ifstream library(KEST_SHARED_OBJECT, std::ios::binary);
    ASSERT_TRUE(library.good());
    const std::string bytes((std::istreambuf_iterator<char>(library)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find(std::string("ravo_ver:1.3.0.3607") + '\0'), std::string::npos);
}

TEST_F(Kest, InitialisingAgainAfterDestroyWorksAndThePortListSurvives) {
    ScriptedServer serving;
    answer_port_test(serving, 0);
    accept_pulls(serving);
    ports({serving.port()});
    start();
    ASSERT_EQ(host.connect("127.0.0.1", 0), KEST_OK);
    ASSERT_EQ(kest_destroy(), KEST_OK);
    EXPECT_EQ(kest_get_last_error(), KEST_ERROR_NOT_INITIALIZED);
    serving.clear_records();
    start();
    EXPECT_EQ(host.connect("127.0.0.1", 0), KEST_OK);
    EXPECT_TRUE(serving.records(ScriptedServer::inbound(sw::PORT_TEST)).empty());
}

}  // namespace
