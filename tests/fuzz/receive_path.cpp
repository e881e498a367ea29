// libFuzzer target for the receive path of data packets: the receiver and
// its retransmission engine on the fake clock. The input is
//   byte 0     bit 0 progressive, bit 1 file transfer, bit 2 adaptive latency
//   bytes 1-4  the stream's SSRC, little-endian
// then, until it ends, records of
//   1 byte     clock step: bit 7 set, (low bits x 100) ms, else that many ms
//   2 bytes    datagram length, little-endian (cut at the input's end);
//              0 is a poll without a datagram
//   the datagram's bytes
// The bytes of a buffer past its datagram are poisoned, so that a read of
// stale bytes is a finding too. After the run every buffer is free again.
#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/clock.h"
#include "foundation/log.h"
#include "qos/qos_recv.h"
#include "qos/qos_recv_handler.h"
#include "support/pool_probe.h"

namespace {

constexpr uint32_t kBuffers = 300;
constexpr uint32_t kBufferSize = 1452;

void check(bool condition) {
    if (!condition) std::abort();
}

void quiet(const char*) {}

CBufferPool& pool() {
    static const std::shared_ptr<CBufferPool> made = [] {
        auto p = std::make_shared<CBufferPool>(kBufferSize, uint16_t(0));
        p->set_size(kBuffers);
        return p;
    }();
    return *made;
}

// A free buffer, all of it writable again.
CBuffer* take_buffer() {
    CBuffer* buf = pool().GetBuffer();
    if (buf) ASAN_UNPOISON_MEMORY_REGION(buf->data, buf->capacity);
    return buf;
}

class Peer final : public QoSRecvHandler, public QoSRecvProvider {
public:
    void queueBuffer(CBuffer* buf, unsigned long, int) override { buf->release(); }
    void on_stats_reset() override {}
    CBuffer* get_qos_buffer() override { return take_buffer(); }
    bool send_qos_buffer(CBuffer* buf) override {
        buf->release();
        return true;
    }
    void latency_updating() override {}
    void latency_updated(unsigned long) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool logging = set_advanced_logging(LOG_WARNING, quiet);
    (void)logging;
    if (size < 5) return 0;
    const bool progressive = data[0] & 1;
    uint32_t ssrc;
    std::memcpy(&ssrc, data + 1, sizeof ssrc);

    FakeClock::enable();
    Peer peer;
    {
        QoSRecv receiver(&peer, &peer, 100, 280, progressive);
        receiver.SetSSRC(ssrc);
        receiver.set_file_transfer(data[0] & 2);
        QoSSettings qos;
        qos.max_latency = 200;
        qos.rtt = 40;
        qos.jitter = 10;
        qos.adaptive_latency = data[0] & 4;
        receiver.configure_qos(qos);

        size_t at = 5;
        while (at + 3 <= size) {
            const uint8_t step = data[at];
            FakeClock::advance_ms(step & 0x80 ? int64_t(step & 0x7F) * 100 : step);
            const size_t length = std::min<size_t>(size_t(data[at + 1] | (data[at + 2] << 8)), size - at - 3);
            at += 3;
            if (length == 0) {
                receiver.queueBuffer(nullptr);
                continue;
            }
            CBuffer* buf = take_buffer();
            if (!buf) break;
            const size_t kept = std::min<size_t>(length, buf->capacity);
            std::memcpy(buf->data, data + at, kept);
            buf->length = uint32_t(kept);
            ASAN_POISON_MEMORY_REGION(buf->data + kept, buf->capacity - kept);
            receiver.queueBuffer(buf);
            at += length;
        }
        NetRecvStats stats;
        receiver.GetNetworkStats(&stats);
    }
    FakeClock::disable();
    check(free_buffers(pool()) == kBuffers);
    return 0;
}
