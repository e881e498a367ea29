#include "media/ts_proxy_queue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "media/demux.h"
#include "support/log_capture.h"
#include "support/loopback_peer.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"
#include "support/socket_probe.h"

namespace {

// 7 March 2011, 21:05:30 UTC.
constexpr int64_t kWallUs = 1299531930LL * 1000000;

Bytes read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& name) { return std::ifstream(name).good(); }

Bytes ts_payload(uint32_t n, size_t ts_bytes = 1316) {
    MediaHeader h;
    h.media_type = MEDIA_TRANSPORT_STREAM;
    return media_payload(h, frame_data(n, ts_bytes));
}

// The proxy with its seams: a send result to force, a write that stops
// short, a smaller file limit.
class SeamedProxy : public ts_proxy_queue {
public:
    using ts_proxy_queue::ts_proxy_queue;

    boost::system::error_code send_error;
    size_t write_limit = SIZE_MAX;
    int sends = 0;
    void set_file_limit(uint64_t limit) { m_file_limit = limit; }

protected:
    size_t send_datagram(const uint8_t* data, size_t length, boost::system::error_code& ec) override {
        ++sends;
        if (send_error) {
            ec = send_error;
            return 0;
        }
        return ts_proxy_queue::send_datagram(data, length, ec);
    }
    size_t write_file(const uint8_t* data, size_t length) override {
        if (length <= write_limit) return ts_proxy_queue::write_file(data, length);
        errno = ENOSPC;
        return ts_proxy_queue::write_file(data, write_limit);
    }
};

class TsProxyTest : public ::testing::Test {
protected:
    boost::asio::io_service io;
    LoopbackPeer peer;
    std::shared_ptr<CBufferPool> net = std::make_shared<CBufferPool>(1452, 0);
    std::string dir;
    std::string prefix;

    void SetUp() override {
        net->set_size(64);
        FakeClock::enable(1000000, kWallUs);
        char pattern[] = "/tmp/kest-ts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        prefix = dir + "/chan";
    }
    void TearDown() override {
        FakeClock::disable();
        std::system(("rm -rf " + dir).c_str());
    }

    std::string first_name() const { return prefix + "-07.03.11-21.05.ts"; }

    void insert(ts_proxy_queue& proxy, const Bytes& payload) {
        CBuffer* buf = buffer_with(*net, payload);
        proxy.insert(buf);
        buf->release();
    }
    Bytes received(ts_proxy_queue& proxy) {
        Bytes datagram;
        EXPECT_TRUE(peer.receive_from(local_port(proxy.native_socket()), datagram));
        return datagram;
    }
    static uint16_t local_port(int fd) {
        sockaddr_in address{};
        socklen_t length = sizeof(address);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
};

TEST_F(TsProxyTest, SendsAndWritesTheBytesBehindTheHeader) {
    {
        ts_proxy_queue proxy(io, peer.endpoint(), prefix, "");
        EXPECT_EQ(proxy.file_name(), first_name());
        insert(proxy, ts_payload(1));
        EXPECT_EQ(received(proxy), frame_data(1, 1316));
        // 18 bytes: an empty datagram and nothing written.
        insert(proxy, ts_payload(2, 0));
        EXPECT_EQ(received(proxy), Bytes());
        EXPECT_EQ(proxy.bytes_written(), 1316u);
        int remaining = 7;
        EXPECT_EQ(proxy.read(&remaining), nullptr);
        EXPECT_EQ(remaining, 0);
    }
    EXPECT_EQ(read_file(first_name()), frame_data(1, 1316));
    EXPECT_EQ(free_buffers(*net), 64u);
}

TEST_F(TsProxyTest, NoPrefixNoFile) {
    ts_proxy_queue proxy(io, peer.endpoint(), "", "");
    insert(proxy, ts_payload(1));
    EXPECT_EQ(received(proxy), frame_data(1, 1316));
    EXPECT_EQ(proxy.bytes_written(), 0u);
    EXPECT_EQ(std::system(("test -z \"$(ls -A " + dir + ")\"").c_str()), 0);
}

// Every new stream information rebuilds the proxy; within the same minute
// the recording goes on in the same file.
TEST_F(TsProxyTest, SecondProxyInTheSameMinuteAppends) {
    {
        ts_proxy_queue proxy(io, peer.endpoint(), prefix, "");
        insert(proxy, ts_payload(1));
    }
    FakeClock::advance_ms(20000);
    {
        ts_proxy_queue proxy(io, peer.endpoint(), prefix, "");
        insert(proxy, ts_payload(2));
    }
    Bytes expected = frame_data(1, 1316);
    const Bytes second = frame_data(2, 1316);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(read_file(first_name()), expected);
}

// The payload that takes the count past the limit is the last in its file;
// reaching the limit exactly does not rotate.
TEST_F(TsProxyTest, RotatesOncePastTheLimit) {
    {
        SeamedProxy proxy(io, peer.endpoint(), prefix, "");
        proxy.set_file_limit(2 * 1316);
        insert(proxy, ts_payload(1));
        insert(proxy, ts_payload(2));
        EXPECT_EQ(proxy.bytes_written(), 2 * 1316u);
        FakeClock::advance_ms(60000);
        insert(proxy, ts_payload(3));
        EXPECT_EQ(proxy.bytes_written(), 0u);
        insert(proxy, ts_payload(4));
    }
    Bytes first;
    for (uint32_t i = 1; i <= 3; ++i) {
        const Bytes b = frame_data(i, 1316);
        first.insert(first.end(), b.begin(), b.end());
    }
    EXPECT_EQ(read_file(first_name()), first);
    EXPECT_EQ(read_file(prefix + "-07.03.11-21.06.ts"), frame_data(4, 1316));
}

TEST_F(TsProxyTest, ShortWriteCountsOnlyItsBytes) {
    LogCapture log;
    SeamedProxy proxy(io, peer.endpoint(), prefix, "");
    proxy.write_limit = 1000;
    for (uint32_t i = 1; i <= 3; ++i) insert(proxy, ts_payload(i));
    EXPECT_EQ(proxy.bytes_written(), 3000u);
    EXPECT_EQ(log.count("[W] ts_proxy_queue::insert - write failed: "), 1u);
    proxy.write_limit = SIZE_MAX;
    insert(proxy, ts_payload(4));
    proxy.write_limit = 0;
    insert(proxy, ts_payload(5));
    EXPECT_EQ(proxy.bytes_written(), 3000u + 1316u);
    EXPECT_EQ(log.count("write failed"), 2u);
}

// A full send buffer drops the datagram at once, with one line per run of
// failures; the file still gets every payload.
TEST_F(TsProxyTest, WouldBlockDropsWithoutWaiting) {
    LogCapture log;
    {
        SeamedProxy proxy(io, peer.endpoint(), prefix, "");
        proxy.send_error = boost::asio::error::would_block;
        for (uint32_t i = 1; i <= 5; ++i) insert(proxy, ts_payload(i));
        EXPECT_EQ(proxy.sends, 5);
        EXPECT_EQ(log.count("[W] ts_proxy_queue::insert - send to"), 1u);
        proxy.send_error = {};
        insert(proxy, ts_payload(6));
        EXPECT_EQ(received(proxy), frame_data(6, 1316));
        proxy.send_error = boost::asio::error::would_block;
        insert(proxy, ts_payload(7));
        EXPECT_EQ(log.count("send to"), 2u);
    }
    EXPECT_EQ(read_file(first_name()).size(), 7 * 1316u);
}

// Port 0 makes every send fail (EINVAL on Linux): the payload is still
// written and released, and one warning tells of it.
TEST_F(TsProxyTest, SendErrorsLeaveNoBufferBehind) {
    LogCapture log;
    {
        demux d(nullptr, io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0), prefix, "");
        for (uint32_t i = 1; i <= 10; ++i) d.queueBuffer(buffer_with(*net, ts_payload(i)), int(i));
        EXPECT_EQ(log.count("[W] ts_proxy_queue::insert - send to 127.0.0.1:0 failed"), 1u);
        EXPECT_EQ(free_buffers(*net), 64u);
        int remaining = 5;
        bool audio;
        long long pts = 1;
        EXPECT_EQ(d.GetFrame(&audio, &pts, nullptr, nullptr, &remaining, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(pts, 0);
    }
    EXPECT_EQ(read_file(first_name()).size(), 10 * 1316u);
}

TEST_F(TsProxyTest, FailedBindWarnsAndSendingGoesOn) {
    LogCapture log;
    ts_proxy_queue proxy(io, peer.endpoint(), "", "192.0.2.1");
    EXPECT_EQ(log.count("[W] ts_proxy_queue::ts_proxy_queue - bind to 192.0.2.1 failed"), 1u);
    insert(proxy, ts_payload(1));
    EXPECT_EQ(received(proxy), frame_data(1, 1316));
}

TEST_F(TsProxyTest, FailedOpenWarnsOnceAndSendingGoesOn) {
    LogCapture log;
    ts_proxy_queue proxy(io, peer.endpoint(), dir + "/missing/chan", "");
    EXPECT_EQ(log.count("[W] ts_proxy_queue::new_file - cannot open " + dir + "/missing/chan-07.03.11-21.05.ts"),
              1u);
    for (uint32_t i = 1; i <= 3; ++i) {
        insert(proxy, ts_payload(i));
        EXPECT_EQ(received(proxy), frame_data(i, 1316));
    }
    EXPECT_EQ(log.count("[W]"), 1u);
}

TEST_F(TsProxyTest, SocketOptions) {
    struct Case {
        const char* destination;
        int ttl;
    };
    const Case cases[] = {{"239.1.1.1", 1}, {"192.168.1.10", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        ts_proxy_queue proxy(io, {boost::asio::ip::make_address(c.destination), 5000}, "", "127.0.0.1");
        const int fd = proxy.native_socket();
        EXPECT_EQ(multicast_ttl(fd), c.ttl);
        EXPECT_TRUE(is_non_blocking(fd));
        EXPECT_EQ(int_socket_option(fd, IPPROTO_IP, IP_TOS), 0);
        EXPECT_EQ(int_socket_option(fd, SOL_SOCKET, SO_REUSEADDR), 0);
    }
}

TEST_F(TsProxyTest, ConstructionFailuresAreSystemErrors) {
    struct Case {
        const char* name;
        boost::asio::ip::udp::endpoint destination;
        const char* local;
        int error;
    };
    const Case cases[] = {
        {"local address not IPv4 text", peer.endpoint(), "not-an-address", EINVAL},
        {"local address IPv6", peer.endpoint(), "::1", EINVAL},
        {"IPv6 destination", {boost::asio::ip::make_address("::1"), 5000}, "", EAFNOSUPPORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ts_proxy_queue proxy(io, c.destination, prefix, c.local);
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error);
        }
        EXPECT_FALSE(exists(first_name()));
    }
}

}  // namespace
