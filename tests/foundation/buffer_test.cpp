#include "foundation/buffer.h"

#include <cstring>

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

TEST(CBuffer, OwnBufferStartsEmptyAndUnreferenced) {
    CBuffer buffer(1452);
    EXPECT_TRUE(buffer.owns_data);
    EXPECT_EQ(buffer.capacity, 1452u);
    EXPECT_EQ(buffer.offset, 0u);
    EXPECT_EQ(buffer.getPayloadLength(), 0u);
    EXPECT_EQ(buffer.refcount.load(), 0u);
    EXPECT_EQ(buffer.pool, nullptr);
    // The storage is usable over its whole capacity (ASan checks the bounds).
    std::memset(buffer.data, 0xA5, buffer.capacity);
}

TEST(CBuffer, ForeignStorageIsNotOwned) {
    uint8_t storage[32];
    CBuffer buffer(storage, sizeof storage);
    EXPECT_FALSE(buffer.owns_data);
    EXPECT_EQ(buffer.data, storage);
    EXPECT_EQ(buffer.capacity, 32u);
}

TEST(CBuffer, AddOffsetMovesBothWaysAndKeepsLength) {
    CBuffer buffer(64);
    buffer.length = 40;
    buffer.addOffset(12);
    EXPECT_EQ(buffer.offset, 12u);
    buffer.addOffset(-4);
    EXPECT_EQ(buffer.offset, 8u);
    EXPECT_EQ(buffer.getPayloadLength(), 40u);
}

TEST(CBuffer, EveryReferenceNeedsItsRelease) {
    CBuffer buffer(16);
    buffer.addRef();
    buffer.addRef();
    buffer.addRef();
    buffer.addOffset(5);
    EXPECT_EQ(buffer.release(), 2u);
    EXPECT_EQ(buffer.release(), 1u);
    EXPECT_EQ(buffer.offset, 5u);
    EXPECT_EQ(buffer.release(), 0u);
    EXPECT_EQ(buffer.offset, 0u);
}

TEST(CBuffer, ReleaseOfAnUnreferencedBufferIsRefused) {
    LogCapture log;
    CBuffer buffer(16);
    EXPECT_EQ(buffer.release(), 0u);
    EXPECT_EQ(buffer.refcount.load(), 0u);
    EXPECT_EQ(log.count("[E] CBuffer::release - buffer is not referenced"), 1u);
}

}  // namespace
