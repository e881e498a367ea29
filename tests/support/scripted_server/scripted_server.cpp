/*
 * Plays a UDP server from a script: one thread sends what is due and answers what arrives, while
 * callers change the script and read the records under m_mutex. Each pass of run() flushes due
 * datagrams, pumps the data run, then waits briefly for input and passes it to handle(), which
 * records it and queues a reply. Requests and raw datagrams wait in m_pending, so they leave on
 * the thread's next pass and not inside the call that made them. Helpers such as begin_data(),
 * pump_data(), record() and send_now() take no lock themselves and expect the caller to hold the
 * mutex, which is not recursive.
 */
#include "support/scripted_server/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

using namespace server_wire;

namespace {

constexpr int64_t RESEND_US = 100000;
constexpr int64_t GIVE_UP_US = 3000000;

// The reply to a connect goes back in the request's own SSRC; the server
// sends in the accepted stream's from then on.
ScriptedServer::Answer accepting(uint32_t ssrc, ScriptedServer::BodyFor body) {
    ScriptedServer::Answer answer;
    answer.echo_ssrc = true;
    answer.body = std::move(body);
    answer.switch_ssrc = true;
    answer.then_ssrc = ssrc;
    return answer;
}

}  // namespace

int64_t ScriptedServer::now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A failed bind does not throw; bound() tells whether the socket is there.
ScriptedServer::ScriptedServer(const std::string& address, uint16_t port) : m_address(address), m_port(port) {
    restart();
}

ScriptedServer::~ScriptedServer() { stop(); }

bool ScriptedServer::open_socket() {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_fd < 0) return false;
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(m_port);
    ::inet_pton(AF_INET, m_address.c_str(), &local.sin_addr);
    // On failure m_fd goes back to -1, which is what bound() tests.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    // With port 0 the system has picked the port. Keeping the real one in m_port lets port()
    // report it and makes a later restart() bind the same one.
    socklen_t length = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
    m_port = ntohs(local.sin_port);
    // Group data leaves through this second, unbound socket, so it comes from another source port
    // than the client's traffic.
    m_group_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    return true;
}

bool ScriptedServer::restart() {
    stop();
    if (!open_socket()) return false;
    // Set before the thread starts, since run() returns as soon as it finds this false.
    m_running = true;
    m_thread = std::thread([this] { run(); });
    return true;
}

void ScriptedServer::stop() {
    {
        std::lock_guard<std::mutex> hold(m_mutex);
        // Nothing runs before the first successful open or after an earlier stop, so repeated
        // calls, restart() and the destructor all pass through here without joining or closing
        // twice.
        if (!m_running) return;
        m_running = false;
    }
    // The lock must be free here: run() needs it to see m_running, and joining while holding it
    // would deadlock.
    m_thread.join();
    ::close(m_fd);
    ::close(m_group_fd);
    m_fd = m_group_fd = -1;
    // Unsent datagrams and unanswered requests must not leak into the next start. The scripted
    // answers, records, counter, SSRC and client address are kept across a restart.
    std::lock_guard<std::mutex> hold(m_mutex);
    m_pending.clear();
    m_own_requests.clear();
    m_data_on = false;
}

// The client is assumed to share the server's address. This lets the server speak first; the next
// datagram received replaces both address and port.
void ScriptedServer::set_client(uint16_t port) {
    in_addr address = {};
    ::inet_pton(AF_INET, m_address.c_str(), &address);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_client_address = ntohl(address.s_addr);
    m_client_port = port;
}

void ScriptedServer::answer(uint32_t message_id, Answer answer) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_answers[message_id] = std::move(answer);
}

void ScriptedServer::set_keep_alive(const KeepAlive& keep_alive) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_keep_alive = keep_alive;
}

void ScriptedServer::set_ssrc(uint32_t ssrc) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_ssrc = ssrc;
}

uint32_t ScriptedServer::ssrc() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_ssrc;
}

void ScriptedServer::follow_migrate(bool on) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_follow_migrate = on;
}

// The bytes are built once with the current SSRC, so every resend is identical even if the SSRC
// changes meanwhile. The counter is incremented first, so the first request carries 1.
uint32_t ScriptedServer::send_request(const Bytes& body, Mode mode) {
    std::lock_guard<std::mutex> hold(m_mutex);
    Header header;
    header.type = mode == Mode::PLAIN ? PLAIN : mode == Mode::SINGLE ? REQUEST : RESEND_REQUEST;
    header.counter = ++m_counter;
    header.ssrc = m_ssrc;
    const Bytes bytes = control(header, body);
    const int64_t now = now_us();
    m_pending.push_back({now, bytes, false});
    // The first sending comes from m_pending; this entry only drives the repeats, the first of
    // them RESEND_US later.
    if (mode == Mode::RESENT) m_own_requests[header.counter] = {bytes, now, now + RESEND_US};
    return header.counter;
}

void ScriptedServer::send_raw(const Bytes& datagram) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_pending.push_back({now_us(), datagram, false});
}

void ScriptedServer::start_data(const Data& data) {
    std::lock_guard<std::mutex> hold(m_mutex);
    begin_data(data);
}

void ScriptedServer::switch_on_migrate(const Data& next, bool continue_numbering) {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_switch_on_migrate = true;
    m_continue_numbering = continue_numbering;
    m_next_data = next;
}

// Sends what was due at the old rate, then moves the start time so that the next packet is due
// right now. With 100 packets sent and a new rate of 1000, the interval is 1000 us and the start
// becomes now - 100000, which puts packet 100 exactly at now. Without the shift, a higher rate
// would release a burst and a lower one would stall.
void ScriptedServer::set_data_rate(uint32_t rate) {
    std::lock_guard<std::mutex> hold(m_mutex);
    const int64_t now = now_us();
    pump_data(now);
    m_data.rate = rate;
    m_data_start_us = now - int64_t(m_data_next) * (1000000 / std::max<uint32_t>(rate, 1));
}

void ScriptedServer::begin_data(const Data& data) {
    m_data = data;
    // Explicit payloads decide the length of the run, whatever count was given.
    if (!m_data.payloads.empty()) m_data.count = uint32_t(m_data.payloads.size());
    m_data_on = true;
    m_data_start_us = now_us();
    m_data_next = 0;
    m_holding = false;
    // Reseeding for each run makes its random faults start from the same sequence for the same
    // seed.
    m_rng.seed(data.seed);
}

void ScriptedServer::stop_data() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_data_on = false;
}

uint32_t ScriptedServer::data_sent() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_data_next;
}

bool ScriptedServer::data_running() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_data_on;
}

std::vector<ScriptedServer::Record> ScriptedServer::records() const {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_records;
}

// Filters a copy, so match runs without the lock, unlike in wait_for().
std::vector<ScriptedServer::Record> ScriptedServer::records(const Match& match) const {
    std::vector<Record> out;
    for (const Record& r : records())
        if (match(r)) out.push_back(r);
    return out;
}

// Counts from the oldest record on each wake-up, so records that came before the call count too
// and clear_records() restarts the count. The predicate runs with m_mutex held and must not call
// the server's locking methods.
bool ScriptedServer::wait_for(const Match& match, size_t n, int timeout_ms, Record* out) const {
    std::unique_lock<std::mutex> hold(m_mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        size_t seen = 0;
        for (const Record& r : m_records) {
            if (match(r) && ++seen == n) {
                if (out) *out = r;
                return true;
            }
        }
        if (m_recorded.wait_until(hold, deadline) == std::cv_status::timeout) return false;
    }
}

void ScriptedServer::clear_records() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_records.clear();
}

ScriptedServer::Answer ScriptedServer::accept_pull(const PullAccept& accept) {
    return accepting(accept.ssrc, [accept](const Record&) { return pull_accept(accept); });
}

ScriptedServer::Answer ScriptedServer::accept_download(const DownloadAccept& accept) {
    return accepting(accept.ssrc, [accept](const Record&) { return download_accept(accept); });
}

ScriptedServer::Match ScriptedServer::inbound(uint32_t message_id) {
    return [message_id](const Record& r) { return r.inbound && r.control && r.message_id == message_id; };
}

ScriptedServer::Match ScriptedServer::outbound(uint32_t message_id) {
    return [message_id](const Record& r) { return !r.inbound && r.control && r.message_id == message_id; };
}

ScriptedServer::Match ScriptedServer::inbound_arq() {
    return [](const Record& r) { return r.inbound && r.arq_request; };
}

// Tries the control header first, then a retransmission request, then a data header. A datagram
// that fits none is still kept with its raw bytes.
void ScriptedServer::record(bool inbound, const Bytes& bytes, uint16_t port) {
    Record r;
    r.at_us = now_us();
    r.inbound = inbound;
    r.peer_port = port;
    r.bytes = bytes;
    if (read_header(bytes, r.header)) {
        r.control = true;
        BodyHeader body;
        if (read_body_header(bytes, body)) r.message_id = body.id;
    } else if (inbound && is_arq_request(bytes)) {
        // Only inbound ones count: the server's own retransmitted copies carry PT_RESENT too and
        // have to be decoded as data.
        r.arq_request = true;
    } else {
        // The two sequence layouts cannot be told apart from the bytes, so the current run's
        // payload type decides.
        read_data_header(bytes, m_data.payload_type == PT_PROGRESSIVE, r.data);
    }
    m_records.push_back(std::move(r));
    m_recorded.notify_all();
}

void ScriptedServer::run() {
    // Larger than any UDP payload, so no datagram is cut short.
    Bytes datagram(65536);
    for (;;) {
        int64_t now = now_us();
        {
            std::lock_guard<std::mutex> hold(m_mutex);
            if (!m_running) return;
            // Replies go before data, so an undelayed reply to a migrate leaves ahead of the first
            // packet of the stream it switches to.
            flush_due(now);
            pump_data(now);
        }
        // The lock is released while waiting, which lets callers in. The 1 ms timeout sets how
        // finely delays, resends and packet times are kept, and how soon stop() is noticed.
        pollfd p = {m_fd, POLLIN, 0};
        if (::poll(&p, 1, 1) <= 0) continue;
        // Everything queued, so that a busy machine does not leave the
        // records behind what has arrived.
        for (;;) {
            sockaddr_in from = {};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(m_fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            // With MSG_DONTWAIT an empty queue ends the inner loop as an error return; a
            // zero-length datagram gives 0 and is still recorded.
            if (n < 0) break;
            std::lock_guard<std::mutex> hold(m_mutex);
            m_client_address = ntohl(from.sin_addr.s_addr);
            m_client_port = ntohs(from.sin_port);
            handle(Bytes(datagram.begin(), datagram.begin() + n), m_client_port);
        }
    }
}

void ScriptedServer::handle(const Bytes& datagram, uint16_t port) {
    record(true, datagram, port);
    // A copy: serving it records more.
    const Record r = m_records.back();
    if (r.arq_request) {
        serve_arq(r);
        return;
    }
    if (!r.control) return;
    const uint16_t type = r.header.type;
    if (type == RESEND_REPLY || type == REPLY) {
        // A reply ends the resending of the request with its counter. For PLAIN and SINGLE
        // requests nothing is stored and the erase does nothing.
        m_own_requests.erase(r.header.counter);
        return;
    }
    // Has to come before answer_request(), which stamps the reply with m_ssrc.
    if (r.message_id == MIGRATE_REQUEST && m_follow_migrate) {
        Migrate migrate;
        if (read_migrate(datagram, migrate) && !migrate.smooth) m_ssrc = migrate.ssrc;
    }
    if (type == RESEND_REQUEST || type == REQUEST) answer_request(r);
    // Applies once, and after the reply has been queued, so the old run's state does not change
    // before the answer is built.
    if (r.message_id == MIGRATE_REQUEST && m_switch_on_migrate) {
        m_switch_on_migrate = false;
        Data next = m_next_data;
        if (m_continue_numbering) {
            // Continues where the old run stopped. With first_seq 1000, 250 packets sent and a
            // rate of 500, the new run starts at 1250 and its timestamp is 250 * 90000 / 500 =
            // 45000 further on.
            next.first_seq = m_data.first_seq + m_data_next;
            next.first_timestamp = m_data.first_timestamp +
                                   uint32_t(uint64_t(m_data_next) * 90000 / std::max<uint32_t>(m_data.rate, 1));
        }
        begin_data(next);
    }
}

// Queues the reply for one request. A scripted body comes first, then the built-in keep-alive
// reply, then a bare body header with the same id. An empty scripted body means no reply and also
// no SSRC switch.
void ScriptedServer::answer_request(const Record& request) {
    Answer answer;
    auto it = m_answers.find(request.message_id);
    if (it != m_answers.end()) answer = it->second;
    Bytes body;
    int delay_ms = answer.delay_ms;
    if (answer.silent) return;
    if (answer.body) {
        // Called on the server thread with m_mutex held, so a scripted body must not call back
        // into the server's locking methods.
        body = answer.body(request);
        if (body.empty()) return;
    } else if (request.message_id == KEEP_ALIVE) {
        server_wire::KeepAlive keep;
        read_keep_alive(request.bytes, keep);
        body = keep_alive_reply(m_keep_alive.net, m_keep_alive.arq, keep.sender_time, m_keep_alive.datagram_size);
        // A scripted keep-alive answer without a body still gets the built-in reply, but keeps its
        // own delay.
        if (it == m_answers.end()) delay_ms = m_keep_alive.delay_ms;
    } else {
        body = server_wire::body(request.message_id);
    }
    Header header;
    header.type = uint16_t(request.header.type + 2);
    header.counter = request.header.counter;
    // echo_ssrc wins over wrong_ssrc. The XOR with a nonzero constant gives a value that differs
    // from m_ssrc whatever that is.
    header.ssrc = answer.echo_ssrc ? request.header.ssrc : answer.wrong_ssrc ? m_ssrc ^ 0x5A5A5A5Au : m_ssrc;
    m_pending.push_back({now_us() + delay_ms * 1000, control(header, body), false});
    // The queued bytes already hold their SSRC, so even a delayed reply keeps the old one while
    // everything built from here on uses the new one.
    if (answer.switch_ssrc) m_ssrc = answer.then_ssrc;
}

// Builds packet n from its number alone. Sent packets therefore need no storage, and a
// retransmission repeats the same payload under PT_RESENT.
Bytes ScriptedServer::packet_for(uint32_t n, bool retransmission) const {
    DataHeader header;
    header.progressive = m_data.payload_type == PT_PROGRESSIVE;
    header.payload_type = retransmission ? PT_RESENT : m_data.payload_type;
    header.seq = m_data.first_seq + n;
    // The product needs 64 bits: 90000 * n passes 32 bits from n = 47722 on.
    header.timestamp = m_data.first_timestamp + uint32_t(uint64_t(n) * 90000 / std::max<uint32_t>(m_data.rate, 1));
    header.ssrc = m_ssrc;
    if (!m_data.payloads.empty()) return data_packet(header, m_data.payloads[n % m_data.payloads.size()]);
    Payload payload;
    payload.index = m_data.first_index + n;
    payload.seek_sequence = m_data.seek_sequence;
    payload.file_transfer = m_data.file_transfer;
    payload.flow = m_data.flow;
    return data_packet(header, payload, m_data.size);
}

bool ScriptedServer::refused(uint32_t n) const {
    // One unsigned comparison covers both ends of the range. From 10 with count 3, n = 12 gives 2
    // and is refused, 13 gives 3 and is not, and 9 wraps to a huge value and is not.
    return n - m_data.refused_from < m_data.refused_count;
}

bool ScriptedServer::chance(double p) {
    // A probability of 0 draws no random number, so a fault that is switched off does not shift
    // the sequence for the others.
    return p > 0.0 && std::uniform_real_distribution<double>(0.0, 1.0)(m_rng) < p;
}

// Sends every packet whose time has come, catching up after a late pass. At rate 500 the interval
// is 2000 us, so a first pass 5000 us after the start sends packets 0, 1 and 2.
void ScriptedServer::pump_data(int64_t now) {
    if (!m_data_on) return;
    const int64_t interval = 1000000 / std::max<uint32_t>(m_data.rate, 1);
    while (m_data_on && m_data_start_us + int64_t(m_data_next) * interval <= now) {
        if (m_data.count && m_data_next >= m_data.count) {
            m_data_on = false;
            break;
        }
        const uint32_t n = m_data_next++;
        const bool last = m_data.count && m_data_next == m_data.count;
        // A lost packet still uses up its number, which is what leaves the gap. The refused range
        // applies even to a last packet that keep_last spares from random loss.
        if (refused(n) || (!(last && m_data.keep_last) && chance(m_data.loss))) {
            if (last) m_data_on = false;
            continue;
        }
        // Reordering holds back one packet until the next one has gone out: 5 is held, 6 is sent,
        // then 5. The last packet is not held, as nothing would follow it.
        if (!m_holding && !last && chance(m_data.reorder)) {
            m_holding = true;
            m_held = n;
            continue;
        }
        emit_data(n, false);
        if (chance(m_data.duplicate)) emit_data(n, false);
        if (m_holding) {
            m_holding = false;
            emit_data(m_held, false);
        }
        if (last) m_data_on = false;
    }
    // Releases a held packet when the run ended on a lost one, which skips the release in the
    // loop.
    if (!m_data_on && m_holding) {
        m_holding = false;
        emit_data(m_held, false);
    }
}

void ScriptedServer::emit_data(uint32_t n, bool retransmission) {
    // Retransmissions go to the client even when the run itself goes to a group.
    send_now(packet_for(n, retransmission), !m_data.group.empty() && !retransmission);
}

void ScriptedServer::serve_arq(const Record& request) {
    if (!m_data.retransmit) return;
    const bool progressive = m_data.payload_type == PT_PROGRESSIVE;
    std::vector<uint32_t> numbers;
    uint32_t ssrc = 0;
    if (!read_arq_request(request.bytes, progressive, numbers, ssrc)) return;
    const uint32_t mask = progressive ? 0x1FFFFFF : 0xFFFF;
    for (uint32_t seq : numbers) {
        // Undoes the sequence numbering, wrap included: with a 16-bit first_seq of 65530, a
        // request for 4 gives packet 10. Numbers the run has not reached yet are ignored.
        const uint32_t n = (seq - m_data.first_seq) & mask;
        if (n >= m_data_next || refused(n) || chance(m_data.retransmission_loss)) continue;
        emit_data(n, true);
    }
}

void ScriptedServer::flush_due(int64_t now) {
    std::vector<Pending> due;
    // Due datagrams move to the back and leave the queue before sending. The stable partition
    // keeps them in the order they were queued.
    auto split = std::stable_partition(m_pending.begin(), m_pending.end(),
                                       [now](const Pending& p) { return p.due_us > now; });
    due.assign(split, m_pending.end());
    m_pending.erase(split, m_pending.end());
    for (const Pending& p : due) send_now(p.bytes, p.to_group);
    for (auto it = m_own_requests.begin(); it != m_own_requests.end();) {
        // Checked before resending, so a request goes out at most 30 times: once from m_pending
        // and then at 100 ms to 2900 ms.
        if (now - it->second.first_us >= GIVE_UP_US) {
            it = m_own_requests.erase(it);
            continue;
        }
        if (now >= it->second.next_us) {
            send_now(it->second.bytes, false);
            it->second.next_us += RESEND_US;
        }
        ++it;
    }
}

void ScriptedServer::send_now(const Bytes& bytes, bool to_group) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    int fd = m_fd;
    if (to_group) {
        ::inet_pton(AF_INET, m_data.group.c_str(), &to.sin_addr);
        to.sin_port = htons(m_data.group_port);
        fd = m_group_fd;
    } else {
        // No client is known yet, so the datagram is dropped without a record.
        if (m_client_port == 0) return;
        to.sin_addr.s_addr = htonl(m_client_address);
        to.sin_port = htons(m_client_port);
    }
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    record(false, bytes, ntohs(to.sin_port));
}
