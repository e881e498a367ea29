#pragma once

#include <cstddef>
#include <cstdint>

class ByteReader;
class ByteWriter;

// Counters of the retransmission engine. On the wire (inside the keep-alive
// message) eight u32 little-endian words in this order: 32 bytes.
struct ArqRecvStats {
    static constexpr size_t kWireSize = 32;

    // Packets given up (a 16-bit count in the engine).
    uint32_t Lost = 0;
    // Sequence numbers entered into the request list.
    uint32_t Requested = 0;
    // Request entries sent, resends included.
    uint32_t RequestsSent = 0;
    uint32_t MaxBurstLoss = 0;
    // Not maintained; sent as 0.
    uint32_t Reserved = 0;
    uint32_t QueueFull = 0;
    // Retransmissions delivered.
    uint32_t Recovered = 0;
    uint32_t ArqDuplicates = 0;

    void write(ByteWriter& out) const;
    // Check in.ok() afterwards.
    static ArqRecvStats read(ByteReader& in);
};

bool operator==(const ArqRecvStats& a, const ArqRecvStats& b);
