/*
 * Checks the helpers that build outgoing messages in pooled buffers and find the body of received
 * ones. Both leave the first 12 bytes to the transport header, and a buffer's length counts those
 * 12 bytes too. Buffers are released by hand at the end of each test.
 */
#include "sources/message_buffer.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log.h"
#include "support/hex.h"
#include "support/log_capture.h"

namespace {

std::shared_ptr<CBufferPool> network_pool(uint32_t buffers) {
    auto pool = std::make_shared<CBufferPool>(1452, 0);
    pool->set_size(buffers);
    return pool;
}

TEST(MessageBuffer, WritesAfterTheTransportHeaderAndSetsTheLength) {
    auto pool = network_pool(1);
    CBuffer* buffer = take_message_buffer(*pool, "network_source::seek");
    ASSERT_NE(buffer, nullptr);
    // The fill pattern shows afterwards that the write left the 12 header bytes alone.
    std::memset(buffer->data, 0xA5, buffer->capacity);
    ASSERT_TRUE(write_message(*buffer, write_seek, 12.5f));
    // 12 header bytes plus a 16-byte body of four words, the last being 12.5 as a little-endian
    // float.
    EXPECT_EQ(buffer->length, 28u);
    EXPECT_EQ(std::vector<uint8_t>(buffer->data, buffer->data + 12), std::vector<uint8_t>(12, 0xA5));
    EXPECT_EQ(std::vector<uint8_t>(buffer->data + 12, buffer->data + 28),
              hex_bytes("1e 11 4a bf | 10 00 00 00 | 72 00 00 00 | 00 00 48 41"));

    // The histogram's and stop multicast's lengths count what goes out.
    uint16_t bins[HISTOGRAM_BINS] = {};
    ASSERT_TRUE(write_message(*buffer, write_arq_histogram, bins));
    EXPECT_EQ(buffer->length, 230u);
    ASSERT_TRUE(write_message(*buffer, write_stop_multicast));
    EXPECT_EQ(buffer->length, 24u);

    MigrateRequest too_long;
    too_long.name.assign(MIGRATE_NAME_MAX + 1, 'x');
    EXPECT_FALSE(write_message(*buffer, write_migrate_request, too_long));
    // A refused message leaves the length of the last good one in place.
    EXPECT_EQ(buffer->length, 24u);
    buffer->release();
}

TEST(MessageBuffer, EmptyPoolLogsNoBuffers) {
    auto pool = network_pool(1);
    CBuffer* held = pool->GetBuffer();
    ASSERT_NE(held, nullptr);
    LogCapture log(LOG_ERROR);
    EXPECT_EQ(take_message_buffer(*pool, "network_source::pause"), nullptr);
    EXPECT_EQ(log.count("[E] network_source::pause - NO BUFFERS!!"), 1u);
    held->release();
}

TEST(MessageBuffer, ReceivedBodyIsTheDatagramAfterItsHeader) {
    auto pool = network_pool(1);
    CBuffer* buffer = pool->GetBuffer();
    ASSERT_NE(buffer, nullptr);
    buffer->length = 25;
    ReceivedBody body = received_body(*buffer);
    EXPECT_EQ(body.data, buffer->data + 12);
    EXPECT_EQ(body.size, 13u);
    // With an offset of 4 the body begins at 4 + 12 = 16 and has 21 - 12 = 9 bytes.
    buffer->addOffset(4);
    buffer->length = 21;
    body = received_body(*buffer);
    EXPECT_EQ(body.data, buffer->data + 16);
    EXPECT_EQ(body.size, 9u);
    // Shorter than the transport header, or past the storage: no body.
    buffer->length = 11;
    EXPECT_EQ(received_body(*buffer).size, 0u);
    // The offset of 4 still applies, so 4 + 1452 runs past the 1452 bytes of storage.
    buffer->length = 1452;
    EXPECT_EQ(received_body(*buffer).size, 0u);
    buffer->release();
}

}  // namespace
