#pragma once

#include <cstdint>
#include <memory>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "qos/rtp_header.h"
#include "support/pool_probe.h"

// One data packet to build: its header fields and its datagram size.
struct TestPacket {
    uint8_t payload_type = PT_DATA;
    uint32_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    // Live packets only: progressive numbers keep bit 24 there.
    bool marker = false;
    // 25-bit numbering: bits 16-23 in byte 0, bit 24 in the marker.
    bool progressive = false;
    uint32_t size = 100;
};

// Datagrams in pool buffers of the library's network size, as the receiver
// gets them.
class PacketFactory {
public:
    explicit PacketFactory(uint32_t buffers = 1024, uint32_t buffer_size = 1452);

    CBuffer* make(const TestPacket& packet);
    // A zeroed buffer of the given payload length.
    CBuffer* blank(uint32_t length = 0);

    const std::shared_ptr<CBufferPool>& pool() const { return m_pool; }

private:
    std::shared_ptr<CBufferPool> m_pool;
};

// Where the datagram starts, for tests that change its bytes in place.
inline uint8_t* packet_start(CBuffer* buf) { return buf->data + buf->offset; }
