#pragma once

#include <cstdint>

// Milliseconds from the 90 kHz time then90k to now90k. The difference is
// taken modulo 2^31 (doubled into 32 bits, read as signed), so that it stays
// right across the wrap of either clock; negative when then90k lies ahead.
inline int32_t age_ms(uint32_t now90k, uint32_t then90k) {
    return int32_t(uint32_t((now90k - then90k) * 2u)) / 180;
}
