/*
 * Caps an announced packet rate at one of two limits and replaces 0, which means not announced, by
 * a default.
 */
#include "qos/packet_rate.h"

namespace {

constexpr int kUnannouncedRate = 1024;
constexpr int kLiveRateLimit = 8192;
constexpr int kVodRateLimit = 32768;

int limit_rate(int rate, int limit) {
    if (rate == 0) return kUnannouncedRate;
    return rate > limit ? limit : rate;
}

}  // namespace

int get_max_packet_rate(int rate) { return limit_rate(rate, kLiveRateLimit); }

int get_max_vod_packet_rate(int rate) { return limit_rate(rate, kVodRateLimit); }
