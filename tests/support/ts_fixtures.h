#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The committed transport-stream fixtures (tests/fixtures/ts/) and
// ffprobe's CSV views of them, and small builders of hand-made packets.

std::string ts_fixture_path(const std::string& name);
std::vector<uint8_t> read_ts_fixture(const std::string& name);
// One row per line, fields split at commas (ffprobe writes no quoting here).
std::vector<std::vector<std::string>> read_ts_fixture_csv(const std::string& name);

// A 188-byte packet: the 4-byte header, then payload, then 0xFF stuffing.
std::vector<uint8_t> ts_packet_bytes(int pid, bool unit_start, int cc,
                                     const std::vector<uint8_t>& payload);
// A PSI section with its CRC: table_id, syntax bits and length, then body.
std::vector<uint8_t> psi_section(uint8_t table_id, const std::vector<uint8_t>& body);
// The packets that carry a section after a pointer field of pointer bytes.
std::vector<std::vector<uint8_t>> section_packets(int pid, int first_cc,
                                                  const std::vector<uint8_t>& section,
                                                  int pointer = 0);
