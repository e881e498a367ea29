#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "media/demux_progressive.h"
#include "qos/rtp_header.h"
#include "support/link_simulation.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"
#include "support/progressive_payloads.h"

namespace {

constexpr uint32_t kSlot = 1452;

// The server side of the speed: what the demultiplexer asks for, the
// simulated sender does from then on.
class ServerSpeedHandler : public RecordingDemuxHandler {
public:
    explicit ServerSpeedHandler(LinkSimulation& link) : m_link(link) {}
    void on_rate_adjust(double speed) override {
        speeds.push_back(speed);
        m_link.set_speed(speed);
    }
    std::vector<double> speeds;

private:
    LinkSimulation& m_link;
};

struct Stream {
    bool file_transfer;
    // The fixture repeated, and the payloads that carry it.
    Bytes bytes;
    std::vector<Bytes> payloads;
};

// av.ts twenty times over: as media payloads of seven packets, or as
// file-transfer payloads of 1300 bytes behind a 3-byte extra header (its
// first byte the flow-control value).
Stream make_stream(bool file_transfer) {
    Stream s{file_transfer, {}, {}};
    const Bytes fixture = read_ts_fixture("av.ts");
    for (int i = 0; i < 20; ++i) s.bytes.insert(s.bytes.end(), fixture.begin(), fixture.end());
    if (!file_transfer) {
        s.payloads = ts_media_payloads(s.bytes, 7, ts_header_of(0, 0), 40);
        return s;
    }
    for (size_t at = 0; at < s.bytes.size(); at += 1300) {
        const size_t end = std::min(s.bytes.size(), at + 1300);
        s.payloads.push_back(
            file_transfer_payload(0, {0, 0xAA, 0xBB}, Bytes(s.bytes.begin() + long(at), s.bytes.begin() + long(end))));
    }
    return s;
}

// A cache of 500 packets, less than half the stream, filled at 200 packets a
// second over a link that loses 5 % at random and bursts of 20 every 400
// packets, lets packets overtake each other and delivers copies 300 ms late;
// retransmissions recover what is lost. The host reads 120 packets a second
// but stops for 3 s early on, so that the cache fills and the server must
// pause, then resume.
class ProgressiveLinkTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { FakeClock::enable(); }
    void TearDown() override { FakeClock::disable(); }
};

TEST_P(ProgressiveLinkTest, HostReadsTheStreamWholeThroughASmallCache) {
    const Stream stream = make_stream(GetParam());
    const uint32_t count = uint32_t(stream.payloads.size());
    LinkSettings settings;
    settings.progressive = true;
    settings.first_seq = 0;
    settings.tail_seconds = 1;
    settings.packet_rate = 200;
    settings.loss = 0.05;
    settings.burst_every = 400;
    settings.reorder = 0.02;
    settings.duplicate = 0.02;
    settings.duplicate_delay_ms = 300;
    settings.seed = 17;
    settings.payloads = std::make_shared<const std::vector<Bytes>>(stream.payloads);
    std::shared_ptr<demux_progressive> d;
    // What the source does: strip the packet header, hand on the payload
    // with its number.
    settings.sink = [&d](CBuffer* datagram, uint32_t index) {
        datagram->addOffset(int(RtpHeader::kSize));
        datagram->length -= uint32_t(RtpHeader::kSize);
        d->queueBuffer(datagram, int(index));
    };
    auto link = std::make_unique<LinkSimulation>(settings);
    const std::shared_ptr<CBufferPool> link_pool = link->pool();
    link->receiver().set_file_transfer(stream.file_transfer);
    ServerSpeedHandler handler(*link);
    std::vector<std::function<void()>> jobs;
    d = demux_progressive::create(600, &handler, nullptr, 500 * kSlot, {}, {}, stream.file_transfer,
                                  !stream.file_transfer, nullptr,
                                  [&](const std::function<void()>& job) { jobs.push_back(job); });
    ASSERT_NE(d, nullptr);

    Bytes host;
    uint32_t read = 0;
    double budget = 0;
    const int64_t start = Clock::monotonic_us();
    for (int64_t now = start; read < count && now < start + 60000000; now += 1000) {
        CBuffer* datagram = nullptr;
        int64_t at = 0;
        while (link->next_arrival(datagram, at, now)) {
            FakeClock::set_monotonic_us(at);
            link->receiver().queueBuffer(datagram);
        }
        FakeClock::set_monotonic_us(now);
        link->receiver().queueBuffer(nullptr);
        std::vector<std::function<void()>> due;
        due.swap(jobs);
        for (auto& job : due) job();
        const bool stalled = now - start >= 2000000 && now - start < 5000000;
        if (!stalled) budget = std::min(budget + 0.12, 2.0);
        while (budget >= 1 && read < count) {
            CBuffer* packet = d->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            if (!packet) break;
            host.insert(host.end(), packet->data + packet->offset, packet->data + packet->offset + packet->length);
            packet->release();
            ++read;
            budget -= 1;
        }
    }
    const LinkResult result = link->result();
    EXPECT_EQ(read, count);
    EXPECT_TRUE(host == stream.bytes) << host.size() << " of " << stream.bytes.size() << " bytes";
    EXPECT_GT(result.lost_first, 50u);
    EXPECT_GT(result.retransmissions, 0u);
    const auto paused = std::find(handler.speeds.begin(), handler.speeds.end(), 0.0);
    EXPECT_NE(paused, handler.speeds.end()) << "the full cache stopped the server";
    EXPECT_NE(std::find_if(paused, handler.speeds.end(), [](double s) { return s > 0; }), handler.speeds.end())
        << "and the reading host got it going again";
    EXPECT_EQ(free_buffers(*d->read_pool()), 8u);
    d.reset();
    link.reset();
    EXPECT_EQ(free_buffers(*link_pool), 1024u);
}

INSTANTIATE_TEST_SUITE_P(MediaAndFileTransfer, ProgressiveLinkTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "FileTransfer" : "Media";
                         });

}  // namespace
