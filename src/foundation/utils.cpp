/*
 * Offers small stateless helpers: time readings taken from the wall clock, a sleep, two checksums,
 * and direct wrappers of the dynamic loader and host-name calls.
 */
#include "foundation/utils.h"

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "foundation/bytes.h"
#include "foundation/clock.h"

namespace Utils {

// Ticks per second of queryPerformanceCounter, which counts microseconds.
uint64_t TimeUtils::queryPerformanceFrequency() { return 1000000; }

int64_t TimeUtils::queryPerformanceCounter() {
    WallTime now = Clock::wall();
    return int64_t(int32_t(now.sec)) * 1000000 + now.usec;
}

uint32_t TimeUtils::getTickCount() {
    WallTime now = Clock::wall();
    return uint32_t(now.sec) * 1000u + uint32_t(now.usec / 1000);
}

void TimeUtils::sleep(long ms) {
    timespec request;
    request.tv_sec = ms / 1000;
    // tv_nsec must stay below one second, hence the split: 1500 ms becomes 1 s and 500000000 ns.
    request.tv_nsec = (ms % 1000) * 1000000L;
    nanosleep(&request, nullptr);
}

boost::posix_time::ptime TimeUtils::delay(int ms) {
    using namespace boost::posix_time;
    static const ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch + microseconds(Clock::wall_us()) + milliseconds(ms);
}

uint32_t Encryption::Checksum(const void* data, int len) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    if (len <= 0) return sum;
    int words = len / 4;
    for (int i = 0; i < words; ++i) sum += load_u32le(bytes + 4 * i);
    uint32_t tail = 0;
    // The one to three left-over bytes form a last little-endian word padded with zeros. Bytes 01
    // 00 00 00 02 03 give 1 + 0x0302 = 0x0303.
    for (int i = len - 1; i >= words * 4; --i) tail = (tail << 8) | bytes[i];
    return sum + tail;
}

int Encryption::Checksum16(const void* data, int len) {
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint16_t sum = 0;
    if (len <= 0) return sum;
    for (int i = 0; i + 1 < len; i += 2) sum = uint16_t(sum + load_u16le(bytes + i));
    // An odd last byte counts as the low half of a word. The sum wraps at 65536, so the result is
    // 0 to 65535.
    if (len % 2) sum = uint16_t(sum + bytes[len - 1]);
    return sum;
}

void* DLL::DLLOpen(const char* path) { return dlopen(path, RTLD_NOW); }

void* DLL::DLLSym(void* handle, const char* name) { return dlsym(handle, name); }

int DLL::DLLClose(void* handle) { return dlclose(handle); }

std::string OS::HostName() {
    char name[64];
    if (gethostname(name, sizeof name) != 0) return std::string();
    // A name that fills the buffer may come back without a terminator; it is reported as empty
    // rather than read past the end.
    if (!memchr(name, '\0', sizeof name)) return std::string();
    return name;
}

}  // namespace Utils
