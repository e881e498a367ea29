/*
 * Unpacks and packs the header through a reader or writer bounded to kSize, so payload bytes
 * behind it stay out of reach.
 */
#include "qos/rtp_header.h"

#include "foundation/bytes.h"

namespace {
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint8_t kPayloadTypeMask = 0x7F;
}  // namespace

bool RtpHeader::read(const uint8_t* data, size_t size, RtpHeader& out) {
    if (size < kSize) return false;
    ByteReader reader(data, kSize);
    out.first = reader.u8();
    uint8_t second = reader.u8();
    // 0xE1 gives marker set and payload type 0x61.
    out.marker = (second & kMarkerBit) != 0;
    out.payload_type = second & kPayloadTypeMask;
    out.sequence_low = reader.u16();
    out.timestamp = reader.u32();
    out.ssrc = reader.u32();
    return true;
}

bool RtpHeader::write(uint8_t* data, size_t size) const {
    if (size < kSize) return false;
    ByteWriter writer(data, kSize);
    writer.u8(first);
    // The mask keeps a payload type above 0x7F from setting the marker bit.
    writer.u8(uint8_t((marker ? kMarkerBit : 0) | (payload_type & kPayloadTypeMask)));
    writer.u16(sequence_low);
    writer.u32(timestamp);
    writer.u32(ssrc);
    return true;
}
