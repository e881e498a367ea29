#include "qos/arq_recv.h"

#include <algorithm>

#include "foundation/buffer.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "qos/arq_recv_handler.h"
#include "qos/media_time.h"
#include "qos/rtp_header.h"

namespace {

using position = arq_request_list::position;

constexpr uint8_t kMarkerBit = 0x80;
constexpr int32_t kLiveCreditPerPacket = 2;
constexpr int32_t kProgressiveCreditPerPacket = 50;
constexpr int32_t kCreditPerPass = 2;
// Update passes run at most this often.
constexpr uint32_t kUpdateIntervalMs = 20;
// Until the receiver measures the rate, a progressive stream is assumed to
// carry this many packets per second.
constexpr uint32_t kNominalProgressiveRate = 10;
// A raise within this time of the last one is a gap waiting at the head and
// takes the fast step; a later one is the slow creep towards the maximum.
constexpr int64_t kFastGrowthWindowUs = 150000;
constexpr uint32_t kFastGrowthMs = 10;
constexpr uint32_t kSlowGrowthMs = 1;
constexpr uint32_t kOutOfCreditLogMask = 0xFF;

uint8_t* payload(CBuffer* packet) { return packet->data + packet->offset; }

RtpHeader header_of(CBuffer* packet) {
    RtpHeader header;
    RtpHeader::read(payload(packet), packet->getPayloadLength(), header);
    return header;
}

// 64 bits, so that large settings from the host cannot wrap the sum; never
// above the maximum, or every later update_qos would be refused.
uint32_t start_latency(const QoSSettings& qos) {
    if (!qos.adaptive_latency) return qos.max_latency;
    uint64_t target = 2 * uint64_t(qos.rtt) + qos.jitter;
    return uint32_t(std::min<uint64_t>(target, qos.max_latency));
}

}  // namespace

// What Get does with the packet at the head, decided under the QoS mutex.
struct CArqRecv::Release {
    bool hold = false;
    // The hold is the first step of a rise of the latency.
    bool rise_begins = false;
    bool stale = false;
    // The latency has settled at settled_ms and the owner is to be told.
    bool settled = false;
    uint32_t settled_ms = 0;
};

CArqRecv::CArqRecv(ArqRecvHandler* handler, const QoSSettings& qos, uint16_t packet_rate,
                   uint16_t max_latency_ms, bool progressive)
    : m_handler(handler),
      m_max_latency_ms(max_latency_ms),
      m_arq_queue(indexed_queue_capacity(packet_rate, max_latency_ms)),
      m_requests(size_t(m_arq_queue.capacity())),
      m_ticks(1000),
      m_max_lost(progressive ? int32_t((kNominalProgressiveRate * max_latency_ms + 500) / 1000)
                             : int32_t((uint32_t(packet_rate) * max_latency_ms + 500) / 1000)),
      m_max_entries(ArqRequestPacket::max_entries(progressive)),
      m_progressive(progressive),
      m_qos(qos),
      current_latency(start_latency(qos)),
      m_last_latency_change(Clock::monotonic_us()) {
    if (progressive) {
        m_holder = std::make_unique<progressive_arq_iterator_holder>();
        m_sequencer = std::make_unique<sequencer<ProgressiveRtpHeader, 25>>();
        m_builder = std::make_unique<progressive_arq_packet_builder>();
    } else {
        m_holder = std::make_unique<fast_arq_iterator_holder>();
        m_sequencer = std::make_unique<sequencer<RtpHeader, 16>>();
        m_builder = std::make_unique<live_arq_packet_builder>();
    }
    m_credit = m_max_lost / 2;
    ClearStats();
    KEST_LOG(LOG_WARNING) << "CArqRecv::CArqRecv - current_latency=" << current_latency.load()
                          << " max_latency=" << qos.max_latency << " rtt=" << qos.rtt;
}

CArqRecv::~CArqRecv() {
    KEST_LOG(LOG_DEBUG) << "CArqRecv::~CArqRecv";
    Reset();
    KEST_LOG(LOG_INFO) << "CArqRecv::~CArqRecv()";
}

void CArqRecv::increase_credit(int32_t n) {
    if (m_credit < m_max_lost) m_credit += n;
}

CBuffer* CArqRecv::Put(CBuffer* packet) {
    increase_credit(m_progressive ? kProgressiveCreditPerPacket : kLiveCreditPerPacket);
    const uint8_t pt = header_of(packet).payload_type;
    const uint32_t seq = m_sequencer->get(payload(packet), packet->getPayloadLength());

    // A retransmission of a number already passed: by the signed distance,
    // so that numbers past the wrap of the 25-bit space are not among them.
    if (pt == PT_PROGRESSIVE_ARQ ||
        (m_progressive && pt == PT_ARQ && m_sequencer->diff(seq, m_next_out_seq) < 0)) {
        Remove_(seq, nullptr);
        KEST_LOG(LOG_DEBUG) << "CArqRecv::Put - [Progressive] Recovered seq #" << seq;
        return packet;
    }

    if (m_first_put && pt == PT_ARQ) {
        // Nothing has been requested since the reset: an answer to an older
        // request would set the expected number back.
        KEST_LOG(LOG_DEBUG) << "CArqRecv::Put - retransmission of seq #" << seq
                            << " before the first packet; released";
        packet->release();
        return nullptr;
    }

    if (m_arq_queue.full()) {
        packet->release();
        m_arq_queue.clear();
        ++m_queue_full;
        KEST_LOG(LOG_ERROR) << "CArqRecv::Put: ARQ buffer full";
        return nullptr;
    }

    if (m_first_put) {
        // A progressive transfer that was never reset starts at number 0.
        m_expected_seq = (!m_progressive || m_was_reset) ? seq : 0;
        m_next_out_seq = m_expected_seq;
        m_first_put = false;
        KEST_LOG(LOG_INFO) << "CArqRecv::Put - first put; sequence=" << seq
                           << " expected sequence=" << m_expected_seq;
    }

    if (m_sequencer->diff(seq, m_next_out_seq) < 0) {
        // Already passed: its slot may hold a later packet by now.
        if (m_progressive) {
            Remove_(seq, nullptr);
            return packet;
        }
        drop_passed(packet, pt, seq);
    } else {
        CBuffer* newest = m_arq_queue.back();
        if (newest && m_sequencer->diff(seq, m_sequencer->get(payload(newest), newest->getPayloadLength())) >
                          m_arq_queue.capacity() / 2)
            hand_on_held(seq);
        // A slot still holding a number a whole queue older: what is held up
        // to it goes on first, rather than being lost to the new packet.
        for (CBuffer* held = m_arq_queue.at(seq);
             held && m_sequencer->get(payload(held), held->getPayloadLength()) != seq;
             held = m_arq_queue.at(seq))
            hand_on_head();
        if (CBuffer* old = m_arq_queue.put(seq, packet)) {
            ++m_duplicates;
            KEST_LOG(LOG_DEBUG) << "CArqRecv::Put - dropping duplicate; pt=0x" << std::hex << int(pt)
                                << std::dec << " new seq=" << seq << " old seq="
                                << m_sequencer->get(payload(old), old->getPayloadLength());
            old->release();
        }
    }

    if (pt == PT_ARQ) {
        uint32_t age = 0;
        if (Remove_(seq, &age)) {
            // Without a maximum every recovery is as late as it gets.
            uint64_t bin = m_max_latency_ms == 0 ? kHistogramBins - 1
                                                 : uint64_t(age) * 100 / m_max_latency_ms;
            ++m_histogram[std::min<uint64_t>(bin, kHistogramBins - 1)];
        }
        KEST_LOG(LOG_DEBUG) << "CArqRecv::Put - Recovered seq #" << seq;
        return nullptr;
    }

    if (m_sequencer->diff(seq, m_expected_seq) == 0 || Request_(m_expected_seq, seq) != 0)
        m_expected_seq = m_sequencer->next(seq);
    return nullptr;
}

int CArqRecv::Request_(uint32_t first_missing, uint32_t current) {
    const int32_t num = m_sequencer->diff(current, first_missing);
    const uint32_t now = m_ticks.GetLocal32LCount();
    KEST_LOG(LOG_DEBUG) << "CArqRecv::Request: Time " << now << " ms missing:#" << first_missing
                        << ", cur:#" << current << ", num:" << num;
    if (num < 0) {
        KEST_LOG(LOG_WARNING) << "CArqRecv::Request: Internal error (increase jitter?) , lost_count="
                              << num;
        return 0;
    }
    if (uint32_t(num) > m_max_burst_loss) {
        m_max_burst_loss = uint32_t(num);
        KEST_LOG(LOG_DEBUG) << "CArqRecv::Request: Max Burst Loss:" << m_max_burst_loss
                            << " (new high).";
    }
    // A gap too large to recover is not asked for; live streams bound it by
    // what the latency can cover, progressive ones by the queue, so that one
    // stray number cannot list millions of entries.
    const int32_t limit = m_progressive ? m_arq_queue.capacity() : m_max_lost;
    if (num > limit) {
        KEST_LOG(LOG_WARNING) << "CArqRecv::Request - Too many lost; lost=" << num
                              << " max=" << limit;
        return 1;
    }
    uint32_t s = first_missing;
    for (int32_t i = 0; i < num; ++i, s = m_sequencer->next(s)) {
        if (m_holder->find(s) != arq_request_list::kEnd) continue;
        ++m_requested;
        m_holder->insert(s, m_requests.push_back(arq_request{s, now, now}));
    }
    return 1;
}

bool CArqRecv::Remove_(uint32_t seq, uint32_t* age_ms) {
    const position p = m_holder->find(seq);
    if (p == arq_request_list::kEnd) return false;
    if (age_ms) {
        int32_t age = int32_t(m_ticks.GetLocal32LCount() - m_requests[p].first_request_ms);
        *age_ms = age > 0 ? uint32_t(age) : 0;
    }
    m_requests.erase(p);
    m_holder->erase(seq);
    return true;
}

CBuffer* CArqRecv::open_request() {
    CBuffer* packet = m_handler ? m_handler->get_arq_request_buffer() : nullptr;
    if (!packet) {
        KEST_LOG(LOG_ERROR) << "CArqRecv::Update - no requests buffer";
        return nullptr;
    }
    if (packet->offset > packet->capacity ||
        packet->capacity - packet->offset < ArqRequestPacket::kMaxSize) {
        KEST_LOG(LOG_ERROR) << "CArqRecv::Update - requests buffer too small; capacity="
                            << packet->capacity << " offset=" << packet->offset;
        packet->release();
        return nullptr;
    }
    m_builder->buffer(payload(packet) + ArqRequestPacket::kEntriesOffset,
                      ArqRequestPacket::kMaxEntryBytes);
    return packet;
}

void CArqRecv::send_request(CBuffer* packet, uint32_t count) {
    ArqRequestPacket::write_count(payload(packet), ArqRequestPacket::kMaxSize, uint16_t(count));
    packet->length = uint32_t(ArqRequestPacket::kEntriesOffset + m_builder->size());
    m_handler->send_arq_request(packet);
    m_requests_sent += count;
}

void CArqRecv::Update() {
    const uint32_t now = m_ticks.GetLocal32LCount();
    if (now - m_last_update_ms < kUpdateIntervalMs) return;
    increase_credit(kCreditPerPass);
    m_last_update_ms = now;
    uint32_t resend_at;
    {
        boost::lock_guard<boost::mutex> lock(m_qos_mutex);
        resend_at = now + m_qos.rtt + m_qos.jitter;
    }

    CBuffer* open = nullptr;
    uint32_t count = 0;
    for (position p = m_requests.begin(); p != arq_request_list::kEnd; p = m_requests.next(p)) {
        arq_request& entry = m_requests[p];
        // Signed, so that due times keep their order across the clock's wrap.
        if (int32_t(now - entry.next_request_ms) >= 0) {
            entry.next_request_ms = resend_at;
            if (!open) {
                open = open_request();
                if (!open) return;
                count = 0;
            }
            m_builder->insert(count, entry.seq);
            ++count;
            --m_credit;
            if (count == m_max_entries) {
                send_request(open, count);
                open = nullptr;
            }
        }
        if (m_credit <= 0) {
            if ((m_out_of_credit_count & kOutOfCreditLogMask) == 0) {
                KEST_LOG(LOG_INFO) << "CArqRecv::Update - out of credit. count="
                                   << m_out_of_credit_count;
            }
            ++m_out_of_credit_count;
            break;
        }
    }
    if (open) send_request(open, count);
}

CArqRecv::Release CArqRecv::decide_release(int32_t age, int32_t d, bool full) {
    // A gap that was never requested (too large to recover) holds nothing
    // up: its numbers are lost as soon as the packet is due. Asked only when
    // it matters, since an unrequested gap takes a scan to tell.
    int gap_listed = -1;
    auto gap_waits = [&]() {
        if (gap_listed < 0) gap_listed = d > 0 && m_holder->any_listed(m_next_out_seq, uint32_t(d));
        return gap_listed != 0;
    };

    Release r;
    // A full queue lets everything through; in progressive mode the next
    // packet in order does not wait either.
    const bool waits = !full && (!m_progressive || d < 0 || gap_waits());
    // Most calls find the head not yet due. Host threads only ever raise the
    // latency, so a hold decided on a value read without the lock holds for
    // the present value too.
    int64_t latency = current_latency.load(std::memory_order_relaxed);
    if (waits && age < latency && age > -2 * latency) {
        r.hold = true;
        return r;
    }

    boost::lock_guard<boost::mutex> lock(m_qos_mutex);
    latency = current_latency.load(std::memory_order_relaxed);
    if (waits && age < latency) {
        if (age > -2 * latency) {
            r.hold = true;
            return r;
        }
        r.stale = true;
    }
    // While the queue is full a hold would only make the next Put drop
    // everything it holds.
    if (!full && latency < m_qos.max_latency) {
        const int64_t now = Clock::monotonic_us();
        const bool slow = now - m_last_latency_change > kFastGrowthWindowUs;
        if (slow || gap_waits()) {
            r.hold = true;
            r.rise_begins = !m_latency_changing;
            m_latency_changing = true;
            m_last_latency_change = now;
            uint64_t raised = uint64_t(latency) + (slow ? kSlowGrowthMs : kFastGrowthMs);
            current_latency.store(uint32_t(std::min<uint64_t>(raised, m_qos.max_latency)),
                                  std::memory_order_relaxed);
            return r;
        }
    }
    if (m_latency_changing) {
        m_latency_changing = false;
        r.settled = true;
        r.settled_ms = uint32_t(latency);
    }
    return r;
}

void CArqRecv::give_up_gap(uint32_t seq, int32_t d) {
    m_lost = uint16_t(m_lost + d);
    KEST_LOG(LOG_DEBUG) << "CArqRecv: (2) Time " << m_ticks.GetLocal32LCount() << " ms Lost pkt #"
                        << m_next_out_seq << " (0x" << std::hex << m_next_out_seq
                        << ") (got data seq #" << std::dec << seq << " (0x" << std::hex << seq
                        << "))";
    // Progressive numbers stay requested until their retransmission comes.
    if (m_progressive) return;
    uint32_t s = m_next_out_seq;
    for (int32_t i = 0; i < d; ++i, s = m_sequencer->next(s)) Remove_(s, nullptr);
}

CBuffer* CArqRecv::Get(uint32_t remote_now) {
    if (m_handed_on_next < m_handed_on.size()) {
        CBuffer* out = m_handed_on[m_handed_on_next++];
        if (m_handed_on_next == m_handed_on.size()) {
            m_handed_on.clear();
            m_handed_on_next = 0;
        }
        return out;
    }
    for (;;) {
        CBuffer* head = m_arq_queue.front();
        if (!head) return nullptr;
        const RtpHeader header = header_of(head);
        const uint32_t seq = m_sequencer->get(payload(head), head->getPayloadLength());
        const int32_t d = m_sequencer->diff(seq, m_next_out_seq);

        const bool full = m_arq_queue.full();
        if (full && d != 0) {
            ++m_queue_full;
            KEST_LOG(LOG_WARNING) << "CArqRecv::Get: ARQ queue is full";
        }
        const int32_t age = age_ms(remote_now, header.timestamp);
        const Release r = decide_release(age, d, full);
        if (r.stale) {
            KEST_LOG(LOG_WARNING) << "CArqRecv::Get Flushed stale packet, diff=" << age
                                  << ", remote time=" << remote_now;
        }
        if (r.hold) {
            if (r.rise_begins && m_handler) m_handler->latency_updating();
            return nullptr;
        }
        if (r.settled && m_handler) m_handler->latency_updated(r.settled_ms);
        if (m_first_get) {
            m_first_get = false;
            KEST_LOG(LOG_INFO) << "CArqRecv::Get - first get";
        }

        if (CBuffer* out = take_head(head, header, seq, d)) return out;
        if (m_arq_queue.empty()) return nullptr;
    }
}

CBuffer* CArqRecv::take_head(CBuffer* head, const RtpHeader& header, uint32_t seq, int32_t d) {
    m_arq_queue.pop_front();
    if (d < 0) {
        // Older than what already left: a repeat on a live stream, late
        // data that is still worth having on a progressive one.
        if (!m_progressive) {
            Remove_(seq, nullptr);
            drop_passed(head, header.payload_type, seq);
            return nullptr;
        }
    } else {
        if (d > 0) give_up_gap(seq, d);
        m_next_out_seq = m_sequencer->next(seq);
    }
    Remove_(seq, nullptr);
    if (header.payload_type == PT_ARQ) {
        uint8_t* type = payload(head) + 1;
        *type = uint8_t((*type & kMarkerBit) | (m_progressive ? PT_PROGRESSIVE_DATA : PT_DATA));
        ++m_recovered;
        KEST_LOG(LOG_DEBUG) << "CArqRecv::Get: Time " << m_ticks.GetLocal32LCount()
                            << " ms Recovered seq #" << seq;
    }
    return head;
}

void CArqRecv::drop_passed(CBuffer* packet, uint8_t pt, uint32_t seq) {
    ++m_duplicates;
    KEST_LOG(LOG_DEBUG) << "CArqRecv: (1) Duplicate " << (pt == PT_ARQ ? "ARQ" : "DATA") << " seq #"
                        << seq << " (" << m_next_out_seq << ") => try larger RTT";
    if (pt == PT_ARQ) {
        KEST_LOG(LOG_DEBUG) << "CArqRecv::Get: Time " << m_ticks.GetLocal32LCount()
                            << " ms Dropping Recovered seq #" << seq;
    }
    packet->release();
}

void CArqRecv::hand_on_held(uint32_t seq) {
    KEST_LOG(LOG_WARNING) << "CArqRecv::Put - seq #" << seq << " is more than "
                          << m_arq_queue.capacity() / 2
                          << " ahead of the held packets; handing them on";
    while (!m_arq_queue.empty()) hand_on_head();
}

void CArqRecv::hand_on_head() {
    CBuffer* head = m_arq_queue.front();
    const uint32_t seq = m_sequencer->get(payload(head), head->getPayloadLength());
    if (CBuffer* out = take_head(head, header_of(head), seq, m_sequencer->diff(seq, m_next_out_seq)))
        m_handed_on.push_back(out);
}

void CArqRecv::Reset() {
    m_arq_queue.clear();
    for (size_t i = m_handed_on_next; i < m_handed_on.size(); ++i) m_handed_on[i]->release();
    m_handed_on.clear();
    m_handed_on_next = 0;
    m_requests.clear();
    m_holder->clear();
    m_first_put = true;
    m_first_get = true;
    m_was_reset = true;
    boost::lock_guard<boost::mutex> lock(m_qos_mutex);
    if (m_qos.adaptive_latency) {
        current_latency.store(start_latency(m_qos), std::memory_order_relaxed);
        m_latency_changing = true;
        m_last_latency_change = Clock::monotonic_us();
    }
}

void CArqRecv::ClearStats() {
    std::fill(std::begin(m_histogram), std::end(m_histogram), 0);
    m_lost = 0;
    m_queue_full = 0;
    m_max_burst_loss = 0;
    m_requests_sent = 0;
    m_requested = 0;
    m_duplicates = 0;
    m_recovered = 0;
}

void CArqRecv::GetStats(ArqRecvStats* out) const {
    out->Lost = m_lost;
    out->Requested = m_requested;
    out->RequestsSent = m_requests_sent;
    out->MaxBurstLoss = m_max_burst_loss;
    out->QueueFull = m_queue_full;
    out->Recovered = m_recovered;
    out->ArqDuplicates = m_duplicates;
}

bool CArqRecv::get_recovery_histogram(uint16_t* out, uint16_t n) const {
    if (n < kHistogramBins) return false;
    std::copy(std::begin(m_histogram), std::end(m_histogram), out);
    return true;
}

bool CArqRecv::update_qos(const QoSSettings& qos) {
    uint32_t latency;
    {
        boost::lock_guard<boost::mutex> lock(m_qos_mutex);
        latency = current_latency.load(std::memory_order_relaxed);
        if (qos.max_latency < latency) return false;
        m_qos = qos;
        const uint32_t target = start_latency(qos);
        if (target > latency) {
            latency = target;
            current_latency.store(target, std::memory_order_relaxed);
            m_last_latency_change = Clock::monotonic_us();
            m_latency_changing = true;
        }
    }
    KEST_LOG(LOG_WARNING) << "CArqRecv::update_qos - current_latency=" << latency
                          << " max_latency=" << qos.max_latency << " rtt=" << qos.rtt
                          << " jitter=" << qos.jitter;
    return true;
}

bool CArqRecv::query_qos(QoSSettings& out) const {
    boost::lock_guard<boost::mutex> lock(m_qos_mutex);
    out.max_latency = current_latency.load(std::memory_order_relaxed);
    out.rtt = m_qos.rtt;
    out.jitter = m_qos.jitter;
    out.adaptive_latency = m_qos.adaptive_latency;
    return true;
}

void CArqRecv::update_receive_packet_rate(int32_t rate) {
    if (!m_progressive) return;
    int64_t max_lost = (int64_t(m_max_latency_ms) * rate + 500) / 1000;
    m_max_lost = int32_t(std::max<int64_t>(std::min<int64_t>(max_lost, INT32_MAX), INT32_MIN));
}
