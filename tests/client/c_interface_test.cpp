// The C interface's decisions from plain values: last-error codes, the
// statistics words and the server-port choice with its cache.

#include "client/c_interface.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/kest.h"
#include "client/kest_stats.h"

namespace {

// Values outside 0 to 14 fall back to -1, the code that 3 and 5 also give. Value 10 is the one
// case with a positive code.
TEST(PublicLastError, EveryClientValueHasItsCode) {
    const struct {
        int last_error;
        int code;
    } cases[] = {
        {0, 0},    {1, -2},   {2, -9},   {3, -1},   {4, -11},  {5, -1},   {6, -10}, {7, -8},
        {8, -7},   {9, -12},  {10, 4},   {11, -15}, {12, -16}, {13, -17}, {14, -18},
        {-1, -1},  {15, -1},  {200, -1},
    };
    for (const auto& k : cases) EXPECT_EQ(public_last_error(k.last_error), k.code) << k.last_error;
}

TEST(StatisticsProjection, EachWordComesFromItsCounter) {
    arqStats arq;
    arq.Lost = 101;
    arq.RequestsSent = 102;
    arq.MaxBurstLoss = 103;
    arq.Requested = 104;
    arq.QueueFull = 105;
    arq.Recovered = 106;
    arq.ArqDuplicates = 107;
    qosStats qos;
    uint32_t* words = &qos.OutOfOrder;
    for (uint32_t i = 0; i < 10; ++i) words[i] = 201 + i;
    unsigned out[11];
    // A marker just past the ten words; it must survive, which shows that the projection writes no
    // eleventh word.
    out[10] = 0xABCD;
    project_statistics(arq, qos, out);
    // Each counter holds a distinct number, so a swapped source would show. 103 and 105 are absent
    // from the expected words because MaxBurstLoss and QueueFull are not passed on; of the second
    // group the first and the fourth to seventh counters appear.
    const std::vector<unsigned> expected = {101, 102, 104, 106, 107, 201, 204, 205, 206, 207};
    EXPECT_EQ(std::vector<unsigned>(out, out + 10), expected);
    EXPECT_EQ(out[10], 0xABCDu);
}

// A port test that answers from a script and records what it was asked.
struct FakeTest {
    bool answers = true;
    unsigned short found = 0;
    std::vector<std::vector<unsigned short>> asked;
    // Runs while the test is in progress, which lets a case change the configuration at that
    // moment.
    std::function<void()> during;

    // The returned function captures this fake by pointer, so later changes to its fields take
    // effect and the fake must outlive it.
    port_test test() {
        return [this](unsigned short& out, const std::vector<unsigned short>& ports) {
            asked.push_back(ports);
            if (during) during();
            out = found;
            return answers;
        };
    }
};

class ServerPortChoice : public ::testing::Test {
protected:
    // The port list and the ports found for it outlive a fixture, so they are cleared here or the
    // next case would start with them.
    void TearDown() override { configure_server_ports(nullptr, 0); }

    void list(std::vector<unsigned short> ports) { configure_server_ports(ports.data(), int(ports.size())); }

    int choose(const std::string& host, unsigned short port, bool async, bool may_test = true) {
        port_request request;
        request.host = host;
        request.port = port;
        request.given_port_first = async;
        request.may_test = may_test;
        // Reset so that a port left from an earlier call cannot pass for this one's answer.
        chosen = 0;
        return choose_server_port(request, tester.test(), chosen);
    }

    FakeTest tester;
    unsigned short chosen = 0;
};

TEST_F(ServerPortChoice, WithoutAListTheGivenPortIsUsedAndZeroIsRefused) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async);
        EXPECT_EQ(choose("h", 0, async), KEST_ERROR_BAD_ARGUMENT);
        EXPECT_EQ(choose("h", 7001, async), KEST_OK);
        EXPECT_EQ(chosen, 7001);
    }
    EXPECT_TRUE(tester.asked.empty());
}

TEST_F(ServerPortChoice, AListIsTestedOnceAndRememberedByTheHostsText) {
    list({8001, 8002});
    tester.found = 8002;
    EXPECT_EQ(choose("media.example", 9000, false), KEST_OK);
    EXPECT_EQ(chosen, 8002);
    ASSERT_EQ(tester.asked, (std::vector<std::vector<unsigned short>>{{8001, 8002}}));

    // The script would now answer 8001, so getting 8002 again proves that the remembered port was
    // used. The first call also shows that a list overrides the given port 9000 in the synchronous
    // form.
    tester.found = 8001;
    EXPECT_EQ(choose("media.example", 0, false), KEST_OK);
    EXPECT_EQ(chosen, 8002);
    EXPECT_EQ(choose("media.example", 0, true), KEST_OK);
    EXPECT_EQ(chosen, 8002);
    EXPECT_EQ(tester.asked.size(), 1u);

    // Another spelling of the same server is another host.
    EXPECT_EQ(choose("MEDIA.example", 0, false), KEST_OK);
    EXPECT_EQ(chosen, 8001);
    EXPECT_EQ(tester.asked.size(), 2u);
}

// With a list configured, the asynchronous form uses a given port untested; the list is tested
// only when the port is 0.
TEST_F(ServerPortChoice, TheAsynchronousConnectKeepsAGivenPort) {
    list({8001, 8002});
    EXPECT_EQ(choose("h", 9000, true), KEST_OK);
    EXPECT_EQ(chosen, 9000);
    EXPECT_TRUE(tester.asked.empty());
    tester.found = 8001;
    EXPECT_EQ(choose("h", 0, true), KEST_OK);
    EXPECT_EQ(chosen, 8001);
    EXPECT_EQ(tester.asked.size(), 1u);
}

TEST_F(ServerPortChoice, AFailedTestIsReportedAndNothingRemembered) {
    list({8001});
    tester.answers = false;
    EXPECT_EQ(choose("h", 0, false), KEST_ERROR_PORT_TEST_FAILED);
    tester.answers = true;
    tester.found = 8001;
    EXPECT_EQ(choose("h", 0, false), KEST_OK);
    // Two tests were asked for: the failure left nothing behind that could have answered the
    // second call.
    EXPECT_EQ(tester.asked.size(), 2u);
}

TEST_F(ServerPortChoice, WhereNoTestMayRunOnlyARememberedPortServes) {
    list({8001});
    EXPECT_EQ(choose("h", 0, true, false), KEST_ERROR_FAILED);
    EXPECT_TRUE(tester.asked.empty());
    tester.found = 8001;
    // A call that may test fills the memory first; the same request that failed above then
    // succeeds without testing.
    ASSERT_EQ(choose("h", 0, false), KEST_OK);
    EXPECT_EQ(choose("h", 0, true, false), KEST_OK);
    EXPECT_EQ(chosen, 8001);
}

TEST_F(ServerPortChoice, ANewListForgetsTheFoundPorts) {
    list({8001});
    tester.found = 8001;
    ASSERT_EQ(choose("h", 0, false), KEST_OK);
    // The same ports again still count as a new list, so the found port is dropped and a second
    // test runs.
    list({8001});
    ASSERT_EQ(choose("h", 0, false), KEST_OK);
    EXPECT_EQ(tester.asked.size(), 2u);
    // An empty list restores the behaviour without one: port 0 is refused and a given port is used
    // as it is.
    list({});
    EXPECT_EQ(choose("h", 0, false), KEST_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(choose("h", 5, false), KEST_OK);
    EXPECT_EQ(chosen, 5);
}

TEST_F(ServerPortChoice, AListReplacedDuringItsTestIsNotFilledFromIt) {
    list({8001});
    tester.found = 8001;
    // Replaces the list while its own test is running. The caller still gets 8001, but that result
    // belongs to the old list and must not be remembered; the next call therefore tests 8500.
    tester.during = [this] { list({8500}); };
    EXPECT_EQ(choose("h", 0, false), KEST_OK);
    EXPECT_EQ(chosen, 8001);
    tester.during = nullptr;
    tester.found = 8500;
    EXPECT_EQ(choose("h", 0, false), KEST_OK);
    EXPECT_EQ(chosen, 8500);
    EXPECT_EQ(tester.asked.back(), std::vector<unsigned short>{8500});
}

}  // namespace
