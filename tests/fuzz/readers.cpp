// libFuzzer targets for the readers of server messages. Each target is this
// file built with FUZZ_READER naming one of the functions below; the input is
// the body of one datagram (what follows the transport's header).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation/bytes.h"
#include "foundation/log.h"
#include "sources/control_messages.h"

namespace {

// Calls abort instead of using assert, so the checks also hold in builds that define NDEBUG;
// libFuzzer reports the abort as a crash and keeps the input.
void check(bool condition) {
    if (!condition) std::abort();
}

void quiet(const char*) {}

}  // namespace

void body_header(ReceivedBody body) {
    BodyHeader header;
    // The equality tests both directions: a 12-byte body must be accepted and an 11-byte one
    // refused.
    check(read_body_header(body, header, "fuzz") == (body.size >= 12));
}

void keep_alive_reply(ReceivedBody body) {
    KeepAliveReply reply;
    if (read_keep_alive_reply(body, reply, "fuzz")) {
        check(body.size >= 60);
        // The 12 added bytes count the transport's header, so the limit applies to the whole
        // datagram: a 988-byte body gives 1000 and no sample, 989 gives 1001 and a sample.
        check(reply.rtt_sample == (body.size + 12 > 1000));
    }
}

void stop(ReceivedBody body) {
    uint8_t reason = 0;
    // Byte 12 is the first behind the 12-byte body header. Reading it here relies on the reader
    // having refused shorter bodies.
    if (read_stop(body, reason, "fuzz")) check(reason == body.data[12]);
}

void source_info(ReceivedBody body) {
    SourceInfoMessage message;
    if (!read_source_info(body, message, "fuzz") || !message.has_info) return;
    // What was read writes back to the same bytes.
    uint8_t block[SourceInfo::SIZE];
    check(message.info.write(block, sizeof block));
    check(std::memcmp(block, body.data + 13, sizeof block) == 0);
}

void config_multicast(ReceivedBody body) {
    ConfigMulticast config;
    if (!read_config_multicast(body, config, "fuzz")) return;
    // At most 63 characters, and no zero byte among them: the string has to end at the first
    // terminator in the field.
    check(config.group.size() < 64);
    check(config.group.find('\0') == std::string::npos);
}

void migrate_reply(ReceivedBody body) {
    MigrateReply reply;
    if (read_migrate_reply(body, reply, "fuzz")) check(reply.channel_index == body.data[24]);
}

void pull_reply(ReceivedBody body) {
    PullReply reply;
    if (!read_pull_reply(body, reply, "fuzz")) return;
    // Compared before the early return, so the status of a refused reply is checked too.
    check(reply.status == load_u32le(body.data + 12));
    if (reply.status != PULL_STATUS_ACCEPTED) return;
    check(body.size >= 21 && (!reply.has_info || body.size >= 1261));
    // An optional field is taken only when both the length field and the
    // datagram reach past it.
    const size_t present = std::min<size_t>(load_u32le(body.data + 4), body.size);
    // With a length field of 1270 in a body of 1268 bytes, present is 1268: the echo is there, the
    // maximum latency is not.
    check(reply.has_echo == (present >= 1266));
    check(reply.has_max_latency == (present >= 1270));
}

void download_reply(ReceivedBody body) {
    DownloadReply reply;
    if (!read_download_reply(body, reply, "fuzz")) return;
    check(reply.status == load_u32le(body.data + 12));
    if (reply.status != DOWNLOAD_STATUS_ACCEPTED) return;
    check(body.size >= DOWNLOAD_REPLY_SIZE);
    check(reply.ssrc == load_u32le(body.data + 16));
    check(reply.stream_type == body.data[47]);
}

void check_host(ReceivedBody body, size_t at, bool read, const std::string& host) {
    if (!read) return;
    // Strictly less, which leaves room for the terminating zero; it must come before the two reads
    // below, which depend on it.
    check(at + host.size() < body.size);
    check(std::memcmp(body.data + at, host.data(), host.size()) == 0);
    check(body.data[at + host.size()] == 0);
}

void pull_redirect(ReceivedBody body) {
    std::string host;
    // The host is passed by reference, so check_host sees what the reader wrote whichever argument
    // is evaluated first.
    check_host(body, 16, read_pull_redirect(body, host, "fuzz"), host);
}

void repull_source(ReceivedBody body) {
    std::string host;
    check_host(body, 12, read_repull_source(body, host, "fuzz"), host);
}

void port_test_reply(ReceivedBody body) {
    PortTestReply reply;
    if (read_port_test_reply(body, reply, "fuzz")) check(reply.port == load_u16le(body.data + 16));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static initialiser runs once per process, so logging is set up on the first input and not
    // again.
    static const bool logging = set_advanced_logging(LOG_WARNING, quiet);
    (void)logging;
    FUZZ_READER(ReceivedBody{data, size});
    return 0;
}
