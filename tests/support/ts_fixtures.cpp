#include "support/ts_fixtures.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "media/mpegts.h"

std::string ts_fixture_path(const std::string& name) {
    return std::string(KEST_FIXTURES) + "/ts/" + name;
}

std::vector<uint8_t> read_ts_fixture(const std::string& name) {
    std::ifstream in(ts_fixture_path(name), std::ios::binary);
    if (!in) throw std::runtime_error("no fixture " + name);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

std::vector<std::vector<std::string>> read_ts_fixture_csv(const std::string& name) {
    std::ifstream in(ts_fixture_path(name));
    if (!in) throw std::runtime_error("no fixture " + name);
    std::vector<std::vector<std::string>> rows;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::stringstream fields(line);
        for (std::string field; std::getline(fields, field, ',');) row.push_back(field);
        if (!line.empty() && line.back() == ',') row.emplace_back();
        rows.push_back(row);
    }
    return rows;
}

std::vector<uint8_t> ts_packet_bytes(int pid, bool unit_start, int cc,
                                     const std::vector<uint8_t>& payload) {
    if (payload.size() > 184) throw std::invalid_argument("payload over 184 bytes");
    std::vector<uint8_t> packet(TS_PACKET_SIZE, 0xFF);
    packet[0] = 0x47;
    packet[1] = uint8_t((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
    packet[2] = uint8_t(pid);
    packet[3] = uint8_t(0x10 | (cc & 0x0F));
    std::copy(payload.begin(), payload.end(), packet.begin() + 4);
    return packet;
}

std::vector<uint8_t> psi_section(uint8_t table_id, const std::vector<uint8_t>& body) {
    const size_t length = body.size() + 4;
    std::vector<uint8_t> section{table_id, uint8_t(0xB0 | ((length >> 8) & 0x0F)), uint8_t(length)};
    section.insert(section.end(), body.begin(), body.end());
    unsigned crc = calc_crc32(section.data(), int(section.size()));
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(uint8_t(crc >> shift));
    return section;
}

std::vector<std::vector<uint8_t>> section_packets(int pid, int first_cc,
                                                  const std::vector<uint8_t>& section,
                                                  int pointer) {
    std::vector<uint8_t> payload(size_t(pointer) + 1, 0xFF);
    payload[0] = uint8_t(pointer);
    payload.insert(payload.end(), section.begin(), section.end());
    std::vector<std::vector<uint8_t>> packets;
    for (size_t at = 0; at < payload.size(); at += 184) {
        std::vector<uint8_t> part(payload.begin() + long(at),
                                  payload.begin() + long(std::min(at + 184, payload.size())));
        packets.push_back(ts_packet_bytes(pid, at == 0, first_cc + int(packets.size()), part));
    }
    return packets;
}
