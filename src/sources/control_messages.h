#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/bytes.h"
#include "qos/arq_recv_stats.h"
#include "qos/net_recv_stats.h"
#include "sources/kest_guid.h"
#include "sources/send_stats.h"
#include "sources/source_info.h"

// Bodies of the control messages exchanged with the server. A body follows
// the transport's 12-byte header and starts with its own 12-byte header:
// protocol id, body length, message id.

constexpr uint32_t PROTOCOL_ID = 0xBF4A111E;
// Carried by V2_DOWNLOAD_SOURCE alone.
constexpr uint32_t DOWNLOAD_PROTOCOL_ID = 0xBF4A111F;
// Where the body starts in a message buffer: after the transport's header.
constexpr size_t MESSAGE_BODY_OFFSET = 12;
constexpr size_t BODY_HEADER_SIZE = 12;

enum v2MessageId : uint32_t {
    V2_KEEP_ALIVE = 100,
    SESSIONMGMT_PULL_SOURCE = 101,
    V2_STOP = 103,
    V2_PAUSE = 104,
    V2_RESUME = 105,
    V2_SOURCE_INFO = 106,
    V2_PORT_TEST = 107,
    V2_UPDATE_QOS = 109,
    V2_REPULL_SOURCE = 110,
    V2_SEEK = 114,
    V2_CONFIG_MULTICAST = 115,
    V2_STOP_MULTICAST = 118,
    V2_SET_PLAYRATE = 119,
    V2_ARQ_HISTOGRAM = 121,
    V2_SEEK_BY_BYTES = 122,
    V2_DOWNLOAD_SOURCE = 123,
    V2_MIGRATE_REQUEST = 124,
};

// How the client sends a message.
enum message_send_mode {
    SEND_NEVER,            // the client never sends it
    SEND_PLAIN,            // once, no reply expected
    SEND_SINGLE_REQUEST,   // once, its reply matched within 3 s
    SEND_RESENT_REQUEST,   // every 100 ms until answered or 3 s pass
};

// The arguments of the control channel's send for a mode.
struct send_flags {
    bool reliable;
    bool single;
    bool resend;
};
send_flags flags_for(message_send_mode mode);

struct message_info {
    uint32_t id;
    const char* name;
    message_send_mode client_mode;
};
// The catalogue entry of an id; null for an id no message carries.
const message_info* find_message(uint32_t id);

// A writable body: the buffer space after the transport's header.
struct MessageBody {
    uint8_t* data;
    size_t size;
};

// A received body: the datagram's bytes after the transport's header.
struct ReceivedBody {
    const uint8_t* data;
    size_t size;
};

struct BodyHeader {
    uint32_t protocol_id = 0;
    uint32_t length = 0;
    uint32_t id = 0;
};

// Starts a body whose length field states `stated` while `sent` bytes go
// out (the two differ for two messages); the writer fails, ok() false, when
// `sent` does not fit.
ByteWriter begin_message_body(MessageBody body, uint32_t id, size_t stated, size_t sent);
// The bytes that go out, or 0 unless exactly the announced bytes were written.
size_t finish_message_body(const ByteWriter& writer);

// Writers put the body in place and return the number of body bytes that go
// out (the datagram is 12 bytes longer), or 0 when it does not fit or the
// arguments are refused.

struct KeepAliveRequest {
    NetRecvStats net;
    ArqRecvStats arq;
    // The client's time of day in milliseconds, low 32 bits; the server
    // echoes it in its reply.
    uint32_t sender_time = 0;
    // Low byte of the receiver's flow-control value; 0xFF, as the receiver's
    // -1, while there is no receiver.
    uint8_t flowcontrol = 0xFF;
};
size_t write_keep_alive(MessageBody body, const KeepAliveRequest& request);

// The reply to V2_SOURCE_INFO, V2_CONFIG_MULTICAST and the server's
// V2_STOP_MULTICAST: the request's id and a status.
size_t write_status_reply(MessageBody body, uint32_t request_id, uint32_t status);
size_t write_stop(MessageBody body, uint8_t reason);
size_t write_pause(MessageBody body);
size_t write_resume(MessageBody body);
// Refuses a round-trip time of 0, which the packet's round-trip count
// would divide by.
size_t write_update_qos(MessageBody body, uint32_t max_latency, uint32_t rtt, uint32_t jitter);
// A negative position goes out as 0.0.
size_t write_seek(MessageBody body, float percent);
size_t write_set_playrate(MessageBody body, float rate);
constexpr size_t HISTOGRAM_BINS = 100;
size_t write_arq_histogram(MessageBody body, const uint16_t (&bins)[HISTOGRAM_BINS]);
// A negative offset goes out as 0.
size_t write_seek_by_bytes(MessageBody body, int64_t offset);
// The client's own V2_STOP_MULTICAST.
size_t write_stop_multicast(MessageBody body);

struct MigrateRequest {
    uint32_t sequence = 0;
    bool smooth = false;
    uint32_t rate_ceiling = 0;
    uint8_t channel_index = 0;
    std::string name;
    uint32_t ssrc = 0;
};
constexpr size_t MIGRATE_NAME_MAX = 1023;
// Refuses a name longer than MIGRATE_NAME_MAX bytes.
size_t write_migrate_request(MessageBody body, const MigrateRequest& request);

// SESSIONMGMT_PULL_SOURCE, 275 bytes. The download source's older request
// uses the same layout with its own values.
struct PullRequest {
    // The configured round-trip time in ms; 0 or less is not configured.
    int32_t rtt = -1;
    uint32_t max_latency = 0;
    node_guid client_id;
    session_guid session_id;
    stream_guid stream_id;
    bool serialize = false;
    uint32_t previous_ssrc = 0;
    // Percent of the stream; it goes out only when above 0.
    float resume_position = -1.0f;
    // The client's time of day in milliseconds, low 32 bits.
    uint32_t sender_time = 0;
    bool progressive = false;
    bool source_reconnect = true;
    bool file_transfer = false;
    int32_t cache_size = -1;
    // Bits per second; the server reads it in thousands.
    int32_t channel_rate = 0;
    // The last two bytes; the older download request leaves them zero.
    uint8_t trailer[2] = {23, 14};
};
constexpr size_t PULL_REQUEST_SIZE = 275;
size_t write_pull_request(MessageBody body, const PullRequest& request);

// V2_DOWNLOAD_SOURCE: the file a download asks for.
struct DownloadRequest {
    uint32_t max_latency = 0;
    // The configured round-trip time in ms; 0 or less is not configured.
    int32_t rtt = -1;
    bool adaptive_latency = false;
    stream_guid stream_id;
    session_guid session_id;
    bool serialize = false;
    uint32_t previous_ssrc = 0;
    // 0 normal, 1 progressive, 2 file transfer.
    uint8_t speed = 0;
    int32_t cache_size = -1;
    // The client's time of day in milliseconds, low 32 bits.
    uint32_t sender_time = 0;
    std::string path;
};
constexpr size_t DOWNLOAD_PATH_MAX = 1023;
// Refuses a path longer than DOWNLOAD_PATH_MAX bytes.
size_t write_download_request(MessageBody body, const DownloadRequest& request);

// V2_PORT_TEST: which server port the request tests.
size_t write_port_test(MessageBody body, uint16_t port);

// Readers check the datagram's real length for every field they take. A body
// too short, or a text without its NUL, is refused with a warning line that
// starts with `reader` (the caller's class and method) and names the message
// id; the output is then left as it was.

// True when the body holds `needed` bytes; otherwise logs the refusal.
bool body_long_enough(ReceivedBody body, size_t needed, uint32_t id, const char* reader);

bool read_body_header(ReceivedBody body, BodyHeader& header, const char* reader);

struct KeepAliveReply {
    NetSendStats net;
    ArqSendStats arq;
    uint32_t echoed_time = 0;
    // The server padded the reply to ask for a round-trip sample.
    bool rtt_sample = false;
};
bool read_keep_alive_reply(ReceivedBody body, KeepAliveReply& reply, const char* reader);

// The round trip from the echoed sender time to now, in milliseconds; an echo
// from the future gives a large number, never a negative one.
inline uint32_t round_trip_sample(uint32_t now_ms, uint32_t echoed_time) {
    return now_ms - echoed_time;
}

// The reason byte of the server's V2_STOP.
bool read_stop(ReceivedBody body, uint8_t& reason, const char* reader);

struct SourceInfoMessage {
    bool has_info = false;
    SourceInfo info;  // meaningful when has_info
};
bool read_source_info(ReceivedBody body, SourceInfoMessage& message, const char* reader);

struct ConfigMulticast {
    std::string group;
    uint16_t port = 0;
};
bool read_config_multicast(ReceivedBody body, ConfigMulticast& config, const char* reader);

struct MigrateReply {
    uint32_t status = 0;
    uint32_t interval = 0;
    uint32_t value = 0;  // handed on unread
    uint8_t channel_index = 0;
};
bool read_migrate_reply(ReceivedBody body, MigrateReply& reply, const char* reader);

// The reply to SESSIONMGMT_PULL_SOURCE. Every status carries its status;
// an accepted one (0) the stream's SSRC, the has-info byte and the block when
// that byte is not 0. The fields after the block are optional: present when
// both the body length field and the datagram reach past them.
struct PullReply {
    uint32_t status = 0;
    uint32_t ssrc = 0;
    bool has_info = false;
    SourceInfo info;  // meaningful when has_info
    // The echoed sender time and the progressive flag.
    bool has_echo = false;
    uint32_t echoed_time = 0;
    bool progressive = false;
    bool has_max_latency = false;
    uint32_t max_latency = 0;
};
constexpr uint32_t PULL_STATUS_ACCEPTED = 0;
constexpr uint32_t PULL_STATUS_REDIRECT = 7;
bool read_pull_reply(ReceivedBody body, PullReply& reply, const char* reader);
// The host of a redirecting pull reply (status 7).
bool read_pull_redirect(ReceivedBody body, std::string& host, const char* reader);
// The host that V2_REPULL_SOURCE names. Its answer is write_status_reply
// with status 0.
bool read_repull_source(ReceivedBody body, std::string& host, const char* reader);

// The reply to V2_DOWNLOAD_SOURCE. Every status carries its status; an
// accepted one (0) every field.
struct DownloadReply {
    uint32_t status = 0;
    uint32_t ssrc = 0;
    uint16_t packet_rate = 0;
    uint32_t cache_hint = 0;
    uint32_t max_latency = 0;
    // Carried to the stream information unread.
    uint32_t pair[2] = {};
    int32_t duration_ms = 0;
    uint8_t speed = 0;
    uint32_t echoed_time = 0;
    uint8_t stream_type = 0;
};
constexpr uint32_t DOWNLOAD_STATUS_ACCEPTED = 0;
constexpr uint32_t DOWNLOAD_STATUS_USE_OLDER = 2;
constexpr size_t DOWNLOAD_REPLY_SIZE = 48;
bool read_download_reply(ReceivedBody body, DownloadReply& reply, const char* reader);

struct PortTestReply {
    uint32_t protocol_id = 0;
    uint32_t id = 0;
    // 0: the port works.
    uint32_t result = 0;
    // The port the server says it speaks of.
    uint16_t port = 0;

    // Servers answer with either protocol id.
    bool protocol_known() const {
        return protocol_id == PROTOCOL_ID || protocol_id == DOWNLOAD_PROTOCOL_ID;
    }
};
// Takes the fields as they stand; the caller judges protocol id and id.
bool read_port_test_reply(ReceivedBody body, PortTestReply& reply, const char* reader);
