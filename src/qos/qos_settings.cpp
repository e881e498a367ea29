/*
 * Packs the QoS parameters into their wire record and back. The record has no tags, so write and
 * read must keep the same field order and widths.
 */
#include "qos/qos_settings.h"

#include "foundation/bytes.h"

uint16_t QoSSettings::max_latency_u16() const {
    // 70000 becomes 65535, where a bare cast would give 4464.
    return max_latency > UINT16_MAX ? UINT16_MAX : uint16_t(max_latency);
}

void QoSSettings::write(ByteWriter& out) const {
    out.u32(max_latency);
    out.u32(rtt);
    out.u32(jitter);
    out.u8(adaptive_latency ? 1 : 0);
}

QoSSettings QoSSettings::read(ByteReader& in) {
    QoSSettings settings;
    settings.max_latency = in.u32();
    settings.rtt = in.u32();
    settings.jitter = in.u32();
    settings.adaptive_latency = in.u8() != 0;
    return settings;
}

bool operator==(const QoSSettings& a, const QoSSettings& b) {
    return a.max_latency == b.max_latency && a.rtt == b.rtt && a.jitter == b.jitter &&
           a.adaptive_latency == b.adaptive_latency;
}
