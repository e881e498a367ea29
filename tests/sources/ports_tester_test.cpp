#include "sources/ports_tester.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/client_thread.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "support/control_bytes.h"
#include "support/hex.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"

// The tester against servers on loopback ports, with the job thread running
// on the fake clock: the thread polls its sockets and timers only when the
// test moves the clock, so every step is deterministic.

namespace {

using Bytes = std::vector<uint8_t>;

// The callbacks run on the job thread while the test thread reads, so the readers take the mutex
// too and results() returns a copy.
class ResultRecorder : public ports_tester_handler {
public:
    void ports_test_succeeded(unsigned short port) override { record(port); }
    void ports_test_failed() override { record(-1); }

    // Ports that succeeded, -1 for a failure, in order.
    std::vector<int> results() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_results;
    }
    int64_t first_at_us() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_first_at_us;
    }
    std::thread::id thread() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_thread;
    }

private:
    void record(int result) {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Only the first result stamps the time and the thread; a later one is appended without
        // moving them, so timing checks keep measuring the first.
        if (m_results.empty()) {
            m_first_at_us = Clock::monotonic_us();
            m_thread = std::this_thread::get_id();
        }
        m_results.push_back(result);
    }

    mutable std::mutex m_mutex;
    std::vector<int> m_results;
    int64_t m_first_at_us = 0;
    std::thread::id m_thread;
};

// The body of a port-test reply, laid out by hand.
Bytes reply_body(uint32_t result, uint16_t port, uint32_t magic = 0xBF4A111E, uint32_t id = 107) {
    // The reply is 18 bytes: four 32-bit words, then the port, with the low byte first throughout.
    // The second word is the length of the whole body. Port 5004 is 0x138C, so body[16] is 0x8C
    // and body[17] is 0x13.
    Bytes body(18);
    const uint32_t words[4] = {magic, 18, id, result};
    for (int w = 0; w < 4; ++w)
        for (int i = 0; i < 4; ++i) body[4 * w + i] = uint8_t(words[w] >> (8 * i));
    body[16] = uint8_t(port);
    body[17] = uint8_t(port >> 8);
    return body;
}

class PortsTester : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake clock comes first: both start_us and the job thread's first look at the time
        // must be on it.
        FakeClock::enable();
        start_us = Clock::monotonic_us();
        thread.start();
    }

    // The order matters. The tester stops on the thread that runs its callbacks, then that thread
    // ends. An io_service that was stopped runs nothing until restart(), so restart() and poll()
    // run the handlers still queued here, while the tester exists. Only then is it released. A
    // test may have stopped the tester already or not started it, so stop() is also called in
    // those states.
    void TearDown() override {
        on_job_thread([this] { tester->stop(); });
        thread.stop();
        thread.m_io_service->restart();
        thread.m_io_service->poll();
        tester.reset();
        FakeClock::disable();
    }

    // Runs work on the job thread and blocks until it is done. The wait is what lets the job
    // capture locals by reference. Calling this from the job thread would block forever, as the
    // job could not start.
    void on_job_thread(const std::function<void()>& work) {
        std::promise<void> done;
        thread.add_job([&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Returns once the job thread has polled its sockets and timers at the
    // current time: a job, then a pass after that job's poll.
    void sync() {
        on_job_thread([] {});
        on_job_thread([] {});
    }

    // Just over the thread's poll interval, so that every step polls.
    void step(int steps = 1) {
        for (int i = 0; i < steps; ++i) {
            // The clock moves 110 ms per step and the thread is synchronised after each one, so 40
            // steps make 4400 ms in 40 separate polls, not one jump.
            FakeClock::advance_ms(110);
            sync();
        }
    }

    int64_t elapsed_ms() const { return (Clock::monotonic_us() - start_us) / 1000; }

    // Each server gets its first request; returns the tester's local port,
    // the same for all of them.
    uint16_t take_requests(const std::vector<LoopbackPeer*>& servers) {
        uint16_t local = 0;
        for (LoopbackPeer* server : servers) {
            Bytes request;
            uint16_t from = 0;
            EXPECT_TRUE(server->receive(request, from)) << server->port();
            // The request body is 14 bytes: magic 0xBF4A111E, length 14 and id 107 (0x6b) as words
            // with the low byte first, then two port bytes appended below.
            const Bytes body = hex_bytes("1e 11 4a bf | 0e 00 00 00 | 6b 00 00 00");
            Bytes expected = control_bytes(1, 1, 0, body);
            expected.push_back(uint8_t(server->port()));
            expected.push_back(uint8_t(server->port() >> 8));
            EXPECT_EQ(request, expected) << server->port();
            // The first server's view of the sender sets the reference; the requests that follow
            // must come from the same port.
            if (local == 0) local = from;
            EXPECT_EQ(from, local) << "one local socket sends every request";
        }
        return local;
    }

    void answer(const LoopbackPeer& server, uint16_t to, const Bytes& body) {
        server.send_to(to, control_bytes(3, 1, 0, body));
    }

    int64_t start_us = 0;
    ResultRecorder recorder;
    client_thread thread;
    // Declared after recorder and thread because it is built from both, and members are
    // initialised in declaration order.
    std::shared_ptr<ports_tester> tester = std::make_shared<ports_tester>(&recorder, thread);
    LoopbackPeer a, b, c;
};

// The sender and the named port are separate fields so that a reply can name a port other than the
// one it came from.
struct ScriptedReply {
    int server;  // 0, 1, 2: A, B, C
    uint32_t result;
    int names;  // the server whose port the reply names
    uint32_t magic;
};

struct ScriptCase {
    const char* name;
    int servers;
    std::vector<ScriptedReply> replies;
    // The result, and the reply after which it comes; later replies change nothing.
    int result_server;  // -1: failure
    // An index into replies, from 0: with 1, there is no result after the first reply and one
    // after the second.
    size_t result_after;
};

TEST_F(PortsTester, RepliesDecideByThePortTheyCameFrom) {
    // The two values differ in the last bit and are both accepted; 0xBF4A1120 is rejected in a
    // later test.
    const uint32_t magic = 0xBF4A111E, other = 0xBF4A111F;
    // In "A works, naming B" the reply comes from A with result 0 but carries B's port, and A's
    // port is what must be reported. In "both refuse" the results are 1 and 5: a nonzero value is
    // a refusal, whatever the number.
    const ScriptCase cases[] = {
        {"only B works", 3, {{1, 0, 1, magic}, {0, 1, 0, magic}, {2, 1, 2, magic}}, 1, 0},
        {"both refuse", 2, {{0, 1, 0, magic}, {1, 5, 1, magic}}, -1, 1},
        {"A works, naming B", 2, {{0, 0, 1, magic}, {1, 1, 1, magic}}, 0, 0},
        {"A refuses naming B, then B refuses", 2, {{0, 1, 1, magic}, {1, 1, 1, magic}}, -1, 1},
        {"the download magic counts", 2, {{0, 2, 0, other}, {1, 0, 1, other}}, 1, 1},
        {"a repeated refusal is one", 2, {{0, 1, 0, magic}, {0, 1, 0, magic}, {1, 1, 1, magic}}, -1, 2},
    };
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a tester and servers of its own.
        LoopbackPeer peers[3];
        std::vector<LoopbackPeer*> servers;
        std::vector<unsigned short> ports;
        for (int i = 0; i < c.servers; ++i) {
            servers.push_back(&peers[i]);
            ports.push_back(peers[i].port());
        }
        ResultRecorder results;
        auto one = std::make_shared<ports_tester>(&results, thread);
        ASSERT_TRUE(one->test("127.0.0.1", ports, 0));
        sync();
        const uint16_t local = take_requests(servers);
        for (size_t r = 0; r < c.replies.size(); ++r) {
            const ScriptedReply& reply = c.replies[r];
            answer(peers[reply.server], local,
                   reply_body(reply.result, peers[reply.names].port(), reply.magic));
            step();
            EXPECT_EQ(results.results().size(), r < c.result_after ? 0u : 1u) << "after reply " << r;
        }
        // Neither expiries nor the deadline add a second result.
        step(40);
        const std::vector<int> seen = results.results();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], c.result_server < 0 ? -1 : int(peers[c.result_server].port()));
        // The tester holds a plain pointer to results, so it is stopped before the recorder goes
        // out of scope.
        on_job_thread([&] { one->stop(); });
    }
}

TEST_F(PortsTester, ResultComesOnTheJobThread) {
    ASSERT_TRUE(tester->test("127.0.0.1", {a.port()}, 0));
    sync();
    const uint16_t local = take_requests({&a});
    std::thread::id job_thread;
    on_job_thread([&] { job_thread = std::this_thread::get_id(); });
    answer(a, local, reply_body(0, a.port()));
    step();
    ASSERT_EQ(recorder.results(), std::vector<int>{a.port()});
    EXPECT_EQ(recorder.thread(), job_thread);
}

// B's refusal alone decides nothing, as A may still answer. A's silence becomes a failure when its
// request expires, at about 3 s.
TEST_F(PortsTester, SilentPortFailsWhenItsRequestExpires) {
    ASSERT_TRUE(tester->test("127.0.0.1", {a.port(), b.port()}, 0));
    sync();
    const uint16_t local = take_requests({&a, &b});
    answer(b, local, reply_body(1, b.port()));
    step();
    EXPECT_TRUE(recorder.results().empty());
    while (recorder.results().empty() && elapsed_ms() < 5000) step();
    ASSERT_EQ(recorder.results(), std::vector<int>{-1});
    const int64_t at_ms = (recorder.first_at_us() - start_us) / 1000;
    EXPECT_GE(at_ms, 3000);
    // The upper bound lies below the 3500 ms deadline, so a failure caused by the deadline would
    // not pass. The first step beyond 3000 ms ends at 3080 ms.
    EXPECT_LT(at_ms, 3400);
}

// A dropped reply still answers the request at the transport level, so the request does not expire
// at 3 s and only the deadline ends the test.
TEST_F(PortsTester, ReplyDroppedForWhatItCarriesFailsAtTheDeadline) {
    Bytes short_body = reply_body(0, 0);
    short_body.pop_back();
    const struct {
        const char* name;
        Bytes body;
        std::string line;
    } cases[] = {
        {"another magic", reply_body(0, 0, 0xBF4A1120),
         "[E] ports_tester::on_ravo_reply: pMessage->id != PROTOCOL_ID !! pId=bf4a1120 mId=107"},
        {"another id", reply_body(0, 0, 0xBF4A111E, 106),
         "[W] ports_tester::on_ravo_reply unexpected message!! id=106"},
        {"too short", short_body,
         "[W] ports_tester::on_ravo_reply - V2_PORT_TEST (107) too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackPeer server;
        ResultRecorder results;
        auto one = std::make_shared<ports_tester>(&results, thread);
        const int64_t begun_us = Clock::monotonic_us();
        ASSERT_TRUE(one->test("127.0.0.1", {server.port()}, 0));
        sync();
        const uint16_t local = take_requests({&server});
        LogCapture log(LOG_WARNING);
        Bytes body = c.body;
        // The server's port is known only here, so the zero port of the table is replaced. The
        // 17-byte body is left alone: it has no room for a port.
        if (body.size() >= 18) {
            body[16] = uint8_t(server.port());
            body[17] = uint8_t(server.port() >> 8);
        }
        answer(server, local, body);
        step();
        EXPECT_EQ(log.count(c.line), 1u);
        while (results.results().empty() && Clock::monotonic_us() - begun_us < 5000000) step();
        ASSERT_EQ(results.results(), std::vector<int>{-1});
        const int64_t at_ms = (results.first_at_us() - begun_us) / 1000;
        EXPECT_GE(at_ms, ports_tester::DEADLINE_MS);
        // The deadline is noticed at a poll, so the result can be one step late: 32 steps of 110
        // ms reach 3520 ms.
        EXPECT_LT(at_ms, ports_tester::DEADLINE_MS + 250);
        EXPECT_EQ(log.count("[W] ports_tester::on_deadline - no result after 3500 ms, failed"), 1u);
        on_job_thread([&] { one->stop(); });
    }
}

// An unresolvable host, an empty port list and a null host make test() return false. That return
// value is the whole report: the handler stays silent even after 4400 ms.
TEST_F(PortsTester, RefusedBeforeQueueingHearsNothing) {
    EXPECT_FALSE(tester->test("nonexistent.invalid", {a.port()}, 0));
    EXPECT_FALSE(tester->test("127.0.0.1", {}, 0));
    EXPECT_FALSE(tester->test(nullptr, {a.port()}, 0));
    step(40);
    EXPECT_TRUE(recorder.results().empty());
    Bytes request;
    EXPECT_FALSE(a.receive(request, 0));
}

// test() still returns true here, since the port is bound later on the job thread. The failure
// comes through the handler without the clock moving.
TEST_F(PortsTester, LocalPortInUseFailsAtOnce) {
    LoopbackPeer taken;
    ASSERT_TRUE(tester->test("127.0.0.1", {a.port()}, taken.port()));
    sync();
    EXPECT_EQ(recorder.results(), std::vector<int>{-1});
    Bytes request;
    EXPECT_FALSE(a.receive(request, 0));
}

TEST_F(PortsTester, StopEndsTheTestWithoutAResult) {
    ASSERT_TRUE(tester->test("127.0.0.1", {a.port()}, 0));
    sync();
    const uint16_t local = take_requests({&a});
    on_job_thread([this] { tester->stop(); });
    // This reply would have been a success; it goes to the port the tester used before the stop.
    answer(a, local, reply_body(0, a.port()));
    step(40);
    EXPECT_TRUE(recorder.results().empty());
}

}  // namespace
