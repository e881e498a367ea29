// The client object with real sessions against a scripted server on
// loopback, on the real clock: what a host sees of a connection's whole life.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/zarid_client_impl.h"
#include "support/scripted_server/scripted_server.h"
#include "support/scripted_server/server_wire.h"
#include "support/session_recorder.h"
#include "support/wait.h"

namespace sw = server_wire;

namespace {

using Strings = std::vector<std::string>;
using Record = ScriptedServer::Record;

constexpr uint32_t STREAM_SSRC = 0x5EED0021;

class ZaridClientLoopback : public ::testing::Test {
protected:
    void SetUp() override {
        client = std::make_unique<Zarid_client_impl>();
        ASSERT_TRUE(client->set_handler(&recorder));
        ASSERT_TRUE(client->configure_id(node_guid("node", 4), session_guid("sess", 4)));
        ASSERT_TRUE(client->configure_channel({{"live-chan", 3000}}, false));
        ASSERT_TRUE(client->configure_qos(1000, true, 20, 20));
    }

    // The client may still report to the recorder while it is destroyed, so it goes first, with
    // recorder and server alive.
    void TearDown() override { client.reset(); }

    void accept_pulls(uint8_t stream_type = 0x00) {
        sw::PullAccept accept;
        accept.ssrc = STREAM_SSRC;
        accept.block = sw::stream_block(100, stream_type);
        server.answer(sw::PULL_SOURCE, ScriptedServer::accept_pull(accept));
    }

    bool connect() { return client->connect_udp("127.0.0.1", server.port(), -1, true, false, nullptr); }

    Strings statuses() const { return recorder.events("status "); }

    // Counts events since the recorder was last cleared. A test that waits for a status it has
    // already seen must clear first, or the old event satisfies the wait at once.
    bool until_status(int status, size_t n = 1) {
        return wait_until([&] { return recorder.count("status " + std::to_string(status)) >= n; });
    }

    // Tests compare this count before and after a step instead of expecting a fixed number of
    // pulls.
    size_t pulls() const { return server.records(ScriptedServer::inbound(sw::PULL_SOURCE)).size(); }

    SessionRecorder recorder;
    ScriptedServer server;
    std::unique_ptr<Zarid_client_impl> client;
};

TEST_F(ZaridClientLoopback, AHostDisconnectStopsTheServerAndASecondConnectWorks) {
    accept_pulls();
    for (int connection = 0; connection < 2; ++connection) {
        SCOPED_TRACE(connection);
        // Without both clears, the first round's status 2 and STOP records would satisfy the
        // second round's waits.
        recorder.clear();
        server.clear_records();
        ASSERT_TRUE(connect());
        ASSERT_TRUE(until_status(2));
        EXPECT_EQ(statuses(), (Strings{"status 1", "status 2"}));
        recorder.clear();
        EXPECT_TRUE(client->disconnect());
        // Both reports come before the disconnect returns.
        EXPECT_EQ(statuses(), (Strings{"status 3", "status 0"}));
        ASSERT_TRUE(server.wait_for(ScriptedServer::inbound(sw::STOP), 5, 2000));
        for (const Record& stop : server.records(ScriptedServer::inbound(sw::STOP))) {
            // Starts at a value other than the expected 0, so the 0 checked below has to come from
            // the message.
            uint8_t reason = 0xFF;
            ASSERT_TRUE(sw::read_stop(stop.bytes, reason));
            EXPECT_EQ(reason, 0);
        }
        EXPECT_EQ(client->getLastError(), 0);
        EXPECT_FALSE(client->disconnect());
    }
}

TEST_F(ZaridClientLoopback, ARefusedPullEndsWithoutAReconnect) {
    ScriptedServer::Answer refuse;
    refuse.echo_ssrc = true;
    refuse.body = [](const Record&) { return sw::pull_refuse(1); };
    server.answer(sw::PULL_SOURCE, refuse);
    ASSERT_TRUE(connect());
    ASSERT_TRUE(until_status(0));
    EXPECT_EQ(statuses(), (Strings{"status 1", "status 3", "status 0"}));
    // The same last error that CONNECT_ERROR_UNAVAILABLE gives, one of the failures that do not
    // reconnect.
    EXPECT_EQ(client->getLastError(), 6);
    const size_t asked = pulls();
    // Longer than the 1 s delay before a first reconnect, so an attempt wrongly armed would show
    // as another pull or status.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(pulls(), asked);
    EXPECT_EQ(statuses(), (Strings{"status 1", "status 3", "status 0"}));
}

TEST_F(ZaridClientLoopback, AnEndOfFileEndsTheConnectionAndADisconnectStillSucceeds) {
    accept_pulls();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(until_status(2));
    // Reason 3 is taken as the end of the file: last error 9 and no status 4, unlike reason 0,
    // which reconnects.
    server.send_request(sw::stop(3), ScriptedServer::Mode::SINGLE);
    ASSERT_TRUE(until_status(0));
    EXPECT_EQ(statuses(), (Strings{"status 1", "status 2", "status 3", "status 0"}));
    EXPECT_EQ(client->getLastError(), 9);
    const size_t asked = pulls();
    recorder.clear();
    // The session is already torn down, so the first disconnect reports only status 0, without a
    // second status 3, and still returns true. The next one finds nothing to end.
    EXPECT_TRUE(client->disconnect());
    EXPECT_EQ(statuses(), Strings{"status 0"});
    EXPECT_FALSE(client->disconnect());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(pulls(), asked);
}

TEST_F(ZaridClientLoopback, AServerStopReconnectsAfterASecond) {
    accept_pulls();
    ASSERT_TRUE(connect());
    ASSERT_TRUE(until_status(2));
    const size_t asked = pulls();
    // Cleared before the stop is sent: the wait below must see the status 2 of the new connection,
    // not that of the first.
    recorder.clear();
    // Reason 0: a plain failure, reconnected.
    server.send_request(sw::stop(0), ScriptedServer::Mode::SINGLE);
    ASSERT_TRUE(until_status(2));
    // Status 4 takes the place of the final status 0 when a reconnect is due; the new attempt then
    // goes through 1 and 2 like a host's connect.
    EXPECT_EQ(statuses(), (Strings{"status 3", "status 4", "status 1", "status 2"}));
    EXPECT_GT(pulls(), asked);
    recorder.clear();
    EXPECT_TRUE(client->disconnect());
    EXPECT_EQ(statuses(), (Strings{"status 3", "status 0"}));
}

}  // namespace
