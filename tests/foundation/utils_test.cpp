/*
 * Checks the utility functions for checksums, time, dynamic libraries and the host name against
 * fixed values or the system's own answer. The time tests set a fake clock, which their fixture
 * switches off again, except for the sleep test, which measures real time.
 */
#include "foundation/utils.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "foundation/clock.h"

namespace {

struct ChecksumCase {
    std::vector<uint8_t> bytes;
    uint32_t sum32;
    int sum16;
};

TEST(Checksum, Table) {
    // The bytes are summed as little-endian words, with a short tail filled up by zeros, and
    // carries out of the top are dropped. For the five-byte case, 0x64636261 + 0x65 = 0x646362C6.
    // In 16 bits, 0xFFFF + 2 leaves 1.
    const ChecksumCase cases[] = {
        {{}, 0, 0},
        {{0x61, 0x62, 0x63}, 0x00636261, 0x62C4},
        {{0x61, 0x62, 0x63, 0x64}, 0x64636261, (0x6261 + 0x6463) & 0xFFFF},
        {{0x61, 0x62, 0x63, 0x64, 0x65}, 0x646362C6, (0x6261 + 0x6463 + 0x65) & 0xFFFF},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x00, 0x00}, 1, (0xFFFF + 0xFFFF + 2) & 0xFFFF},
        {{0xFF, 0xFF, 0x02, 0x00}, 0x0002FFFF, 1},
    };
    for (const ChecksumCase& c : cases) {
        // The bytes sit at an odd address so that an aligned-word read would trap on MIPS.
        std::vector<uint8_t> storage(c.bytes.size() + 1);
        std::copy(c.bytes.begin(), c.bytes.end(), storage.begin() + 1);
        EXPECT_EQ(Utils::Encryption::Checksum(storage.data() + 1, int(c.bytes.size())), c.sum32);
        EXPECT_EQ(Utils::Encryption::Checksum16(storage.data() + 1, int(c.bytes.size())), c.sum16);
    }
}

TEST(Checksum, ReadsNoByteBeyondLength) {
    const uint8_t bytes[] = {0x01, 0x02, 0xAA, 0xBB};
    // Reading a whole word here would give 0xBBAA0201, so the two trailing bytes expose any read
    // past the length.
    EXPECT_EQ(Utils::Encryption::Checksum(bytes, 2), 0x0201u);
    EXPECT_EQ(Utils::Encryption::Checksum16(bytes, 1), 0x01);
}

class TimeUtilsTest : public ::testing::Test {
protected:
    void TearDown() override { FakeClock::disable(); }
};

TEST_F(TimeUtilsTest, TickCountWrapsAt2To32Milliseconds) {
    // 4294967295.999 milliseconds, cut to 2^32 - 1. One microsecond more completes the next
    // millisecond and the 32-bit count starts again at 0.
    FakeClock::enable(0, 4294967LL * 1000000 + 295999);
    EXPECT_EQ(Utils::TimeUtils::getTickCount(), 4294967295u);
    FakeClock::set_wall_us(4294967LL * 1000000 + 296000);
    EXPECT_EQ(Utils::TimeUtils::getTickCount(), 0u);
    FakeClock::set_wall_us(1766750000LL * 1000000 + 123456);
    EXPECT_EQ(Utils::TimeUtils::getTickCount(), uint32_t(1766750000123ULL));
}

TEST_F(TimeUtilsTest, CountersFollowTheWallClockBackwards) {
    FakeClock::enable(0, 1000000000LL * 1000000 + 5);
    EXPECT_EQ(Utils::TimeUtils::queryPerformanceCounter(), 1000000000LL * 1000000 + 5);
    EXPECT_EQ(Utils::TimeUtils::queryPerformanceFrequency(), 1000000u);
    uint32_t before = Utils::TimeUtils::getTickCount();
    FakeClock::set_wall_us(999999999LL * 1000000);
    EXPECT_LT(Utils::TimeUtils::queryPerformanceCounter(), 1000000000LL * 1000000);
    // Unsigned subtraction gives the right distance even when the count wraps between two
    // readings. The extra 5 microseconds vanish in the cut to milliseconds, leaving exactly 1000.
    EXPECT_EQ(before - Utils::TimeUtils::getTickCount(), 1000u);
}

TEST_F(TimeUtilsTest, DelayIsAnUtcDeadline) {
    using namespace boost::posix_time;
    FakeClock::enable(0, 1330956187123456LL);
    ptime expected(boost::gregorian::date(2012, 3, 5), hours(14) + minutes(3) + seconds(7) + microseconds(123456));
    EXPECT_EQ(Utils::TimeUtils::delay(0), expected);
    EXPECT_EQ(Utils::TimeUtils::delay(1500), expected + milliseconds(1500));
    // A negative delay is accepted and yields a deadline in the past.
    EXPECT_EQ(Utils::TimeUtils::delay(-20), expected - milliseconds(20));
}

TEST_F(TimeUtilsTest, SleepSplitsSecondsAndNanoseconds) {
    auto start = std::chrono::steady_clock::now();
    // More than one second on purpose: a timespec takes less than 1000000000 nanoseconds, so 1500
    // ms has to become 1 s and 500000000 ns. The upper bound below is loose to allow for a busy
    // machine.
    Utils::TimeUtils::sleep(1500);
    auto slept = std::chrono::steady_clock::now() - start;
    EXPECT_GE(slept, std::chrono::milliseconds(1500));
    EXPECT_LT(slept, std::chrono::milliseconds(3000));

    start = std::chrono::steady_clock::now();
    // A negative duration must return promptly.
    Utils::TimeUtils::sleep(-5);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

TEST(DLL, OpensLooksUpAndClosesASystemLibrary) {
    void* handle = Utils::DLL::DLLOpen("libm.so.6");
    ASSERT_NE(handle, nullptr);
    auto cosine = reinterpret_cast<double (*)(double)>(Utils::DLL::DLLSym(handle, "cos"));
    ASSERT_NE(cosine, nullptr);
    EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
    EXPECT_EQ(Utils::DLL::DLLSym(handle, "no_such_symbol_here"), nullptr);
    EXPECT_EQ(Utils::DLL::DLLClose(handle), 0);
    EXPECT_EQ(Utils::DLL::DLLOpen("/nonexistent/libnothing.so"), nullptr);
}

TEST(OS, HostNameMatchesTheSystem) {
    // Zero-filled, and gethostname is given one byte less, so the name is terminated even if it
    // was cut.
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    // A name of 64 characters or more is expected to come back as an empty string, not shortened.
    std::string expected = std::strlen(name) < 64 ? name : "";
    EXPECT_EQ(Utils::OS::HostName(), expected);
}

}  // namespace
