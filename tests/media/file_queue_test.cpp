/*
 * Runs file_queue, a packet queue that keeps its payloads in a stdio file, against files that
 * work, refuse writes, refuse reads or have been cut short. The fixture passes itself to create as
 * the provider, so buffers for reading come from the same small pool that the inserts draw on.
 * Payloads are computed from the packet index, which lets a test recognise a packet wherever it
 * turns up. Several tests destroy the queue and then count the free buffers, so a reference kept
 * on an error path shows as a number below 8.
 */
#include "media/file_queue.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"
#include "media/progressive_queue_provider.h"
#include "support/log_capture.h"
#include "support/pool_probe.h"

namespace {

constexpr uint32_t kSlot = progressive_queue::kSlotSize;

class FileQueueTest : public ::testing::Test, public progressive_queue_provider {
protected:
    void SetUp() override { m_pool->set_size(8); }
    // Only a file opened through named_file is closed here. Tests that use tmpfile or /dev/full
    // close their own stream, after the queue that writes to it is gone.
    void TearDown() override {
        if (m_file) std::fclose(m_file);
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }

    CBuffer* get_read_buffer() override { return m_pool->GetBuffer(); }

    // A cache file that the test can also reach by name; mode as for fopen.
    FILE* named_file(const char* mode) {
        // mkstemp writes the final name over the six X's in place, so it needs a writable string.
        // Its descriptor is closed at once because fopen opens the file again by name, in the mode
        // under test.
        std::string pattern = ::testing::TempDir() + "kest_cache_XXXXXX";
        const int fd = ::mkstemp(&pattern[0]);
        EXPECT_GE(fd, 0);
        ::close(fd);
        m_path = pattern;
        m_file = std::fopen(m_path.c_str(), mode);
        EXPECT_NE(m_file, nullptr);
        return m_file;
    }

    static std::vector<uint8_t> payload_of(int32_t index, size_t size = 1332) {
        std::vector<uint8_t> bytes(size);
        // The value wraps at 256: index 10 starts at 130 and reaches 0 at byte 42. Neighbouring
        // indices differ by 13 in every byte, so a packet read from the wrong slot cannot match.
        // Indices 256 apart would give equal payloads.
        for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(index * 13 + int32_t(i) * 3);
        return bytes;
    }

    // The release drops the test's own reference whether or not the packet was stored, so whatever
    // is missing from the pool afterwards is held by the queue.
    bool insert(progressive_queue& q, int32_t index) {
        CBuffer* buf = buffer_with(*m_pool, payload_of(index));
        const bool stored = q.insert(index, index * 10, buf);
        buf->release();
        return stored;
    }

    std::shared_ptr<CBufferPool> m_pool = std::make_shared<CBufferPool>(kSlot, uint16_t(0));
    FILE* m_file = nullptr;
    std::string m_path;
};

TEST_F(FileQueueTest, NoFileOrNoSlotGivesNoQueue) {
    LogCapture log(LOG_ERROR);
    EXPECT_EQ(file_queue::create(10 * kSlot, this, false, false, nullptr), nullptr);
    EXPECT_EQ(log.count("file_queue - no cache file"), 1u);
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // One byte less than a slot leaves room for no packet, and create gives null. The test still
    // closes the file itself.
    EXPECT_EQ(file_queue::create(kSlot - 1, this, false, false, f), nullptr);
    std::fclose(f);
}

TEST_F(FileQueueTest, PacketsComeBackInIndexOrderFromTheirSlots) {
    FILE* f = named_file("w+b");
    auto q = file_queue::create(4 * kSlot, this, false, false, f);
    ASSERT_NE(q, nullptr);
    // With four slots the indices 9, 11, 10 and 12 land in slots 1, 3, 2 and 0. The order covers
    // both a packet that arrives late and the wrap back to slot 0.
    for (int32_t i : {9, 11, 10, 12}) ASSERT_TRUE(insert(*q, i));
    // Index 10 of four slots sits at byte 2 x 1452 of the file.
    std::vector<uint8_t> on_disk(1332);
    // A second stream sees only what has left the buffer of the first one. The test does not
    // flush, so the payload must have reached the file by the time insert returns.
    std::FILE* look = std::fopen(m_path.c_str(), "rb");
    ASSERT_NE(look, nullptr);
    std::fseek(look, 2 * kSlot, SEEK_SET);
    ASSERT_EQ(std::fread(on_disk.data(), 1, on_disk.size(), look), on_disk.size());
    std::fclose(look);
    EXPECT_EQ(on_disk, payload_of(10));
    for (int32_t i = 9; i <= 12; ++i) {
        CBuffer* out = q->pop();
        ASSERT_NE(out, nullptr) << i;
        EXPECT_EQ(payload_bytes(out), payload_of(i)) << i;
        out->release();
    }
    q.reset();
    // The file stays the client's to close.
    EXPECT_EQ(std::fflush(f), 0);
    EXPECT_EQ(free_buffers(*m_pool), 8u);
}

TEST_F(FileQueueTest, SlotsPastTwoGibibytes) {
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // Slot 1500000 starts at byte 2178000000, past 2^31.
    const int32_t index = 1500000;
    // kSlot is unsigned, so the product is computed in 32 unsigned bits: 1500001 x 1452 =
    // 2178001452 fits there, but would overflow a signed int.
    auto q = file_queue::create((index + 1) * kSlot, this, false, false, f);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(insert(*q, index));
    // The size through 64-bit offsets too: a 32-bit stat cannot hold it.
    ASSERT_EQ(fseeko64(f, 0, SEEK_END), 0);
    EXPECT_EQ(int64_t(ftello64(f)), int64_t(index) * kSlot + 1332);
    CBuffer* out = q->pop();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(payload_bytes(out), payload_of(index));
    out->release();
    q.reset();
    std::fclose(f);
}

TEST_F(FileQueueTest, FailedWriteLosesThatPacket) {
    // Writes to /dev/full fail for lack of space. Mode r+b opens the existing device for reading
    // and writing without trying to create or truncate it.
    FILE* full = std::fopen("/dev/full", "r+b");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full";
    auto q = file_queue::create(4 * kSlot, this, false, false, full);
    LogCapture log(LOG_ERROR);
    EXPECT_FALSE(insert(*q, 5));
    // Index 5 of four slots is slot 1. The failure has to be noticed inside insert: a buffered
    // fwrite could accept all 1332 bytes and fail only at a later flush.
    EXPECT_EQ(log.count("[E] file_queue::write - wrote 0 of 1332 bytes at slot 1"), 1u);
    EXPECT_EQ(q->pop(), nullptr);
    EXPECT_EQ(q->time_at(5), -1) << "the slot stays empty";
    long first = 0, last = 0, max = 0;
    q->buffer_status(first, last, max);
    EXPECT_EQ(last, 4) << "the run does not count the lost packet";
    q.reset();
    std::fclose(full);
    EXPECT_EQ(free_buffers(*m_pool), 8u);
}

TEST_F(FileQueueTest, FailedReadHandsOutNothingAndMovesOn) {
    // Written fine, but the file cannot be read back.
    FILE* f = named_file("wb");
    auto q = file_queue::create(4 * kSlot, this, false, false, f);
    for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(insert(*q, i));
    LogCapture log(LOG_ERROR);
    EXPECT_EQ(q->pop(), nullptr);
    EXPECT_EQ(log.count("file_queue::read - read 0 of 1332 bytes at slot 0: read error"), 1u);
    // A null from pop does not mean that the queue is empty: the unreadable packet 0 has been
    // passed over and packet 1 is next.
    EXPECT_EQ(q->first(), 1);
    q.reset();
    EXPECT_EQ(free_buffers(*m_pool), 8u);
}

TEST_F(FileQueueTest, ShortReadIsNeverHandedOutAsThePacket) {
    FILE* f = named_file("w+b");
    auto q = file_queue::create(4 * kSlot, this, false, false, f);
    for (int32_t i = 0; i < 3; ++i) ASSERT_TRUE(insert(*q, i));
    // Slot 1 keeps 500 of its 1332 bytes; slot 2 is gone.
    ASSERT_EQ(::ftruncate(::fileno(f), kSlot + 500), 0);
    LogCapture log(LOG_ERROR);
    CBuffer* out = q->pop();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(payload_bytes(out), payload_of(0));
    out->release();
    EXPECT_EQ(q->pop(), nullptr);
    EXPECT_EQ(q->pop(), nullptr);
    EXPECT_EQ(log.count("file_queue::read - read 500 of 1332 bytes at slot 1: end of file"), 1u);
    EXPECT_EQ(log.count("file_queue::read - read 0 of 1332 bytes at slot 2: end of file"), 1u);
    // Later packets are written and read again.
    ASSERT_TRUE(insert(*q, 3));
    out = q->pop();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(payload_bytes(out), payload_of(3));
    out->release();
    q.reset();
    EXPECT_EQ(free_buffers(*m_pool), 8u);
}

}  // namespace
