/*
 * Turns an inserted payload into one datagram and, when a file is open, one append, both made
 * before insert returns. The constructor finishes the socket setup first and opens the file last;
 * after that insert drives the work, calling send and then write. The two paths share only the
 * payload bytes: a failed send does not stop the write, and a missing file does not stop the send.
 * write counts the bytes given to the current file and calls new_file once the count passes the
 * limit.
 */
#include "media/ts_proxy_queue.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/asio/ip/multicast.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/buffer.h"
#include "foundation/clock.h"
#include "foundation/log.h"

namespace {

// The two leading bytes and the media header.
constexpr uint32_t kHeaderBytes = 18;

void throw_if(const boost::system::error_code& ec, const char* what) {
    if (ec) throw boost::system::system_error(ec, what);
}

}  // namespace

ts_proxy_queue::ts_proxy_queue(boost::asio::io_service& io, const boost::asio::ip::udp::endpoint& destination,
                               const std::string& file_prefix, const std::string& local_address)
    : m_file(nullptr, &std::fclose),
      m_destination(destination),
      m_socket(io),
      m_file_prefix(file_prefix),
      m_local_address(local_address) {
    boost::system::error_code ec;
    m_socket.open(boost::asio::ip::udp::v4(), ec);
    throw_if(ec, "ts_proxy_queue: open");

    boost::asio::ip::address_v4 local = boost::asio::ip::address_v4::any();
    if (!local_address.empty()) {
        local = boost::asio::ip::make_address_v4(local_address, ec);
        throw_if(ec, "ts_proxy_queue: local address");
    }
    // Port 0 lets the system pick a free source port.
    m_socket.bind(boost::asio::ip::udp::endpoint(local, 0), ec);
    if (ec) {
        // The system binds the socket with its first send instead.
        KEST_LOG(LOG_WARNING) << "ts_proxy_queue::ts_proxy_queue - bind to " << local << " failed: " << ec.message();
    }
    // Must come before the multicast test: to_v4 throws a different exception type for an address
    // that is not IPv4.
    if (!destination.address().is_v4())
        throw_if(boost::system::errc::make_error_code(boost::system::errc::address_family_not_supported),
                 "ts_proxy_queue: destination");
    if (destination.address().to_v4().is_multicast()) {
        // One hop: the stream stays on the local network.
        m_socket.set_option(boost::asio::ip::multicast::hops(1), ec);
        throw_if(ec, "ts_proxy_queue: multicast hops");
    }
    // A full send buffer must not hold up the job thread.
    m_socket.non_blocking(true, ec);
    throw_if(ec, "ts_proxy_queue: non-blocking");

    // Last, so that a proxy that cannot be built leaves no file behind.
    if (!m_file_prefix.empty()) new_file();
}

// Closing the file flushes what stdio still buffers. Shutting down an unconnected UDP socket may
// report an error, so the results are ignored.
ts_proxy_queue::~ts_proxy_queue() {
    m_file.reset();
    boost::system::error_code ignored;
    m_socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    m_socket.close(ignored);
}

std::string ts_proxy_queue::file_name() const {
    const time_t now = time_t(Clock::wall().sec);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[100];
    // The stamp is 18 characters, so it fits. It has no seconds: two calls within one minute give
    // the same name.
    const size_t n = std::strftime(stamp, sizeof stamp, "-%d.%m.%y-%H.%M.ts", &local);
    return m_file_prefix + std::string(stamp, n);
}

void ts_proxy_queue::new_file() {
    // Closed before the next open, because both may use the same name: the buffered bytes must
    // reach the file ahead of anything appended later.
    m_file.reset();
    const std::string name = file_name();
    // Appending: each new stream information rebuilds the proxy, and a
    // reopen within the same minute must not cut the recording short.
    m_file.reset(std::fopen(name.c_str(), "ab"));
    if (!m_file) {
        KEST_LOG(LOG_WARNING) << "ts_proxy_queue::new_file - cannot open " << name << ": " << std::strerror(errno);
    }
    // Counts from this open, not from the size of a file that already held bytes.
    m_bytes_written = 0;
    m_write_failing = false;
}

void ts_proxy_queue::insert(CBuffer* payload) {
    // A payload of exactly 18 bytes passes: it goes out as an empty datagram, and write skips it.
    if (!payload || payload->length < kHeaderBytes) return;
    const uint8_t* data = payload->data + payload->offset + kHeaderBytes;
    const size_t length = payload->length - kHeaderBytes;
    send(data, length);
    // m_file is null without a prefix or after a failed open, and write_file needs it set.
    if (m_file) write(data, length);
}

CBuffer* ts_proxy_queue::read(int* remaining) {
    if (remaining) *remaining = 0;
    return nullptr;
}

void ts_proxy_queue::send(const uint8_t* data, size_t length) {
    boost::system::error_code ec;
    send_datagram(data, length, ec);
    if (!ec) {
        // One success ends the run, so the next failure is logged again.
        m_send_failing = false;
        return;
    }
    if (!m_send_failing) {
        KEST_LOG(LOG_WARNING) << "ts_proxy_queue::insert - send to " << m_destination
                              << " failed, datagrams dropped: " << ec.message();
    }
    m_send_failing = true;
}

void ts_proxy_queue::write(const uint8_t* data, size_t length) {
    if (length == 0) return;
    const size_t written = write_file(data, length);
    m_bytes_written += written;
    if (written == length) {
        m_write_failing = false;
    } else if (!m_write_failing) {
        m_write_failing = true;
        KEST_LOG(LOG_WARNING) << "ts_proxy_queue::insert - write failed: " << std::strerror(errno);
    }
    // Tested after the write, so the payload that crosses the limit stays whole in the old file:
    // 1316 bytes on top of 1073741000 end it at 1073742316.
    if (m_bytes_written > m_file_limit) new_file();
}

size_t ts_proxy_queue::send_datagram(const uint8_t* data, size_t length, boost::system::error_code& ec) {
    return m_socket.send_to(boost::asio::buffer(data, length), m_destination, MSG_NOSIGNAL, ec);
}

size_t ts_proxy_queue::write_file(const uint8_t* data, size_t length) {
    return std::fwrite(data, 1, length, m_file.get());
}
