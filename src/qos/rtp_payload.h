#pragma once

#include <cstddef>
#include <cstdint>

// The few payload bits that the receiver reads, by offset in the packet
// (the RTP header included).

// Media packets: two bytes the media output skips, then its 16-byte header.
constexpr size_t kMediaHeaderOffset = 14;

// The 2-bit seek sequence of a progressive media packet: bits 0-1 of byte
// 18. Packets shorter than kSeekCheckedMediaSize carry none that is checked;
// false for them.
constexpr size_t kSeekCheckedMediaSize = 31;
bool read_media_seek_sequence(const uint8_t* packet, size_t size, uint8_t& seek);

// The header of a file-transfer packet, byte 12, and the flow-control value
// that byte 13 carries when any of byte 12's bits 3-7 is set.
struct FileTransferHeader {
    static constexpr size_t kOffset = 12;

    uint8_t seek_sequence = 0;
    bool has_flow_control = false;
    uint8_t flow_control = 0;

    // False when the packet is too short for the bytes the header says it has.
    static bool read(const uint8_t* packet, size_t size, FileTransferHeader& out);
};
