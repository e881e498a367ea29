#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "qos/arq_request_packet.h"
#include "qos/qos_recv.h"
#include "support/rtp_packets.h"

struct LinkSettings {
    // Packets that count; a tail of as many seconds of packets follows so
    // that the counted ones can leave the receiver.
    uint32_t packets = 100000;
    uint32_t tail_seconds = 2;
    uint32_t packet_rate = 500;
    uint32_t one_way_delay_ms = 20;
    // Up to this much extra delay at random; the link keeps the order.
    uint32_t jitter_ms = 0;
    uint32_t datagram_size = 1344;
    // Loss of first transmissions (of counted packets only), of
    // retransmissions and of requests.
    double loss = 0.0;
    double retransmission_loss = 0.0;
    double request_loss = 0.0;
    // Every burst_every packets (0: never), burst_length in a row are lost.
    uint32_t burst_every = 0;
    uint32_t burst_length = 20;
    // Now and then (every outage_every counted packets on average; 0: never)
    // the sender falls silent for outage_min to outage_max packets: nothing
    // reaches the receiver meanwhile, retransmissions included.
    uint32_t outage_every = 0;
    uint32_t outage_min = 0;
    uint32_t outage_max = 0;
    // Chance that a first transmission is held back and sent right behind
    // the next one (two packets swapped on the link).
    double reorder = 0.0;
    // Chance that a copy of a first transmission follows it
    // duplicate_delay_ms behind.
    double duplicate = 0.0;
    uint32_t duplicate_delay_ms = 0;
    uint32_t seed = 1;
    // A progressive stream: 25-bit numbers in progressive data packets
    // (0x61) to a progressive receiver, whose engine counts from 0.
    bool progressive = false;
    // When set, the counted packets carry these payloads behind their
    // 12-byte header (packets is then their number, datagram_size only the
    // tail's size).
    std::shared_ptr<const std::vector<std::vector<uint8_t>>> payloads;
    // When set, takes each counted packet the receiver delivers, with its
    // reference, and the packet's index; otherwise the packet is released.
    std::function<void(CBuffer* datagram, uint32_t index)> sink;
    // The receiver's settings; by default a fixed release delay of 4 x RTT
    // and no jitter, since the link's delay never varies.
    QoSSettings qos = default_qos();
    // Near their wraps, so that every run crosses both (a progressive run
    // from 0 sets 0).
    uint32_t first_seq = 65000;
    uint32_t first_timestamp = 0xFFFF0000u;

    static QoSSettings default_qos() {
        QoSSettings qos;
        qos.max_latency = 160;
        qos.rtt = 40;
        qos.jitter = 0;
        qos.adaptive_latency = false;
        return qos;
    }
};

struct LinkResult {
    uint32_t sent = 0;
    uint32_t lost_first = 0;
    uint32_t retransmissions = 0;
    uint32_t lost_retransmissions = 0;
    // Counted packets sent while the sender was silent.
    uint32_t lost_in_outages = 0;
    // First transmissions sent behind their successor.
    uint32_t swapped = 0;
    uint32_t delivered = 0;
    // Counted packets never delivered, delivered more than once, and
    // deliveries behind a later packet.
    uint32_t missing = 0;
    uint32_t repeated = 0;
    uint32_t out_of_order = 0;
    ArqRecvStats arq;
    NetRecvStats net;

    double residual_loss() const { return sent ? double(missing) / sent : 0.0; }
};

// A sender at a fixed packet rate, a link with a fixed one-way delay that
// loses packets at random and in bursts, a server that answers the
// receiver's requests with retransmissions, and the receiver under test with
// a recording stream source: all in memory, on the fake clock, seeded.
class LinkSimulation : private QoSRecvHandler, private QoSRecvProvider {
public:
    explicit LinkSimulation(const LinkSettings& settings);
    ~LinkSimulation();

    // The whole run.
    LinkResult run();

    // Step by step, for benchmarks and for driving the receiver's output
    // on: the next datagram to reach the receiver and when (the caller sets
    // the clock and hands it over), or false at the end or when it would
    // arrive after until_us.
    bool next_arrival(CBuffer*& datagram, int64_t& at_us, int64_t until_us = INT64_MAX);
    QoSRecv& receiver() { return *m_receiver; }
    // Where every datagram of the link comes from.
    const std::shared_ptr<CBufferPool>& pool() const { return m_factory.pool(); }
    LinkResult result();
    // The sender's rate from now on, as a factor of packet_rate; 0 pauses
    // it. Retransmissions are sent whatever the speed.
    void set_speed(double speed);
    // For a receiver of the caller's own (inside a stream source) fed from
    // next_arrival: its requests reach the simulated server here, and its
    // packets carry this SSRC.
    bool accept_request(CBuffer* request) { return send_qos_buffer(request); }
    static uint32_t ssrc();

private:
    struct InFlight {
        int64_t at_us;
        CBuffer* buf;
    };
    // A fixed ring, so that the link itself allocates nothing per packet.
    class Fifo {
    public:
        // capacity: a power of two.
        explicit Fifo(size_t capacity);
        bool empty() const { return m_count == 0; }
        const InFlight& front() const { return m_slots[m_head]; }
        void pop();
        void push(const InFlight& item);

    private:
        std::vector<InFlight> m_slots;
        size_t m_mask;
        size_t m_head = 0;
        size_t m_count = 0;
    };

    void queueBuffer(CBuffer* buf, unsigned long time90k, int seq) override;
    void on_stats_reset() override {}
    CBuffer* get_qos_buffer() override { return m_factory.blank(); }
    bool send_qos_buffer(CBuffer* buf) override;
    void latency_updating() override {}
    void latency_updated(unsigned long) override {}

    bool chance(double p);
    // When a datagram sent now reaches the other side.
    int64_t arrival(int64_t sent_us);
    CBuffer* packet(uint32_t index, bool retransmission);
    void emit();
    void send_first(const InFlight& item);
    void serve(CBuffer* request);
    // The next packet's send time, in us and in 90 kHz ticks from the start.
    int64_t next_emit_time() const;
    uint32_t next_emit_ticks() const;
    uint32_t seq_space() const { return m_settings.progressive ? 1u << 25 : 1u << 16; }
    // The index of the latest packet sent with that sequence number, or
    // UINT32_MAX.
    uint32_t index_of(uint32_t seq) const;

    LinkSettings m_settings;
    PacketFactory m_factory;
    std::mt19937 m_rng;
    std::unique_ptr<QoSRecv> m_receiver;
    uint32_t m_total;
    uint32_t m_next_index = 0;
    // Packets of the present outage still to be swallowed.
    uint32_t m_outage_left = 0;
    int64_t m_start_us;
    Fifo m_to_receiver;
    // Copies behind duplicate_delay_ms, all equally late, so in order too.
    Fifo m_late_copies;
    Fifo m_to_server;
    ArqRequestPacket m_request;
    int64_t m_last_arrival_us = 0;
    // A first transmission held back to be sent behind the next one.
    InFlight m_held{0, nullptr};
    // The sending schedule since the last change of speed.
    double m_speed = 1.0;
    uint32_t m_segment_index = 0;
    int64_t m_segment_start_us;
    uint32_t m_segment_start_ticks = 0;
    // Timestamps by index, for retransmissions.
    std::vector<uint32_t> m_timestamps;
    std::vector<uint8_t> m_delivered;
    uint32_t m_last_delivered = 0;
    bool m_any_delivered = false;
    LinkResult m_result;
};
