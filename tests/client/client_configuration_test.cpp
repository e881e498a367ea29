// The client object's configuration and queries over session doubles: what
// each setter refuses, what it keeps, and what the next connect hands the
// session.

#include "client/zarid_client_impl.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/session_double.h"
#include "support/session_recorder.h"
#include "support/wait.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Strings = std::vector<std::string>;

class ClientConfiguration : public ::testing::Test {
public:
    // A client that may connect: handler, node id and one channel.
    Zarid_client_impl& make_client() {
        client.reset();
        client.reset(new Zarid_client_impl(sessions.factory()));
        EXPECT_TRUE(client->set_handler(&handler));
        EXPECT_TRUE(client->configure_id(node_guid("node", 4), session_guid("sess", 4)));
        EXPECT_TRUE(client->configure_channel({{"only", 1000}}, true));
        return *client;
    }

    // Connects and returns the session the connect made.
    std::shared_ptr<SessionDouble> connect() {
        const size_t before = sessions.count();
        EXPECT_TRUE(client->connect_udp("127.0.0.1", 5000, 0, false, false, nullptr));
        EXPECT_EQ(sessions.count(), before + 1);
        return sessions.last();
    }

    bool called(const std::shared_ptr<SessionDouble>& session, const std::string& prefix) const {
        for (const std::string& call : session->calls())
            if (call.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    std::string temp_path(const std::string& name) const {
        return ::testing::TempDir() + "kest_client_configuration_" + name;
    }

    SessionDoubles sessions;
    SessionRecorder handler;
    std::unique_ptr<Zarid_client_impl> client;
};

// The node identifier must be printable ASCII padded with zero bytes; a
// refused one leaves both identifiers as they were.
TEST_F(ClientConfiguration, NodeIdentifierIsPrintableTextOrRefused) {
    struct Case {
        const char* name;
        Bytes node;
        bool ok;
    };
    Bytes last_byte_high(127, 'a');
    last_byte_high.push_back(0x80);
    const Case cases[] = {
        {"text padded with zeros", {'a', 'b', 'c'}, true},
        {"zero bytes anywhere", {'a', 0, 'b', 0, 0, 'c'}, true},
        {"space and tilde", {' ', '~'}, true},
        {"full length", Bytes(128, 'x'), true},
        {"tab", {'a', 'b', 9, 'c'}, false},
        {"byte 1", {1}, false},
        {"byte 31", {'a', 31}, false},
        {"byte 127", {'a', 127}, false},
        {"byte 128", {128}, false},
        {"byte 255", {'a', 255}, false},
        {"high byte in the last place", last_byte_high, false},
    };
    const node_guid previous("prev", 4);
    const session_guid previous_session("ps", 2);
    const Bytes control_session = {1, 2, 200};
    const session_guid new_session(control_session.data(), control_session.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make_client();
        ASSERT_TRUE(client->configure_id(previous, previous_session));
        const node_guid node(c.node.data(), c.node.size());
        EXPECT_EQ(client->configure_id(node, new_session), c.ok);
        const std::shared_ptr<SessionDouble> session = connect();
        EXPECT_TRUE(session->node_id() == (c.ok ? node : previous));
        EXPECT_TRUE(session->session_id() == (c.ok ? new_session : previous_session));
    }
}

TEST_F(ClientConfiguration, AllZeroNodeIdentifierIsStoredButNoConnectFollows) {
    make_client();
    EXPECT_TRUE(client->configure_id(node_guid(), session_guid()));
    EXPECT_FALSE(client->connect_udp("127.0.0.1", 5000, 0, false, false, nullptr));
    EXPECT_EQ(sessions.count(), 0u);
}

TEST_F(ClientConfiguration, QosIsCappedDefaultedAndComesBackWithoutSession) {
    struct Case {
        long max_latency;
        long jitter, rtt;
        bool ok;
        unsigned long latency_out, jitter_out, rtt_out;
    };
    const unsigned long UNSET = 0xFFFFFFFFul;
    const Case cases[] = {
        {8001, -5, -5, true, 8000, 50, 100},
        {8000, 0, 0, true, 8000, 0, 0},
        {0, 7, 9, true, 0, 7, 9},
        {LONG_MAX, 30, -1, true, 8000, 30, 100},
        // A negative maximum would size the receiver's buffers from a
        // wrapped value; nothing is stored.
        {-1, 10, 10, false, 8000, UNSET, UNSET},
        {LONG_MIN, 10, 10, false, 8000, UNSET, UNSET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_latency);
        make_client();
        EXPECT_EQ(client->configure_qos(c.max_latency, true, c.jitter, c.rtt), c.ok);
        unsigned long latency = 1, jitter = 1, rtt = 1;
        ASSERT_TRUE(client->query_qos(latency, jitter, rtt));
        EXPECT_EQ(latency, c.latency_out);
        EXPECT_EQ(jitter, c.jitter_out);
        EXPECT_EQ(rtt, c.rtt_out);
    }
}

// With a connection the settings reach the session at once, in its record's
// order, and the query answers what the session measures.
TEST_F(ClientConfiguration, QosWithSessionGoesToTheSession) {
    make_client();
    const std::shared_ptr<SessionDouble> session = connect();
    ASSERT_TRUE(client->configure_qos(300, false, 20, 40));
    const QoSSettings applied = session->qos();
    EXPECT_EQ(applied.max_latency, 300u);
    EXPECT_EQ(applied.rtt, 40u);
    EXPECT_EQ(applied.jitter, 20u);
    EXPECT_FALSE(applied.adaptive_latency);

    QoSSettings measured;
    measured.max_latency = 1234;
    measured.jitter = 56;
    measured.rtt = 78;
    session->set_qos(measured);
    unsigned long latency = 0, jitter = 0, rtt = 0;
    ASSERT_TRUE(client->query_qos(latency, jitter, rtt));
    EXPECT_EQ(latency, 1234u);
    EXPECT_EQ(jitter, 56u);
    EXPECT_EQ(rtt, 78u);
}

TEST_F(ClientConfiguration, QosRefusedBySessionIsReported) {
    SessionDouble::Script script;
    script.update_qos_ok = false;
    script.query_qos_ok = false;
    sessions.set_script(script);
    make_client();
    connect();
    EXPECT_FALSE(client->configure_qos(300, true, 20, 40));
    unsigned long latency = 1, jitter = 2, rtt = 3;
    EXPECT_FALSE(client->query_qos(latency, jitter, rtt));
    EXPECT_EQ(latency, 1u);
    EXPECT_EQ(jitter, 2u);
    EXPECT_EQ(rtt, 3u);
}

TEST_F(ClientConfiguration, ProgressiveCacheGoesToTheBufferTheFileOrMemory) {
    unsigned char cache[4096];
    struct Case {
        const char* name;
        bool path;
        bool buffer;
        bool file_expected;
    };
    const Case cases[] = {
        {"buffer and path: the buffer, no file", true, true, false},
        {"path alone: the file", true, false, true},
        {"neither: memory", false, false, false},
        {"buffer alone", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = temp_path("cache");
        std::remove(path.c_str());
        make_client();
        ASSERT_TRUE(client->configure_progressive(4096, c.path ? path : std::string(), true, c.buffer ? cache : nullptr));
        EXPECT_EQ(std::ifstream(path).good(), c.file_expected);
        const std::shared_ptr<SessionDouble> session = connect();
        EXPECT_TRUE(called(session, "progressive 4096 1"));
        EXPECT_EQ(session->progressive_file() != nullptr, c.file_expected);
        EXPECT_EQ(session->progressive_buffer(), c.buffer ? cache : nullptr);
        client.reset();
        std::remove(path.c_str());
    }
}

TEST_F(ClientConfiguration, ProgressiveCacheFileIsTruncated) {
    const std::string path = temp_path("truncated");
    { std::ofstream(path) << "left over from before"; }
    make_client();
    ASSERT_TRUE(client->configure_progressive(1452, path, false, nullptr));
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    EXPECT_EQ(file.tellg(), 0);
    client.reset();
    std::remove(path.c_str());
}

TEST_F(ClientConfiguration, ProgressiveRefusals) {
    make_client();
    EXPECT_FALSE(client->configure_progressive(0, {}, false, nullptr));
    EXPECT_FALSE(client->configure_progressive(-1, {}, false, nullptr));
    EXPECT_FALSE(called(connect(), "progressive")) << "a refused size configures nothing";
}

TEST_F(ClientConfiguration, UnopenableCacheFileFailsAndKeepsTheSettingsWithoutFile) {
    make_client();
    const std::string first = temp_path("first");
    ASSERT_TRUE(client->configure_progressive(5000, first, false, nullptr));
    LogCapture log;
    EXPECT_FALSE(client->configure_progressive(6000, temp_path("no_such_folder/cache"), true, nullptr));
    EXPECT_EQ(log.count("[E] Zarid_client_impl::configure_progressive - failed opening cache file"), 1u);
    const std::shared_ptr<SessionDouble> session = connect();
    EXPECT_TRUE(called(session, "progressive 5000 0"));
    EXPECT_EQ(session->progressive_file(), nullptr);
    std::remove(first.c_str());
}

// The running session writes its cache into the configured file: a new
// configuration must not close it under it.
TEST_F(ClientConfiguration, ProgressiveRefusedWhileConnected) {
    make_client();
    const std::string first = temp_path("in_use");
    const std::string second = temp_path("not_made");
    std::remove(second.c_str());
    ASSERT_TRUE(client->configure_progressive(5000, first, false, nullptr));
    const std::shared_ptr<SessionDouble> session = connect();
    EXPECT_FALSE(client->configure_progressive(5000, second, false, nullptr));
    EXPECT_FALSE(std::ifstream(second).good());
    FILE* in_use = session->progressive_file();
    ASSERT_NE(in_use, nullptr);
    // Under the address sanitizer a closed stream is a use after free.
    EXPECT_GE(std::fputs("still open", in_use), 0);
    EXPECT_EQ(std::fflush(in_use), 0);
    client.reset();
    std::remove(first.c_str());
}

TEST_F(ClientConfiguration, BadSpeedLadderIsRefusedAndTheStoredOneKept) {
    make_client();
    ASSERT_TRUE(client->configure_progressive(5000, {}, false, nullptr));
    ASSERT_TRUE(client->configure_progressive_speed_limits({speed_limit(0.5, 2.0)}, {speed_limit(0.1, 0.5)}));
    EXPECT_FALSE(client->configure_progressive_speed_limits({speed_limit(1.5, 1.0)}, {}));
    EXPECT_FALSE(client->configure_progressive_speed_limits({}, {speed_limit(-0.1, 1.0)}));
    EXPECT_TRUE(called(connect(), "speed_limits 1 1"));
}

TEST_F(ClientConfiguration, TsProxyKeepsPrefixAndAddressWhenNotGiven) {
    make_client();
    EXPECT_FALSE(client->set_ts_proxy(nullptr, "1234", "p", "a"));
    EXPECT_FALSE(client->set_ts_proxy("h", nullptr, "p", "a"));
    ASSERT_TRUE(client->set_ts_proxy("first", "1", "prefix", "10.0.0.1"));
    ASSERT_TRUE(client->set_ts_proxy("239.1.1.1", "1234", nullptr, nullptr));
    const std::shared_ptr<SessionDouble> session = connect();
    EXPECT_EQ(session->ts_proxy(), (Strings{"239.1.1.1", "1234", "prefix", "10.0.0.1"}));
}

TEST_F(ClientConfiguration, EmptyTsProxyTurnsItOff) {
    make_client();
    ASSERT_TRUE(client->set_ts_proxy("239.1.1.1", "1234", "prefix", ""));
    ASSERT_TRUE(client->set_ts_proxy("", "", nullptr, nullptr));
    EXPECT_FALSE(called(connect(), "ts_proxy"));
}

TEST_F(ClientConfiguration, SettingsReachTheNextConnect) {
    make_client();
    LogCapture log;
    ASSERT_TRUE(client->configure_channel({{"low", 500}, {"high", 1500}}, false));
    EXPECT_EQ(log.count("[D] Zarid_client_impl::configure_channel 0: low@500"), 1u);
    EXPECT_EQ(log.count("[D] Zarid_client_impl::configure_channel 1: high@1500"), 1u);
    ASSERT_TRUE(client->configure_nic("eth1"));
    ASSERT_TRUE(client->configure_decryption("key", "iv"));
    const std::shared_ptr<SessionDouble> session = connect();
    EXPECT_EQ(session->nic(), "eth1");
    EXPECT_EQ(session->channels(), (SessionDouble::channel_list{{"low", 500}, {"high", 1500}}));
    EXPECT_FALSE(session->auto_migrate());
    EXPECT_TRUE(called(session, "decryption"));
}

TEST_F(ClientConfiguration, HandlerIsRefusedWhileASessionExists) {
    make_client();
    connect();
    SessionRecorder other;
    EXPECT_FALSE(client->set_handler(&other));
    ASSERT_TRUE(client->disconnect());
    EXPECT_TRUE(client->set_handler(&other));
    client.reset();
}

TEST_F(ClientConfiguration, StatisticsAreTheSessionsWhileConnectedAndZeroAfter) {
    make_client();
    connect();
    arqStats arq;
    qosStats qos;
    demuxStats demux;
    client->getStatistics(&arq, &qos, &demux);
    EXPECT_EQ(arq.Lost, SessionDouble::stats_word(0, 0));
    EXPECT_EQ(arq.ArqDuplicates, SessionDouble::stats_word(0, 6));
    EXPECT_EQ(qos.OutOfOrder, SessionDouble::stats_word(1, 0));
    EXPECT_EQ(qos.KBytes, SessionDouble::stats_word(1, 9));
    EXPECT_EQ(demux.reserved, SessionDouble::stats_word(2, 0));
    EXPECT_EQ(demux.audio_frames_dropped, SessionDouble::stats_word(2, 7));

    ASSERT_TRUE(client->disconnect());
    client->getStatistics(&arq, &qos, nullptr);
    EXPECT_EQ(arq.Lost, 0u);
    EXPECT_EQ(arq.ArqDuplicates, 0u);
    EXPECT_EQ(qos.OutOfOrder, 0u);
    EXPECT_EQ(qos.KBytes, 0u);
    EXPECT_EQ(demux.reserved, SessionDouble::stats_word(2, 0)) << "a record not asked for is left alone";
}

TEST_F(ClientConfiguration, BufferFullnessIsTheSessionsAndZeroWithoutOne) {
    SessionDouble::Script script;
    script.fullness = 42.5;
    script.fullness_ms = 900;
    sessions.set_script(script);
    make_client();
    unsigned ms = 7;
    EXPECT_EQ(client->get_buffer_fullness(ms, nullptr, nullptr), 0.0);
    EXPECT_EQ(ms, 7u);
    connect();
    EXPECT_EQ(client->get_buffer_fullness(ms, nullptr, nullptr), 42.5);
    EXPECT_EQ(ms, 900u);
}

}  // namespace
