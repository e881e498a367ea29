#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The server's side of the wire, written from the layouts and not from the
// library's codecs, so that a fault in one is not mirrored in the other.
// Everything is little-endian; readers return false when the bytes are too
// short for what they read.
namespace server_wire {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t PROTOCOL = 0xBF4A111E;
constexpr uint8_t CONTROL_KIND = 0x60;
constexpr uint8_t PT_LIVE = 0x56;
constexpr uint8_t PT_RESENT = 0x58;
constexpr uint8_t PT_PROGRESSIVE = 0x61;

enum Type : uint16_t { PLAIN = 0, RESEND_REQUEST = 1, REQUEST = 2, RESEND_REPLY = 3, REPLY = 4 };

enum Id : uint32_t {
    KEEP_ALIVE = 100,
    PULL_SOURCE = 101,
    STOP = 103,
    PAUSE = 104,
    RESUME = 105,
    SOURCE_INFO = 106,
    PORT_TEST = 107,
    UPDATE_QOS = 109,
    REPULL_SOURCE = 110,
    SEEK = 114,
    CONFIG_MULTICAST = 115,
    STOP_MULTICAST = 118,
    SET_PLAYRATE = 119,
    ARQ_HISTOGRAM = 121,
    SEEK_BY_BYTES = 122,
    DOWNLOAD_SOURCE = 123,
    MIGRATE_REQUEST = 124,
};

void put_u16(Bytes& b, uint16_t v);
void put_u32(Bytes& b, uint32_t v);
void put_u64(Bytes& b, uint64_t v);
void put_f32(Bytes& b, float v);
uint16_t get_u16(const uint8_t* p);
uint32_t get_u32(const uint8_t* p);
uint64_t get_u64(const uint8_t* p);
float get_f32(const uint8_t* p);

// The 12 bytes in front of every control message.
struct Header {
    uint16_t type = 0;
    uint32_t counter = 0;
    uint32_t ssrc = 0;
};
Bytes control(const Header& header, const Bytes& body);
bool is_control(const Bytes& datagram);
bool read_header(const Bytes& datagram, Header& header);

// A body: protocol id, the stated length, message id, then the payload.
// stated 0: the real length.
Bytes body(uint32_t id, const Bytes& payload = {}, uint32_t stated = 0);
// Fields of a body that follows a control header; false when too short.
struct BodyHeader {
    uint32_t protocol = 0;
    uint32_t length = 0;
    uint32_t id = 0;
};
bool read_body_header(const Bytes& datagram, BodyHeader& header);
// Datagram offset of body offset n.
constexpr size_t at(size_t body_offset) { return 12 + body_offset; }

// Server to client.
// The keep-alive reply padded to `datagram_size` bytes in all (at least the
// 72 its fields take): more than 1000 asks for a round-trip sample.
Bytes keep_alive_reply(const uint32_t (&net)[5], const uint32_t (&arq)[5], uint32_t echo, size_t datagram_size);
Bytes stop(uint8_t reason);
// has_info 0 sends the byte alone.
Bytes source_info(uint8_t has_info, const Bytes& block = {});
Bytes config_multicast(const std::string& group, uint16_t port);
Bytes stop_multicast();
Bytes repull_source(const std::string& host);
Bytes status_reply(uint32_t id, uint32_t status);
Bytes migrate_reply(uint32_t status, uint32_t interval, uint32_t value, uint8_t index);
// The accepting pull reply cut to body length 21 (no block), 1261 (block),
// 1266 (echo and progressive flag) or 1270 (maximum latency).
struct PullAccept {
    uint32_t ssrc = 0;
    Bytes block;  // 1240 bytes, or empty for has-info 0
    uint32_t echo = 0;
    bool progressive = false;
    uint32_t max_latency = 0;
    uint32_t length = 1270;
    // The body length field, when it is to lie about the bytes sent.
    uint32_t stated = 0;
};
Bytes pull_accept(const PullAccept& accept);
Bytes pull_refuse(uint32_t status);
Bytes pull_redirect(const std::string& host);
// The accepting download reply: 48 body bytes, or the first `length` of them.
struct DownloadAccept {
    uint32_t ssrc = 0;
    uint16_t packet_rate = 0;
    uint32_t cache_hint = 0;
    uint32_t max_latency = 0;
    uint32_t pair[2] = {};
    int32_t duration_ms = 0;
    uint8_t speed = 0;
    uint32_t echo = 0;
    uint8_t stream_type = 0;
    uint32_t length = 48;
};
Bytes download_accept(const DownloadAccept& accept);
// A 1240-byte stream information block with the packet rate at its offset
// left to the caller (zeros elsewhere).
Bytes info_block(uint8_t fill = 0);
// A block with the packet rate (offset 740), the duration in seconds (1235)
// and the stream type (1239) set, zeros elsewhere.
Bytes stream_block(uint16_t packet_rate, uint8_t stream_type, uint32_t duration = 0);
// The port tester's answer about port: result 0 means it works.
Bytes port_test_reply(uint32_t result, uint16_t port);

// Client to server.
struct KeepAlive {
    uint32_t net[10] = {};
    uint32_t arq[8] = {};
    uint32_t sender_time = 0;
    uint16_t count = 0;
    uint8_t flow = 0;
};
bool read_keep_alive(const Bytes& datagram, KeepAlive& out);
struct UpdateQos {
    uint32_t words[9] = {};
};
bool read_update_qos(const Bytes& datagram, UpdateQos& out);
bool read_seek(const Bytes& datagram, float& percent);
bool read_seek_by_bytes(const Bytes& datagram, int64_t& offset);
bool read_set_playrate(const Bytes& datagram, float& rate, uint32_t& tail);
bool read_stop(const Bytes& datagram, uint8_t& reason);
struct Migrate {
    uint32_t sequence = 0;
    uint8_t smooth = 0;
    uint32_t ceiling = 0;
    uint8_t index = 0;
    uint16_t name_field = 0;
    uint8_t four = 0;
    uint32_t ssrc = 0;
    std::string name;
};
bool read_migrate(const Bytes& datagram, Migrate& out);
struct Histogram {
    uint32_t bins_count = 0;
    uint16_t bins[100] = {};
};
bool read_histogram(const Bytes& datagram, Histogram& out);
// The pull request's sender time (body offset 260).
bool read_pull_sender_time(const Bytes& datagram, uint32_t& sender_time);

// The download request's sender time (body offset 203).
bool read_download_sender_time(const Bytes& datagram, uint32_t& sender_time);

// Data packets.
struct DataHeader {
    uint8_t payload_type = PT_LIVE;
    bool marker = false;
    uint32_t seq = 0;  // 16 bits live, 25 bits progressive
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    bool progressive = false;
};
// A data packet of `size` bytes: the header, then payload bytes
// uint8_t(index + k) for payload byte k, with index itself at payload offset
// 12 (u32). Progressive media packets carry the seek sequence in the low bits
// of datagram byte 18; a file-transfer packet carries it in byte 12 with a
// flow value (flow >= 0) in byte 13.
struct Payload {
    uint32_t index = 0;
    uint8_t seek_sequence = 0;
    bool file_transfer = false;
    int flow = -1;
};
Bytes data_packet(const DataHeader& header, const Payload& payload, size_t size);
// A data packet that carries these payload bytes as they are.
Bytes data_packet(const DataHeader& header, const Bytes& payload);
bool read_data_header(const Bytes& datagram, bool progressive, DataHeader& out);
// A live payload that carries transport packets: two bytes the receiver
// skips, the 16-byte media header of media type 3 with this presentation
// time, then the packets.
Bytes ts_payload(const uint8_t* packets, size_t size, int64_t pts);
// The numbered pattern's index, from a payload (the bytes after the header).
bool payload_index(const uint8_t* payload, size_t size, uint32_t& index);
constexpr size_t INDEX_OFFSET = 12;
constexpr size_t MIN_DATA_SIZE = 12 + INDEX_OFFSET + 4;

// The client's retransmission request: 0x80 0x58, count at 12, numbers
// (u16 live, u32 progressive) from 16.
bool is_arq_request(const Bytes& datagram);
bool read_arq_request(const Bytes& datagram, bool progressive, std::vector<uint32_t>& numbers, uint32_t& ssrc);

}  // namespace server_wire
