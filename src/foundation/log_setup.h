#pragma once

#include <iosfwd>
#include <string>

#include "foundation/export.h"

// Exported logging set-up. A line of level L (1 debug … 5 fatal) is written
// when the configured level, taken unsigned, is below L + 1; -1 is off.

typedef void (*log_callback)(const char* line);

KEST_EXPORT void configure_logs(bool pid, bool tid, bool time);
KEST_EXPORT bool set_advanced_logging(int level, log_callback callback);
KEST_EXPORT bool set_advanced_logging(int level, std::ostream* stream);
// Opens a new file named after the current local minute in directory.
KEST_EXPORT bool set_advanced_logging(int level, const std::string& directory);
KEST_EXPORT bool set_simple_logging(int level);
KEST_EXPORT bool set_no_logging();
