/*
 * Turns a packet rate and a latency into a power-of-two slot count.
 */
#include "qos/indexed_queue.h"

#include <algorithm>

int32_t indexed_queue_capacity(uint32_t max_packet_rate, uint32_t max_latency_ms) {
    // 64 bits: R x (M + 1000) passes 2^31 for large rates and latencies.
    uint64_t rate = std::min<uint32_t>(max_packet_rate, UINT16_MAX);
    uint64_t latency = std::min<uint32_t>(max_latency_ms, UINT16_MAX);
    uint64_t packets = (rate * (latency + 1000) + 500) / 1000;
    // Rate 1000 and latency 1000 give 2000 packets, so doubling stops at 4096.
    uint64_t capacity = 2;
    while (capacity < 2 * packets && capacity < uint64_t(kIndexedQueueMaxCapacity)) capacity *= 2;
    return int32_t(capacity);
}
