/*
 * Builds the bodies of the control messages and parses those that arrive. A writer opens the body
 * with begin_message_body, appends its fields in wire order and closes with finish_message_body,
 * which yields the bytes to send or 0 on failure. A reader checks the length before it touches a
 * field, and logs a warning and returns false when the message is too short or malformed. The
 * readers of single messages do not check the id in the header, so the message must be identified
 * first, for which read_body_header extracts the id. The only shared state is the constant
 * catalogue.
 */
#include "sources/control_messages.h"

#include <cstring>

#include "foundation/bytes.h"
#include "foundation/log.h"

namespace {

// read_host takes the name from its entry without a null check, so the ids passed to it,
// SESSIONMGMT_PULL_SOURCE and V2_REPULL_SOURCE, must stay in this table.
const message_info s_catalogue[] = {
    {V2_KEEP_ALIVE, "V2_KEEP_ALIVE", SEND_SINGLE_REQUEST},
    {SESSIONMGMT_PULL_SOURCE, "SESSIONMGMT_PULL_SOURCE", SEND_RESENT_REQUEST},
    {V2_STOP, "V2_STOP", SEND_PLAIN},
    {V2_PAUSE, "V2_PAUSE", SEND_RESENT_REQUEST},
    {V2_RESUME, "V2_RESUME", SEND_RESENT_REQUEST},
    {V2_SOURCE_INFO, "V2_SOURCE_INFO", SEND_NEVER},
    {V2_PORT_TEST, "V2_PORT_TEST", SEND_RESENT_REQUEST},
    {V2_UPDATE_QOS, "V2_UPDATE_QOS", SEND_SINGLE_REQUEST},
    {V2_REPULL_SOURCE, "V2_REPULL_SOURCE", SEND_NEVER},
    {V2_SEEK, "V2_SEEK", SEND_RESENT_REQUEST},
    {V2_CONFIG_MULTICAST, "V2_CONFIG_MULTICAST", SEND_NEVER},
    {V2_STOP_MULTICAST, "V2_STOP_MULTICAST", SEND_RESENT_REQUEST},
    {V2_SET_PLAYRATE, "V2_SET_PLAYRATE", SEND_PLAIN},
    {V2_ARQ_HISTOGRAM, "V2_ARQ_HISTOGRAM", SEND_PLAIN},
    {V2_SEEK_BY_BYTES, "V2_SEEK_BY_BYTES", SEND_RESENT_REQUEST},
    {V2_DOWNLOAD_SOURCE, "V2_DOWNLOAD_SOURCE", SEND_RESENT_REQUEST},
    {V2_MIGRATE_REQUEST, "V2_MIGRATE_REQUEST", SEND_RESENT_REQUEST},
};

// The stated length is separate from the bytes sent because write_stop_multicast states 16 while
// sending the bare header.
size_t header_only(MessageBody body, uint32_t id, size_t stated) {
    return finish_message_body(begin_message_body(body, id, stated, BODY_HEADER_SIZE));
}

// The text from `from` up to its NUL, which must lie within `room` bytes.
bool bounded_text(const uint8_t* from, size_t room, std::string& text) {
    // The search ends at room, so text without a NUL is refused instead of being read past the
    // field. A NUL in the first byte gives an empty string and true.
    const void* nul = std::memchr(from, 0, room);
    if (!nul) return false;
    text.assign(reinterpret_cast<const char*>(from), static_cast<const uint8_t*>(nul) - from);
    return true;
}

// A host name from `offset` to its NUL within the datagram.
bool read_host(ReceivedBody body, size_t offset, uint32_t id, const char* reader, std::string& host) {
    // Asking for one byte beyond offset leaves room for at least the NUL, and keeps body.size -
    // offset below from wrapping around.
    if (!body_long_enough(body, offset + 1, id, reader)) return false;
    if (bounded_text(body.data + offset, body.size - offset, host)) return true;
    KEST_LOG(LOG_WARNING) << reader << " - " << find_message(id)->name << " (" << id
                          << ") host without NUL, dropped";
    return false;
}

}  // namespace

// stated goes into the length field, while sent sizes the writer. They are equal for most messages
// but not for the histogram and stop-multicast ones.
ByteWriter begin_message_body(MessageBody body, uint32_t id, size_t stated, size_t sent) {
    // A buffer smaller than sent gets a writer of size 0. No error is reported here;
    // finish_message_body then returns 0, so writers need no size check of their own.
    ByteWriter w(body.data, body.size < sent ? 0 : sent);
    w.u32(id == V2_DOWNLOAD_SOURCE ? DOWNLOAD_PROTOCOL_ID : PROTOCOL_ID);
    w.u32(uint32_t(stated));
    w.u32(id);
    return w;
}

// The fields must fill the declared size exactly. A field added to a writer without raising its
// size constant makes the result 0, and so does a field left out.
size_t finish_message_body(const ByteWriter& w) {
    return w.ok() && w.offset() == w.size() ? w.size() : 0;
}

bool body_long_enough(ReceivedBody body, size_t needed, uint32_t id, const char* reader) {
    if (body.size >= needed) return true;
    // An id outside the catalogue is still logged, under the generic name.
    const message_info* info = find_message(id);
    KEST_LOG(LOG_WARNING) << reader << " - " << (info ? info->name : "message") << " (" << id
                          << ") too short: " << body.size << " body bytes of " << needed
                          << ", dropped";
    return false;
}

send_flags flags_for(message_send_mode mode) {
    switch (mode) {
    case SEND_SINGLE_REQUEST:
        return {true, true, false};
    case SEND_RESENT_REQUEST:
        return {true, false, true};
    // SEND_PLAIN and SEND_NEVER both end here, so the flags alone cannot tell them apart; the mode
    // in the catalogue can.
    default:
        return {false, false, false};
    }
}

const message_info* find_message(uint32_t id) {
    for (const message_info& info : s_catalogue)
        if (info.id == id) return &info;
    return nullptr;
}

size_t write_keep_alive(MessageBody body, const KeepAliveRequest& request) {
    // The count of the bytes after it is always 1: the flow-control byte.
    ByteWriter w = begin_message_body(body, V2_KEEP_ALIVE, 91, 91);
    request.net.write(w);
    request.arq.write(w);
    w.u32(request.sender_time);
    w.u16(1);
    w.u8(request.flowcontrol);
    return finish_message_body(w);
}

// The reply goes out under the id of the request it answers, so one writer serves different
// messages.
size_t write_status_reply(MessageBody body, uint32_t request_id, uint32_t status) {
    ByteWriter w = begin_message_body(body, request_id, 16, 16);
    w.u32(status);
    return finish_message_body(w);
}

size_t write_stop(MessageBody body, uint8_t reason) {
    ByteWriter w = begin_message_body(body, V2_STOP, 13, 13);
    w.u8(reason);
    return finish_message_body(w);
}

size_t write_pause(MessageBody body) { return header_only(body, V2_PAUSE, BODY_HEADER_SIZE); }

size_t write_resume(MessageBody body) { return header_only(body, V2_RESUME, BODY_HEADER_SIZE); }

size_t write_update_qos(MessageBody body, uint32_t max_latency, uint32_t rtt, uint32_t jitter) {
    // rtt is the divisor below, so zero produces no message at all.
    if (rtt == 0) return 0;
    // Signed division as the server expects it; in 64 bits so that no pair
    // of 32-bit values can overflow.
    const int64_t round_trips = int64_t(int32_t(max_latency)) / int64_t(int32_t(rtt));
    ByteWriter w = begin_message_body(body, V2_UPDATE_QOS, 48, 48);
    w.u32(2);
    // max_latency 1000 with rtt 300 gives 3 here and 150 in the rtt / 2 field; a max_latency
    // smaller than rtt gives 0.
    w.u32(uint32_t(round_trips));
    w.u32(rtt);
    w.u32(jitter);
    w.u32(0);
    w.u32(1);
    w.u32(2);
    w.u32(rtt / 2);
    w.u32(max_latency);
    return finish_message_body(w);
}

size_t write_seek(MessageBody body, float percent) {
    ByteWriter w = begin_message_body(body, V2_SEEK, 16, 16);
    // Negative positions are sent as 0. There is no upper limit here, so the caller has to keep
    // that end of the range.
    w.f32(percent < 0.0f ? 0.0f : percent);
    return finish_message_body(w);
}

size_t write_set_playrate(MessageBody body, float rate) {
    ByteWriter w = begin_message_body(body, V2_SET_PLAYRATE, 20, 20);
    w.f32(rate);
    w.u32(0xFFFFFFFFu);
    return finish_message_body(w);
}

// Taking the array by reference makes the compiler reject one of another length. The 218 bytes are
// 12 of header, 4 of count, two for each bin and 2 of padding, which holds for 100 bins; another
// HISTOGRAM_BINS needs a new size here.
size_t write_arq_histogram(MessageBody body, const uint16_t (&bins)[HISTOGRAM_BINS]) {
    // The server reads 18 in the length field and the whole 218 bytes.
    ByteWriter w = begin_message_body(body, V2_ARQ_HISTOGRAM, 18, 218);
    w.u32(HISTOGRAM_BINS);
    for (uint16_t bin : bins) w.u16(bin);
    w.zeros(2);
    return finish_message_body(w);
}

size_t write_seek_by_bytes(MessageBody body, int64_t offset) {
    ByteWriter w = begin_message_body(body, V2_SEEK_BY_BYTES, 20, 20);
    // A negative offset becomes 0, the start.
    w.s64(offset < 0 ? 0 : offset);
    return finish_message_body(w);
}

size_t write_stop_multicast(MessageBody body) {
    // The server expects 16 in the length field of the bare header.
    return header_only(body, V2_STOP_MULTICAST, 16);
}

size_t write_migrate_request(MessageBody body, const MigrateRequest& request) {
    const size_t name_length = request.name.size();
    if (name_length > MIGRATE_NAME_MAX) {
        KEST_LOG(LOG_ERROR) << "write_migrate_request - channel name of " << name_length
                            << " bytes refused";
        return 0;
    }
    // 12 header bytes, 17 bytes of fixed fields and the closing NUL make 30. A four-letter name
    // gives a body of 34 bytes.
    const size_t length = 30 + name_length;
    ByteWriter w = begin_message_body(body, V2_MIGRATE_REQUEST, length, length);
    w.u32(request.sequence);
    w.u8(request.smooth ? 1 : 0);
    w.u32(request.rate_ceiling);
    w.u8(request.channel_index);
    // Counts the NUL too, so a four-letter name is announced as 5. The name itself does not follow
    // directly: one byte and the SSRC come first.
    w.u16(uint16_t(name_length + 1));
    w.u8(4);
    w.u32(request.ssrc);
    w.bytes(request.name.data(), name_length);
    w.u8(0);
    return finish_message_body(w);
}

size_t write_pull_request(MessageBody body, const PullRequest& request) {
    ByteWriter w = begin_message_body(body, SESSIONMGMT_PULL_SOURCE, PULL_REQUEST_SIZE, PULL_REQUEST_SIZE);
    w.u32(2);
    // Half the round trip plus one: rtt 100 is sent as 51 and rtt 1 as 1. Without a measured
    // value, below 1, it is 5.
    w.u32(request.rtt >= 1 ? uint32_t(request.rtt / 2 + 1) : 5);
    w.u32(request.max_latency);
    w.bytes(request.client_id.data(), node_guid::SIZE);
    w.bytes(request.session_id.data(), session_guid::SIZE);
    w.bytes(request.stream_id.data(), stream_guid::SIZE);
    w.u8(request.serialize ? 2 : 0);
    w.u32(request.previous_ssrc);
    // Both branches write four bytes, so the fields behind keep their offsets. Zero and negative
    // positions go out as zero bytes.
    if (request.resume_position > 0.0f)
        w.f32(request.resume_position);
    else
        w.zeros(4);
    w.u8(0);
    w.u16(uint16_t(request.max_latency));
    w.u32(request.sender_time);
    w.u8(request.progressive ? 1 : 0);
    w.u8(request.source_reconnect ? 1 : 0);
    w.u8(request.file_transfer ? 1 : 0);
    w.s32(request.cache_size);
    // In 64 bits, so that the largest rates round without overflowing.
    w.u16(uint16_t((int64_t(request.channel_rate) + 500) / 1000));
    w.u8(request.trailer[0]);
    w.u8(request.trailer[1]);
    return finish_message_body(w);
}

size_t write_download_request(MessageBody body, const DownloadRequest& request) {
    const size_t path_length = request.path.size();
    if (path_length > DOWNLOAD_PATH_MAX) {
        KEST_LOG(LOG_ERROR) << "write_download_request - path of " << path_length << " bytes refused";
        return 0;
    }
    // Apart from the two ids and the path, the fields take 116 bytes with header and NUL, so the
    // stream and session ids must fill the other 96 of the 212.
    const size_t length = 212 + path_length;
    ByteWriter w = begin_message_body(body, V2_DOWNLOAD_SOURCE, length, length);
    w.u32(request.max_latency);
    // Here the whole round trip is sent, not half of it as in write_pull_request, and the fallback
    // below 1 is 10.
    w.u32(request.rtt >= 1 ? uint32_t(request.rtt) : 10);
    w.u32(0);
    w.u8(request.adaptive_latency ? 1 : 0);
    w.bytes(request.stream_id.data(), stream_guid::SIZE);
    w.zeros(64);
    w.bytes(request.session_id.data(), session_guid::SIZE);
    w.u8(request.serialize ? 2 : 0);
    w.u32(request.previous_ssrc);
    w.zeros(8);
    w.u8(request.speed);
    w.s32(request.cache_size);
    w.u32(request.sender_time);
    w.u8(23);
    w.u8(14);
    // The count includes the NUL: a path of 3 bytes is announced as 4, in a body of 215 bytes.
    w.u16(uint16_t(path_length + 1));
    w.bytes(request.path.data(), path_length);
    w.u8(0);
    return finish_message_body(w);
}

size_t write_port_test(MessageBody body, uint16_t port) {
    ByteWriter w = begin_message_body(body, V2_PORT_TEST, 14, 14);
    w.u16(port);
    return finish_message_body(w);
}

// Extracts the three words as they were sent. It does not compare the protocol id with a known
// value or the length with the datagram, so true means only that a header was present.
bool read_body_header(ReceivedBody body, BodyHeader& header, const char* reader) {
    if (body.size < BODY_HEADER_SIZE) {
        KEST_LOG(LOG_WARNING) << reader << " - message of " << body.size
                              << " body bytes has no header, dropped";
        return false;
    }
    ByteReader r(body.data, body.size);
    header.protocol_id = r.u32();
    header.length = r.u32();
    header.id = r.u32();
    return true;
}

bool read_keep_alive_reply(ReceivedBody body, KeepAliveReply& reply, const char* reader) {
    if (!body_long_enough(body, 60, V2_KEEP_ALIVE, reader)) return false;
    ByteReader r(body.data, body.size);
    // Passes over the header and the four bytes after it. The two word blocks and the echoed time
    // have to fit into the remaining 44 of the 60 bytes checked above.
    r.skip(16);
    for (uint32_t& word : reply.net.words) word = r.u32();
    for (uint32_t& word : reply.arq.words) word = r.u32();
    reply.echoed_time = r.u32();
    // Judged by the datagram with the bytes ahead of the body included: a total of 1000 gives
    // false, 1001 gives true. A short reply is still read in full, but its echoed time is not
    // marked as a round-trip sample.
    reply.rtt_sample = MESSAGE_BODY_OFFSET + body.size > 1000;
    return true;
}

bool read_stop(ReceivedBody body, uint8_t& reason, const char* reader) {
    if (!body_long_enough(body, 13, V2_STOP, reader)) return false;
    reason = body.data[12];
    return true;
}

bool read_source_info(ReceivedBody body, SourceInfoMessage& message, const char* reader) {
    if (!body_long_enough(body, 13, V2_SOURCE_INFO, reader)) return false;
    const bool has_info = body.data[12] != 0;
    // The flag byte decides how much more must be there, so a message without info is complete at
    // 13 bytes.
    if (has_info && !body_long_enough(body, 13 + SourceInfo::SIZE, V2_SOURCE_INFO, reader))
        return false;
    if (has_info) message.info.read(body.data + 13, body.size - 13);
    // Without info, message.info keeps what it held before, so has_info has to be looked at first.
    message.has_info = has_info;
    return true;
}

bool read_config_multicast(ReceivedBody body, ConfigMulticast& config, const char* reader) {
    constexpr size_t GROUP_FIELD = 64;
    if (!body_long_enough(body, 12 + GROUP_FIELD + 2, V2_CONFIG_MULTICAST, reader)) return false;
    const uint8_t* group = body.data + 12;
    std::string text;
    // The search is limited to the 64-byte field, so an address without a NUL cannot run on into
    // the port behind it.
    if (!bounded_text(group, GROUP_FIELD, text)) {
        KEST_LOG(LOG_WARNING) << reader << " - V2_CONFIG_MULTICAST (" << V2_CONFIG_MULTICAST
                              << ") group address without NUL, dropped";
        return false;
    }
    config.group = std::move(text);
    // The port sits at byte 76 however short the address is, because the group field has a fixed
    // width.
    config.port = load_u16le(group + GROUP_FIELD);
    return true;
}

bool read_migrate_reply(ReceivedBody body, MigrateReply& reply, const char* reader) {
    if (!body_long_enough(body, 25, V2_MIGRATE_REQUEST, reader)) return false;
    ByteReader r(body.data, body.size);
    r.skip(12);
    reply.status = r.u32();
    reply.interval = r.u32();
    reply.value = r.u32();
    reply.channel_index = r.u8();
    return true;
}

bool read_pull_reply(ReceivedBody body, PullReply& reply, const char* reader) {
    constexpr size_t INFO_AT = 21;
    // The echo offset counts the full SourceInfo even when the reply has none; the fields behind
    // it do not move up.
    constexpr size_t ECHO_AT = INFO_AT + SourceInfo::SIZE;
    constexpr size_t MAX_LATENCY_AT = ECHO_AT + 5;
    if (!body_long_enough(body, 16, SESSIONMGMT_PULL_SOURCE, reader)) return false;
    const uint32_t status = load_u32le(body.data + 12);
    // A refusal needs only 16 bytes. It returns true with nothing but the status set, so callers
    // must check status before they use another field.
    if (status != PULL_STATUS_ACCEPTED) {
        reply.status = status;
        return true;
    }
    if (!body_long_enough(body, INFO_AT, SESSIONMGMT_PULL_SOURCE, reader)) return false;
    const bool has_info = body.data[20] != 0;
    if (has_info && !body_long_enough(body, ECHO_AT, SESSIONMGMT_PULL_SOURCE, reader)) return false;
    // The length field says which optional fields the server wrote, the
    // datagram which of them arrived.
    const uint32_t stated = load_u32le(body.data + 4);
    // The smaller of the two bounds the optional fields: 300 stated in a body of 280 gives 280.
    // Since present never exceeds body.size, the loads below stay inside the datagram.
    const size_t present = stated < body.size ? stated : body.size;
    reply.status = status;
    reply.ssrc = load_u32le(body.data + 16);
    reply.has_info = has_info;
    if (has_info) reply.info.read(body.data + INFO_AT, SourceInfo::SIZE);
    reply.has_echo = present >= MAX_LATENCY_AT;
    if (reply.has_echo) {
        reply.echoed_time = load_u32le(body.data + ECHO_AT);
        reply.progressive = body.data[ECHO_AT + 4] != 0;
    }
    // max_latency lies behind the echo fields, so it can be present only when they are too.
    reply.has_max_latency = present >= MAX_LATENCY_AT + 4;
    if (reply.has_max_latency) reply.max_latency = load_u32le(body.data + MAX_LATENCY_AT);
    return true;
}

// The host starts behind the status word at byte 12, whereas in read_repull_source it follows the
// header directly.
bool read_pull_redirect(ReceivedBody body, std::string& host, const char* reader) {
    return read_host(body, 16, SESSIONMGMT_PULL_SOURCE, reader, host);
}

bool read_repull_source(ReceivedBody body, std::string& host, const char* reader) {
    return read_host(body, 12, V2_REPULL_SOURCE, reader, host);
}

bool read_download_reply(ReceivedBody body, DownloadReply& reply, const char* reader) {
    if (!body_long_enough(body, 16, V2_DOWNLOAD_SOURCE, reader)) return false;
    ByteReader r(body.data, body.size);
    r.skip(12);
    const uint32_t status = r.u32();
    // As in read_pull_reply, a refusal returns true with only the status filled in.
    if (status != DOWNLOAD_STATUS_ACCEPTED) {
        reply.status = status;
        return true;
    }
    // The reader already stands at byte 16 and the fields below take 32 more, so
    // DOWNLOAD_REPLY_SIZE must be at least 48.
    if (!body_long_enough(body, DOWNLOAD_REPLY_SIZE, V2_DOWNLOAD_SOURCE, reader)) return false;
    reply.status = status;
    reply.ssrc = r.u32();
    reply.packet_rate = r.u16();
    reply.cache_hint = r.u32();
    reply.max_latency = r.u32();
    reply.pair[0] = r.u32();
    reply.pair[1] = r.u32();
    reply.duration_ms = r.s32();
    reply.speed = r.u8();
    reply.echoed_time = r.u32();
    reply.stream_type = r.u8();
    return true;
}

bool read_port_test_reply(ReceivedBody body, PortTestReply& reply, const char* reader) {
    if (!body_long_enough(body, 18, V2_PORT_TEST, reader)) return false;
    ByteReader r(body.data, body.size);
    reply.protocol_id = r.u32();
    // Skips the length field; the protocol id and message id around it are handed to the caller
    // unchecked.
    r.skip(4);
    reply.id = r.u32();
    reply.result = r.u32();
    reply.port = r.u16();
    return true;
}
