#include "support/source_blocks.h"

#include <cstddef>

std::vector<uint8_t> offset_patterned_block() {
    std::vector<uint8_t> block(1240);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i % 251);
    return block;
}
