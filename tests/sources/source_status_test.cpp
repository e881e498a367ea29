/*
 * Checks that server stop reasons turn into the expected stop codes and that idle is the one
 * tested connection state that isn't active.
 */
#include "sources/source_status.h"

#include <gtest/gtest.h>

namespace {

TEST(SourceStatus, ServerStopReasonToStopCode) {
    const struct {
        int reason;
        uint32_t code;
    } cases[] = {{0, 13}, {1, 8}, {2, 9}, {3, 10}, {4, 13}, {5, 0}, {7, 0}, {255, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(uint32_t(stop_code_for_server_reason(uint8_t(c.reason))), c.code) << c.reason;
    // Sweeps the rest of the byte range, so a reason the table leaves out, such as 6, must also
    // give STOP_NONE.
    for (int reason = 5; reason < 256; ++reason)
        EXPECT_EQ(stop_code_for_server_reason(uint8_t(reason)), STOP_NONE) << reason;
}

TEST(SourceStatus, EveryStateButIdleIsActive) {
    EXPECT_FALSE(connection_active(CONNECTION_IDLE));
    EXPECT_TRUE(connection_active(CONNECTION_CONNECTING));
    EXPECT_TRUE(connection_active(CONNECTION_REPULL_PENDING));
    EXPECT_TRUE(connection_active(CONNECTION_CONNECTED));
}

}  // namespace
