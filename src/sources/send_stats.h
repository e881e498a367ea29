#pragma once

#include <cstdint>

// The server's own sending statistics, as every keep-alive reply reports
// them. Kept as received and handed on; the client never interprets them.
struct NetSendStats {
    uint32_t words[5] = {};
};

struct ArqSendStats {
    uint32_t words[5] = {};
};
