#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

// An allocation no allocator can satisfy must fail as it does without a
// sanitizer (a null result, a std::bad_alloc), so that the code that handles
// the failure can be tested; by default the sanitizers abort instead.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}

int main(int argc, char** argv) {
    // Local-time formatting in the tests is checked against UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
