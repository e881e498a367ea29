// The download request and its reply against hand-written bytes.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "sources/control_messages.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A message buffer as the pool hands it out: 1452 bytes of stale content.
struct Buffer {
    Bytes bytes = Bytes(1452, 0xA5);
    MessageBody body() { return {bytes.data() + MESSAGE_BODY_OFFSET, bytes.size() - MESSAGE_BODY_OFFSET}; }
    Bytes sent(size_t n) const {
        return Bytes(bytes.begin() + MESSAGE_BODY_OFFSET, bytes.begin() + MESSAGE_BODY_OFFSET + n);
    }
};

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes text_field(const std::string& text, size_t width) {
    Bytes bytes(text.begin(), text.end());
    bytes.resize(width, 0);
    return bytes;
}

DownloadRequest sample_request() {
    DownloadRequest request;
    request.max_latency = 3000;
    request.rtt = -1;
    request.adaptive_latency = true;
    request.stream_id = stream_guid("b.ts", 4);
    request.session_id = session_guid("sess", 4);
    request.previous_ssrc = 0x11223344;
    request.speed = 1;
    request.cache_size = -1;
    request.sender_time = 0x89abcdef;
    request.path = "a/b.ts";
    return request;
}

TEST(DownloadMessages, RequestMatchesHandWrittenBytes) {
    Bytes expected = hex_bytes("1f 11 4a bf | da 00 00 00 | 7b 00 00 00 | b8 0b 00 00 | 0a 00 00 00 | 00 00 00 00 | 01");
    append(expected, text_field("b.ts", 64));
    append(expected, Bytes(64, 0));
    append(expected, text_field("sess", 32));
    append(expected, hex_bytes("00 | 44 33 22 11 | 00 00 00 00 00 00 00 00 | 01 | ff ff ff ff | ef cd ab 89 |"
                               "17 0e | 07 00 | 61 2f 62 2e 74 73 00"));
    ASSERT_EQ(expected.size(), 218u);

    Buffer buffer;
    const size_t n = write_download_request(buffer.body(), sample_request());
    ASSERT_EQ(n, 218u);
    EXPECT_EQ(buffer.sent(n), expected);
    EXPECT_EQ(buffer.bytes[MESSAGE_BODY_OFFSET + n], 0xA5);
}

TEST(DownloadMessages, RequestFields) {
    const struct {
        const char* name;
        int32_t rtt;
        bool serialize;
        uint8_t speed;
        int32_t cache_size;
        std::string rtt_bytes, serialize_byte, speed_byte, cache_bytes;
    } cases[] = {
        {"rtt 0", 0, false, 0, 0, "0a 00 00 00", "00", "00", "00 00 00 00"},
        {"rtt negative", -40, false, 2, 1 << 20, "0a 00 00 00", "00", "02", "00 00 10 00"},
        {"rtt 1", 1, true, 1, 0x7FFFFFFF, "01 00 00 00", "02", "01", "ff ff ff 7f"},
        {"rtt 120", 120, false, 0, -2, "78 00 00 00", "00", "00", "fe ff ff ff"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        DownloadRequest request = sample_request();
        request.rtt = k.rtt;
        request.serialize = k.serialize;
        request.speed = k.speed;
        request.cache_size = k.cache_size;
        Buffer buffer;
        ASSERT_EQ(write_download_request(buffer.body(), request), 218u);
        const Bytes sent = buffer.sent(218);
        EXPECT_EQ(Bytes(sent.begin() + 16, sent.begin() + 20), hex_bytes(k.rtt_bytes));
        EXPECT_EQ(Bytes(sent.begin() + 185, sent.begin() + 186), hex_bytes(k.serialize_byte));
        EXPECT_EQ(Bytes(sent.begin() + 198, sent.begin() + 199), hex_bytes(k.speed_byte));
        EXPECT_EQ(Bytes(sent.begin() + 199, sent.begin() + 203), hex_bytes(k.cache_bytes));
    }
}

TEST(DownloadMessages, PathOf1023BytesFitsAndLongerIsRefused) {
    DownloadRequest request = sample_request();
    request.path = std::string(1023, 'p');
    Buffer buffer;
    ASSERT_EQ(write_download_request(buffer.body(), request), 1235u);
    const Bytes sent = buffer.sent(1235);
    EXPECT_EQ(Bytes(sent.begin() + 4, sent.begin() + 8), hex_bytes("d3 04 00 00"));
    EXPECT_EQ(Bytes(sent.begin() + 209, sent.begin() + 211), hex_bytes("00 04"));
    EXPECT_EQ(sent[210 + 1023], 'p');
    EXPECT_EQ(sent[211 + 1023], 0);
    EXPECT_EQ(MESSAGE_BODY_OFFSET + 1235, 1247u);

    LogCapture log(LOG_ERROR);
    request.path.push_back('p');
    Buffer refused;
    EXPECT_EQ(write_download_request(refused.body(), request), 0u);
    EXPECT_EQ(log.count("write_download_request - path of 1024 bytes refused"), 1u);
    // A buffer that cannot take the whole message is refused too.
    request.path = "a/b.ts";
    uint8_t small[217];
    EXPECT_EQ(write_download_request({small, sizeof small}, request), 0u);
}

// Every field distinct, so that a field read from a neighbour's offset shows.
const char* const ACCEPTED =
    "1e 11 4a bf | 30 00 00 00 | 7b 00 00 00 | 00 00 00 00 | 01 02 03 04 | 40 9c |"
    "00 00 10 00 | 20 4e 00 00 | 11 12 13 14 | 21 22 23 24 | 4c fa ff ff | 02 | 78 56 34 12 | 0e";

TEST(DownloadMessages, AcceptedReplyFields) {
    const Bytes bytes = hex_bytes(ACCEPTED);
    ASSERT_EQ(bytes.size(), DOWNLOAD_REPLY_SIZE);
    DownloadReply reply;
    ASSERT_TRUE(read_download_reply({bytes.data(), bytes.size()}, reply, "test"));
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(reply.ssrc, 0x04030201u);
    EXPECT_EQ(reply.packet_rate, 40000);
    EXPECT_EQ(reply.cache_hint, 1u << 20);
    EXPECT_EQ(reply.max_latency, 20000u);
    EXPECT_EQ(reply.pair[0], 0x14131211u);
    EXPECT_EQ(reply.pair[1], 0x24232221u);
    EXPECT_EQ(reply.duration_ms, -1460);
    EXPECT_EQ(reply.speed, 2);
    EXPECT_EQ(reply.echoed_time, 0x12345678u);
    EXPECT_EQ(reply.stream_type, 0x0e);

    // Bytes after the last field are the server's business.
    Bytes longer = bytes;
    longer.resize(300, 0xEE);
    DownloadReply padded;
    ASSERT_TRUE(read_download_reply({longer.data(), longer.size()}, padded, "test"));
    EXPECT_EQ(padded.stream_type, 0x0e);
}

TEST(DownloadMessages, AcceptedReplyCutAtAnyFieldIsRefusedAndNothingTaken) {
    // The bytes past each cut hold a pattern: a read beyond the datagram
    // would take it, and ASan sees any read past the exact-size copy.
    Bytes full(1452, 0x5C);
    const Bytes accepted = hex_bytes(ACCEPTED);
    std::copy(accepted.begin(), accepted.end(), full.begin());
    for (size_t cut : {0u, 11u, 12u, 15u, 16u, 20u, 22u, 26u, 30u, 38u, 42u, 43u, 47u}) {
        SCOPED_TRACE(cut);
        const Bytes exact(full.begin(), full.begin() + cut);
        DownloadReply reply;
        reply.status = 0xDEAD;
        reply.ssrc = 0xBEEF;
        LogCapture log(LOG_WARNING);
        EXPECT_FALSE(read_download_reply({exact.data(), exact.size()}, reply, "test"));
        EXPECT_EQ(reply.status, 0xDEADu);
        EXPECT_EQ(reply.ssrc, 0xBEEFu);
        EXPECT_EQ(log.count("test - V2_DOWNLOAD_SOURCE (123) too short: " + std::to_string(cut) + " body bytes of " +
                            std::to_string(cut < 16 ? 16 : 48) + ", dropped"),
                  1u);
    }
}

TEST(DownloadMessages, OtherStatusesNeedOnlyTheirStatus) {
    for (const char* status : {"02 00 00 00", "01 00 00 00", "0a 00 00 00", "ff ff ff ff"}) {
        SCOPED_TRACE(status);
        const Bytes bytes = hex_bytes(std::string("1e 11 4a bf | 10 00 00 00 | 7b 00 00 00 |") + status);
        DownloadReply reply;
        reply.ssrc = 0xBEEF;
        ASSERT_TRUE(read_download_reply({bytes.data(), bytes.size()}, reply, "test"));
        EXPECT_EQ(reply.status, uint32_t(bytes[12] | bytes[13] << 8 | bytes[14] << 16 | uint32_t(bytes[15]) << 24));
        EXPECT_EQ(reply.ssrc, 0xBEEFu);
    }
}

}  // namespace
