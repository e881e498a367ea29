/*
 * Builds and parses the datagrams the scripted server exchanges, byte by byte in little-endian
 * order, so the host's byte order and struct padding play no part. A control datagram is a 12-byte
 * header followed by a body, which opens with its own 12 bytes of protocol, length and id. The
 * body builders return the body alone and control() puts the header in front, while the readers
 * take the whole datagram and reach body fields through at(). Data packets have a 12-byte header
 * of their own in two sequence layouts, and the caller has to say which one applies.
 */
#include "support/scripted_server/server_wire.h"

#include <cstring>

namespace server_wire {

// Low byte first: 0x1234 becomes 34 12.
void put_u16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void put_u64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

void put_f32(Bytes& b, float v) {
    uint32_t bits;
    // Copies the bits, since reading a float through an integer pointer would be undefined.
    std::memcpy(&bits, &v, 4);
    put_u32(b, bits);
}

// The get functions check no length; the caller must have made sure the bytes are there.
uint16_t get_u16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t get_u32(const uint8_t* p) {
    // Each byte is widened to unsigned first, because shifting a promoted int by 24 could run into
    // its sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t get_u64(const uint8_t* p) { return uint64_t(get_u32(p)) | uint64_t(get_u32(p + 4)) << 32; }

float get_f32(const uint8_t* p) {
    const uint32_t bits = get_u32(p);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

Bytes control(const Header& header, const Bytes& body) {
    Bytes out = {0x80, CONTROL_KIND};
    put_u16(out, header.type);
    put_u32(out, header.counter);
    put_u32(out, header.ssrc);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The top bit of the second byte is masked off, as data packets use it as a marker.
bool is_control(const Bytes& datagram) { return datagram.size() >= 12 && (datagram[1] & 0x7F) == CONTROL_KIND; }

// Leaves header untouched when the datagram is too short or of another kind.
bool read_header(const Bytes& datagram, Header& header) {
    if (!is_control(datagram)) return false;
    header.type = get_u16(&datagram[2]);
    header.counter = get_u32(&datagram[4]);
    header.ssrc = get_u32(&datagram[8]);
    return true;
}

// The length field counts the 12 header bytes, so a 4-byte payload states 16. A nonzero stated
// value replaces it, which lets a test send a body whose length field disagrees with its size.
Bytes body(uint32_t id, const Bytes& payload, uint32_t stated) {
    Bytes out;
    put_u32(out, PROTOCOL);
    put_u32(out, stated ? stated : uint32_t(12 + payload.size()));
    put_u32(out, id);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Only the size is checked; protocol and length are handed over as found for the caller to judge.
bool read_body_header(const Bytes& datagram, BodyHeader& header) {
    if (datagram.size() < at(12)) return false;
    header.protocol = get_u32(&datagram[at(0)]);
    header.length = get_u32(&datagram[at(4)]);
    header.id = get_u32(&datagram[at(8)]);
    return true;
}

Bytes keep_alive_reply(const uint32_t (&net)[5], const uint32_t (&arq)[5], uint32_t echo, size_t datagram_size) {
    Bytes payload;
    put_u32(payload, 0);
    for (uint32_t w : net) put_u32(payload, w);
    for (uint32_t w : arq) put_u32(payload, w);
    put_u32(payload, echo);
    Bytes out = body(KEEP_ALIVE, payload);
    // Pads the body so that the whole datagram, its 12-byte header included, reaches
    // datagram_size: 1001 gives a body of 989 bytes. The length field was written before and still
    // states the 60 bytes without padding. Sizes up to 72 add nothing.
    if (datagram_size > 12 + out.size()) out.resize(datagram_size - 12, 0xA5);
    return out;
}

Bytes stop(uint8_t reason) { return body(STOP, Bytes{reason}); }

Bytes source_info(uint8_t has_info, const Bytes& block) {
    Bytes payload{has_info};
    payload.insert(payload.end(), block.begin(), block.end());
    return body(SOURCE_INFO, payload);
}

Bytes config_multicast(const std::string& group, uint16_t port) {
    // The group is a fixed 64-byte field. At most 63 characters are copied, so a terminating zero
    // remains and the port stays at the same offset.
    Bytes payload(64, 0);
    std::memcpy(payload.data(), group.data(), group.size() < 63 ? group.size() : 63);
    put_u16(payload, port);
    return body(CONFIG_MULTICAST, payload);
}

Bytes stop_multicast() { return body(STOP_MULTICAST); }

Bytes repull_source(const std::string& host) {
    Bytes payload(host.begin(), host.end());
    // The host goes out as a zero-terminated string.
    payload.push_back(0);
    return body(REPULL_SOURCE, payload);
}

Bytes status_reply(uint32_t id, uint32_t status) {
    Bytes payload;
    put_u32(payload, status);
    return body(id, payload);
}

Bytes migrate_reply(uint32_t status, uint32_t interval, uint32_t value, uint8_t index) {
    Bytes payload;
    put_u32(payload, status);
    put_u32(payload, interval);
    put_u32(payload, value);
    payload.push_back(index);
    return body(MIGRATE_REQUEST, payload);
}

// Leads with a zero status, where pull_refuse() puts its own. The block takes 1240 bytes even when
// it is empty, so the fields after it keep their offsets; the flag byte tells whether one was
// given.
Bytes pull_accept(const PullAccept& accept) {
    Bytes payload;
    put_u32(payload, 0);
    put_u32(payload, accept.ssrc);
    payload.push_back(accept.block.empty() ? 0 : 1);
    Bytes block = accept.block;
    block.resize(1240, 0);
    payload.insert(payload.end(), block.begin(), block.end());
    put_u32(payload, accept.echo);
    payload.push_back(accept.progressive ? 1 : 0);
    put_u32(payload, accept.max_latency);
    // accept.length includes the 12-byte body header. The fields fill 1270 bytes with it, so a
    // smaller length cuts the tail off and a larger one adds zeros.
    payload.resize(accept.length - 12);
    return body(PULL_SOURCE, payload, accept.stated);
}

Bytes pull_refuse(uint32_t status) { return status_reply(PULL_SOURCE, status); }

// Shares the message id with the accepting reply; a client tells them apart by the leading status,
// and here the host follows it.
Bytes pull_redirect(const std::string& host) {
    Bytes payload;
    put_u32(payload, 7);
    payload.insert(payload.end(), host.begin(), host.end());
    payload.push_back(0);
    return body(PULL_SOURCE, payload);
}

Bytes download_accept(const DownloadAccept& accept) {
    Bytes payload;
    put_u32(payload, 0);
    put_u32(payload, accept.ssrc);
    put_u16(payload, accept.packet_rate);
    put_u32(payload, accept.cache_hint);
    put_u32(payload, accept.max_latency);
    put_u32(payload, accept.pair[0]);
    put_u32(payload, accept.pair[1]);
    put_u32(payload, uint32_t(accept.duration_ms));
    payload.push_back(accept.speed);
    put_u32(payload, accept.echo);
    payload.push_back(accept.stream_type);
    // Works as in pull_accept(): the fields come to 48 bytes with the body header, and other
    // lengths cut them or add zeros.
    payload.resize(accept.length - 12);
    return body(DOWNLOAD_SOURCE, payload);
}

// Has the 1240 bytes that pull_accept() resizes a block to, so it is sent unchanged.
Bytes info_block(uint8_t fill) { return Bytes(1240, fill); }

// Overwrites three fields in a filled block: the packet rate at 740, the duration at 1235 and the
// stream type in the very last byte. The other bytes keep the fill.
Bytes stream_block(uint16_t packet_rate, uint8_t stream_type, uint32_t duration) {
    Bytes b = info_block();
    b[740] = uint8_t(packet_rate);
    b[741] = uint8_t(packet_rate >> 8);
    for (int i = 0; i < 4; ++i) b[1235 + i] = uint8_t(duration >> (8 * i));
    b[1239] = stream_type;
    return b;
}

Bytes port_test_reply(uint32_t result, uint16_t port) {
    Bytes payload;
    put_u32(payload, result);
    put_u16(payload, port);
    return body(PORT_TEST, payload);
}

namespace {

// The gate for the body readers: the id must match and the datagram must reach the end of the
// fixed fields, after which they can index without further checks. Longer bodies pass.
bool body_of(const Bytes& datagram, uint32_t id, size_t body_size) {
    BodyHeader header;
    return read_body_header(datagram, header) && header.id == id && datagram.size() >= at(body_size);
}

}  // namespace

bool read_keep_alive(const Bytes& d, KeepAlive& out) {
    // 91 is the end of the last field: 12 header bytes, 40 for net, 32 for arq, 4 for the time, 2
    // for the count and 1 for the flow.
    if (!body_of(d, KEEP_ALIVE, 91)) return false;
    for (int i = 0; i < 10; ++i) out.net[i] = get_u32(&d[at(12 + 4 * i)]);
    for (int i = 0; i < 8; ++i) out.arq[i] = get_u32(&d[at(52 + 4 * i)]);
    out.sender_time = get_u32(&d[at(84)]);
    out.count = get_u16(&d[at(88)]);
    out.flow = d[at(90)];
    return true;
}

bool read_update_qos(const Bytes& d, UpdateQos& out) {
    if (!body_of(d, UPDATE_QOS, 48)) return false;
    for (int i = 0; i < 9; ++i) out.words[i] = get_u32(&d[at(12 + 4 * i)]);
    return true;
}

bool read_seek(const Bytes& d, float& percent) {
    if (!body_of(d, SEEK, 16)) return false;
    percent = get_f32(&d[at(12)]);
    return true;
}

bool read_seek_by_bytes(const Bytes& d, int64_t& offset) {
    if (!body_of(d, SEEK_BY_BYTES, 20)) return false;
    offset = int64_t(get_u64(&d[at(12)]));
    return true;
}

bool read_set_playrate(const Bytes& d, float& rate, uint32_t& tail) {
    if (!body_of(d, SET_PLAYRATE, 20)) return false;
    rate = get_f32(&d[at(12)]);
    tail = get_u32(&d[at(16)]);
    return true;
}

bool read_stop(const Bytes& d, uint8_t& reason) {
    if (!body_of(d, STOP, 13)) return false;
    reason = d[at(12)];
    return true;
}

bool read_migrate(const Bytes& d, Migrate& out) {
    // The fields are packed without alignment, so the SSRC sits at 25 and the name at 29. The
    // minimum of 30 leaves room for an empty name's terminator.
    if (!body_of(d, MIGRATE_REQUEST, 30)) return false;
    out.sequence = get_u32(&d[at(12)]);
    out.smooth = d[at(16)];
    out.ceiling = get_u32(&d[at(17)]);
    out.index = d[at(21)];
    out.name_field = get_u16(&d[at(22)]);
    out.four = d[at(24)];
    out.ssrc = get_u32(&d[at(25)]);
    // name_field counts the terminating zero: for "abc" it is 4 and the zero must sit at offset
    // 32. A field of 0 or a missing terminator fails, by which time the other fields of out are
    // already written.
    const size_t name_end = at(29) + (out.name_field ? out.name_field - 1u : 0u);
    if (out.name_field == 0 || d.size() <= name_end || d[name_end] != 0) return false;
    out.name.assign(reinterpret_cast<const char*>(&d[at(29)]), out.name_field - 1u);
    return true;
}

bool read_histogram(const Bytes& d, Histogram& out) {
    // 216 is 16 bytes up to the first bin plus 100 bins of 2 bytes.
    if (!body_of(d, ARQ_HISTOGRAM, 216)) return false;
    out.bins_count = get_u32(&d[at(12)]);
    for (int i = 0; i < 100; ++i) out.bins[i] = get_u16(&d[at(16 + 2 * i)]);
    return true;
}

bool read_pull_sender_time(const Bytes& d, uint32_t& sender_time) {
    // Only the sender time is read; 264 is where its four bytes end.
    if (!body_of(d, PULL_SOURCE, 264)) return false;
    sender_time = get_u32(&d[at(260)]);
    return true;
}

bool read_download_sender_time(const Bytes& d, uint32_t& sender_time) {
    if (!body_of(d, DOWNLOAD_SOURCE, 207)) return false;
    sender_time = get_u32(&d[at(203)]);
    return true;
}

namespace {

Bytes data_header(const DataHeader& header) {
    Bytes out;
    // A progressive sequence has 25 bits: the low 16 in bytes 2 and 3, the next 8 in byte 0 and
    // the top one in the marker bit. 0x1020304 gives byte 0 = 0x02, the marker set, and 04 03.
    // Otherwise 16 bits are sent and the marker is the caller's.
    const uint32_t seq = header.progressive ? header.seq & 0x1FFFFFF : header.seq & 0xFFFF;
    out.push_back(header.progressive ? uint8_t(seq >> 16) : 0x80);
    const bool marker = header.progressive ? (seq >> 24) != 0 : header.marker;
    out.push_back(uint8_t((marker ? 0x80 : 0) | (header.payload_type & 0x7F)));
    put_u16(out, uint16_t(seq));
    put_u32(out, header.timestamp);
    put_u32(out, header.ssrc);
    return out;
}

}  // namespace

Bytes data_packet(const DataHeader& header, const Bytes& payload) {
    Bytes out = data_header(header);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// size covers the whole packet, header included, and is raised to MIN_DATA_SIZE if smaller. The
// filler counts up from the index, so neighbouring packets differ and a receiver can check the
// content.
Bytes data_packet(const DataHeader& header, const Payload& payload, size_t size) {
    if (size < MIN_DATA_SIZE) size = MIN_DATA_SIZE;
    Bytes out = data_header(header);
    for (size_t k = 0; out.size() < size; ++k) out.push_back(uint8_t(payload.index + k));
    // Written over the filler; payload_index() reads it back from the same place.
    for (int i = 0; i < 4; ++i) out[12 + INDEX_OFFSET + i] = uint8_t(payload.index >> (8 * i));
    if (header.progressive) {
        if (payload.file_transfer) {
            // The low two bits carry the seek sequence, 0x08 says that a flow is present, and the
            // next byte holds the flow in its top three bits. Seek 2 with flow 5 gives 0x0A and
            // 0xA0.
            out[12] = uint8_t((payload.seek_sequence & 3) | (payload.flow >= 0 ? 0x08 : 0));
            out[13] = payload.flow >= 0 ? uint8_t((payload.flow & 7) << 5) : 0;
        } else {
            // Replaces only the two low bits, so the rest of this byte stays as it was.
            out[18] = uint8_t((out[18] & ~3u) | (payload.seek_sequence & 3));
        }
    }
    return out;
}

// The reverse of data_header(). With the wrong progressive flag the sequence comes out wrong but
// the call still succeeds.
bool read_data_header(const Bytes& d, bool progressive, DataHeader& out) {
    if (d.size() < 12) return false;
    out.payload_type = d[1] & 0x7F;
    out.marker = (d[1] & 0x80) != 0;
    out.seq = get_u16(&d[2]);
    if (progressive) out.seq |= uint32_t(d[0]) << 16 | (out.marker ? 1u << 24 : 0);
    out.timestamp = get_u32(&d[4]);
    out.ssrc = get_u32(&d[8]);
    out.progressive = progressive;
    return true;
}

// Puts an 18-byte prefix before the packets: two zeros, the media type word, four zeros and the
// 64-bit pts.
Bytes ts_payload(const uint8_t* packets, size_t size, int64_t pts) {
    constexpr uint32_t MEDIA_TYPE_TS = 3;
    Bytes b = {0, 0};
    put_u32(b, MEDIA_TYPE_TS << 4);
    b.resize(b.size() + 4);
    put_u64(b, uint64_t(pts));
    b.insert(b.end(), packets, packets + size);
    return b;
}

// Takes the payload without the packet header, so the offset here is 12 less than in
// data_packet().
bool payload_index(const uint8_t* payload, size_t size, uint32_t& index) {
    if (size < INDEX_OFFSET + 4) return false;
    index = get_u32(payload + INDEX_OFFSET);
    return true;
}

// 16 bytes are the fixed part, with the entry count at 12 and the entries from 16 on.
bool is_arq_request(const Bytes& d) { return d.size() >= 16 && (d[1] & 0x7F) == PT_RESENT; }

bool read_arq_request(const Bytes& d, bool progressive, std::vector<uint32_t>& numbers, uint32_t& ssrc) {
    if (!is_arq_request(d)) return false;
    const size_t count = get_u16(&d[12]);
    // A 25-bit progressive sequence does not fit in two bytes, so its entries take four. Three
    // entries need 22 bytes in the plain layout and 28 in the progressive one.
    const size_t entry = progressive ? 4 : 2;
    if (d.size() < 16 + count * entry) return false;
    ssrc = get_u32(&d[8]);
    // Reached only once the whole list is known to be present, so on failure numbers and ssrc keep
    // their old values.
    numbers.clear();
    for (size_t i = 0; i < count; ++i)
        numbers.push_back(progressive ? get_u32(&d[16 + 4 * i]) : get_u16(&d[16 + 2 * i]));
    return true;
}

}  // namespace server_wire
