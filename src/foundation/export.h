#pragma once

// Marks the library's exported interface; everything else stays hidden.
#define KEST_EXPORT __attribute__((visibility("default")))
