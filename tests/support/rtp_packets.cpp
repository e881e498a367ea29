/*
 * Makes RTP datagrams in buffers from a pool of its own. make and bytes both start from blank,
 * which throws once the pool is empty, so tests have to release buffers to go on building.
 */
#include "support/rtp_packets.h"

#include <cstring>
#include <stdexcept>

PacketFactory::PacketFactory(uint32_t buffers, uint32_t buffer_size)
    : m_pool(std::make_shared<CBufferPool>(buffer_size, uint16_t(0))) {
    m_pool->set_size(buffers);
}

CBuffer* PacketFactory::blank(uint32_t length) {
    CBuffer* buf = m_pool->GetBuffer();
    if (!buf) throw std::runtime_error("PacketFactory: pool exhausted");
    // The whole capacity is cleared, not just length bytes, so a reused buffer shows nothing of
    // its earlier datagram.
    std::memset(buf->data, 0, buf->capacity);
    buf->length = length;
    return buf;
}

CBuffer* PacketFactory::make(const TestPacket& packet) {
    CBuffer* buf = blank(packet.size);
    ProgressiveRtpHeader header;
    header.payload_type = packet.payload_type;
    header.timestamp = packet.timestamp;
    header.ssrc = packet.ssrc;
    if (packet.progressive) {
        // packet.marker is ignored here because the marker holds bit 24 of the number: 0x1020003
        // sets it and puts 0x02 in byte 0.
        header.set_sequence(packet.seq);
    } else {
        // The qualified name picks the base class's numbering over the 25-bit one.
        header.RtpHeader::set_sequence(packet.seq);
        header.marker = packet.marker;
    }
    header.write(payload_of(buf), packet.size);
    return buf;
}

CBuffer* PacketFactory::bytes(const std::vector<uint8_t>& datagram) {
    CBuffer* buf = blank(uint32_t(datagram.size()));
    std::memcpy(payload_of(buf), datagram.data(), datagram.size());
    return buf;
}
