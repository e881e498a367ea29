#include "qos/indexed_queue.h"

#include <gtest/gtest.h>

namespace {

TEST(IndexedQueueCapacity, TwicePacketsOfLatencyPlusASecond) {
    struct Case {
        uint32_t rate, latency_ms;
        int32_t capacity;
    };
    const Case cases[] = {
        {1024, 2000, 8192},   {100, 500, 512},      {8192, 8000, 65536},  {1, 0, 2},
        {4096, 0, 8192},      {4097, 0, 16384},     {1, 499, 2},          {1, 500, 4},
        {32768, 65535, 65536}, {65535, 65535, 65536}, {0, 0, 2},
        // Above 65535 the latency is clamped, not cut to its low 16 bits
        // (70000 would become 4464 and give 2048).
        {100, 70000, 16384},  {100, UINT32_MAX, 16384},
    };
    for (const Case& c : cases)
        EXPECT_EQ(indexed_queue_capacity(c.rate, c.latency_ms), c.capacity) << c.rate << ", " << c.latency_ms;
}

}  // namespace
