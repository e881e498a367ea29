#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "qos/arq_recv_handler.h"
#include "qos/arq_request_packet.h"
#include "qos/qos_recv_handler.h"
#include "qos/qos_settings.h"
#include "support/pool_probe.h"
#include "support/rtp_packets.h"

inline QoSSettings qos_settings(uint32_t max_latency, uint32_t rtt, uint32_t jitter, bool adaptive) {
    QoSSettings qos;
    qos.max_latency = max_latency;
    qos.rtt = rtt;
    qos.jitter = jitter;
    qos.adaptive_latency = adaptive;
    return qos;
}

// Records what the engine sends and announces; hands out request buffers
// until buffers_left runs out.
class RecordingArqHandler : public ArqRecvHandler {
public:
    explicit RecordingArqHandler(PacketFactory& factory) : m_factory(factory) {}

    CBuffer* get_arq_request_buffer() override {
        if (buffers_left == 0) return nullptr;
        --buffers_left;
        return m_factory.blank();
    }
    bool send_arq_request(CBuffer* buf) override {
        requests.push_back(payload_bytes(buf));
        buf->release();
        return true;
    }
    void latency_updating() override { ++updating; }
    void latency_updated(unsigned long ms) override { updated.push_back(ms); }

    // The numbers of request packet i (the header bytes are the receiver's,
    // so only the count and the entries are read).
    std::vector<uint32_t> entries(size_t i, bool progressive = false) const {
        std::vector<uint8_t> packet = requests.at(i);
        ArqRequestPacket::write_header(packet.data(), packet.size(), 0);
        ArqRequestPacket decoded;
        if (!ArqRequestPacket::read(packet.data(), packet.size(), progressive, decoded)) return {};
        return decoded.sequences;
    }
    std::vector<uint32_t> all_entries(bool progressive = false) const {
        std::vector<uint32_t> all;
        for (size_t i = 0; i < requests.size(); ++i)
            for (uint32_t seq : entries(i, progressive)) all.push_back(seq);
        return all;
    }

    int buffers_left = INT_MAX;
    std::vector<std::vector<uint8_t>> requests;
    int updating = 0;
    std::vector<unsigned long> updated;

private:
    PacketFactory& m_factory;
};

// The stream source as the receiver sees it: records the packets that leave
// and the datagrams sent, and hands out send buffers.
class RecordingSource : public QoSRecvHandler, public QoSRecvProvider {
public:
    struct Delivery {
        std::vector<uint8_t> bytes;
        unsigned long time90k;
        int seq;
    };

    explicit RecordingSource(PacketFactory& factory) : m_factory(factory) {}

    void queueBuffer(CBuffer* buf, unsigned long time90k, int seq) override {
        delivered.push_back(Delivery{payload_bytes(buf), time90k, seq});
        buf->release();
    }
    void on_stats_reset() override { ++stats_resets; }

    CBuffer* get_qos_buffer() override { return m_factory.blank(); }
    bool send_qos_buffer(CBuffer* buf) override {
        sent.push_back(payload_bytes(buf));
        buf->release();
        return true;
    }
    void latency_updating() override { ++updating; }
    void latency_updated(unsigned long ms) override { updated.push_back(ms); }

    // Sequence numbers of the delivered packets, read from their headers.
    std::vector<uint32_t> delivered_seqs() const {
        std::vector<uint32_t> seqs;
        for (const Delivery& d : delivered) seqs.push_back(uint32_t(d.bytes[2] | (d.bytes[3] << 8)));
        return seqs;
    }

    std::vector<Delivery> delivered;
    std::vector<std::vector<uint8_t>> sent;
    int stats_resets = 0;
    int updating = 0;
    std::vector<unsigned long> updated;

private:
    PacketFactory& m_factory;
};
