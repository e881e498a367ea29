#include "network/control_header.h"

#include "foundation/bytes.h"

bool ControlHeader::encode(uint8_t* out, size_t room) const {
    if (room < size) return false;
    ByteWriter writer(out, size);
    writer.u8(flags);
    writer.u8(kind);
    writer.u16(type);
    writer.u32(id);
    writer.u32(ssrc);
    return writer.ok();
}

bool ControlHeader::decode(const uint8_t* data, size_t length, ControlHeader& header) {
    if (length < size) return false;
    ByteReader reader(data, size);
    header.flags = reader.u8();
    header.kind = reader.u8();
    header.type = reader.u16();
    header.id = reader.u32();
    header.ssrc = reader.u32();
    return reader.ok();
}

uint16_t ControlHeader::request_type(bool reliable, bool resend) {
    if (!reliable) return SR_MSG_PLAIN;
    return resend ? SR_MSG_RESEND_REQUEST : SR_MSG_REQUEST;
}
