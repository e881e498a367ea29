#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "media/frames_interface.h"

// Passes transport-stream payloads on instead of queueing them: each one's
// bytes behind the two leading bytes and the media header go out at once as
// one UDP datagram to the destination (multicast kept on the local network)
// and, with a file prefix, are appended to the current .ts file, which is
// replaced by a new one once it passes 1 GiB.
//
// Everything runs on the job thread, synchronously, and never waits: the
// socket is non-blocking and a datagram that finds the send buffer full is
// dropped (it still goes to the file). A failure is logged once per run of
// failures, not per payload.
class ts_proxy_queue : public frames_interface, public std::enable_shared_from_this<ts_proxy_queue> {
public:
    // Throws boost::system::system_error when the socket cannot be opened or
    // set up, the local address is not IPv4 text or the destination is not
    // IPv4. A failed bind or file open is a warning.
    ts_proxy_queue(boost::asio::io_service& io, const boost::asio::ip::udp::endpoint& destination,
                   const std::string& file_prefix, const std::string& local_address);
    ~ts_proxy_queue() override;
    ts_proxy_queue(const ts_proxy_queue&) = delete;
    ts_proxy_queue& operator=(const ts_proxy_queue&) = delete;

    // The caller keeps its reference. Never throws.
    void insert(CBuffer* payload) override;
    // Nothing is ever read back: remaining 0, null.
    CBuffer* read(int* remaining) override;
    // Closes the current file and opens the one for now.
    void new_file();

    // The name a file opened now gets.
    std::string file_name() const;
    uint64_t bytes_written() const { return m_bytes_written; }
    int native_socket() { return m_socket.native_handle(); }

    static constexpr uint64_t kFileLimit = 1073741824;

protected:
    // Seams for tests: one datagram, and one write to the current file.
    virtual size_t send_datagram(const uint8_t* data, size_t length, boost::system::error_code& ec);
    virtual size_t write_file(const uint8_t* data, size_t length);

    // Bytes after which the next file is opened.
    uint64_t m_file_limit = kFileLimit;

private:
    void send(const uint8_t* data, size_t length);
    void write(const uint8_t* data, size_t length);

    std::unique_ptr<FILE, int (*)(FILE*)> m_file;
    boost::asio::ip::udp::endpoint m_destination;
    boost::asio::ip::udp::socket m_socket;
    uint64_t m_bytes_written = 0;
    std::string m_file_prefix;
    std::string m_local_address;
    // Inside a run of failures, already logged.
    bool m_send_failing = false;
    bool m_write_failing = false;
};
