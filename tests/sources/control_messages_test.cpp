/*
 * Checks that the control message writers produce exact little-endian bytes and that the readers
 * decode them, refusing input that is too short. Writer tests write into a stale-filled Buffer,
 * compare the returned size and bytes with hex text, and probe the byte after the message for
 * overruns. Reader tests build a datagram body, decode it into a record, and often preload that
 * record with sentinels so that a refused read can be seen to leave it alone. The truncation tests
 * run a full message once and then cut it at each shorter length, expecting one warning per cut.
 * Message bodies start with the protocol id, the stated length and the message id, four bytes
 * each; some messages state a length that differs from what is sent.
 */
#include "sources/control_messages.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "sources/source_status.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace {

// A message buffer as the pool hands it out: 1452 bytes of stale content.
struct Buffer {
    // The non-zero fill makes a field the writer forgot show up as A5 instead of passing as a
    // zero. It also lets the tests detect writes outside the message.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(1452, 0xA5);
    // The body starts past the first MESSAGE_BODY_OFFSET bytes, which the histogram test fixes at
    // 12 (12 + 218 = 230). Writers therefore see 1440 bytes here and have no business touching the
    // 12 in front. The view points into this buffer and is valid only while the buffer lives.
    MessageBody body() { return {bytes.data() + MESSAGE_BODY_OFFSET, bytes.size() - MESSAGE_BODY_OFFSET}; }
    // Copies out the n body bytes a writer reported, without the front offset, so the result
    // compares directly with hex text that starts at the protocol id.
    std::vector<uint8_t> sent(size_t n) const {
        return std::vector<uint8_t>(bytes.begin() + MESSAGE_BODY_OFFSET,
                                    bytes.begin() + MESSAGE_BODY_OFFSET + n);
    }
};

struct WriterCase {
    const char* name;
    // Returns the number of body bytes to send, or 0 when the writer refuses; it may differ from
    // the length stated inside the message.
    std::function<size_t(MessageBody)> write;
    // Hex text for hex_bytes; the bars only group the fields for the reader and add no bytes.
    std::string expected;
};

TEST(ControlMessages, WritersMatchHandWrittenBytes) {
    MigrateRequest empty_name;
    empty_name.smooth = true;
    // 105000 is 0x00019A28, so it goes out as 28 9a 01 00.
    empty_name.rate_ceiling = 105000;
    empty_name.channel_index = 3;
    empty_name.ssrc = 0x11223344;
    // Copied after the shared fields are set, so both cases carry the same rate ceiling, channel
    // index and ssrc and differ only in sequence, smooth and name.
    MigrateRequest named = empty_name;
    named.sequence = 0x01020304;
    named.smooth = false;
    named.name = "hd";

    // Seeks clamp negative positions to zero: -1.0f and -5 both go out as all-zero fields. In the
    // QoS case the 6 is 1000 / 150 in whole numbers and 0x4b is 75, half of the 150 round trip.
    // The name length in a migrate request counts the closing NUL, so an empty name states 1 and
    // "hd" states 3, giving 30 and 32 bytes in total.
    const WriterCase cases[] = {
        {"pause", write_pause, "1e 11 4a bf | 0c 00 00 00 | 68 00 00 00"},
        {"resume", write_resume, "1e 11 4a bf | 0c 00 00 00 | 69 00 00 00"},
        {"stop", [](MessageBody b) { return write_stop(b, 3); },
         "1e 11 4a bf | 0d 00 00 00 | 67 00 00 00 | 03"},
        {"user stop", [](MessageBody b) { return write_stop(b, V2_STOP_REASON_USER); },
         "1e 11 4a bf | 0d 00 00 00 | 67 00 00 00 | 00"},
        {"source info reply", [](MessageBody b) { return write_status_reply(b, V2_SOURCE_INFO, 0); },
         "1e 11 4a bf | 10 00 00 00 | 6a 00 00 00 | 00 00 00 00"},
        {"multicast join failed",
         [](MessageBody b) { return write_status_reply(b, V2_CONFIG_MULTICAST, 1); },
         "1e 11 4a bf | 10 00 00 00 | 73 00 00 00 | 01 00 00 00"},
        {"update qos", [](MessageBody b) { return write_update_qos(b, 1000, 150, 40); },
         "1e 11 4a bf | 30 00 00 00 | 6d 00 00 00 | 02 00 00 00 | 06 00 00 00 | 96 00 00 00 |"
         "28 00 00 00 | 00 00 00 00 | 01 00 00 00 | 02 00 00 00 | 4b 00 00 00 | e8 03 00 00"},
        {"seek -1", [](MessageBody b) { return write_seek(b, -1.0f); },
         "1e 11 4a bf | 10 00 00 00 | 72 00 00 00 | 00 00 00 00"},
        {"seek 12.5", [](MessageBody b) { return write_seek(b, 12.5f); },
         "1e 11 4a bf | 10 00 00 00 | 72 00 00 00 | 00 00 48 41"},
        {"seek by bytes -5", [](MessageBody b) { return write_seek_by_bytes(b, -5); },
         "1e 11 4a bf | 14 00 00 00 | 7a 00 00 00 | 00 00 00 00 00 00 00 00"},
        {"seek by bytes", [](MessageBody b) { return write_seek_by_bytes(b, 0x0102030405060708); },
         "1e 11 4a bf | 14 00 00 00 | 7a 00 00 00 | 08 07 06 05 04 03 02 01"},
        {"set playrate", [](MessageBody b) { return write_set_playrate(b, 1.5f); },
         "1e 11 4a bf | 14 00 00 00 | 77 00 00 00 | 00 00 c0 3f | ff ff ff ff"},
        // States 16 while only the 12 header bytes go out (datagram of 24).
        {"stop multicast", write_stop_multicast, "1e 11 4a bf | 10 00 00 00 | 76 00 00 00"},
        {"migrate, empty name", [&](MessageBody b) { return write_migrate_request(b, empty_name); },
         "1e 11 4a bf | 1e 00 00 00 | 7c 00 00 00 | 00 00 00 00 | 01 | 28 9a 01 00 | 03 | 01 00 |"
         "04 | 44 33 22 11 | 00"},
        {"migrate, named", [&](MessageBody b) { return write_migrate_request(b, named); },
         "1e 11 4a bf | 20 00 00 00 | 7c 00 00 00 | 04 03 02 01 | 00 | 28 9a 01 00 | 03 | 03 00 |"
         "04 | 44 33 22 11 | 68 64 00"},
    };
    for (const WriterCase& c : cases) {
        // A new buffer per case, so leftovers of one message cannot satisfy the checks on the
        // next.
        Buffer buffer;
        const std::vector<uint8_t> expected = hex_bytes(c.expected);
        const size_t n = c.write(buffer.body());
        // The size must match before the contents are compared, because sent() and the overrun
        // check below both index by n.
        ASSERT_EQ(n, expected.size()) << c.name;
        EXPECT_EQ(buffer.sent(n), expected) << c.name;
        // Nothing is written past the bytes that go out.
        EXPECT_EQ(buffer.bytes[MESSAGE_BODY_OFFSET + n], 0xA5) << c.name;
        // The room in front of the body must stay as it was; a writer that started at the buffer
        // instead of the body would change this byte.
        EXPECT_EQ(buffer.bytes[0], 0xA5) << c.name;
    }
}

TEST(ControlMessages, KeepAliveCarriesStatisticsTimeAndFlowControl) {
    // Each statistic gets its own value so that two swapped fields cannot cancel out. The fifth
    // arq word is left unset on purpose of the layout check: it must appear as 00 00 00 00 between
    // MaxBurstLoss (0x14) and QueueFull (0x16).
    KeepAliveRequest request;
    request.net.OutOfOrder = 1;
    request.net.Dropped = 2;
    request.net.Duplicates = 3;
    request.net.Packets = 0x01020304;
    request.net.PacketRate = 500;
    request.net.Jitter = 40;
    request.net.Bitrate = 4000000;
    request.net.MaxReorder = 8;
    request.net.MaxDropBurst = 9;
    request.net.KBytes = 10;
    request.arq.Lost = 0x11;
    request.arq.Requested = 0x12;
    request.arq.RequestsSent = 0x13;
    request.arq.MaxBurstLoss = 0x14;
    request.arq.QueueFull = 0x16;
    request.arq.Recovered = 0x17;
    request.arq.ArqDuplicates = 0x18;
    request.sender_time = 0x89abcdef;
    request.flowcontrol = 3;

    Buffer buffer;
    const size_t n = write_keep_alive(buffer.body(), request);
    // 12 header bytes, 18 statistics words of 4 bytes (10 net, then 8 arq), 4 bytes of sender
    // time, 2 bytes holding 1, and 1 byte of flow control: 12 + 72 + 4 + 2 + 1 = 91, which is also
    // the stated 0x5b.
    ASSERT_EQ(n, 91u);
    EXPECT_EQ(buffer.sent(n),
              hex_bytes("1e 11 4a bf | 5b 00 00 00 | 64 00 00 00 |"
                        "01 00 00 00 | 02 00 00 00 | 03 00 00 00 | 04 03 02 01 | f4 01 00 00 |"
                        "28 00 00 00 | 00 09 3d 00 | 08 00 00 00 | 09 00 00 00 | 0a 00 00 00 |"
                        "11 00 00 00 | 12 00 00 00 | 13 00 00 00 | 14 00 00 00 | 00 00 00 00 |"
                        "16 00 00 00 | 17 00 00 00 | 18 00 00 00 |"
                        "ef cd ab 89 | 01 00 | 03"));

    // A source without a receiver: zero statistics and no flow control yet.
    Buffer idle;
    // Only the time is set, so the rest shows the defaults: flow control goes out as ff, which is
    // distinct from a real value such as the 3 above, and the size stays 91.
    KeepAliveRequest none;
    none.sender_time = 1;
    ASSERT_EQ(write_keep_alive(idle.body(), none), 91u);
    std::vector<uint8_t> expected = hex_bytes("1e 11 4a bf | 5b 00 00 00 | 64 00 00 00");
    // Extends the 12 header bytes with 72 zero bytes, the whole statistics block, before the tail
    // is appended.
    expected.resize(12 + 72, 0);
    const std::vector<uint8_t> tail = hex_bytes("01 00 00 00 | 01 00 | ff");
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(idle.sent(91), expected);
}

// The stated length and the sent size disagree here by design of the format: the length field
// holds 0x12 (18), while 12 header bytes, a 4-byte count of 100, 100 bins of 2 bytes and 2 closing
// zero bytes make 218. Deriving one number from the other would break this message.
TEST(ControlMessages, HistogramStates18AndSends218) {
    uint16_t bins[HISTOGRAM_BINS];
    for (size_t i = 0; i < HISTOGRAM_BINS; ++i) bins[i] = uint16_t(i);
    // Both bytes differ and are non-zero, so 01 02 on the wire proves the low byte goes first. The
    // small values in bins 1 to 98 would not show a swap as plainly, but they do show a bin out of
    // place.
    bins[0] = 0x0201;
    bins[99] = 0xFFFF;
    std::vector<uint8_t> expected = hex_bytes("1e 11 4a bf | 12 00 00 00 | 79 00 00 00 | 64 00 00 00");
    expected.insert(expected.end(), {0x01, 0x02});
    for (int i = 1; i < 99; ++i) expected.insert(expected.end(), {uint8_t(i), 0x00});
    expected.insert(expected.end(), {0xff, 0xff, 0x00, 0x00});
    ASSERT_EQ(expected.size(), 218u);

    Buffer buffer;
    const size_t n = write_arq_histogram(buffer.body(), bins);
    ASSERT_EQ(n, 218u);
    EXPECT_EQ(MESSAGE_BODY_OFFSET + n, 230u);
    EXPECT_EQ(buffer.sent(n), expected);
}

TEST(ControlMessages, MigrateNameLimit) {
    MigrateRequest request;
    // The longest accepted name. Its NUL is extra, so the field states MIGRATE_NAME_MAX + 1 and
    // the whole message takes 30 + MIGRATE_NAME_MAX bytes, where 30 already includes that NUL.
    request.name.assign(MIGRATE_NAME_MAX, 'n');
    Buffer buffer;
    const size_t n = write_migrate_request(buffer.body(), request);
    ASSERT_EQ(n, 30 + MIGRATE_NAME_MAX);
    // The 16-bit name length sits at body offset 22: 12 header, 4 sequence, 1 smooth, 4 rate
    // ceiling and 1 channel index come first. Its two bytes are checked apart, low then high.
    EXPECT_EQ(buffer.bytes[MESSAGE_BODY_OFFSET + 22], (MIGRATE_NAME_MAX + 1) & 0xFF);
    EXPECT_EQ(buffer.bytes[MESSAGE_BODY_OFFSET + 23], (MIGRATE_NAME_MAX + 1) >> 8);
    // The last byte sent must be the terminator, not the final character of the name.
    EXPECT_EQ(buffer.bytes[MESSAGE_BODY_OFFSET + n - 1], 0);

    request.name.push_back('n');
    // One character over the limit: the writer returns 0 rather than cutting the name, and
    // comparing the whole buffer with a fresh one shows that it decided this before writing
    // anything, the header included.
    Buffer refused;
    EXPECT_EQ(write_migrate_request(refused.body(), request), 0u);
    EXPECT_EQ(refused.bytes, Buffer().bytes);
}

TEST(ControlMessages, WritersRefuseTooSmallBuffersAndZeroRtt) {
    // Each size is one byte short of its message: 47 for the 48-byte QoS update, 11 for the
    // 12-byte pause and 12 for the 13-byte stop. The three calls share one array, so a single scan
    // afterwards shows that none of them wrote a partial message.
    uint8_t space[47];
    std::memset(space, 0xA5, sizeof space);
    EXPECT_EQ(write_update_qos({space, sizeof space}, 1000, 150, 40), 0u);
    EXPECT_EQ(write_pause({space, 11}), 0u);
    EXPECT_EQ(write_stop({space, 12}, 0), 0u);
    for (uint8_t b : space) EXPECT_EQ(b, 0xA5);

    Buffer buffer;
    // The round trip is the divisor, so zero has to be refused before the division.
    EXPECT_EQ(write_update_qos(buffer.body(), 1000, 0, 40), 0u);
    // A huge round-trip sample divides as a signed number and does not trap.
    EXPECT_EQ(write_update_qos(buffer.body(), 0x80000000u, 0xFFFFFFFFu, 40), 48u);
    // As signed numbers this is INT32_MIN / -1, whose true result does not fit in 32 bits; in C++
    // that division is undefined and on x86 it traps. The writer must handle it apart and send
    // 0x80000000. The quotient starts at body offset 16, so offset 19 is its high byte.
    EXPECT_EQ(buffer.bytes[MESSAGE_BODY_OFFSET + 16 + 3], 0x80);
}

TEST(ControlMessages, CatalogueAndSendModes) {
    // The ids a client build must know, each with how the client sends it. A new message needs a
    // row here, since the count below is compared with the size of this table.
    const struct {
        uint32_t id;
        message_send_mode mode;
    } known[] = {
        {100, SEND_SINGLE_REQUEST}, {101, SEND_RESENT_REQUEST}, {103, SEND_PLAIN},
        {104, SEND_RESENT_REQUEST}, {105, SEND_RESENT_REQUEST}, {106, SEND_NEVER},
        {107, SEND_RESENT_REQUEST}, {109, SEND_SINGLE_REQUEST}, {110, SEND_NEVER},
        {114, SEND_RESENT_REQUEST}, {115, SEND_NEVER},          {118, SEND_RESENT_REQUEST},
        {119, SEND_PLAIN},          {121, SEND_PLAIN},          {122, SEND_RESENT_REQUEST},
        {123, SEND_RESENT_REQUEST}, {124, SEND_RESENT_REQUEST},
    };
    // Counting the hits over 0 to 199 and then looking up each listed id proves both directions:
    // the table's ids are all found, and nothing else in that range is.
    size_t found = 0;
    for (uint32_t id = 0; id < 200; ++id)
        if (find_message(id)) ++found;
    EXPECT_EQ(found, sizeof known / sizeof known[0]);
    for (const auto& k : known) {
        const message_info* info = find_message(k.id);
        ASSERT_NE(info, nullptr) << k.id;
        EXPECT_EQ(info->client_mode, k.mode) << k.id;
    }
    // The gaps between known ids plus the neighbours on both sides, 99 and 125. The count above
    // already implies these, but a failure here names the id.
    for (uint32_t id : {102u, 108u, 111u, 112u, 113u, 116u, 117u, 120u, 99u, 125u})
        EXPECT_EQ(find_message(id), nullptr) << id;

    // The three modes map to distinct flag sets: plain sets none, single and resent are both
    // reliable, and they differ in which of single and resend is set. SEND_NEVER is not passed to
    // flags_for here.
    const send_flags plain = flags_for(SEND_PLAIN);
    const send_flags single = flags_for(SEND_SINGLE_REQUEST);
    const send_flags resent = flags_for(SEND_RESENT_REQUEST);
    EXPECT_FALSE(plain.reliable || plain.single || plain.resend);
    EXPECT_TRUE(single.reliable && single.single && !single.resend);
    EXPECT_TRUE(resent.reliable && !resent.single && resent.resend);
}

TEST(ControlMessages, DownloadRequestCarriesItsOwnProtocolId) {
    Buffer buffer;
    // Builds a bare header by hand, with both sizes at 12. The first byte must be 1f instead of
    // the 1e seen elsewhere, so begin_message_body has to choose the protocol id by message id.
    ByteWriter w = begin_message_body(buffer.body(), V2_DOWNLOAD_SOURCE, 12, 12);
    ASSERT_EQ(finish_message_body(w), 12u);
    EXPECT_EQ(buffer.sent(12), hex_bytes("1f 11 4a bf | 0c 00 00 00 | 7b 00 00 00"));
}

// A 60-byte reply: header, 4 bytes of ee that the reader must skip, five net words, five arq words
// and the echoed time. Padding goes behind that while the stated length stays 60, so
// size-dependent results can only come from the bytes received.
std::vector<uint8_t> keep_alive_reply(size_t padding) {
    std::vector<uint8_t> v = hex_bytes(
        "1e 11 4a bf | 3c 00 00 00 | 64 00 00 00 | ee ee ee ee |"
        "01 00 00 00 | 02 00 00 00 | 03 00 00 00 | 04 00 00 00 | 05 00 00 00 |"
        "06 00 00 00 | 07 00 00 00 | 08 00 00 00 | 09 00 00 00 | 0a 00 00 00 |"
        "78 56 34 12");
    v.resize(v.size() + padding, 0x33);
    return v;
}

TEST(ControlMessages, KeepAliveReplyAndTheRoundTripRule) {
    const std::vector<uint8_t> bytes = keep_alive_reply(0);
    KeepAliveReply reply;
    ASSERT_TRUE(read_keep_alive_reply({bytes.data(), bytes.size()}, reply, "test"));
    // Net words hold 1 to 5 and arq words 6 to 10, so a reader off by one word, or one that failed
    // to skip the ee bytes, gives a wrong value at once.
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(reply.net.words[i], i + 1);
        EXPECT_EQ(reply.arq.words[i], i + 6);
    }
    EXPECT_EQ(reply.echoed_time, 0x12345678u);
    EXPECT_FALSE(reply.rtt_sample);

    // The whole datagram, transport header included, must exceed 1000 bytes.
    const std::vector<uint8_t> at_1000 = keep_alive_reply(1000 - 12 - 60);
    const std::vector<uint8_t> at_1001 = keep_alive_reply(1001 - 12 - 60);
    ASSERT_TRUE(read_keep_alive_reply({at_1000.data(), at_1000.size()}, reply, "test"));
    EXPECT_FALSE(reply.rtt_sample);
    ASSERT_TRUE(read_keep_alive_reply({at_1001.data(), at_1001.size()}, reply, "test"));
    EXPECT_TRUE(reply.rtt_sample);

    EXPECT_EQ(round_trip_sample(1150, 1000), 150u);
    // The clock is an unsigned 32-bit counter that wraps. 0xFFFFFFFB is 5 before the wrap and 5 is
    // 5 after it, so the unsigned difference is 10; a signed or widened subtraction would give
    // something else.
    EXPECT_EQ(round_trip_sample(5, 0xFFFFFFFB), 10u);
    // An echo later than now also wraps, to 0xFFFFFFFF. It is the kind of huge sample that
    // write_update_qos is tested with.
    EXPECT_EQ(round_trip_sample(1000, 1001), 0xFFFFFFFFu);
}

TEST(ControlMessages, ServerMessagesDecode) {
    const std::vector<uint8_t> stop = hex_bytes("1e 11 4a bf | 0d 00 00 00 | 67 00 00 00 | 02");
    uint8_t reason = 0;
    ASSERT_TRUE(read_stop({stop.data(), stop.size()}, reason, "test"));
    EXPECT_EQ(reason, 2);

    std::vector<uint8_t> group = hex_bytes("1e 11 4a bf | 4e 00 00 00 | 73 00 00 00");
    const char address[] = "239.1.2.3";
    // sizeof includes the NUL of the literal, so the terminator is copied along with the text and
    // the CC filler starts after it.
    group.insert(group.end(), address, address + sizeof address);
    group.resize(12 + 64, 0xCC);  // bytes after the NUL are not part of the text
    // Port 5000 is 0x1388, low byte first, directly after the 64-byte address field at offset 76.
    group.insert(group.end(), {0x88, 0x13});
    ConfigMulticast config;
    ASSERT_TRUE(read_config_multicast({group.data(), group.size()}, config, "test"));
    EXPECT_EQ(config.group, "239.1.2.3");
    EXPECT_EQ(config.port, 5000);

    const std::vector<uint8_t> migrate = hex_bytes(
        "1e 11 4a bf | 19 00 00 00 | 7c 00 00 00 | 00 00 00 00 | 07 00 00 00 | ef be ad de | 02");
    MigrateReply reply;
    ASSERT_TRUE(read_migrate_reply({migrate.data(), migrate.size()}, reply, "test"));
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.interval, 7u);
    EXPECT_EQ(reply.value, 0xdeadbeefu);
    EXPECT_EQ(reply.channel_index, 2);

    // Decodes the header of the migrate reply again on its own; the stated 0x19 is 25, which
    // equals 12 header bytes, three words and the channel byte.
    BodyHeader header;
    ASSERT_TRUE(read_body_header({migrate.data(), migrate.size()}, header, "test"));
    EXPECT_EQ(header.protocol_id, PROTOCOL_ID);
    EXPECT_EQ(header.length, 25u);
    EXPECT_EQ(header.id, uint32_t(V2_MIGRATE_REQUEST));
}

TEST(ControlMessages, SourceInfoWithAndWithoutBlock) {
    const std::vector<uint8_t> none = hex_bytes("1e 11 4a bf | 0d 00 00 00 | 6a 00 00 00 | 00");
    SourceInfoMessage message;
    // Preset to true so that the reader must actively clear it; otherwise a flag left over from an
    // earlier message would claim a block that did not come.
    message.has_info = true;
    ASSERT_TRUE(read_source_info({none.data(), none.size()}, message, "test"));
    EXPECT_FALSE(message.has_info);

    // Any non-zero byte announces the block.
    std::vector<uint8_t> with = hex_bytes("1e 11 4a bf | e5 04 00 00 | 6a 00 00 00 | 02");
    // The block is 1240 bytes after the 12 header bytes and the flag byte, 1253 in total, which is
    // the stated 0x04e5.
    with.resize(13 + 1240, 0);
    // Packet rate is the 16-bit value at block offset 740 (0x0400 is 1024), and on_demand()
    // depends on the last block byte, offset 1239, being 0x08. Both ends of that range are used,
    // so a shifted block layout fails.
    with[13 + 740] = 0x00;
    with[13 + 741] = 0x04;
    with[13 + 1239] = 0x08;
    ASSERT_TRUE(read_source_info({with.data(), with.size()}, message, "test"));
    EXPECT_TRUE(message.has_info);
    EXPECT_EQ(message.info.packet_rate, 1024);
    EXPECT_TRUE(message.info.on_demand());
}

TEST(ControlMessages, GroupWithoutNulIsRefused) {
    std::vector<uint8_t> group = hex_bytes("1e 11 4a bf | 4e 00 00 00 | 73 00 00 00");
    // Fills the address field to the brim with no terminator. The reader must stop looking at the
    // end of the field instead of running on into the port bytes.
    group.resize(12 + 64, 'g');
    group.insert(group.end(), {0x88, 0x13});
    ConfigMulticast config;
    config.group = "kept";
    LogCapture log(LOG_WARNING);
    EXPECT_FALSE(read_config_multicast({group.data(), group.size()}, config,
                                       "network_source::on_ravo_message"));
    // The refusal has to come before the group is assigned, so that the caller keeps its earlier
    // value.
    EXPECT_EQ(config.group, "kept");
    EXPECT_EQ(log.count("[W] network_source::on_ravo_message - V2_CONFIG_MULTICAST (115) group "
                        "address without NUL, dropped"),
              1u);

    // 63 characters and the NUL fill the field exactly.
    group[12 + 63] = 0;
    ASSERT_TRUE(read_config_multicast({group.data(), group.size()}, config, "test"));
    EXPECT_EQ(config.group, std::string(63, 'g'));
}

// Each server message, cut at every length short of what its reader takes.
struct Truncation {
    const char* name;
    // Expected in the warning text as "(id) too short"; 0 marks the bare header case, where no id
    // is looked for.
    uint32_t id;
    std::vector<uint8_t> bytes;
    // The shortest body the reader accepts. The loop cuts at 0 up to needed - 1, so this must be
    // the exact minimum and equal bytes.size().
    size_t needed;
    // Reads into a record full of sentinels; true when the reader accepted.
    std::function<bool(ReceivedBody, bool& untouched)> read;
};

TEST(ControlMessages, TruncatedMessagesAreRefusedAndNothingIsTaken) {
    std::vector<uint8_t> info = hex_bytes("1e 11 4a bf | e5 04 00 00 | 6a 00 00 00 | 01");
    info.resize(13 + 1240, 0x11);
    std::vector<uint8_t> group = hex_bytes("1e 11 4a bf | 4e 00 00 00 | 73 00 00 00 | 31 00");
    // Pads the field behind the text "1" and its NUL and also supplies the two port bytes,
    // reaching 78.
    group.resize(12 + 64 + 2, 0x22);

    const Truncation cases[] = {
        {"body header", 0, hex_bytes("1e 11 4a bf | 0c 00 00 00 | 76 00 00 00"), 12,
         [](ReceivedBody b, bool& untouched) {
             BodyHeader h;
             h.id = 7;
             const bool ok = read_body_header(b, h, "test");
             // Sentinels are put in some fields while others are checked against their defaults; a
             // reader that stored fields as it went would change at least one of them on a longer
             // cut.
             untouched = h.id == 7 && h.length == 0;
             return ok;
         }},
        {"keep-alive reply", V2_KEEP_ALIVE, keep_alive_reply(0), 60,
         [](ReceivedBody b, bool& untouched) {
             KeepAliveReply r;
             r.echoed_time = 99;
             const bool ok = read_keep_alive_reply(b, r, "test");
             untouched = r.echoed_time == 99 && r.net.words[0] == 0 && r.arq.words[4] == 0;
             return ok;
         }},
        {"stop", V2_STOP, hex_bytes("1e 11 4a bf | 0d 00 00 00 | 67 00 00 00 | 02"), 13,
         [](ReceivedBody b, bool& untouched) {
             uint8_t reason = 42;
             const bool ok = read_stop(b, reason, "test");
             untouched = reason == 42;
             return ok;
         }},
        {"source info", V2_SOURCE_INFO, info, 13 + 1240,
         [](ReceivedBody b, bool& untouched) {
             SourceInfoMessage m;
             m.info.duration = 99;
             const bool ok = read_source_info(b, m, "test");
             untouched = !m.has_info && m.info.duration == 99;
             return ok;
         }},
        {"config multicast", V2_CONFIG_MULTICAST, group, 78,
         [](ReceivedBody b, bool& untouched) {
             ConfigMulticast c;
             c.group = "kept";
             c.port = 9;
             const bool ok = read_config_multicast(b, c, "test");
             untouched = c.group == "kept" && c.port == 9;
             return ok;
         }},
        {"migrate reply", V2_MIGRATE_REQUEST,
         hex_bytes("1e 11 4a bf | 19 00 00 00 | 7c 00 00 00 | 01 00 00 00 | 07 00 00 00 |"
                   "08 00 00 00 | 02"),
         25,
         [](ReceivedBody b, bool& untouched) {
             MigrateReply r;
             r.status = 99;
             r.channel_index = 9;
             const bool ok = read_migrate_reply(b, r, "test");
             untouched = r.status == 99 && r.interval == 0 && r.channel_index == 9;
             return ok;
         }},
    };
    for (const Truncation& c : cases) {
        ASSERT_EQ(c.bytes.size(), c.needed) << c.name;
        bool untouched = false;
        // The uncut message must pass first, or the refusals below could come from a broken sample
        // rather than from its length.
        ASSERT_TRUE(c.read({c.bytes.data(), c.bytes.size()}, untouched)) << c.name;
        for (size_t n = 0; n < c.needed; ++n) {
            // Exactly n bytes on the heap, so that any read past them trips ASan.
            std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + n);
            // Made anew for each cut, so the expected count of one refers to this read alone.
            LogCapture log(LOG_WARNING);
            EXPECT_FALSE(c.read({cut.data(), cut.size()}, untouched)) << c.name << " " << n;
            EXPECT_TRUE(untouched) << c.name << " " << n;
            EXPECT_EQ(log.count("[W] test - "), 1u) << c.name << " " << n;
            if (c.id != 0) {
                EXPECT_EQ(log.count("(" + std::to_string(c.id) + ") too short"), 1u)
                    << c.name << " " << n;
            }
        }
    }
}

// A source information message whose has-info byte is 0 needs no block.
TEST(ControlMessages, SourceInfoWithoutBlockNeedsOnlyItsFlag) {
    std::vector<uint8_t> bytes(1452, 0x5A);
    const std::vector<uint8_t> head = hex_bytes("1e 11 4a bf | 0d 00 00 00 | 6a 00 00 00 | 00");
    std::memcpy(bytes.data(), head.data(), head.size());
    SourceInfoMessage message;
    // The view ends after the flag although the storage goes on with 5A bytes. A reader that took
    // the block anyway would not crash but would leave a non-zero duration behind.
    ASSERT_TRUE(read_source_info({bytes.data(), 13}, message, "test"));
    EXPECT_FALSE(message.has_info);
    EXPECT_EQ(message.info.duration, 0u);
}

}  // namespace

namespace {

// Lays text out as a fixed-width field with zeros behind it. The text must be shorter than width
// to keep a terminator, since resize would cut a longer one.
std::vector<uint8_t> text_field(const std::string& text, size_t width) {
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.resize(width, 0);
    return bytes;
}

// The shared starting point of the pull request tests: they change single fields of a copy, so
// altering a value here also changes the expected bytes in each of them.
PullRequest sample_pull_request() {
    PullRequest request;
    request.rtt = 100;
    // Sent twice at different widths: in full at offset 20 as 40 1f 01 00, and at offset 258 as 40
    // 1f alone, which reads back as 8000.
    request.max_latency = 0x00011F40;  // 73536: the low 16 bits go to 258
    const std::string node = "node-7", session = "sess", stream = "live/one";
    request.client_id = node_guid(node.data(), node.size());
    request.session_id = session_guid(session.data(), session.size());
    request.stream_id = stream_guid(stream.data(), stream.size());
    request.serialize = true;
    request.previous_ssrc = 0x11223344;
    request.resume_position = 12.5f;
    request.sender_time = 0x89abcdef;
    request.progressive = true;
    request.source_reconnect = true;
    request.file_transfer = false;
    request.cache_size = -1;
    request.channel_rate = 1500;
    return request;
}

TEST(ControlMessages, PullRequestMatchesHandWrittenBytes) {
    // The header states 0x0113, which is 275, the full size. After it come three words: 2, then
    // 0x33 derived from the round trip of 100, then the latency.
    std::vector<uint8_t> expected = hex_bytes(
        "1e 11 4a bf | 13 01 00 00 | 65 00 00 00 | 02 00 00 00 | 33 00 00 00 | 40 1f 01 00");
    const std::vector<uint8_t> node = text_field("node-7", 128);
    const std::vector<uint8_t> session = text_field("sess", 32);
    const std::vector<uint8_t> stream = text_field("live/one", 64);
    expected.insert(expected.end(), node.begin(), node.end());
    expected.insert(expected.end(), session.begin(), session.end());
    expected.insert(expected.end(), stream.begin(), stream.end());
    // This part starts at offset 248, after the 24 leading bytes and the text fields of 128, 32
    // and 64 bytes. It opens with the serialize byte, which is 02 for true rather than 01, and
    // ends with the two trailer bytes at 273.
    const std::vector<uint8_t> tail = hex_bytes(
        "02 | 44 33 22 11 | 00 00 48 41 | 00 | 40 1f | ef cd ab 89 | 01 | 01 | 00 | ff ff ff ff |"
        "02 00 | 17 0e");
    expected.insert(expected.end(), tail.begin(), tail.end());
    ASSERT_EQ(expected.size(), PULL_REQUEST_SIZE);

    Buffer buffer;
    const size_t n = write_pull_request(buffer.body(), sample_pull_request());
    ASSERT_EQ(n, PULL_REQUEST_SIZE);
    EXPECT_EQ(buffer.sent(n), expected);
    EXPECT_EQ(buffer.bytes[MESSAGE_BODY_OFFSET + n], 0xA5);

    // The older download request: the same layout with its own values.
    PullRequest older = sample_pull_request();
    older.resume_position = -1.0f;
    older.source_reconnect = false;
    older.channel_rate = 0;
    older.trailer[0] = older.trailer[1] = 0;
    Buffer old_buffer;
    ASSERT_EQ(write_pull_request(old_buffer.body(), older), PULL_REQUEST_SIZE);
    std::vector<uint8_t> old_expected = expected;
    // Only the changed fields move to zero: the resume position at 253 to 256 (-1 is sent as 0),
    // source_reconnect at 265, and the rate together with the trailer at 271 to 274. All other
    // bytes must equal the newer request.
    for (size_t i = 253; i < 257; ++i) old_expected[i] = 0;
    old_expected[265] = 0;
    for (size_t i = 271; i < 275; ++i) old_expected[i] = 0;
    EXPECT_EQ(old_buffer.sent(PULL_REQUEST_SIZE), old_expected);

    uint8_t small[PULL_REQUEST_SIZE - 1];
    EXPECT_EQ(write_pull_request({small, sizeof small}, older), 0u);
}

// Two fields are computed. The round trip is halved plus one: 100 gives 51 (0x33), 1 gives 1 and
// INT32_MAX gives 0x40000000, while 0 and negative values give 5. The channel rate adds 500 and
// divides by 1000, truncating toward zero: 1499 gives 1, 1500 gives 2, -1499 gives 0 and -1500
// gives -1.
TEST(ControlMessages, PullRequestDerivedFields) {
    const struct {
        const char* name;
        std::function<void(PullRequest&)> set;
        // Offset from the start of the body, matching the layout checked in the byte-for-byte
        // test.
        size_t offset;
        std::string bytes;
    } cases[] = {
        {"rtt unset", [](PullRequest& r) { r.rtt = -1; }, 16, "05 00 00 00"},
        {"rtt 0", [](PullRequest& r) { r.rtt = 0; }, 16, "05 00 00 00"},
        {"rtt 1", [](PullRequest& r) { r.rtt = 1; }, 16, "01 00 00 00"},
        {"rtt 100", [](PullRequest& r) { r.rtt = 100; }, 16, "33 00 00 00"},
        {"rtt largest", [](PullRequest& r) { r.rtt = INT32_MAX; }, 16, "00 00 00 40"},
        {"resume unset", [](PullRequest& r) { r.resume_position = -1.0f; }, 253, "00 00 00 00"},
        {"resume 0", [](PullRequest& r) { r.resume_position = 0.0f; }, 253, "00 00 00 00"},
        {"resume 12.5", [](PullRequest& r) { r.resume_position = 12.5f; }, 253, "00 00 48 41"},
        {"rate 1499", [](PullRequest& r) { r.channel_rate = 1499; }, 271, "01 00"},
        {"rate 1500", [](PullRequest& r) { r.channel_rate = 1500; }, 271, "02 00"},
        {"rate largest", [](PullRequest& r) { r.channel_rate = INT32_MAX; }, 271, "9c c4"},
        {"rate -1499", [](PullRequest& r) { r.channel_rate = -1499; }, 271, "00 00"},
        {"rate -1500", [](PullRequest& r) { r.channel_rate = -1500; }, 271, "ff ff"},
        {"cache unset", [](PullRequest& r) { r.cache_size = -1; }, 267, "ff ff ff ff"},
        {"no serialize", [](PullRequest& r) { r.serialize = false; }, 248, "00"},
        {"first connection", [](PullRequest& r) { r.previous_ssrc = 0; }, 249, "00 00 00 00"},
    };
    for (const auto& c : cases) {
        PullRequest request = sample_pull_request();
        c.set(request);
        Buffer buffer;
        ASSERT_EQ(write_pull_request(buffer.body(), request), PULL_REQUEST_SIZE) << c.name;
        const std::vector<uint8_t> expected = hex_bytes(c.bytes);
        const std::vector<uint8_t> sent = buffer.sent(PULL_REQUEST_SIZE);
        // Compares only as many bytes as the case lists, which also fixes the field's position.
        EXPECT_EQ(std::vector<uint8_t>(sent.begin() + c.offset, sent.begin() + c.offset + expected.size()),
                  expected)
            << c.name;
    }
}

TEST(ControlMessages, RepullAckAndPortTestMatchHandWrittenBytes) {
    Buffer ack;
    ASSERT_EQ(write_status_reply(ack.body(), V2_REPULL_SOURCE, 0), 16u);
    EXPECT_EQ(ack.sent(16), hex_bytes("1e 11 4a bf | 10 00 00 00 | 6e 00 00 00 | 00 00 00 00"));

    Buffer test;
    ASSERT_EQ(write_port_test(test.body(), 5004), 14u);
    EXPECT_EQ(test.sent(14), hex_bytes("1e 11 4a bf | 0e 00 00 00 | 6b 00 00 00 | 8c 13"));
    EXPECT_EQ(test.bytes[MESSAGE_BODY_OFFSET + 14], 0xA5);
}

// A pull reply of the full 1270 bytes over a pattern, so that every field
// read from the wrong place shows.
std::vector<uint8_t> pull_reply(uint32_t stated, uint8_t has_info) {
    // The longest form: 12 header bytes, status at 12, ssrc at 16, block flag at 20, block at 21
    // to 1260, echoed time at 1261, progressive at 1265 and maximum latency at 1266. The later
    // fields keep these offsets even when the flag is 0.
    std::vector<uint8_t> bytes(1270);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 7 + 3);
    const std::vector<uint8_t> head =
        hex_bytes("1e 11 4a bf | 00 00 00 00 | 65 00 00 00 | 00 00 00 00 | 0d d0 fe ca");
    std::copy(head.begin(), head.end(), bytes.begin());
    // The stated length is a parameter of its own and need not match the 1270 bytes built, so the
    // tests can make it disagree with the datagram.
    store_u32le(bytes.data() + 4, stated);
    bytes[20] = has_info;
    bytes[21 + 740] = 0x34;
    bytes[21 + 741] = 0x12;
    store_u32le(bytes.data() + 1261, 0x01020304);
    // Stored as 2, not 1, so the reader must treat non-zero as true.
    bytes[1265] = 2;
    store_u32le(bytes.data() + 1266, 0x00001388);
    return bytes;
}

// Exactly the first n bytes, on the heap, so that ASan sees a read past them.
std::vector<uint8_t> first_bytes(const std::vector<uint8_t>& bytes, size_t n) {
    return std::vector<uint8_t>(bytes.begin(), bytes.begin() + n);
}

TEST(ControlMessages, PullReplyOptionalFieldsFollowLengthAndDatagram) {
    // A status of 0 needs 21 bytes, or 1261 when the flag announces a block, counted in bytes that
    // arrived. The optional tail goes by the smaller of datagram and stated length: 1266 brings
    // the echo and progressive, 1270 also the maximum latency. For example, 1269 arrived with 1270
    // stated gives the echo but no latency, because its last byte is absent.
    const struct {
        size_t datagram;  // body bytes that arrived
        uint32_t stated;  // the body length field
        uint8_t has_info;
        bool accepted;
        bool echo;
        bool max_latency;
    } cases[] = {
        {16, 16, 0, false, false, false},
        {16, 16, 1, false, false, false},
        {21, 21, 0, true, false, false},
        {21, 21, 1, false, false, false},
        {1261, 1261, 0, true, false, false},
        {1261, 1261, 1, true, false, false},
        {1266, 1266, 0, true, true, false},
        {1266, 1266, 1, true, true, false},
        {1270, 1270, 0, true, true, true},
        {1270, 1270, 1, true, true, true},
        // A length field past the datagram: what did not arrive is absent.
        {1266, 1270, 1, true, true, false},
        {1261, 1270, 1, true, false, false},
        {1269, 1270, 0, true, true, false},
        // A datagram past the length field: its tail is not the server's.
        {1270, 1261, 1, true, false, false},
        {1270, 1266, 0, true, true, false},
        {1270, 1269, 0, true, true, false},
        // A stated length below the block does not hide it.
        {1270, 21, 1, true, false, false},
    };
    for (const auto& c : cases) {
        // Built in full and then cut, so every row has the same bytes at the same offsets.
        const std::vector<uint8_t> full = pull_reply(c.stated, c.has_info);
        const std::vector<uint8_t> bytes = first_bytes(full, c.datagram);
        PullReply reply;
        LogCapture log(LOG_WARNING);
        const bool read = read_pull_reply({bytes.data(), bytes.size()}, reply, "test");
        const std::string name = std::to_string(c.datagram) + "/" + std::to_string(c.stated) + "/" +
                                 std::to_string(c.has_info);
        ASSERT_EQ(read, c.accepted) << name;
        if (!read) {
            EXPECT_EQ(log.count("[W] test - SESSIONMGMT_PULL_SOURCE (101) too short"), 1u) << name;
            // A refused reply has no fields to compare, so the row ends once the warning has been
            // seen.
            continue;
        }
        EXPECT_EQ(reply.status, 0u) << name;
        EXPECT_EQ(reply.ssrc, 0xcafed00du) << name;
        EXPECT_EQ(reply.has_info, c.has_info != 0) << name;
        if (c.has_info) {
            // 0x1234 was placed at block offset 740; the stream type is compared with the fill
            // pattern at the block's last byte, so start and end of the block are both tied down.
            EXPECT_EQ(reply.info.packet_rate, 0x1234) << name;
            EXPECT_EQ(reply.info.streamType, full[21 + 1239]) << name;
        }
        EXPECT_EQ(reply.has_echo, c.echo) << name;
        // An absent field must read as 0, not as whatever bytes lie at its offset. In the rows
        // with a stated length below the datagram those bytes did arrive, and the reader still has
        // to ignore them.
        EXPECT_EQ(reply.echoed_time, c.echo ? 0x01020304u : 0u) << name;
        EXPECT_EQ(reply.progressive, c.echo) << name;
        EXPECT_EQ(reply.has_max_latency, c.max_latency) << name;
        EXPECT_EQ(reply.max_latency, c.max_latency ? 5000u : 0u) << name;
    }
}

// With a non-zero status 16 bytes are enough, while the table above refuses the same size with
// status 0. The reader must therefore look at the status before it settles how much it needs.
TEST(ControlMessages, RefusedPullReplyCarriesOnlyItsStatus) {
    for (uint32_t status : {1u, 6u, 7u, 10u, 12u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> bytes = hex_bytes("1e 11 4a bf | 10 00 00 00 | 65 00 00 00 | 00 00 00 00");
        store_u32le(bytes.data() + 12, status);
        PullReply reply;
        ASSERT_TRUE(read_pull_reply({bytes.data(), bytes.size()}, reply, "test")) << status;
        EXPECT_EQ(reply.status, status);
        EXPECT_EQ(reply.ssrc, 0u);
        EXPECT_FALSE(reply.has_info);
    }
}

TEST(ControlMessages, HostsEndAtTheirNulInsideTheDatagram) {
    const struct {
        const char* name;
        uint32_t id;
        std::string head;
        std::function<bool(ReceivedBody, std::string&)> read;
    } forms[] = {
        {"redirect", SESSIONMGMT_PULL_SOURCE, "1e 11 4a bf | 1d 00 00 00 | 65 00 00 00 | 07 00 00 00",
         [](ReceivedBody b, std::string& host) { return read_pull_redirect(b, host, "test"); }},
        {"re-pull", V2_REPULL_SOURCE, "1e 11 4a bf | 19 00 00 00 | 6e 00 00 00",
         [](ReceivedBody b, std::string& host) { return read_repull_source(b, host, "test"); }},
    };
    for (const auto& f : forms) {
        std::vector<uint8_t> bytes = hex_bytes(f.head);
        // Where the host text begins: offset 16 for the redirect, which has a status word after
        // the header, and 12 for the re-pull.
        const size_t text_at = bytes.size();
        const std::string server = "127.0.0.2";
        bytes.insert(bytes.end(), server.begin(), server.end());
        bytes.push_back(0);
        // Length up to and including the NUL. The extra bytes added next bring each body to its
        // stated length, 29 and 25.
        const size_t whole = bytes.size();
        bytes.insert(bytes.end(), {'x', 'y', 0});  // after the NUL: not part of the host

        std::string host;
        ASSERT_TRUE(f.read({bytes.data(), bytes.size()}, host)) << f.name;
        EXPECT_EQ(host, server) << f.name;
        // Here the datagram ends at the NUL and is shorter than the stated length, yet it is
        // accepted: the text is bounded by what arrived.
        ASSERT_TRUE(f.read({bytes.data(), whole}, host)) << f.name;
        EXPECT_EQ(host, server) << f.name;

        // An empty host is a host of its own.
        std::vector<uint8_t> empty(bytes.begin(), bytes.begin() + text_at);
        empty.push_back(0);
        ASSERT_TRUE(f.read({empty.data(), empty.size()}, host)) << f.name;
        EXPECT_EQ(host, "") << f.name;

        const std::string id = "(" + std::to_string(f.id) + ")";
        // Each cut ends before the NUL, so all of them must fail and leave the host as it was.
        for (size_t n = 0; n < whole; ++n) {
            const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + n);
            host = "kept";
            LogCapture log(LOG_WARNING);
            EXPECT_FALSE(f.read({cut.data(), cut.size()}, host)) << f.name << " " << n;
            EXPECT_EQ(host, "kept") << f.name << " " << n;
            EXPECT_EQ(log.count("[W] test - "), 1u) << f.name << " " << n;
            // Two different refusals: up to text_at there is not a single text byte and the
            // message counts as too short; from one byte more on there is text but no terminator.
            EXPECT_EQ(log.count(n <= text_at ? id + " too short" : id + " host without NUL"), 1u)
                << f.name << " " << n;
        }
    }
}

// The reader reports an unfamiliar protocol id through protocol_known() instead of refusing the
// message, so the caller decides. The result is likewise passed on as it came, 0xFFFFFFFF
// included.
TEST(ControlMessages, PortTestReplyKeepsWhatTheServerSaid) {
    const struct {
        std::string bytes;
        uint32_t protocol_id;
        bool known;
        uint32_t result;
        uint16_t port;
    } cases[] = {
        {"1e 11 4a bf | 12 00 00 00 | 6b 00 00 00 | 00 00 00 00 | 8c 13", PROTOCOL_ID, true, 0, 5004},
        {"1f 11 4a bf | 12 00 00 00 | 6b 00 00 00 | 01 00 00 00 | 8d 13", DOWNLOAD_PROTOCOL_ID, true, 1,
         5005},
        {"20 11 4a bf | 12 00 00 00 | 6b 00 00 00 | 00 00 00 00 | 8c 13", 0xBF4A1120, false, 0, 5004},
        // Bytes after the port, and a length field that lies, change nothing.
        {"1e 11 4a bf | 00 00 00 00 | 6b 00 00 00 | ff ff ff ff | 01 00 | 99 99", PROTOCOL_ID, true,
         0xFFFFFFFF, 1},
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> bytes = hex_bytes(c.bytes);
        PortTestReply reply;
        ASSERT_TRUE(read_port_test_reply({bytes.data(), bytes.size()}, reply, "test")) << c.bytes;
        EXPECT_EQ(reply.protocol_id, c.protocol_id) << c.bytes;
        EXPECT_EQ(reply.protocol_known(), c.known) << c.bytes;
        EXPECT_EQ(reply.id, uint32_t(V2_PORT_TEST)) << c.bytes;
        EXPECT_EQ(reply.result, c.result) << c.bytes;
        EXPECT_EQ(reply.port, c.port) << c.bytes;
    }
}

// Each further form, cut at every length short of what its reader takes.
TEST(ControlMessages, TruncatedPullAndPortTestRepliesAreRefused) {
    // The minimum depends on the contents: 1261 with a block, 21 without one and 16 for a non-zero
    // status. Each sample is exactly its minimum, so the cuts also cross the smaller thresholds; a
    // 1261-byte reply cut to 21 must still be refused, because its flag promises a block.
    const Truncation cases[] = {
        {"pull reply with block", SESSIONMGMT_PULL_SOURCE,
         first_bytes(pull_reply(1261, 1), 1261), 1261,
         [](ReceivedBody b, bool& untouched) {
             PullReply r;
             r.ssrc = 99;
             r.info.duration = 99;
             const bool ok = read_pull_reply(b, r, "test");
             // The ssrc and duration sentinels matter for cuts between 21 and 1260 bytes: the ssrc
             // has arrived by then, but it may not be stored while the block is incomplete.
             untouched = r.status == 0 && r.ssrc == 99 && !r.has_info && r.info.duration == 99;
             return ok;
         }},
        {"pull reply without block", SESSIONMGMT_PULL_SOURCE,
         first_bytes(pull_reply(21, 0), 21), 21,
         [](ReceivedBody b, bool& untouched) {
             PullReply r;
             r.status = 99;
             const bool ok = read_pull_reply(b, r, "test");
             untouched = r.status == 99 && r.ssrc == 0;
             return ok;
         }},
        {"refused pull reply", SESSIONMGMT_PULL_SOURCE,
         hex_bytes("1e 11 4a bf | 10 00 00 00 | 65 00 00 00 | 05 00 00 00"), 16,
         [](ReceivedBody b, bool& untouched) {
             PullReply r;
             r.status = 99;
             const bool ok = read_pull_reply(b, r, "test");
             untouched = r.status == 99;
             return ok;
         }},
        {"port test reply", V2_PORT_TEST,
         hex_bytes("1e 11 4a bf | 12 00 00 00 | 6b 00 00 00 | 00 00 00 00 | 8c 13"), 18,
         [](ReceivedBody b, bool& untouched) {
             PortTestReply r;
             r.result = 99;
             r.port = 9;
             const bool ok = read_port_test_reply(b, r, "test");
             untouched = r.protocol_id == 0 && r.result == 99 && r.port == 9;
             return ok;
         }},
    };
    for (const Truncation& c : cases) {
        ASSERT_EQ(c.bytes.size(), c.needed) << c.name;
        bool untouched = false;
        ASSERT_TRUE(c.read({c.bytes.data(), c.bytes.size()}, untouched)) << c.name;
        for (size_t n = 0; n < c.needed; ++n) {
            std::vector<uint8_t> cut(c.bytes.begin(), c.bytes.begin() + n);
            LogCapture log(LOG_WARNING);
            EXPECT_FALSE(c.read({cut.data(), cut.size()}, untouched)) << c.name << " " << n;
            EXPECT_TRUE(untouched) << c.name << " " << n;
            // All cases here have a real id, so the warning text is checked without the exception
            // made for the bare header.
            EXPECT_EQ(log.count("(" + std::to_string(c.id) + ") too short"), 1u) << c.name << " " << n;
        }
    }
}

}  // namespace
