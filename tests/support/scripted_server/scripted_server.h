#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_server/server_wire.h"

// A stand-in for the streaming server on a loopback address, with a thread
// of its own: it answers the client's requests as scripted, sends requests
// and data of its own, and records every datagram in and out. Every call is
// thread-safe. The client is whoever sent the last datagram.
class ScriptedServer {
public:
    using Bytes = server_wire::Bytes;

    struct Record {
        int64_t at_us;  // steady clock
        bool inbound;
        uint16_t peer_port;
        Bytes bytes;
        // Decoded: a control message's header and body header, or a data
        // packet's header.
        bool control = false;
        server_wire::Header header;
        uint32_t message_id = 0;
        bool arq_request = false;
        server_wire::DataHeader data;
    };
    using Match = std::function<bool(const Record&)>;
    // The reply body for a request, or empty for none.
    using BodyFor = std::function<Bytes(const Record& request)>;

    // How a request with one message id is answered. The reply goes back
    // with the request's type + 2 and counter.
    struct Answer {
        bool silent = false;
        int delay_ms = 0;
        // Header SSRC of the reply: the server's current one unless set.
        bool wrong_ssrc = false;
        // The request's own header SSRC, as a server answers a pull.
        bool echo_ssrc = false;
        BodyFor body;  // default: the body header alone, same id
        // After this reply the server's header SSRC becomes then_ssrc.
        bool switch_ssrc = false;
        uint32_t then_ssrc = 0;
    };

    struct KeepAlive {
        uint32_t net[5] = {1, 2, 3, 4, 5};
        uint32_t arq[5] = {6, 7, 8, 9, 10};
        size_t datagram_size = 1001;
        int delay_ms = 0;
    };

    enum class Mode { PLAIN, SINGLE, RESENT };

    struct Data {
        uint8_t payload_type = server_wire::PT_LIVE;
        uint32_t rate = 500;          // packets per second
        uint32_t count = 0;           // 0: until stop_data
        uint32_t first_seq = 0;
        uint32_t first_index = 0;
        uint32_t first_timestamp = 0;
        size_t size = 200;
        uint8_t seek_sequence = 0;
        bool file_transfer = false;
        int flow = -1;
        // Seeded faults of first transmissions.
        double loss = 0.0;
        double reorder = 0.0;
        double duplicate = 0.0;
        uint32_t seed = 1;
        // Spare the run's last packet from loss, so that a receiver sees
        // every gap of a run that ends.
        bool keep_last = false;
        // Answer retransmission requests with 0x58 copies, losing some.
        bool retransmit = true;
        double retransmission_loss = 0.0;
        // Send to a group instead of the client.
        std::string group;
        uint16_t group_port = 0;
        // The payloads (the bytes after the packet header) of the run in
        // order, instead of the numbered pattern; the run ends after the last.
        std::vector<Bytes> payloads;
        // Packets [refused_from, refused_from + refused_count) of the run are
        // lost on their first transmission and never retransmitted.
        uint32_t refused_from = 0;
        uint32_t refused_count = 0;
    };

    // port 0: the system picks one.
    explicit ScriptedServer(const std::string& address = "127.0.0.1", uint16_t port = 0);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return m_port; }
    // False when the address and port could not be bound.
    bool bound() const { return m_fd >= 0; }
    // Closes the socket and ends the thread; restart binds the same port.
    void stop();
    bool restart();

    // Sends to this port of the server's address until a datagram comes.
    void set_client(uint16_t port);

    void answer(uint32_t message_id, Answer answer);
    void set_keep_alive(const KeepAlive& keep_alive);
    // Header SSRC of everything the server sends from now on.
    void set_ssrc(uint32_t ssrc);
    uint32_t ssrc() const;
    // Follow a hard migrate: once its request arrives, everything the server
    // sends, its reply included, carries the requested SSRC. On by default.
    void follow_migrate(bool on);

    // A request of the server's own with a fresh counter, resent every
    // 100 ms until answered or 3 s passed (RESENT); returns the counter.
    uint32_t send_request(const Bytes& body, Mode mode);
    // Any bytes to the client as they are.
    void send_raw(const Bytes& datagram);

    void start_data(const Data& data);
    void stop_data();
    // Answer the next migrate request by switching streams: once it is
    // answered, the running run ends and next starts, its numbering going
    // on from the old run's when continue_numbering is set.
    void switch_on_migrate(const Data& next, bool continue_numbering);
    // Throttles or speeds up the running run from now on, its numbering
    // going on.
    void set_data_rate(uint32_t rate);
    // Packets (first transmissions) sent so far, lost ones included.
    uint32_t data_sent() const;
    // False once a counted run has sent its last packet, or after stop_data.
    bool data_running() const;

    std::vector<Record> records() const;
    std::vector<Record> records(const Match& match) const;
    // Waits up to timeout_ms for the n-th record (1-based) that matches;
    // true with it in *out when it came.
    bool wait_for(const Match& match, size_t n, int timeout_ms, Record* out = nullptr) const;
    void clear_records();

    // Accepts a pull in the request's own SSRC, as a server does, then
    // sends in the accepted stream's SSRC.
    static Answer accept_pull(const server_wire::PullAccept& accept);
    // The same for a download request.
    static Answer accept_download(const server_wire::DownloadAccept& accept);

    static Match inbound(uint32_t message_id);
    static Match outbound(uint32_t message_id);
    static Match inbound_arq();

private:
    struct Pending {
        int64_t due_us;
        Bytes bytes;
        bool to_group;
    };
    struct OwnRequest {
        Bytes bytes;
        int64_t first_us;
        int64_t next_us;
    };

    bool open_socket();
    void run();
    void handle(const Bytes& datagram, uint16_t port);
    void answer_request(const Record& request);
    void serve_arq(const Record& request);
    void pump_data(int64_t now);
    void emit_data(uint32_t n, bool retransmission);
    void flush_due(int64_t now);
    void send_now(const Bytes& bytes, bool to_group);
    void record(bool inbound, const Bytes& bytes, uint16_t port);
    Bytes packet_for(uint32_t n, bool retransmission) const;
    bool chance(double p);
    bool refused(uint32_t n) const;
    void begin_data(const Data& data);
    static int64_t now_us();

    std::string m_address;
    uint16_t m_port = 0;
    int m_fd = -1;
    int m_group_fd = -1;
    std::thread m_thread;
    bool m_running = false;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_recorded;
    uint32_t m_client_address = 0;  // host order
    uint16_t m_client_port = 0;
    uint32_t m_ssrc = 0;
    bool m_follow_migrate = true;
    uint32_t m_counter = 0;
    std::map<uint32_t, Answer> m_answers;
    KeepAlive m_keep_alive;
    std::vector<Pending> m_pending;
    std::map<uint32_t, OwnRequest> m_own_requests;
    std::vector<Record> m_records;

    bool m_data_on = false;
    bool m_switch_on_migrate = false;
    bool m_continue_numbering = false;
    Data m_next_data;
    Data m_data;
    int64_t m_data_start_us = 0;
    uint32_t m_data_next = 0;
    bool m_holding = false;
    uint32_t m_held = 0;
    std::mt19937 m_rng;
};
