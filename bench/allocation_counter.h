#pragma once

#include <cstdint>

// Heap allocations made through operator new in this process so far; the
// benchmark program replaces the global operator new to count them.
uint64_t heap_allocations();
