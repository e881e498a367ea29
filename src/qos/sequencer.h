#pragma once

#include <cstddef>
#include <cstdint>

#include "qos/rtp_header.h"

// Sequence-number arithmetic of a stream, with wrap-around.
class sequencer_interface {
public:
    virtual ~sequencer_interface() = default;
    // The sequence number of the packet whose header starts at data; 0 when
    // size is below the header's (callers drop such packets first).
    virtual uint32_t get(const uint8_t* data, size_t size) const = 0;
    virtual uint32_t next(uint32_t seq) const = 0;
    // a - b along the wrapping sequence space, positive when a is ahead;
    // only the low Bits of each argument count.
    virtual int32_t diff(uint32_t a, uint32_t b) const = 0;
};

// Header reads the sequence number of a packet, Bits is its width.
template <typename Header, int Bits>
class sequencer final : public sequencer_interface {
    static_assert(Bits > 1 && Bits < 32, "sequence width");

public:
    static constexpr uint32_t kSpace = uint32_t(1) << Bits;
    static constexpr uint32_t kMask = kSpace - 1;

    uint32_t get(const uint8_t* data, size_t size) const override {
        Header header;
        if (!Header::read(data, size, header)) return 0;
        return header.sequence() & kMask;
    }

    uint32_t next(uint32_t seq) const override { return (seq + 1) & kMask; }

    int32_t diff(uint32_t a, uint32_t b) const override {
        uint32_t d = (a - b) & kMask;
        return d < kSpace / 2 ? int32_t(d) : int32_t(d) - int32_t(kSpace);
    }
};
