/*
 * Turns hex text into bytes by pairing digits, and throws on a stray character or an unpaired last
 * digit.
 */
#include "support/hex.h"

#include <stdexcept>

namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::vector<uint8_t> hex_bytes(const std::string& text) {
    std::vector<uint8_t> out;
    // -1 means no high digit is waiting. For "1e", 1 is kept first, then 1 << 4 | 14 gives 0x1e.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '|' || c == '\n') continue;
        const int value = nibble(c);
        if (value < 0) throw std::invalid_argument("hex_bytes: bad character in " + text);
        if (high < 0) {
            high = value;
        } else {
            out.push_back(uint8_t(high << 4 | value));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("hex_bytes: odd digit count in " + text);
    return out;
}
