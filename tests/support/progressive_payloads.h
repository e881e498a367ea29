#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/media_payloads.h"
#include "support/ts_fixtures.h"

// A transport packet (ts_packet_bytes) that starts a PES of stream_id with a PTS; with sps, an H.264
// sequence parameter set follows the PES header (a key packet).
Bytes pes_start_packet(int pid, uint8_t counter, uint8_t stream_id, int64_t pts, bool sps = false);

// A transport stream cut into media payloads (media_payload) of up to
// packets_per_payload packets each, the n-th with pts h.pts + n * pts_step.
std::vector<Bytes> ts_media_payloads(const Bytes& ts, size_t packets_per_payload, MediaHeader h,
                                     int64_t pts_step = 0);
// A transport-stream media header.
MediaHeader ts_header_of(uint8_t level, int64_t pts, uint8_t seek_sequence = 0);
// A file-transfer payload: the header byte (seek sequence, flag, length of
// extra), the extra header, the data.
Bytes file_transfer_payload(uint8_t seek_sequence, const Bytes& extra, const Bytes& data, bool flag = false);
