// A host's view: only the public header, and a handler derived from it.
#include "client/kest_client_handler.h"

#include <cstddef>

#include <gtest/gtest.h>

// The host's compiler must agree with the library's on the status values and
// the record it receives.
static_assert(CONNECTION_STATUS_DISCONNECTED == 0 && CONNECTION_STATUS_CONNECTING == 1 &&
                  CONNECTION_STATUS_CONNECTED == 2 && CONNECTION_STATUS_DISCONNECTING == 3 &&
                  CONNECTION_STATUS_RECONNECTING == 4,
              "status values");
static_assert(sizeof(sourceInfo) == 1328, "sourceInfo size");
static_assert(offsetof(sourceInfo, value6) == 96, "value6");
static_assert(offsetof(sourceInfo, byte_rate) == 104, "byte_rate");
static_assert(offsetof(sourceInfo, data2) == 114, "data2");
static_assert(offsetof(sourceInfo, value10) == 1312, "value10");
static_assert(offsetof(sourceInfo, streamType) == 1324, "streamType");

namespace {

struct Counts {
    int stream_infos = 0;
    int destroyed = 0;
    eConnectionStatus last_status = CONNECTION_STATUS_DISCONNECTED;
};

class HostHandler : public Zarid_client_handler {
public:
    explicit HostHandler(Counts& counts) : m_counts(counts) {}
    ~HostHandler() override { ++m_counts.destroyed; }

    void on_stream_info(sourceInfo& info, bool) override {
        ++m_counts.stream_infos;
        info.value1 = 1;
    }
    void on_video_started() override {}
    void on_audio_started() override {}
    void on_video_stopped() override {}
    void on_audio_stopped() override {}
    void on_connection_status(eConnectionStatus status) override { m_counts.last_status = status; }

private:
    Counts& m_counts;
};

TEST(ClientHandler, HostDerivesFromThePublicHeaderAlone) {
    Counts counts;
    Zarid_client_handler* handler = new HostHandler(counts);

    sourceInfo info = sourceInfo();
    handler->on_stream_info(info, false);
    handler->on_connection_status(CONNECTION_STATUS_RECONNECTING);
    EXPECT_EQ(counts.stream_infos, 1);
    EXPECT_EQ(info.value1, 1u);
    EXPECT_EQ(counts.last_status, CONNECTION_STATUS_RECONNECTING);

    // The library's defaults: frames go to the queue, the rest is ignored.
    EXPECT_FALSE(handler->on_stream_frame(nullptr, true, -1, true, 255, 3, false, 7));
    handler->on_latency_updating();
    handler->on_latency_updated(8000);
    handler->on_migrate_done(2);

    // The client deletes the host's handler through the interface.
    delete handler;
    EXPECT_EQ(counts.destroyed, 1);
}

}  // namespace
