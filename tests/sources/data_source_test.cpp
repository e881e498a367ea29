#include "sources/data_source.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "qos/arq_recv_stats.h"
#include "qos/net_recv_stats.h"
#include "qos/qos_settings.h"

namespace {

// The smallest concrete source: everything else is the base's.
class bare_source : public data_source {
public:
    using data_source::data_source;
    int get_type() override { return 0; }
    data_source_data_handler* data_handler() const { return m_data_handler; }
};

class null_data_handler : public data_source_data_handler {
public:
    void on_data_source_new_data(CBuffer*, int, unsigned long) override {}
    bool on_data_source_new_info(std::shared_ptr<data_source>, SourceInfo*) override { return true; }
};

stream_guid stream_named(const char* name) { return stream_guid(name, std::strlen(name)); }

TEST(DataSource, UnconfiguredSourceReportsDefaults) {
    auto source = std::make_shared<bare_source>(nullptr, stream_named("channel-1"));
    EXPECT_EQ(source->get_stream_id().to_string(), "channel-1");
    EXPECT_EQ(source->get_client_id(), node_guid());
    EXPECT_EQ(source->get_session_id(), session_guid());
    EXPECT_EQ(source->get_source(), "");
    EXPECT_EQ(source->get_source_address(), "");
    EXPECT_EQ(source->get_type(), 0);
    EXPECT_FALSE(source->has_info());
    ASSERT_NE(source->get_info(), nullptr);
    std::vector<uint8_t> block(SourceInfo::SIZE, 0xEE);
    ASSERT_TRUE(source->get_info()->write(block.data(), block.size()));
    EXPECT_EQ(block, std::vector<uint8_t>(SourceInfo::SIZE, 0));
    EXPECT_EQ(source->stop_code(), uint32_t(STOP_NONE));
    EXPECT_EQ(source->max_latency(), 0u);
    EXPECT_EQ(source->max_packet_rate(), 0u);
    EXPECT_FALSE(source->get_progresive());
    EXPECT_EQ(source->get_seek_sequence(), 0);
    EXPECT_EQ(source->get_ssrc(), 0u);
    EXPECT_EQ(source->get_location(), 0);
}

TEST(DataSource, BaseCommandsAreNotSupported) {
    auto source = std::make_shared<bare_source>(nullptr, stream_guid());
    QoSSettings qos;
    EXPECT_TRUE(source->stop());
    EXPECT_FALSE(source->disconnect(V2_STOP_REASON_USER));
    EXPECT_FALSE(source->seek(10.0f));
    EXPECT_FALSE(source->seek_by_bytes(1000));
    EXPECT_FALSE(source->pause());
    EXPECT_FALSE(source->resume());
    EXPECT_FALSE(source->set_bitrate(1));
    EXPECT_FALSE(source->set_playrate(2.0f));
    EXPECT_FALSE(source->migrate(true, 0));
    EXPECT_FALSE(source->update_qos(qos));
    EXPECT_FALSE(source->query_qos(qos));
}

TEST(DataSource, BaseStatisticsZeroOnlyTheRecordsGiven) {
    auto source = std::make_shared<bare_source>(nullptr, stream_guid());
    NetSendStats net_send;
    ArqSendStats arq_send;
    NetRecvStats net_recv;
    ArqRecvStats arq_recv;
    for (uint32_t& w : net_send.words) w = 7;
    for (uint32_t& w : arq_send.words) w = 7;
    net_recv.Jitter = 7;
    arq_recv.Recovered = 7;

    EXPECT_FALSE(source->get_send_stats(&net_send, nullptr));
    EXPECT_EQ(net_send.words[4], 0u);
    EXPECT_EQ(arq_send.words[4], 7u);
    EXPECT_FALSE(source->get_send_stats(nullptr, &arq_send));
    EXPECT_EQ(arq_send.words[0], 0u);
    EXPECT_FALSE(source->get_send_stats(nullptr, nullptr));

    EXPECT_FALSE(source->get_recv_stats(nullptr, &arq_recv));
    EXPECT_EQ(arq_recv.Recovered, 0u);
    EXPECT_EQ(net_recv.Jitter, 7u);
    EXPECT_FALSE(source->get_recv_stats(&net_recv, nullptr));
    EXPECT_EQ(net_recv.Jitter, 0u);
}

TEST(DataSource, DataHandlerIsReplaceable) {
    null_data_handler first, second;
    auto source = std::make_shared<bare_source>(&first, stream_guid());
    EXPECT_EQ(source->data_handler(), &first);
    source->set_data_handler(&second);
    EXPECT_EQ(source->data_handler(), &second);
}

}  // namespace
