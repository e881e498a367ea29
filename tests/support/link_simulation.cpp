#include "support/link_simulation.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/clock.h"

namespace {
constexpr uint32_t kSsrc = 0x5EED;
constexpr uint32_t kTicksPerSecond = 90000;
constexpr uint32_t kSeqSpace = 65536;
constexpr uint32_t kRtpHeaderBytes = 12;
}  // namespace

LinkSimulation::Fifo::Fifo(size_t capacity) : m_slots(capacity), m_mask(capacity - 1) {
    if ((capacity & m_mask) != 0) throw std::invalid_argument("LinkSimulation: ring size must be a power of two");
}

void LinkSimulation::Fifo::push(const InFlight& item) {
    if (m_count == m_slots.size()) throw std::runtime_error("LinkSimulation: link ring full");
    m_slots[(m_head + m_count) & m_mask] = item;
    ++m_count;
}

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
      m_to_server(1024),
      m_index_of_seq(kSeqSpace, UINT32_MAX),
      m_delivered(settings.payloads ? settings.payloads->size() : settings.packets, 0) {
    if (m_settings.payloads) m_settings.packets = uint32_t(m_settings.payloads->size());
    m_request.sequences.reserve(ArqRequestPacket::max_entries(false));
    QoSRecvProvider* provider = this;
    QoSRecvHandler* handler = this;
    m_receiver = std::make_unique<QoSRecv>(provider, handler, uint16_t(settings.packet_rate),
                                           settings.qos.max_latency_u16(), false);
    m_receiver->SetSSRC(kSsrc);
    m_receiver->configure_qos(settings.qos);
}

uint32_t LinkSimulation::ssrc() { return kSsrc; }

LinkSimulation::~LinkSimulation() {
    m_receiver.reset();
    if (m_held.buf) m_held.buf->release();
    for (Fifo* fifo : {&m_to_receiver, &m_to_server}) {
        while (!fifo->empty()) {
            fifo->front().buf->release();
            fifo->pop();
        }
    }
}

bool LinkSimulation::chance(double p) {
    // 24 random bits: the same sequence on every platform.
    return p > 0 && double(m_rng() >> 8) < p * double(1u << 24);
}

int64_t LinkSimulation::arrival(int64_t sent_us) {
    int64_t at = sent_us + int64_t(m_settings.one_way_delay_ms) * 1000;
    if (m_settings.jitter_ms) at += int64_t(m_rng() % (m_settings.jitter_ms * 1000 + 1));
    // Never before the datagram ahead of it on the link.
    m_last_arrival_us = std::max(m_last_arrival_us, at);
    return m_last_arrival_us;
}

int64_t LinkSimulation::emit_time(uint32_t index) const {
    return m_start_us + int64_t(index) * 1000000 / m_settings.packet_rate;
}

CBuffer* LinkSimulation::packet(uint32_t index, bool retransmission) {
    TestPacket p;
    p.payload_type = retransmission ? PT_ARQ : PT_DATA;
    p.seq = (m_settings.first_seq + index) % kSeqSpace;
    p.timestamp = m_settings.first_timestamp +
                  uint32_t(uint64_t(index) * kTicksPerSecond / m_settings.packet_rate);
    p.ssrc = kSsrc;
    const bool carried = m_settings.payloads && index < m_settings.packets;
    const std::vector<uint8_t>* payload = carried ? &(*m_settings.payloads)[index] : nullptr;
    p.size = payload ? uint32_t(kRtpHeaderBytes + payload->size()) : m_settings.datagram_size;
    CBuffer* buf = m_factory.make(p);
    if (payload) std::copy(payload->begin(), payload->end(), packet_start(buf) + kRtpHeaderBytes);
    return buf;
}

void LinkSimulation::emit() {
    const uint32_t index = m_next_index++;
    m_index_of_seq[(m_settings.first_seq + index) % kSeqSpace] = index;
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
    if (m_outage_left > 0) {
        --m_outage_left;
        if (counted) ++m_result.lost_in_outages;
        return;
    }
    if (counted && (in_burst || chance(m_settings.loss))) {
        ++m_result.lost_first;
        return;
    }
    send_first(InFlight{arrival(emit_time(index)), packet(index, false)});
}

void LinkSimulation::send_first(const InFlight& item) {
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
    const int64_t now = m_to_server.front().at_us;
    if (ArqRequestPacket::read(packet_start(request), request->length, false, m_request)) {
        for (uint32_t seq : m_request.sequences) {
            const uint32_t index = m_index_of_seq[seq % kSeqSpace];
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

bool LinkSimulation::next_arrival(CBuffer*& datagram, int64_t& at_us) {
    for (;;) {
        const bool sending = m_next_index < m_total;
        const int64_t emit_at = sending ? emit_time(m_next_index) : INT64_MAX;
        const int64_t serve_at = m_to_server.empty() ? INT64_MAX : m_to_server.front().at_us;
        const int64_t arrive_at = m_to_receiver.empty() ? INT64_MAX : m_to_receiver.front().at_us;
        if (emit_at == INT64_MAX && serve_at == INT64_MAX && arrive_at == INT64_MAX) return false;
        if (arrive_at <= emit_at && arrive_at <= serve_at) {
            datagram = m_to_receiver.front().buf;
            at_us = arrive_at;
            m_to_receiver.pop();
            return true;
        }
        if (serve_at <= emit_at) {
            CBuffer* request = m_to_server.front().buf;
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
        FakeClock::set_monotonic_us(at_us);
        m_receiver->queueBuffer(datagram);
    }
    return result();
}

LinkResult LinkSimulation::result() {
    m_result.missing = 0;
    for (uint8_t seen : m_delivered)
        if (!seen) ++m_result.missing;
    m_receiver->GetArqStats(&m_result.arq);
    m_receiver->GetNetworkStats(&m_result.net);
    return m_result;
}

void LinkSimulation::queueBuffer(CBuffer* buf, unsigned long, int seq) {
    // The index nearest the last delivered one with these low 16 bits.
    uint32_t index = uint32_t(seq) - m_settings.first_seq;
    if (m_any_delivered) {
        const int16_t step = int16_t(uint16_t(uint32_t(seq) - (m_settings.first_seq + m_last_delivered)));
        index = m_last_delivered + uint32_t(int32_t(step));
        if (step < 0) ++m_result.out_of_order;
    } else {
        index %= kSeqSpace;
    }
    m_any_delivered = true;
    m_last_delivered = index;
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

bool LinkSimulation::send_qos_buffer(CBuffer* buf) {
    if (chance(m_settings.request_loss)) {
        buf->release();
        return true;
    }
    // The clock stands at the datagram that made the receiver ask.
    m_to_server.push(InFlight{Clock::monotonic_us() + int64_t(m_settings.one_way_delay_ms) * 1000, buf});
    return true;
}
