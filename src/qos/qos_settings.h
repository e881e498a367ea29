#pragma once

#include <cstddef>
#include <cstdint>

class ByteReader;
class ByteWriter;

// QoS parameters, in milliseconds. On the wire a packed 13-byte record:
// max_latency, rtt, jitter (u32 little-endian each), adaptive_latency (one
// byte, 0 or 1).
struct QoSSettings {
    static constexpr size_t kWireSize = 13;

    // The largest delay after which a packet is released; with the maximum
    // packet rate it sizes the jitter buffer and the retransmission queue.
    uint32_t max_latency = 0;
    uint32_t rtt = 0;
    // How long the receiver holds every data packet.
    uint32_t jitter = 0;
    // Set: the release delay follows rtt and jitter; clear: it is max_latency.
    bool adaptive_latency = false;

    // max_latency for the 16-bit latency of the receiver and the engine:
    // larger values are clamped, never cut to their low bits.
    uint16_t max_latency_u16() const;

    void write(ByteWriter& out) const;
    // A non-zero flag byte reads as set. Check out.ok() afterwards.
    static QoSSettings read(ByteReader& in);
};

bool operator==(const QoSSettings& a, const QoSSettings& b);
