#pragma once

#include <cstddef>
#include <cstdint>

// The server's description of a stream: a packed block of 1240 little-endian
// bytes. Held here unpacked; read() and write() convert field by field.
// Fields the client only carries to the host are named after what the host
// receives, or after their offset where the host receives nothing.
struct SourceInfo {
    static constexpr size_t SIZE = 1240;

    // Bits of streamType.
    static constexpr uint8_t TS_PAYLOADS = 0x02;
    static constexpr uint8_t POSITION_TRACKING = 0x04;
    static constexpr uint8_t ON_DEMAND = 0x08;

    uint32_t value1 = 0;             // 0
    uint32_t value2 = 0;             // 4
    uint32_t value3 = 0;             // 8
    uint32_t value_at_12 = 0;        // 12
    int32_t data1_length = 0;        // 16
    uint8_t data1[64] = {};          // 20
    uint32_t value_at_84 = 0;        // 84
    uint32_t value4 = 0;             // 88
    uint16_t value5 = 0;             // 92
    uint32_t value6 = 0;             // 94
    uint8_t value7 = 0;              // 98
    uint8_t value9 = 0;              // 99
    uint16_t value8 = 0;             // 100
    uint32_t byte_rate = 0;          // 102, the host receives it times 8
    uint32_t value_at_106 = 0;       // 106
    uint16_t data2_length = 0;       // 110
    uint8_t data2[64] = {};          // 112
    uint8_t stream_id[64] = {};      // 176
    uint8_t block_at_240[500] = {};  // 240
    uint16_t packet_rate = 0;        // 740, packets per second, 0 = not stated
    uint32_t cache_hint = 0;         // 742, progressive cache hint in bytes
    uint32_t value10 = 0;            // 746
    uint32_t value11 = 0;            // 750
    uint8_t reserved[481] = {};      // 754, carried unread
    uint32_t duration = 0;           // 1235, whole seconds, 0 for live
    uint8_t streamType = 0;          // 1239

    // False, leaving the record untouched, when fewer than SIZE bytes are given.
    bool read(const uint8_t* data, size_t size);
    // False, writing nothing, when capacity is below SIZE.
    bool write(uint8_t* out, size_t capacity) const;

    bool ts_payloads() const { return streamType & TS_PAYLOADS; }
    bool position_tracking() const { return streamType & POSITION_TRACKING; }
    bool on_demand() const { return streamType & ON_DEMAND; }
    // The stream's packet-rate limit: the on-demand cap when the on-demand
    // bit is set, the live cap otherwise.
    int packet_rate_limit() const;
};

// Size of a progressive cache the library allocates itself (a file or its
// own memory): the configured size, or four thirds of the server's hint when
// that is larger, saturated at the largest int32_t.
int32_t progressive_cache_size(int32_t configured, uint32_t cache_hint);
