#pragma once

#include <cstdint>
#include <vector>

// A 1240-byte stream information block whose byte at offset i is i mod 251:
// neighbouring fields differ, so a field taken from a wrong offset shows.
std::vector<uint8_t> offset_patterned_block();
