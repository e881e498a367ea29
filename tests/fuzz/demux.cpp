// libFuzzer target for the demultiplexer: the input is cut into payloads
// (a 2-byte length, then that many bytes), each fed in reassembly and in
// pass-through mode, with frames read in between as the length's top bit
// asks. Every buffer must be back in its pool afterwards.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"
#include "media/demux.h"
#include "support/pool_probe.h"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void quiet(const char*) {}

void drain(demux& d, bool all) {
    for (;;) {
        bool audio;
        long long pts;
        int remaining = 0;
        CBuffer* frame = d.GetFrame(&audio, &pts, nullptr, nullptr, &remaining, nullptr, nullptr, nullptr);
        if (frame) {
            // The caller sees the frame's data only, inside its buffer.
            check(frame->offset + frame->length <= frame->capacity);
            frame->release();
            if (!all) return;
        } else if (remaining == 0) {
            return;
        }
    }
}

void run(const uint8_t* data, size_t size, bool pass_through, const std::shared_ptr<CBufferPool>& net) {
    std::shared_ptr<CBufferPool> video, audio;
    {
        demux d(nullptr, pass_through);
        video = d.frame_pool(false);
        audio = d.frame_pool(true);
        size_t at = 0;
        while (at + 2 <= size) {
            const uint16_t word = uint16_t(data[at] | data[at + 1] << 8);
            at += 2;
            const size_t length = std::min<size_t>({size_t(word & 0x7FFF), size - at, 1452});
            CBuffer* payload = net->GetBuffer();
            if (!payload) {
                // Whole payloads wait in the queue in their network buffers
                // until a reader takes them, as a host's reader would.
                drain(d, true);
                payload = net->GetBuffer();
            }
            check(payload != nullptr);
            std::memcpy(payload->data, data + at, length);
            payload->length = uint32_t(length);
            at += length;
            d.queueBuffer(payload, int(at));
            if (word & 0x8000) drain(d, false);
        }
        drain(d, true);
    }
    check(free_buffers(*net) == 8);
    if (video) check(free_buffers(*video) == 64);
    if (audio) check(free_buffers(*audio) == 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool logging = (set_advanced_logging(LOG_FATAL, quiet), true);
    static const std::shared_ptr<CBufferPool> net = [] {
        auto pool = std::make_shared<CBufferPool>(1452, 0);
        pool->set_size(8);
        return pool;
    }();
    (void)logging;
    run(data, size, false, net);
    run(data, size, true, net);
    return 0;
}
