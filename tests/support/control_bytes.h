#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

// A control message laid out by hand, independent of the library's encoder:
// flags 0x80, kind (0x60 for control), then type, id and ssrc little-endian,
// then the body. With another kind it stands for a data packet.
inline std::vector<uint8_t> control_bytes(uint16_t type, uint32_t id, uint32_t ssrc,
                                          const std::vector<uint8_t>& body = {}, uint8_t kind = 0x60) {
    const uint8_t header[12] = {0x80,
                                kind,
                                uint8_t(type),
                                uint8_t(type >> 8),
                                uint8_t(id),
                                uint8_t(id >> 8),
                                uint8_t(id >> 16),
                                uint8_t(id >> 24),
                                uint8_t(ssrc),
                                uint8_t(ssrc >> 8),
                                uint8_t(ssrc >> 16),
                                uint8_t(ssrc >> 24)};
    std::vector<uint8_t> bytes(header, header + sizeof header);
    bytes.resize(sizeof header + body.size());
    std::copy(body.begin(), body.end(), bytes.begin() + sizeof header);
    return bytes;
}

inline uint16_t type_of(const std::vector<uint8_t>& bytes) { return uint16_t(bytes[2] | (bytes[3] << 8)); }

inline uint32_t id_of(const std::vector<uint8_t>& bytes) {
    return uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24;
}
