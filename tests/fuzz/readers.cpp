// libFuzzer targets for the readers of server messages. Each target is this
// file built with FUZZ_READER naming one of the functions below; the input is
// the body of one datagram (what follows the transport's header).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/log.h"
#include "sources/control_messages.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void quiet(const char*) {}

}  // namespace

void body_header(ReceivedBody body) {
    BodyHeader header;
    check(read_body_header(body, header, "fuzz") == (body.size >= 12));
}

void keep_alive_reply(ReceivedBody body) {
    KeepAliveReply reply;
    if (read_keep_alive_reply(body, reply, "fuzz")) {
        check(body.size >= 60);
        check(reply.rtt_sample == (body.size + 12 > 1000));
    }
}

void stop(ReceivedBody body) {
    uint8_t reason = 0;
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
    check(config.group.size() < 64);
    check(config.group.find('\0') == std::string::npos);
}

void migrate_reply(ReceivedBody body) {
    MigrateReply reply;
    if (read_migrate_reply(body, reply, "fuzz")) check(reply.channel_index == body.data[24]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool logging = set_advanced_logging(LOG_WARNING, quiet);
    (void)logging;
    FUZZ_READER(ReceivedBody{data, size});
    return 0;
}
