#pragma once

#include <cstddef>
#include <cstdint>

// Payload types of data packets (low seven bits of byte 1).
enum : uint8_t {
    PT_DATA = 0x56,
    PT_ARQ = 0x58,
    PT_SYNC = 0x59,
    PT_PROGRESSIVE_DATA = 0x61,
    PT_PROGRESSIVE_ARQ = 0x62,
};

// The 12-byte header that starts every data packet, in the manner of RTP but
// little-endian:
//   0     first byte (0x80 on live packets)
//   1     bit 7 marker, bits 0-6 payload type
//   2..3  sequence number, bits 0-15
//   4..7  timestamp of the sender's 90 kHz clock
//   8..11 SSRC
// Live streams number their packets with the 16 bits of bytes 2-3.
struct RtpHeader {
    static constexpr size_t kSize = 12;
    static constexpr uint8_t kLiveFirstByte = 0x80;

    uint8_t first = kLiveFirstByte;
    bool marker = false;
    uint8_t payload_type = 0;
    uint16_t sequence_low = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;

    uint32_t sequence() const { return sequence_low; }
    void set_sequence(uint32_t seq) { sequence_low = uint16_t(seq); }

    // False, and the header left untouched, when size is below kSize.
    static bool read(const uint8_t* data, size_t size, RtpHeader& out);
    bool write(uint8_t* data, size_t size) const;
};

// The same 12 bytes read with the 25-bit sequence number of progressive
// streams: bits 0-15 from bytes 2-3, bits 16-23 from byte 0, bit 24 from the
// marker bit.
struct ProgressiveRtpHeader : RtpHeader {
    uint32_t sequence() const {
        return uint32_t(sequence_low) | (uint32_t(first) << 16) | (uint32_t(marker) << 24);
    }
    void set_sequence(uint32_t seq) {
        sequence_low = uint16_t(seq);
        first = uint8_t(seq >> 16);
        marker = ((seq >> 24) & 1) != 0;
    }
};
