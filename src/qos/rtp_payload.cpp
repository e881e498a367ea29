/*
 * Picks the seek and flow-control bits out of raw packets, checking the size before it reads a
 * byte.
 */
#include "qos/rtp_payload.h"

namespace {
constexpr size_t kMediaSeekByte = 18;
constexpr uint8_t kSeekMask = 0x03;
constexpr uint8_t kFlowControlPresentMask = 0xF8;
constexpr int kFlowControlShift = 5;
}  // namespace

bool read_media_seek_sequence(const uint8_t* packet, size_t size, uint8_t& seek) {
    if (size < kSeekCheckedMediaSize) return false;
    seek = packet[kMediaSeekByte] & kSeekMask;
    return true;
}

bool FileTransferHeader::read(const uint8_t* packet, size_t size, FileTransferHeader& out) {
    if (size <= kOffset) return false;
    uint8_t header = packet[kOffset];
    bool has_flow_control = (header & kFlowControlPresentMask) != 0;
    // Checked before out is written, so a failed read leaves it unchanged.
    if (has_flow_control && size <= kOffset + 1) return false;
    out.seek_sequence = header & kSeekMask;
    out.has_flow_control = has_flow_control;
    // The top three bits, so 0 to 7: 0xA0 gives 5.
    out.flow_control = has_flow_control ? uint8_t(packet[kOffset + 1] >> kFlowControlShift) : 0;
    return true;
}
