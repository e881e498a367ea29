// The exported client as a C++ host meets it: every call reaches the client
// object, with the results and outputs it gives.

#include "client/zarid_client.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback_peer.h"
#include "support/session_recorder.h"
#include "support/wait.h"

namespace {

TEST(ZaridClientFacade, WithoutConnectionEveryReadAndControlAnswersNothingThere) {
    Zarid_client client;
    char buffer[64];
    // Starts as true so that the false seen after read_frame() can only have been written by the
    // call.
    bool flag = true;
    EXPECT_EQ(client.prepare_frame(), -1);
    EXPECT_EQ(client.next_frame(), -1);
    EXPECT_EQ(client.get_frame(buffer, sizeof buffer, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr),
              -1);
    EXPECT_EQ(client.read_frame(buffer, sizeof buffer, &flag), 0);
    EXPECT_FALSE(flag);
    EXPECT_EQ(client.peek_buffer(buffer, sizeof buffer, 0), 0);
    EXPECT_FALSE(client.peek_frame_description(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // get_buffer_fullness() returns 0.0 here but leaves its first argument alone, so 77 has to
    // come back, unlike the flag above, which is overwritten.
    unsigned ms = 77;
    EXPECT_EQ(client.get_buffer_fullness(ms, nullptr, nullptr), 0.0);
    EXPECT_EQ(ms, 77u);
    EXPECT_EQ(client.getLastError(), 0);
    EXPECT_FALSE(client.disconnect());
    EXPECT_FALSE(client.seek(50.0f));
    EXPECT_FALSE(client.seek_by_bytes(1000));
    EXPECT_FALSE(client.pause(true));
    EXPECT_FALSE(client.manual_migrate(0, false));
    unsigned short port = 0;
    EXPECT_FALSE(client.testports(&port, "127.0.0.1", {}, 0));
}

TEST(ZaridClientFacade, StatisticsWithoutConnectionAreZero) {
    Zarid_client client;
    arqStats arq;
    qosStats qos;
    demuxStats demux;
    // After the 0xAB fill, zeros can only come from getStatistics(). The comparison is bytewise
    // and takes in any padding, so the structures have to be cleared whole, not member by member.
    std::memset(&arq, 0xAB, sizeof arq);
    std::memset(&qos, 0xAB, sizeof qos);
    std::memset(&demux, 0xAB, sizeof demux);
    client.getStatistics(&arq, &qos, &demux);
    // Serves all three comparisons, so arqStats and demuxStats must not be larger than qosStats;
    // otherwise memcmp would read past the end of the vector.
    const std::vector<uint8_t> zeros(sizeof qos, 0);
    EXPECT_EQ(std::memcmp(&arq, zeros.data(), sizeof arq), 0);
    EXPECT_EQ(std::memcmp(&qos, zeros.data(), sizeof qos), 0);
    EXPECT_EQ(std::memcmp(&demux, zeros.data(), sizeof demux), 0);
}

TEST(ZaridClientFacade, QosSettingsComeBackAsStored) {
    Zarid_client client;
    unsigned long latency = 0, jitter = 0, rtt = 0;
    ASSERT_TRUE(client.query_qos(latency, jitter, rtt));
    EXPECT_EQ(latency, 8000u);
    EXPECT_EQ(jitter, 0xFFFFFFFFu);
    EXPECT_EQ(rtt, 0xFFFFFFFFu);

    // 8001 is accepted, yet latency reads back as 8000 below. The refused call that follows passes
    // 10 and 10, but jitter and rtt read 50 and 100, so a refusal stores none of its values.
    EXPECT_TRUE(client.configure_qos(8001, true, -5, -5));
    EXPECT_FALSE(client.configure_qos(-1, true, 10, 10));
    ASSERT_TRUE(client.query_qos(latency, jitter, rtt));
    EXPECT_EQ(latency, 8000u);
    EXPECT_EQ(jitter, 50u);
    EXPECT_EQ(rtt, 100u);
}

TEST(ZaridClientFacade, RefusalsOfTheSettersReachTheHost) {
    Zarid_client client;
    const char tab[] = "node\tid";
    // sizeof tab - 1 drops the terminating null, so seven characters are passed, the tab among
    // them.
    EXPECT_FALSE(client.configure_id(node_guid(tab, sizeof tab - 1), session_guid()));
    EXPECT_TRUE(client.configure_id(node_guid("node", 4), session_guid("s", 1)));
    // A null first argument is refused while empty strings are accepted, so the two are not
    // interchangeable.
    EXPECT_FALSE(client.set_ts_proxy(nullptr, "5000", nullptr, nullptr));
    EXPECT_TRUE(client.set_ts_proxy("", "", nullptr, nullptr));
    EXPECT_FALSE(client.configure_progressive(0, {}, false, nullptr));
    EXPECT_FALSE(client.configure_progressive_speed_limits({speed_limit(1.5, 1.0)}, {}));
    EXPECT_TRUE(client.configure_progressive_speed_limits({speed_limit(0.5, 2.0)}, {speed_limit(0.2, 0.5)}));
    EXPECT_TRUE(client.configure_nic("eth0"));
    EXPECT_TRUE(client.configure_decryption("", ""));
}

// The one-channel ladder is what a connect needs besides the identifier and
// the handler; the connect and the disconnect reach the client object, and
// the handler is refused while the connection exists.
TEST(ZaridClientFacade, OneChannelLadderLetsAConnectGoAhead) {
    // Declared before the client and so destroyed after it, which keeps the pointer given to
    // set_handler() valid for the client's whole life.
    SessionRecorder handler;
    // A server that never answers: the pull request reaching it is all this
    // needs.
    LoopbackPeer server;
    Zarid_client client;
    ASSERT_TRUE(client.configure_id(node_guid("node", 4), session_guid()));
    ASSERT_TRUE(client.set_handler(&handler));
    // Identifier and handler are already set, so the channel is all that differs between this
    // refused call and the accepted one below.
    EXPECT_FALSE(client.connect_udp("127.0.0.1", server.port(), 0, false, false, nullptr));
    ASSERT_TRUE(client.configure_channel("only", 1000, false));
    ASSERT_TRUE(client.connect_udp("127.0.0.1", server.port(), 0, false, false, nullptr));
    std::vector<uint8_t> request;
    EXPECT_TRUE(server.receive(request));
    EXPECT_FALSE(client.set_handler(nullptr));
    EXPECT_TRUE(client.disconnect());
    // The status is waited for, not checked at once, because it may reach the handler after
    // disconnect() has returned.
    EXPECT_TRUE(wait_until([&] { return handler.count("status 0") > 0; }));
    EXPECT_TRUE(client.set_handler(&handler));
}

}  // namespace
