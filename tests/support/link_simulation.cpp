/*
 * Simulates sender, link and server around a real receiver as a queue of timed events.
 * next_arrival repeatedly carries out the earliest one: emit sends or loses a packet, serve
 * answers a request, and an arriving datagram is returned to the caller. The caller sets the fake
 * clock to the arrival time and queues the datagram; the receiver then calls back into queueBuffer
 * with deliveries and send_qos_buffer with requests, which feed later events. Random choices come
 * from one seeded generator, so the order of draws is part of a run's outcome.
 */
#include "support/link_simulation.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/clock.h"

namespace {
constexpr uint32_t kSsrc = 0x5EED;
constexpr uint32_t kTicksPerSecond = 90000;
constexpr uint32_t kRtpHeaderBytes = 12;
// Retransmissions are asked for within the latency, far fewer packets back.
constexpr uint32_t kTimestampRing = 65536;
}  // namespace

LinkSimulation::Fifo::Fifo(size_t capacity) : m_slots(capacity), m_mask(capacity - 1) {
    // A power of two shares no bit with itself minus one: 1024 & 1023 is 0, but 1000 & 999 is 992.
    // Only then does & m_mask wrap a position correctly.
    if ((capacity & m_mask) != 0) throw std::invalid_argument("LinkSimulation: ring size must be a power of two");
}

void LinkSimulation::Fifo::push(const InFlight& item) {
    if (m_count == m_slots.size()) throw std::runtime_error("LinkSimulation: link ring full");
    m_slots[(m_head + m_count) & m_mask] = item;
    ++m_count;
}

// Frees the slot, not the buffer: the reference taken from front() must be released or handed on
// by the caller.
void LinkSimulation::Fifo::pop() {
    m_head = (m_head + 1) & m_mask;
    --m_count;
}

LinkSimulation::LinkSimulation(const LinkSettings& settings)
    : m_settings(settings),
      m_factory(1024),
      m_rng(settings.seed),
      m_total((settings.payloads ? uint32_t(settings.payloads->size()) : settings.packets) +
              settings.tail_seconds * settings.packet_rate),
      m_start_us(Clock::monotonic_us()),
      m_to_receiver(8192),
      m_late_copies(8192),
      m_to_server(1024),
      m_segment_start_us(m_start_us),
      m_timestamps(kTimestampRing),
      m_delivered(settings.payloads ? settings.payloads->size() : settings.packets, 0) {
    // Done after the initialisers, which is why m_total and m_delivered choose between payload
    // count and packets themselves. From here on packets is right in both cases.
    if (m_settings.payloads) m_settings.packets = uint32_t(m_settings.payloads->size());
    m_request.sequences.reserve(ArqRequestPacket::max_entries(settings.progressive));
    // The bases are private, so the conversions have to happen inside this class; make_unique
    // could not make them.
    QoSRecvProvider* provider = this;
    QoSRecvHandler* handler = this;
    m_receiver = std::make_unique<QoSRecv>(provider, handler, uint16_t(settings.packet_rate),
                                           settings.qos.max_latency_u16(), settings.progressive);
    m_receiver->SetSSRC(kSsrc);
    m_receiver->configure_qos(settings.qos);
}

uint32_t LinkSimulation::ssrc() { return kSsrc; }

LinkSimulation::~LinkSimulation() {
    // The receiver goes first because it holds this object as its provider and handler. Buffers
    // still on the link are then released one by one.
    m_receiver.reset();
    if (m_held.buf) m_held.buf->release();
    for (Fifo* fifo : {&m_to_receiver, &m_late_copies, &m_to_server}) {
        while (!fifo->empty()) {
            fifo->front().buf->release();
            fifo->pop();
        }
    }
}

// Draws nothing when p is 0, so a disabled effect leaves the random sequence of the others
// unchanged. With p = 0.25 the draw must be below 4194304; with p = 1 it always passes.
bool LinkSimulation::chance(double p) {
    // 24 random bits: the same sequence on every platform.
    return p > 0 && double(m_rng() >> 8) < p * double(1u << 24);
}

// First transmissions and retransmissions share the last arrival time, which keeps m_to_receiver
// sorted. With a 20 ms delay, a datagram sent at 0 with 8 ms of jitter arrives at 28 ms; one sent
// at 2 ms without jitter would arrive at 22 ms and is moved to 28 ms.
int64_t LinkSimulation::arrival(int64_t sent_us) {
    int64_t at = sent_us + int64_t(m_settings.one_way_delay_ms) * 1000;
    if (m_settings.jitter_ms) at += int64_t(m_rng() % (m_settings.jitter_ms * 1000 + 1));
    // Never before the datagram ahead of it on the link.
    m_last_arrival_us = std::max(m_last_arrival_us, at);
    return m_last_arrival_us;
}

int64_t LinkSimulation::next_emit_time() const {
    // INT64_MAX stands for no event: everything is sent, or the sender is paused.
    if (m_next_index >= m_total || m_speed <= 0) return INT64_MAX;
    // Worked out from the segment's start, so rounding doesn't add up. At 500 packets per second
    // and speed 1, the third packet after the segment's first is due 6000 us later, 540 ticks.
    return m_segment_start_us +
           int64_t(double(m_next_index - m_segment_index) * 1e6 / (double(m_settings.packet_rate) * m_speed));
}

uint32_t LinkSimulation::next_emit_ticks() const {
    return m_segment_start_ticks +
           uint32_t(uint64_t(double(m_next_index - m_segment_index) * kTicksPerSecond /
                             (double(m_settings.packet_rate) * m_speed)));
}

void LinkSimulation::set_speed(double speed) {
    const int64_t now = Clock::monotonic_us();
    // A new segment begins at the next unsent packet, which thus becomes due right now, also after
    // a pause.
    m_segment_index = m_next_index;
    m_segment_start_us = now;
    m_segment_start_ticks = uint32_t(uint64_t(now - m_start_us) * kTicksPerSecond / 1000000);
    m_speed = speed;
}

uint32_t LinkSimulation::index_of(uint32_t seq) const {
    if (m_next_index == 0) return UINT32_MAX;
    const uint32_t newest = m_next_index - 1;
    // Counts back from the newest number, modulo the sequence space. With first_seq 65000 and
    // newest index 1000, number 65530 is 470 back, so index 530. Going back further than index 0
    // means it was never sent.
    const uint32_t back = (m_settings.first_seq + newest - seq) & (seq_space() - 1);
    return back <= newest ? newest - back : UINT32_MAX;
}

CBuffer* LinkSimulation::packet(uint32_t index, bool retransmission) {
    TestPacket p;
    p.payload_type = retransmission ? PT_ARQ : m_settings.progressive ? PT_PROGRESSIVE_DATA : PT_DATA;
    p.seq = (m_settings.first_seq + index) & (seq_space() - 1);
    p.progressive = m_settings.progressive;
    // A retransmission carries the timestamp its packet was first sent with.
    p.timestamp = m_settings.first_timestamp + m_timestamps[index % kTimestampRing];
    p.ssrc = kSsrc;
    const bool carried = m_settings.payloads && index < m_settings.packets;
    const std::vector<uint8_t>* payload = carried ? &(*m_settings.payloads)[index] : nullptr;
    p.size = payload ? uint32_t(kRtpHeaderBytes + payload->size()) : m_settings.datagram_size;
    CBuffer* buf = m_factory.make(p);
    if (payload) std::copy(payload->begin(), payload->end(), packet_start(buf) + kRtpHeaderBytes);
    return buf;
}

void LinkSimulation::emit() {
    const int64_t sent_us = next_emit_time();
    // Stored before m_next_index moves on, since next_emit_ticks() depends on it, and also for
    // packets then lost, which may be asked for again.
    m_timestamps[m_next_index % kTimestampRing] = next_emit_ticks();
    const uint32_t index = m_next_index++;
    const bool counted = index < m_settings.packets;
    if (counted) ++m_result.sent;
    // The tail is sent whole, so that every loss can still be recovered.
    const bool in_burst = m_settings.burst_every != 0 && index >= m_settings.burst_every &&
                          index % m_settings.burst_every < m_settings.burst_length;
    if (counted && m_outage_left == 0 && m_settings.outage_every != 0 &&
        chance(1.0 / m_settings.outage_every)) {
        const uint32_t spread = m_settings.outage_max - m_settings.outage_min + 1;
        m_outage_left = m_settings.outage_min + m_rng() % spread;
    }
    // The packet that starts an outage is the first one swallowed. An outage can run on into the
    // tail, whose packets are not counted.
    if (m_outage_left > 0) {
        --m_outage_left;
        if (counted) ++m_result.lost_in_outages;
        return;
    }
    // Bursts skip the first block: with burst_every 1000 and burst_length 20, indexes 1000 to 1019
    // are lost, then 2000 to 2019.
    if (counted && (in_burst || chance(m_settings.loss))) {
        ++m_result.lost_first;
        return;
    }
    const int64_t at = arrival(sent_us);
    send_first(InFlight{at, packet(index, false)});
    if (counted && chance(m_settings.duplicate))
        m_late_copies.push(InFlight{at + int64_t(m_settings.duplicate_delay_ms) * 1000, packet(index, false)});
}

void LinkSimulation::send_first(const InFlight& item) {
    // The held packet follows the next one that gets through, at the same arrival time, so the
    // queue stays sorted. The very last packet is never held, as nothing would come to push it
    // out.
    if (m_held.buf) {
        m_to_receiver.push(item);
        m_to_receiver.push(InFlight{item.at_us, m_held.buf});
        m_held.buf = nullptr;
    } else if (m_next_index < m_total && chance(m_settings.reorder)) {
        m_held = item;
        ++m_result.swapped;
    } else {
        m_to_receiver.push(item);
    }
}

void LinkSimulation::serve(CBuffer* request) {
    // The request's own arrival time is used because the clock still stands at the last datagram
    // handed over.
    const int64_t now = m_to_server.front().at_us;
    if (ArqRequestPacket::read(packet_start(request), request->length, m_settings.progressive, m_request)) {
        for (uint32_t seq : m_request.sequences) {
            const uint32_t index = index_of(seq);
            if (index == UINT32_MAX) continue;
            ++m_result.retransmissions;
            if (m_outage_left > 0 || chance(m_settings.retransmission_loss)) {
                ++m_result.lost_retransmissions;
                continue;
            }
            m_to_receiver.push(InFlight{arrival(now), packet(index, true)});
        }
    }
    request->release();
}

bool LinkSimulation::next_arrival(CBuffer*& datagram, int64_t& at_us, int64_t until_us) {
    for (;;) {
        const int64_t emit_at = next_emit_time();
        const int64_t serve_at = m_to_server.empty() ? INT64_MAX : m_to_server.front().at_us;
        const int64_t first_at = m_to_receiver.empty() ? INT64_MAX : m_to_receiver.front().at_us;
        const int64_t copy_at = m_late_copies.empty() ? INT64_MAX : m_late_copies.front().at_us;
        const int64_t arrive_at = std::min(first_at, copy_at);
        const int64_t earliest = std::min({emit_at, serve_at, arrive_at});
        // Events up to until_us have been carried out by now and later ones stay pending, so
        // another call with a later limit carries on from here.
        if (earliest == INT64_MAX || earliest > until_us) return false;
        // On a tie an arrival goes before a request, and a request before a new packet.
        if (arrive_at <= emit_at && arrive_at <= serve_at) {
            Fifo& from = first_at <= copy_at ? m_to_receiver : m_late_copies;
            datagram = from.front().buf;
            at_us = arrive_at;
            from.pop();
            return true;
        }
        if (serve_at <= emit_at) {
            CBuffer* request = m_to_server.front().buf;
            // serve reads the time from the queue's front, so the pop must come after it.
            serve(request);
            m_to_server.pop();
        } else {
            emit();
        }
    }
}

LinkResult LinkSimulation::run() {
    CBuffer* datagram = nullptr;
    int64_t at_us = 0;
    while (next_arrival(datagram, at_us)) {
        // Set before the datagram is queued, since send_qos_buffer times the receiver's requests
        // by this clock.
        FakeClock::set_monotonic_us(at_us);
        m_receiver->queueBuffer(datagram);
    }
    return result();
}

LinkResult LinkSimulation::result() {
    // Recounted from scratch, so result() can be called repeatedly; during a run, packets still
    // under way count as missing.
    m_result.missing = 0;
    for (uint8_t seen : m_delivered)
        if (!seen) ++m_result.missing;
    m_receiver->GetArqStats(&m_result.arq);
    m_receiver->GetNetworkStats(&m_result.net);
    return m_result;
}

void LinkSimulation::queueBuffer(CBuffer* buf, unsigned long, int seq) {
    // The index nearest the last delivered one with these low bits.
    const uint32_t mask = seq_space() - 1;
    uint32_t index = (uint32_t(seq) - m_settings.first_seq) & mask;
    if (m_any_delivered) {
        // With first_seq 65000 and index 535 delivered last (number 65535), number 0 is 1 ahead
        // and gives index 536. Number 65533 is 65534 ahead, over half the space, so the step is -2
        // and the index 533, counted as out of order.
        const uint32_t ahead = (uint32_t(seq) - (m_settings.first_seq + m_last_delivered)) & mask;
        const int32_t step = ahead > mask / 2 ? int32_t(ahead) - int32_t(mask + 1) : int32_t(ahead);
        index = m_last_delivered + uint32_t(step);
        if (step < 0) ++m_result.out_of_order;
    }
    m_any_delivered = true;
    m_last_delivered = index;
    // Tail packets are released uncounted; the check also keeps the index within m_delivered.
    if (index >= m_settings.packets) {
        buf->release();
        return;
    }
    ++m_result.delivered;
    if (m_delivered[index]++) ++m_result.repeated;
    if (m_settings.sink)
        m_settings.sink(buf, index);
    else
        buf->release();
}

// Owns the buffer whatever happens. A lost request still returns true, so the receiver learns of
// the loss only by getting no answer.
bool LinkSimulation::send_qos_buffer(CBuffer* buf) {
    if (chance(m_settings.request_loss)) {
        buf->release();
        return true;
    }
    // The clock stands at the datagram that made the receiver ask.
    m_to_server.push(InFlight{Clock::monotonic_us() + int64_t(m_settings.one_way_delay_ms) * 1000, buf});
    return true;
}
