#pragma once

#include <cstdint>
#include <string>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "foundation/export.h"

namespace Utils {

// Wall-clock readings (time of day): they jump when the system time is set.
class KEST_EXPORT TimeUtils {
public:
    static uint64_t queryPerformanceFrequency();
    // Microseconds since 1970-01-01 UTC.
    static int64_t queryPerformanceCounter();
    // Milliseconds since 1970-01-01 UTC, modulo 2^32.
    static uint32_t getTickCount();
    // One nanosleep; a sleep cut short by a signal is not resumed.
    static void sleep(long ms);
    // The UTC time ms milliseconds from now.
    static boost::posix_time::ptime delay(int ms);
};

class KEST_EXPORT Encryption {
public:
    // Plain sums of little-endian words; no carry folding, no complement.
    static uint32_t Checksum(const void* data, int len);
    static int Checksum16(const void* data, int len);
};

class KEST_EXPORT DLL {
public:
    static void* DLLOpen(const char* path);
    static void* DLLSym(void* handle, const char* name);
    static int DLLClose(void* handle);
};

class KEST_EXPORT OS {
public:
    static std::string HostName();
};

}  // namespace Utils
