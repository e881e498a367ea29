#pragma once

#include <cstddef>
#include <cstdint>

class ByteReader;
class ByteWriter;

// The receiver's network statistics. On the wire (inside the keep-alive
// message) a packed record of the ten counters in this order, u32
// little-endian each: 40 bytes.
struct NetRecvStats {
    static constexpr size_t kWireSize = 40;

    // Data packets that arrived behind a higher sequence number.
    uint32_t OutOfOrder = 0;
    // Sequence numbers skipped when packets left the jitter buffer.
    uint32_t Dropped = 0;
    uint32_t Duplicates = 0;
    // Datagrams handed to the receiver, bad ones included.
    uint32_t Packets = 0;
    uint32_t PacketRate = 0;
    // Milliseconds.
    uint32_t Jitter = 0;
    // Bits per second.
    uint32_t Bitrate = 0;
    uint32_t MaxReorder = 0;
    uint32_t MaxDropBurst = 0;
    // Received bytes / 1000, each datagram counted as its length + 28.
    uint32_t KBytes = 0;

    void write(ByteWriter& out) const;
    // Check in.ok() afterwards.
    static NetRecvStats read(ByteReader& in);
};

bool operator==(const NetRecvStats& a, const NetRecvStats& b);
