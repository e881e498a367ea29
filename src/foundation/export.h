#pragma once

// The library's own sources may name the export header by its folder here.
#include "kest/export.h"
