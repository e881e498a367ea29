#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "qos/arq_iterator_holder.h"
#include "qos/arq_recv_stats.h"
#include "qos/arq_request_list.h"
#include "qos/arq_request_packet.h"
#include "qos/indexed_queue.h"
#include "qos/qos_settings.h"
#include "qos/sequencer.h"
#include "qos/ticks.h"

class ArqRecvHandler;
class CBuffer;
struct RtpHeader;

// The selective-retransmission engine of one stream. It keeps packets in
// sequence order and hands them back once they have waited the current
// latency, requests the missing ones from the server within a credit that
// bounds the request rate, merges retransmissions, and raises its latency
// while gaps wait at the head of the queue.
//
// Live mode (16-bit numbers) holds every packet for the latency; progressive
// mode (25-bit numbers) lets in-order packets through at once and keeps a
// missing number requested until its retransmission arrives, which is then
// delivered at once, out of order.
//
// Everything runs on the job thread except update_qos and query_qos, which
// host threads call too; the latency and the settings they share sit under
// a leaf mutex that is never held across a callback.
class CArqRecv {
public:
    static constexpr int kHistogramBins = 100;

    CArqRecv(ArqRecvHandler* handler, const QoSSettings& qos, uint16_t packet_rate,
             uint16_t max_latency_ms, bool progressive);
    ~CArqRecv();
    CArqRecv(const CArqRecv&) = delete;
    CArqRecv& operator=(const CArqRecv&) = delete;

    // Takes the packet. Returns it again when it is to be delivered at once
    // (progressive recoveries, progressive data of a number already passed),
    // else null. A live packet of a number already passed is a duplicate.
    // A packet more than half the queue ahead of the newest one held first
    // hands every held packet on, in order, ahead of their time; one whose
    // slot still holds an older number hands on the packets up to that one.
    CBuffer* Put(CBuffer* packet);
    // The next packet due, whose reference passes to the caller, or null.
    // remote_now is the present on the sender's 90 kHz clock.
    CBuffer* Get(uint32_t remote_now);
    // Sends the due requests.
    void Update();
    // Lists the numbers from first_missing up to current; 0 when current is
    // earlier than first_missing, else 1.
    int Request_(uint32_t first_missing, uint32_t current);
    // Takes seq off the request list; age_ms (may be null) gets the time
    // since its first request.
    bool Remove_(uint32_t seq, uint32_t* age_ms);

    // Empties the queue and the request list; the next packet starts anew.
    void Reset();
    void ClearStats();
    // Fills every word but the reserved one.
    void GetStats(ArqRecvStats* out) const;
    // False, copying nothing, when n is below kHistogramBins.
    bool get_recovery_histogram(uint16_t* out, uint16_t n) const;
    // Refused (false) when the new max latency is below the current latency.
    bool update_qos(const QoSSettings& qos);
    // The current latency in max_latency, the rest as set.
    bool query_qos(QoSSettings& out) const;
    // Progressive mode: the request ceiling follows the measured rate.
    void update_receive_packet_rate(int32_t rate);
    void increase_credit(int32_t n);

private:
    struct Release;

    // A send buffer with the entry writer set on it, or null (logged).
    CBuffer* open_request();
    void send_request(CBuffer* packet, uint32_t count);
    Release decide_release(int32_t age, int32_t d, bool full);
    // Takes the head packet (number seq, d past the next to hand out) out of
    // the queue; returns it when it is to be delivered, else null (dropped).
    CBuffer* take_head(CBuffer* head, const RtpHeader& header, uint32_t seq, int32_t d);
    // A live packet of a number that already left.
    void drop_passed(CBuffer* packet, uint8_t pt, uint32_t seq);
    // Empties the queue, in order, into m_handed_on.
    void hand_on_held(uint32_t seq);
    // Takes the head packet out of its turn into m_handed_on.
    void hand_on_head();
    // The d numbers before seq will not come in time.
    void give_up_gap(uint32_t seq, int32_t d);

    ArqRecvHandler* m_handler;
    uint32_t m_requested = 0;
    uint32_t m_expected_seq = 0;
    uint32_t m_next_out_seq = 0;
    uint32_t m_last_update_ms = 0;
    bool m_first_put = true;
    bool m_first_get = true;
    bool m_was_reset = false;
    uint16_t m_max_latency_ms;
    uint16_t m_histogram[kHistogramBins];
    uint16_t m_lost = 0;
    int32_t m_credit = 0;
    uint32_t m_out_of_credit_count = 0;
    indexed_queue<CBuffer> m_arq_queue;
    // Taken out of the queue ahead of their time, for Get to hand out
    // first: the stream jumped further ahead than the queue can tell apart.
    std::vector<CBuffer*> m_handed_on;
    size_t m_handed_on_next = 0;
    arq_request_list m_requests;
    std::unique_ptr<arq_iterator_holder> m_holder;
    Ticks m_ticks;
    uint32_t m_max_burst_loss = 0;
    uint32_t m_requests_sent = 0;
    uint32_t m_duplicates = 0;
    uint32_t m_recovered = 0;
    uint32_t m_queue_full = 0;
    int32_t m_max_lost;
    std::unique_ptr<sequencer_interface> m_sequencer;
    std::unique_ptr<arq_packet_builder_interface> m_builder;
    uint32_t m_max_entries;
    bool m_progressive;

    // Shared with host threads (update_qos, query_qos): written under the
    // mutex; the latency is also read without it where a stale value is
    // harmless.
    mutable boost::mutex m_qos_mutex;
    QoSSettings m_qos;
    std::atomic<uint32_t> current_latency;
    // Monotonic microseconds of the last change of current_latency.
    int64_t m_last_latency_change;
    bool m_latency_changing = true;
};
