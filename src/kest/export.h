#pragma once

// Marks the library's exported interface; everything else stays hidden.
// Public headers include this file by the name it is installed under, so
// that it resolves the same way in the source tree and below a prefix.
#define KEST_EXPORT __attribute__((visibility("default")))
