// libFuzzer target for the progressive demultiplexer and its cache. The
// input is a script: a first byte choosing the mode and the cache size, then
// commands that feed payloads under any index (negative, far ahead), read
// and hold packets, release them, seek by percent and by bytes. Whatever
// happens, every buffer must be back in its pool at the end.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/bytes.h"
#include "foundation/log.h"
#include "media/demux_progressive.h"
#include "support/media_payloads.h"
#include "support/pool_probe.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void quiet(const char*) {}

constexpr uint32_t kPayloadBuffers = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool logging = set_advanced_logging(LOG_WARNING, quiet);
    (void)logging;
    if (size < 1) return 0;
    ByteReader in(data, size);
    const uint8_t mode = in.u8();
    const bool file_transfer = mode & 1;
    const bool parse_pts = mode & 2;
    const uint32_t slots = 1 + (mode >> 2);
    static auto payload_pool = [] {
        auto pool = std::make_shared<CBufferPool>(1452, uint16_t(0));
        pool->set_size(kPayloadBuffers);
        return pool;
    }();
    RecordingDemuxHandler handler;
    std::vector<std::function<void()>> jobs;
    auto d = demux_progressive::create(600, &handler, nullptr, slots * 1452, {}, {}, file_transfer, parse_pts, nullptr,
                                       [&jobs](const std::function<void()>& job) { jobs.push_back(job); });
    check(d != nullptr);
    const std::shared_ptr<CBufferPool> read_pool = d->read_pool();
    std::vector<CBuffer*> held;
    while (in.remaining() > 0) {
        switch (in.u8() % 6) {
            case 0: {
                // A payload: index, length, bytes.
                const int32_t index = in.s32();
                const uint32_t length = std::min<uint32_t>(in.u16() % 1453, uint32_t(in.remaining()));
                CBuffer* buf = payload_pool->GetBuffer();
                check(buf != nullptr);
                in.bytes(buf->data, length);
                buf->length = length;
                d->queueBuffer(buf, index);
                break;
            }
            case 1:
            case 2:
                if (CBuffer* packet = d->GetFrame(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr)) {
                    check(packet->offset + packet->length <= packet->capacity);
                    held.push_back(packet);
                }
                break;
            case 3:
                if (!held.empty()) {
                    held.front()->release();
                    held.erase(held.begin());
                }
                break;
            case 4:
                d->seek(in.f32());
                break;
            case 5: {
                d->seek_by_bytes(in.s64());
                unsigned ms = 0;
                double max_percent = 0;
                long last = 0;
                const double percent = d->buffer_fullness(ms, &max_percent, &last);
                check(percent >= 0.0 && percent <= 100.0);
                break;
            }
        }
        for (auto& job : jobs) job();
        jobs.clear();
    }
    d.reset();
    for (CBuffer* packet : held) packet->release();
    check(free_buffers(*read_pool) == 8);
    check(free_buffers(*payload_pool) == kPayloadBuffers);
    return 0;
}
