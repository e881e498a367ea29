/*
 * Takes in the datagrams of one stream, holds data packets in sequence order for a short time and
 * passes them through the retransmission engine, if there is one, to the handler. queueBuffer
 * drives this: receive checks a packet, samples the clock and stores the packet, then checkBuffers
 * moves what is due into the engine and what the engine yields to the handler. A null buffer is a
 * poll that does the second half alone, so packets leave during silence just when the caller
 * polls. Release by age waits until the clock sync has settled, because ages depend on its offset.
 */
#include "qos/qos_recv.h"

#include <algorithm>

#include "foundation/buffer.h"
#include "foundation/log.h"
#include "qos/arq_request_packet.h"
#include "qos/media_time.h"
#include "qos/rtp_payload.h"

namespace {

// What a datagram costs on the link besides its payload: IP and UDP headers.
constexpr uint32_t kUdpIpOverhead = 28;
// At most one sync sample per 10 ms of the 90 kHz clock.
constexpr uint32_t kSyncIntervalTicks = 900;
// Two successive offsets this close (1 ms) mean the clock sync has settled.
constexpr int64_t kSettledOffsetChange = 89;
// With samples more than 10 ms apart, 1024 of them span over 10 seconds, which is how long an old
// maximum offset can hold on.
constexpr int32_t kSyncWindow = 1024;
constexpr uint32_t kJitterPeriodMs = 3000;
constexpr int32_t kRateAverageIntervals = 5;
constexpr int32_t kReleasesPerCall = 4;
constexpr int32_t kMinEngineGetsPerCall = 10;
constexpr int32_t kStatsIntervalMs = 500;
constexpr uint32_t kLow31 = 0x7FFFFFFF;
constexpr uint32_t kTicksPerMs = 90;

const uint8_t* payload(const CBuffer* buf) { return buf->data + buf->offset; }

// The sender's clock minus the local one, taken modulo 2^31 and read as a
// signed 31-bit number.
int32_t sync_sample(uint32_t timestamp, uint32_t t) {
    // The shift drops bit 31 and makes bit 30 the sign. Timestamp 5 against a local 0x7FFFFFFF
    // differs by 0x80000006, which becomes 12 and then 6: the sender is 6 ticks ahead across the
    // wrap.
    return int32_t((timestamp - (t & kLow31)) << 1) / 2;
}

}  // namespace

QoSRecv::QoSRecv(QoSRecvProvider* provider, QoSRecvHandler* handler, uint16_t maxPacketRate,
                 uint16_t maxLatency, bool progressive)
    : m_jitterBuffer(indexed_queue_capacity(maxPacketRate, maxLatency)),
      m_ticks(90000),
      m_jitterStats(3 * int32_t(maxPacketRate), kJitterPeriodMs),
      m_syncMax(kSyncWindow),
      m_bitrateAverage(kRateAverageIntervals),
      m_packetRateAverage(kRateAverageIntervals),
      m_handler(handler),
      m_provider(provider),
      m_maxPacketRate(maxPacketRate),
      m_maxLatency(maxLatency),
      m_progressive(progressive) {
    KEST_LOG(LOG_DEBUG) << "QoSRecv::QoSRecv";
    if (progressive)
        m_sequencer = std::make_unique<sequencer<ProgressiveRtpHeader, 25>>();
    else
        m_sequencer = std::make_unique<sequencer<RtpHeader, 16>>();
    ClearStats();
    KEST_LOG(LOG_INFO) << "QoSRecv::QoSRecv()";
}

QoSRecv::~QoSRecv() {
    KEST_LOG(LOG_DEBUG) << "QoSRecv::~QoSRecv";
    // The jitter buffer does not release its packets on destruction, so they are released here,
    // while the engine still exists to be reset too.
    Reset(0);
    // With both pointers null, deliver releases what it is given and the engine's callbacks find
    // no provider, should either run while the engine is torn down.
    m_handler = nullptr;
    m_provider = nullptr;
    stop();
    KEST_LOG(LOG_INFO) << "QoSRecv::~QoSRecv()";
}

int QoSRecv::GetPayloadStart() { return int(kMediaHeaderOffset); }

bool QoSRecv::SetSSRC(uint32_t ssrc) {
    m_ssrc = ssrc;
    return true;
}

// The old engine is dropped before its successor is made. Building happens outside the lock, which
// covers just the move of the pointer.
bool QoSRecv::configure_qos(const QoSSettings& qos) {
    m_holdTime.store(std::min<uint32_t>(qos.jitter, m_maxLatency));
    stop();
    auto engine = std::make_shared<CArqRecv>(this, qos, m_maxPacketRate, m_maxLatency, m_progressive);
    boost::lock_guard<boost::mutex> lock(m_arq_mutex);
    m_arq = std::move(engine);
    return true;
}

void QoSRecv::stop() {
    // Dropped once the lock is released: its destructor logs.
    std::shared_ptr<CArqRecv> engine;
    {
        boost::lock_guard<boost::mutex> lock(m_arq_mutex);
        engine.swap(m_arq);
    }
}

bool QoSRecv::update_qos(const QoSSettings& qos) {
    // Longer than the maximum latency, a hold would keep packets past the
    // moment the engine gives up on them.
    m_holdTime.store(std::min<uint32_t>(qos.jitter, m_maxLatency));
    // The shared copy keeps the engine alive through the call even if stop() drops the member
    // meanwhile.
    if (std::shared_ptr<CArqRecv> engine = shared_engine()) engine->update_qos(qos);
    return true;
}

bool QoSRecv::query_qos(QoSSettings& out) {
    std::shared_ptr<CArqRecv> engine = shared_engine();
    return engine ? engine->query_qos(out) : false;
}

std::shared_ptr<CArqRecv> QoSRecv::shared_engine() {
    boost::lock_guard<boost::mutex> lock(m_arq_mutex);
    return m_arq;
}

bool QoSRecv::GetArqStats(ArqRecvStats* out) {
    *out = ArqRecvStats();
    if (m_arq) m_arq->GetStats(out);
    return true;
}

bool QoSRecv::get_recovery_histogram(uint16_t* out, uint16_t n) {
    return m_arq ? m_arq->get_recovery_histogram(out, n) : false;
}

bool QoSRecv::Reset(int seek) {
    m_expected_progressive_seek_sequence = seek;
    KEST_LOG(LOG_DEBUG) << "QoSRecv::Reset m_expected_progressive_seek_sequence=" << seek;
    if (m_arq) m_arq->Reset();
    m_jitterBuffer.clear();
    // The next packet put and the next one passed on set new starting numbers, so the jump of a
    // seek is not counted as loss or reordering. The clock offset and jitter estimate are kept.
    m_firstPut = true;
    m_firstGet = true;
    return true;
}

bool QoSRecv::ClearStats() {
    m_stats = NetRecvStats();
    m_bitrateAverage.Init(0, false);
    m_packetRateAverage.Init(0, false);
    m_firstPut = true;
    m_firstGet = true;
    if (m_arq) m_arq->ClearStats();
    return true;
}

CBuffer* QoSRecv::get_arq_request_buffer() { return m_provider ? m_provider->get_qos_buffer() : nullptr; }

// The engine has filled in the entries; the header goes in here because the SSRC is known to the
// receiver. Without a provider the buffer is released here, otherwise it goes to the provider.
bool QoSRecv::send_arq_request(CBuffer* buf) {
    ArqRequestPacket::write_header(buf->data + buf->offset, buf->getPayloadLength(), m_ssrc);
    if (!m_provider) {
        buf->release();
        return false;
    }
    return m_provider->send_qos_buffer(buf);
}

void QoSRecv::latency_updating() {
    if (m_provider) m_provider->latency_updating();
}

void QoSRecv::latency_updated(unsigned long ms) {
    if (m_provider) m_provider->latency_updated(ms);
}

// Local time expressed on the sender's clock. As the offset is the largest one in the window, the
// age of a packet against this time is its delay beyond the fastest recent packet.
uint32_t QoSRecv::receiver_time(uint32_t t) const { return (t & kLow31) + uint32_t(m_syncOffset); }

void QoSRecv::queueBuffer(CBuffer* buf) {
    const uint32_t t = m_ticks.GetLocal32LCount();
    uint32_t T = receiver_time(t);
    if (!buf) {
        // A poll counts as idle when no datagram has come since the poll before it.
        checkBuffers(T, t, !m_gotPacket);
        m_gotPacket = false;
        return;
    }
    m_gotPacket = true;
    ++m_stats.Packets;
    // Zero marks that no datagram has arrived yet; GetNetworkStats relies on it.
    if (m_PreviousTime == 0) m_PreviousTime = t;
    m_bytes += uint64_t(buf->getPayloadLength()) + kUdpIpOverhead;
    // T is passed by reference: a clock sample in receive may move the offset, and checkBuffers
    // must judge ages by the new one.
    receive(buf, t, T);
    checkBuffers(T, t, false);
}

bool QoSRecv::accepted_type(uint8_t pt) const {
    switch (pt) {
        case PT_DATA:
        case PT_ARQ:
        case PT_SYNC:
        case PT_PROGRESSIVE_DATA:
            return true;
        // Delivered at once by the engine, it would land out of order in a
        // live stream.
        case PT_PROGRESSIVE_ARQ:
            return m_progressive;
        default:
            return false;
    }
}

// Takes over the buffer: each path releases it, stores it in the jitter buffer, or passes it to
// the engine or the handler.
void QoSRecv::receive(CBuffer* buf, uint32_t t, uint32_t& T) {
    const uint8_t* packet = payload(buf);
    const size_t size = buf->getPayloadLength();
    RtpHeader header;
    if (!RtpHeader::read(packet, size, header)) {
        KEST_LOG(LOG_ERROR) << "QoSRecv::queueBuffer - pBuffer->getPayloadLength() < sizeof(RtpHeader)";
        buf->release();
        return;
    }
    if (header.ssrc != m_ssrc) {
        KEST_LOG(LOG_WARNING) << "QoSRecv::queueBuffer - Bad SSRC pkt:0x" << std::hex << header.ssrc
                              << ", stream:0x" << m_ssrc;
        buf->release();
        return;
    }
    const uint8_t pt = header.payload_type;
    if (!accepted_type(pt)) {
        KEST_LOG(LOG_ERROR) << "QoSRecv::queueBuffer - Bad payload type:0x" << std::hex << int(pt);
        buf->release();
        return;
    }
    KEST_LOG(LOG_DEBUG) << "QoSRecv::queueBuffer - pt=0x" << std::hex << int(pt) << std::dec
                        << " seq=" << header.sequence_low;
    // Packets from before a seek are dropped ahead of the clock sample and the sequencer, so that
    // their old timestamps and numbers disturb neither.
    if (m_progressive && !VerifySeekSequence(packet, size, header)) {
        buf->release();
        return;
    }

    // The ARQ types bring no sample, since the time a retransmission takes would show up as
    // jitter. The unsigned difference stays right when the tick counter wraps.
    if ((pt == PT_DATA || pt == PT_PROGRESSIVE_DATA || pt == PT_SYNC) &&
        t - m_lastSyncTime > kSyncIntervalTicks) {
        UpdateSync(sync_sample(header.timestamp, t));
        // Recomputed from the offset just updated, so that the jitter sample does not compare the
        // packet with an outdated maximum.
        T = receiver_time(t);
        UpdateJitterStats(header.timestamp, T);
        m_lastSyncTime = t;
        m_syncSampled = true;
    }
    // A sync packet has done its work once its timestamp is sampled; it takes no slot and does not
    // count in the order statistics.
    if (pt == PT_SYNC) {
        buf->release();
        return;
    }

    const uint32_t seq = m_sequencer->get(packet, size);
    // These skip the jitter buffer and the order statistics and go straight to the engine. A
    // buffer that Put returns is delivered now; null leaves nothing to deliver.
    if (pt == PT_ARQ || pt == PT_PROGRESSIVE_ARQ) {
        if (!m_arq) {
            buf->release();
            return;
        }
        if (CBuffer* now = m_arq->Put(buf)) deliver(now, t, int(seq));
        return;
    }

    UpdateOrderStats(seq);
    if (!m_firstGet && m_sequencer->diff(seq, m_expectedGetSeq) < 0) {
        // Already passed on, so its slot may hold a later packet by now: it
        // follows at once, and the engine knows what it is still good for.
        pass_on(buf, seq, t);
        return;
    }
    // Beyond half the capacity, slots cannot tell ahead from behind. With 4096 slots and 1000 as
    // the newest number, 3048 is still stored normally, while 3049 first empties the queue through
    // the engine.
    CBuffer* newest = m_jitterBuffer.back();
    if (newest && m_sequencer->diff(seq, m_sequencer->get(payload(newest), newest->getPayloadLength())) >
                      m_jitterBuffer.capacity() / 2)
        hand_on_held(seq, t);
    if (m_jitterBuffer.full()) {
        KEST_LOG(LOG_WARNING) << "QoSRecv::queueBuffer - m_jitterBuffer overflowing ?";
        m_jitterBuffer.clear();
    }
    // A slot still holding a number a whole queue older: what is held up to
    // it goes on first, rather than being lost to the new packet.
    for (CBuffer* held = m_jitterBuffer.at(seq);
         held && m_sequencer->get(payload(held), held->getPayloadLength()) != seq;
         held = m_jitterBuffer.at(seq)) {
        CBuffer* b = m_jitterBuffer.pop_front();
        pass_on(b, m_sequencer->get(payload(b), b->getPayloadLength()), t);
    }
    // After the loop an occupant can only have the same number, so it is a duplicate; the newer
    // copy stays and the older is released.
    if (CBuffer* previous = m_jitterBuffer.put(seq, buf)) {
        ++m_stats.Duplicates;
        KEST_LOG(LOG_INFO) << "QoSRecv::queueBuffer - Dropped duplicate data packet " << seq;
        previous->release();
    }
}

// False means the packet belongs to another seek and must be dropped. Types that are not checked
// for a seek number, PT_DATA and PT_SYNC, pass.
bool QoSRecv::VerifySeekSequence(const uint8_t* packet, size_t size, const RtpHeader& header) {
    const uint8_t pt = header.payload_type;
    if (pt != PT_PROGRESSIVE_DATA && pt != PT_ARQ && pt != PT_PROGRESSIVE_ARQ) return true;

    if (m_file_transfer) {
        FileTransferHeader file;
        if (!FileTransferHeader::read(packet, size, file)) {
            KEST_LOG(LOG_WARNING) << "QoSRecv::VerifySeekSequence - file_transfer packet too short; length="
                                  << size;
            return false;
        }
        if (file.seek_sequence != m_expected_progressive_seek_sequence) {
            KEST_LOG(LOG_DEBUG) << "QoSRecv::VerifySeekSequence - file_transfer bad seek sequence. expected="
                                << m_expected_progressive_seek_sequence
                                << " got=" << int(file.seek_sequence);
            return false;
        }
        // A changed flow control value starts a new measuring interval: time, bytes and packets
        // are marked together, so that the next rates cover just what came after the change.
        if (file.has_flow_control && file.flow_control != m_flowcontrol) {
            if (m_handler) m_handler->on_stats_reset();
            m_PreviousTime = m_ticks.GetLocal32LCount();
            m_flowcontrol = file.flow_control;
            m_previousBytes = m_bytes;
            m_previousPackets = m_stats.Packets;
            KEST_LOG(LOG_INFO) << "QoSRecv::VerifySeekSequence - flowcontrol=" << m_flowcontrol;
        }
        return true;
    }

    uint8_t seek = 0;
    // A packet whose seek number cannot be read is let through.
    if (!read_media_seek_sequence(packet, size, seek) || seek == m_expected_progressive_seek_sequence)
        return true;
    KEST_LOG(LOG_DEBUG) << "QoSRecv::VerifySeekSequence - \t" << int(seek) << "\t"
                        << m_sequencer->get(packet, size) << "\t" << header.timestamp;
    return false;
}

void QoSRecv::UpdateSync(int32_t sample) {
    const int32_t old = m_syncOffset;
    m_syncMax.Put(sample);
    m_syncMax.Update();
    m_syncOffset = m_syncMax.Max();
    // A sample below the maximum leaves the offset unchanged, which also counts as settled. An
    // offset going from 50000 to 50060 changes by 60 ticks, within the 89 allowed, and starts the
    // jitter estimate and with it the release of packets.
    const int64_t change = int64_t(old) - m_syncOffset;
    if (!m_jitterStats.IsStarted() && change >= -kSettledOffsetChange && change <= kSettledOffsetChange)
        m_jitterStats.Start();
}

void QoSRecv::UpdateJitterStats(uint32_t timestamp, uint32_t T) { m_jitterStats.Put(age_ms(T, timestamp)); }

void QoSRecv::UpdateOrderStats(uint32_t seq) {
    if (m_firstPut) {
        m_firstPut = false;
        m_nextPutSeq = seq;
        KEST_LOG(LOG_INFO) << "QoSRecv::UpdateOrderStats - first put; seq=" << seq;
    }
    // With 11 expected, packet 8 gives 3 and counts as reordered by 3, and 11 stays expected. A
    // repeat of packet 10 gives 1 and counts as well. Packet 14 gives a negative value and moves
    // the expectation to 15.
    const int32_t d = m_sequencer->diff(m_nextPutSeq, seq);
    if (d >= 1) {
        ++m_stats.OutOfOrder;
        m_stats.MaxReorder = std::max(m_stats.MaxReorder, uint32_t(d));
    } else {
        m_nextPutSeq = m_sequencer->next(seq);
    }
}

void QoSRecv::UpdateDroppedStats(uint32_t seq) {
    if (m_firstGet) {
        m_firstGet = false;
        m_expectedGetSeq = seq;
        KEST_LOG(LOG_INFO) << "QoSRecv::UpdateDroppedStats - first get; seq=" << seq;
    }
    // With 11 expected, packet 14 adds 3 to Dropped as a burst of 3, and 15 is expected next. A
    // packet that turns up later changes nothing, so Dropped is not reduced again.
    const int32_t d = m_sequencer->diff(seq, m_expectedGetSeq);
    if (d < 0) return;
    if (d > 0) {
        m_stats.Dropped += uint32_t(d);
        m_stats.MaxDropBurst = std::max(m_stats.MaxDropBurst, uint32_t(d));
    }
    m_expectedGetSeq = m_sequencer->next(seq);
}

// Packets go from the jitter buffer into the engine before the engine is asked for output, so one
// call can carry a packet all the way. At a maximum rate of 1000 an idle poll releases up to 100
// packets instead of 4.
void QoSRecv::checkBuffers(uint32_t T, uint32_t t, bool idle) {
    settle_after_silence(t);
    // After a silence a poll may drain a larger backlog at once.
    const int32_t limit = idle ? std::max<int32_t>(kReleasesPerCall, m_maxPacketRate / 10) : kReleasesPerCall;
    for (int32_t i = 0; i < limit; ++i) {
        CBuffer* b = GetBuffer(T);
        if (!b) break;
        pass_on(b, m_sequencer->get(payload(b), b->getPayloadLength()), t);
    }
    if (m_arq) {
        DoARQErrorCorrection(T);
        m_arq->Update();
    }
}

// Common exit of the jitter buffer, and the one place that counts drops. Without an engine the
// handler gets -1 in place of the sequence number.
void QoSRecv::pass_on(CBuffer* buf, uint32_t seq, uint32_t t) {
    UpdateDroppedStats(seq);
    if (!m_arq)
        deliver(buf, t, -1);
    else if (CBuffer* now = m_arq->Put(buf))
        deliver(now, t, int(seq));
}

// Empties the queue in order, whatever the hold time, so that the packet that jumped ahead starts
// it afresh. The numbers between are counted as dropped when that packet is passed on.
void QoSRecv::hand_on_held(uint32_t seq, uint32_t t) {
    KEST_LOG(LOG_WARNING) << "QoSRecv::queueBuffer - seq " << seq << " is more than "
                          << m_jitterBuffer.capacity() / 2
                          << " ahead of the held packets; handing them on";
    while (CBuffer* b = m_jitterBuffer.pop_front()) pass_on(b, m_sequencer->get(payload(b), b->getPayloadLength()), t);
}

void QoSRecv::settle_after_silence(uint32_t t) {
    // The sync settles on a sample that agrees with the one before, and only
    // datagrams bring samples: a burst that stops before a second agreeing
    // sample would be held for good. Once the stream has been quiet for the
    // maximum latency, the offset seen so far is the best there will be.
    if (m_jitterStats.IsStarted() || !m_syncSampled) return;
    if (t - m_lastSyncTime > uint32_t(m_maxLatency) * kTicksPerMs) m_jitterStats.Start();
}

// Looks at the head alone: while it is held, packets behind it wait too, which keeps the order.
// Null means nothing is due.
CBuffer* QoSRecv::GetBuffer(uint32_t T) {
    if (!m_jitterStats.IsStarted()) return nullptr;
    CBuffer* head = m_jitterBuffer.front();
    if (!head) return nullptr;
    const int64_t hold = m_holdTime.load(std::memory_order_relaxed);
    if (hold != 0) {
        RtpHeader header;
        // The result needs no check, as receive has already read this header before storing the
        // packet.
        RtpHeader::read(payload(head), head->getPayloadLength(), header);
        const int32_t age = age_ms(T, header.timestamp);
        if (age < hold) {
            // With a hold of 100 ms, ages from -99 to 99 wait and 100 is due. At -100 or below the
            // timestamp lies so far ahead that the packet is let go rather than held on a clock it
            // does not fit.
            if (age > -hold) return nullptr;
            KEST_LOG(LOG_WARNING) << "QoSRecv::GetBuffer Flushed stale packet, diff=" << age
                                  << ", offset=" << m_syncOffset;
        }
    }
    return m_jitterBuffer.pop_front();
}

// Requires an engine; checkBuffers has tested for it. The limit bounds the work of one call, up to
// 200 packets at a maximum rate of 1000, and the rest waits for the next call.
void QoSRecv::DoARQErrorCorrection(uint32_t T) {
    const int32_t limit = std::max<int32_t>(kMinEngineGetsPerCall, m_maxPacketRate / 5);
    for (int32_t i = 0; i < limit; ++i) {
        CBuffer* b = m_arq->Get(T);
        if (!b) break;
        RtpHeader header;
        RtpHeader::read(payload(b), b->getPayloadLength(), header);
        // Packets fetched here carry their own timestamp as the time, whereas those delivered on
        // arrival or by pass_on carry the local tick count.
        deliver(b, header.timestamp, int(m_sequencer->get(payload(b), b->getPayloadLength())));
    }
}

// The buffer's reference goes to the handler, or is released when there is none.
void QoSRecv::deliver(CBuffer* buf, uint32_t time90k, int seq) {
    if (m_handler)
        m_handler->queueBuffer(buf, time90k, seq);
    else
        buf->release();
}

// Counters are current on each call, but rates and jitter are worked out anew just when at least
// 500 ms have passed since the last measurement.
bool QoSRecv::GetNetworkStats(NetRecvStats* out) {
    if (m_PreviousTime == 0) {
        KEST_LOG(LOG_INFO) << "QoSRecv::GetNetworkStats - m_PreviousTime == 0";
        *out = m_stats;
        return true;
    }
    const uint32_t now = m_ticks.GetLocal32LCount();
    const int32_t dt = int32_t(now - m_PreviousTime) / int32_t(kTicksPerMs);
    m_stats.KBytes = uint32_t(m_bytes / 1000);
    // Returns the previous rates and leaves the starting marks alone, so that frequent calls still
    // add up to a full interval. It also keeps dt from being zero in the divisions below.
    if (dt < kStatsIntervalMs) {
        KEST_LOG(LOG_WARNING) << "QoSRecv::GetNetworkStats - deltaTimeMs < 500";
        *out = m_stats;
        return true;
    }

    // 32-bit arithmetic that wraps instead of overflowing, as on the target.
    const int32_t rate = int32_t((m_stats.Packets - m_previousPackets) * 1000u) / dt;
    // 125000 bytes in 1000 ms make 1000 bits per ms, reported as 1000000 bits per second. Dividing
    // first cuts the result to a multiple of 1000.
    const int32_t bits_per_ms = int32_t((uint32_t(m_bytes) - uint32_t(m_previousBytes)) * 8u) / dt;
    const int32_t bits = int32_t(uint32_t(bits_per_ms) * 1000u);
    m_PreviousTime = now;
    m_previousBytes = m_bytes;
    m_previousPackets = m_stats.Packets;

    m_packetRateAverage.Update(rate);
    // Until five intervals have been averaged, the latest one is reported as it is.
    m_stats.PacketRate = uint32_t(m_packetRateAverage.IsValid() ? m_packetRateAverage.Average() : rate);
    m_bitrateAverage.Update(bits);
    m_stats.Bitrate = uint32_t(m_bitrateAverage.IsValid() ? m_bitrateAverage.Average() : bits);
    m_stats.Jitter = uint32_t(std::clamp<int32_t>(m_jitterStats.Max(), 0, m_maxLatency));
    *out = m_stats;

    // The engine hears of a rate just when it exceeds the highest reported so far; a fall is not
    // passed on.
    if (m_arq && int64_t(m_stats.PacketRate) > m_reportedPacketRate) {
        m_reportedPacketRate = int32_t(m_stats.PacketRate);
        m_arq->update_receive_packet_rate(m_reportedPacketRate);
    }
    return true;
}
