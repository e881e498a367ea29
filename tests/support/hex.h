#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Bytes from hex text such as "1e 11 4a bf"; spaces and '|' separate
// nothing and are skipped, so vectors can be laid out field by field.
std::vector<uint8_t> hex_bytes(const std::string& text);
