#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "foundation/buffer.h"
#include "media/demux.h"
#include "media/progressive_queue_provider.h"
#include "media/speed_limit.h"
#include "media/video_continuity.h"

class CBufferPool;
class progressive_queue;

// The demultiplexer of progressive download: every payload of an on-demand
// stream is kept by its packet index in the progressive cache and handed to
// the reader in index order. Payloads of an earlier seek are refused by their
// seek sequence; seeks inside the cache are served from it; about once a
// second the handler hears the sending speed to ask the server for; and the
// video packets' continuity counters run on across bitrate switches.
//
// The job thread feeds it and seeks; one reading thread calls GetFrame, and
// host threads ask for the fullness. One mutex guards the cache, the seek
// state and the counter rewrite; no handler is called with it held.
class demux_progressive final : public demux,
                                public progressive_queue_provider,
                                public std::enable_shared_from_this<demux_progressive> {
public:
    // Queues a job on the job thread (the client binds client_thread::add_job).
    using job_poster = std::function<void(const std::function<void()>&)>;

    // The cache lives in buffer (the host's, of cache_size bytes) when given,
    // else in cache_file when given, else in memory of its own. Null, with
    // an error line, when the cache holds no packet slot or cannot be had.
    // Without post, reads never check the speed.
    static std::shared_ptr<demux_progressive> create(unsigned duration_s, demux_handler* handler, FILE* cache_file,
                                                     uint32_t cache_size, const speed_limits& fill,
                                                     const speed_limits& drain, bool file_transfer, bool parse_pts,
                                                     unsigned char* buffer, job_poster post);
    ~demux_progressive() override;

    void queueBuffer(CBuffer* payload, int index) override;
    void frame_ready(CBuffer* payload, int index) override;
    CBuffer* GetFrame(bool* audio, long long* pts, bool* key, unsigned* seek_sequence, int* remaining,
                      int* frame_sequence, bool* flag, int* level) override;
    // True when served from the cache; false when the cache was emptied and
    // the server must seek.
    bool seek(float percent) override;
    // Empties the cache: false.
    bool seek_by_bytes(long long position) override;
    double buffer_fullness(unsigned& ms, double* max_percent, long* last) override;
    int GetPayloadStart() override;
    void buffer_status(long& first, long& last, long& max);

    CBuffer* get_read_buffer() override;

    // The pool of the buffers GetFrame hands out; for tests.
    const std::shared_ptr<CBufferPool>& read_pool() const { return m_read_pool; }

private:
    demux_progressive(unsigned duration_s, demux_handler* handler, bool file_transfer, job_poster post);

    // Under the lock: whether a speed check is due now; starts the clock.
    bool speed_check_due();
    // Chooses the speed under the lock and tells the handler without it.
    void check_speed(const char* caller);
    // Under the lock: a seek of a media stream inside the cache.
    bool seek_in_cache(float percent);
    // Under the lock: finds the first key packet from the next packet on and
    // puts its payload, trimmed to it, back as the next packet.
    bool seek_to_key();

    std::unique_ptr<progressive_queue> m_queue;
    std::shared_ptr<CBufferPool> m_read_pool;
    // Seeks read packets through this one, so that a reader holding every
    // buffer of the read pool neither fails a seek nor loses the cache.
    CBuffer m_seek_buffer;
    bool m_speed_clock_started = false;
    uint32_t m_last_speed_check = 0;
    uint8_t m_fake_seq = 0;
    uint8_t m_expected_seek_seq = 0;
    const unsigned m_duration_s;
    const bool m_file_transfer;
    video_continuity m_continuity;
    job_poster m_post;
    boost::mutex m_mutex;
};
