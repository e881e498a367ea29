#pragma once

#include <cstddef>
#include <cstdint>

// Message types of the control channel. A reply's type is its request's type
// plus 2; types above SR_MSG_REPLY are treated as single requests.
enum SR_MSG_TYPE : uint16_t {
    SR_MSG_PLAIN = 0,
    SR_MSG_RESEND_REQUEST = 1,
    SR_MSG_REQUEST = 2,
    SR_MSG_RESEND_REPLY = 3,
    SR_MSG_REPLY = 4,
};

// The 12 bytes in front of every control message. Its first two bytes have
// the places of an RTP header's version and payload type, so control
// messages and data packets share one socket; every field is little-endian
// and may lie at any alignment. Data packets carry their SSRC at the same
// place, which is why the SSRC of either kind is read through this header.
struct ControlHeader {
    static const size_t size = 12;
    static const uint8_t sent_flags = 0x80;
    static const uint8_t sent_kind = 0x60;

    uint8_t flags = sent_flags;
    uint8_t kind = sent_kind;
    uint16_t type = SR_MSG_PLAIN;
    uint32_t id = 0;
    uint32_t ssrc = 0;

    // Writes the 12 bytes; false (nothing written) when room is too small.
    bool encode(uint8_t* out, size_t room) const;
    // False, leaving header untouched, when fewer than 12 bytes are given.
    static bool decode(const uint8_t* data, size_t length, ControlHeader& header);

    // The low seven bits of byte 1 tell a control message (96) from a data
    // packet; the top bit is not looked at.
    bool is_control() const { return (kind & 0x7F) == 96; }

    static uint16_t request_type(bool reliable, bool resend);
    static uint16_t reply_type(uint16_t request) { return uint16_t(request + 2); }
};
