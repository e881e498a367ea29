#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "qos/arq_recv.h"
#include "qos/arq_recv_handler.h"
#include "qos/arq_recv_stats.h"
#include "qos/indexed_queue.h"
#include "qos/moving_average.h"
#include "qos/moving_max.h"
#include "qos/moving_median.h"
#include "qos/net_recv_stats.h"
#include "qos/qos_recv_handler.h"
#include "qos/qos_settings.h"
#include "qos/rtp_header.h"
#include "qos/sequencer.h"
#include "qos/ticks.h"

class CBuffer;

// The data-packet receiver of a stream. It checks every datagram, keeps the
// offset between the sender's 90 kHz clock and the local one, holds data
// packets in the jitter buffer for the hold time, releases them in sequence
// order into the retransmission engine, and hands what leaves the engine to
// its handler in order. It has no timer: everything moves inside queueBuffer
// calls.
//
// Everything runs on the job thread except update_qos and query_qos, which
// host threads call too: the hold time is atomic, and the engine pointer they
// take a share of sits under a leaf mutex that is never held across a call.
class QoSRecv final : public ArqRecvHandler {
public:
    QoSRecv(QoSRecvProvider* provider, QoSRecvHandler* handler, uint16_t maxPacketRate,
            uint16_t maxLatency, bool progressive);
    ~QoSRecv();
    QoSRecv(const QoSRecv&) = delete;
    QoSRecv& operator=(const QoSRecv&) = delete;

    CBuffer* get_arq_request_buffer() override;
    bool send_arq_request(CBuffer* buf) override;
    void latency_updating() override;
    void latency_updated(unsigned long ms) override;

    // Drops the engine; packets then leave the jitter buffer straight to the
    // handler and retransmissions are released.
    void stop();
    // A new start of the stream (seek, new source): the packets held are
    // released and progressive packets must carry seek from now on.
    bool Reset(int seek);
    bool ClearStats();
    // Takes the datagram's reference; null is a poll.
    void queueBuffer(CBuffer* buf);
    bool SetSSRC(uint32_t ssrc);
    // Replaces the engine with one built for qos.
    bool configure_qos(const QoSSettings& qos);
    bool update_qos(const QoSSettings& qos);
    // False without an engine.
    bool query_qos(QoSSettings& out);
    // Zeros without an engine.
    bool GetArqStats(ArqRecvStats* out);
    // Closes the rate interval once it is 500 ms long.
    bool GetNetworkStats(NetRecvStats* out);
    // False without an engine.
    bool get_recovery_histogram(uint16_t* out, uint16_t n);
    static int GetPayloadStart();

    // The stream source's view, on the job thread: the seek sequence that
    // progressive packets must carry, whether the progressive stream is a
    // file, and the last flow-control value of a file transfer (-1: none).
    int32_t expected_progressive_seek_sequence() const { return m_expected_progressive_seek_sequence; }
    void set_file_transfer(bool file_transfer) { m_file_transfer = file_transfer; }
    bool file_transfer() const { return m_file_transfer; }
    int32_t flow_control() const { return m_flowcontrol; }

private:
    // Everything between the counting of a datagram and checkBuffers; T is
    // moved on when the packet brings a new sync sample.
    void receive(CBuffer* buf, uint32_t t, uint32_t& T);
    bool accepted_type(uint8_t pt) const;
    bool VerifySeekSequence(const uint8_t* packet, size_t size, const RtpHeader& header);
    void UpdateSync(int32_t sample);
    void UpdateJitterStats(uint32_t timestamp, uint32_t T);
    void UpdateOrderStats(uint32_t seq);
    void UpdateDroppedStats(uint32_t seq);
    void checkBuffers(uint32_t T, uint32_t t, bool idle);
    void settle_after_silence(uint32_t t);
    CBuffer* GetBuffer(uint32_t T);
    // Out of the jitter buffer into the engine, or to the handler without one.
    void pass_on(CBuffer* buf, uint32_t seq, uint32_t t);
    // Empties the jitter buffer, in order, ahead of the packets' time: seq is
    // too far ahead for the buffer to tell apart from what it holds.
    void hand_on_held(uint32_t seq, uint32_t t);
    void DoARQErrorCorrection(uint32_t T);
    void deliver(CBuffer* buf, uint32_t time90k, int seq);
    uint32_t receiver_time(uint32_t t) const;
    // The engine for a host thread; its lock is not held across the call
    // into the engine, which logs.
    std::shared_ptr<CArqRecv> shared_engine();

    int32_t m_expected_progressive_seek_sequence = 0;
    // Written on the job thread only, under m_arq_mutex, so that host threads
    // copying it there see a whole engine or none.
    std::shared_ptr<CArqRecv> m_arq;
    boost::mutex m_arq_mutex;
    int32_t m_syncOffset = 0;
    indexed_queue<CBuffer> m_jitterBuffer;
    uint32_t m_ssrc = 0;
    std::atomic<uint32_t> m_holdTime{0};
    uint64_t m_bytes = 0;
    uint64_t m_previousBytes = 0;
    uint32_t m_PreviousTime = 0;
    uint32_t m_expectedGetSeq = 0;
    uint32_t m_nextPutSeq = 0;
    bool m_firstPut = true;
    bool m_firstGet = true;
    bool m_gotPacket = false;
    uint32_t m_lastSyncTime = 0;
    bool m_syncSampled = false;
    NetRecvStats m_stats;
    Ticks m_ticks;
    MaxMovingMedian m_jitterStats;
    MovingMax m_syncMax;
    MovingAverage<int32_t> m_bitrateAverage;
    uint32_t m_previousPackets = 0;
    MovingAverage<int32_t> m_packetRateAverage;
    QoSRecvHandler* m_handler;
    QoSRecvProvider* m_provider;
    const uint16_t m_maxPacketRate;
    const uint16_t m_maxLatency;
    const bool m_progressive;
    std::unique_ptr<sequencer_interface> m_sequencer;
    bool m_file_transfer = false;
    int32_t m_reportedPacketRate = 0;
    int32_t m_flowcontrol = -1;
};
