#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/udp.hpp>

#include "foundation/clock.h"

class CBuffer;
class CBufferPool;
class UDPNetwork;
class UDPSendRecv;
class client_thread;

// Hears the result of a port test, on the job thread, exactly once.
class ports_tester_handler {
public:
    virtual void ports_test_succeeded(unsigned short port) = 0;
    virtual void ports_test_failed() = 0;

protected:
    ~ports_tester_handler() = default;
};

// Finds a server port that answers: sends V2_PORT_TEST to every candidate
// port at once from one local socket and reports the first port whose reply
// says it works, or a failure once no candidate is left. Used for one test
// only; must be owned by a std::shared_ptr.
class ports_tester : public std::enable_shared_from_this<ports_tester> {
public:
    using tick_timer = boost::asio::basic_waitable_timer<Clock::steady>;

    // Without a result by then, the test fails: a reply dropped for what it
    // carries leaves its port neither answered nor expired.
    static constexpr int DEADLINE_MS = 3500;

    ports_tester(ports_tester_handler* handler, client_thread& thread);
    ~ports_tester();
    ports_tester(const ports_tester&) = delete;
    ports_tester& operator=(const ports_tester&) = delete;

    // On the caller's thread: resolves host (blocking) and queues the test.
    // port is the lookup's service and the local port of the test's socket
    // (0: any). False, with nothing queued and no result to come, for an
    // empty list or a failed lookup.
    bool test(const char* host, const std::vector<unsigned short>& ports, unsigned short port);
    // The queued test, on the job thread.
    void test_impl(boost::asio::ip::udp::endpoint server, unsigned short port);
    // Stops the senders and the socket; no result follows.
    void stop();

private:
    class port_channel;

    void on_reply(uint16_t channel_port, CBuffer* reply);
    void on_expired(uint16_t channel_port);
    // The port answered no, or never: out of the list, and the test fails
    // when the list is empty.
    void drop_port(uint16_t port);
    void succeed(uint16_t port);
    void fail();
    void stop_senders();
    void on_deadline(const boost::system::error_code& error);

    ports_tester_handler* m_handler;
    std::vector<uint16_t> m_pending;
    std::shared_ptr<CBufferPool> m_pool;
    std::vector<std::shared_ptr<UDPSendRecv>> m_senders;
    // One per sender, so that a reply counts for the port it came from.
    std::vector<std::unique_ptr<port_channel>> m_channels;
    std::shared_ptr<UDPNetwork> m_network;
    client_thread& m_thread;
    tick_timer m_deadline;
    bool m_reported = false;
};
