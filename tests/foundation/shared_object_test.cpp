/*
 * Loads the shared object at KEST_SHARED_OBJECT, calls a few of its exported functions, closes it
 * and checks that it has left the process. The proof is the process's own list of mappings, which
 * must name the file while the handle is open and not before or after.
 */
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "foundation/utils.h"

namespace {

// The object's real file, as the process's mappings name it.
std::string real_path(const char* path) {
    char resolved[PATH_MAX];
    return realpath(path, resolved) ? std::string(resolved) : std::string();
}

// The path ends a line of the maps file, so comparing the end of the line is enough. An empty name
// would match every line, which is why the test first asserts that the path was resolved.
bool mapped(const std::string& file) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.size() >= file.size() && line.compare(line.size() - file.size(), file.size(), file) == 0)
            return true;
    }
    return false;
}

TEST(SharedObject, UnloadsAfterUseAndDlclose) {
    const std::string file = real_path(KEST_SHARED_OBJECT);
    ASSERT_FALSE(file.empty()) << KEST_SHARED_OBJECT;
    ASSERT_FALSE(mapped(file));

    void* handle = Utils::DLL::DLLOpen(KEST_SHARED_OBJECT);
    ASSERT_NE(handle, nullptr) << dlerror();
    EXPECT_TRUE(mapped(file));

    using checksum_function = uint32_t (*)(const void*, int);
    using set_level_function = bool (*)(int);
    using no_logging_function = bool (*)();
    // C++ functions are exported under mangled names that encode their parameter types, so
    // changing a signature means changing the string here and the matching function type above.
    auto checksum = reinterpret_cast<checksum_function>(
        Utils::DLL::DLLSym(handle, "_ZN5Utils10Encryption8ChecksumEPKvi"));
    auto simple_logging =
        reinterpret_cast<set_level_function>(Utils::DLL::DLLSym(handle, "_Z18set_simple_loggingi"));
    auto no_logging =
        reinterpret_cast<no_logging_function>(Utils::DLL::DLLSym(handle, "_Z14set_no_loggingv"));
    ASSERT_NE(checksum, nullptr);
    ASSERT_NE(simple_logging, nullptr);
    ASSERT_NE(no_logging, nullptr);
    // Two little-endian words and one leftover byte: 1 + 2 + 3 = 6.
    const uint8_t bytes[] = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    EXPECT_EQ(checksum(bytes, int(sizeof bytes)), 6u);
    EXPECT_TRUE(simple_logging(-1));
    EXPECT_TRUE(no_logging());
    // Internal names stay out of reach.
    EXPECT_EQ(Utils::DLL::DLLSym(handle, "_ZN9LogWriter4dataEv"), nullptr);

    // The function pointers above point into the object, so none of them may be called from here
    // on.
    EXPECT_EQ(Utils::DLL::DLLClose(handle), 0);
    EXPECT_FALSE(mapped(file));
}

}  // namespace
