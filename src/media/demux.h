#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>

#include "media/demux_stats.h"

class CBuffer;
class CBufferPool;
class MediaDemux;
struct MediaHeader;
class demux_handler;
class encryption;
class frames_interface;
class ts_proxy_queue;

// Turns a stream's payloads into frames for the host's reader. Every live
// payload carries, after two bytes, a MediaHeader: audio and video fragments
// are reassembled (reassembly mode), whole frames and transport-stream
// payloads pass through as they are, or transport-stream payloads go to the
// TS proxy (TS-proxy mode). What the handler does not take goes to the frame
// queue, from which GetFrame reads.
//
// The job thread builds it, feeds queueBuffer in sequence order and destroys
// it; one reading thread at a time calls GetFrame, and statistics queries
// call getStats from any thread. The frame queue is the only structure both
// sides change; no handler is called with a lock held.
class demux {
public:
    // Reassembly mode (false) or pass-through mode (true).
    demux(demux_handler* handler, bool pass_through);
    // TS-proxy mode; throws what the proxy's construction throws.
    demux(demux_handler* handler, boost::asio::io_service& io, const boost::asio::ip::udp::endpoint& destination,
          const std::string& file_prefix, const std::string& local_address);
    virtual ~demux();
    demux(const demux&) = delete;
    demux& operator=(const demux&) = delete;

    // Always false: no cipher is available.
    virtual bool set_decryption(const std::string& key, const std::string& iv);
    // Takes over the payload's reference.
    virtual void queueBuffer(CBuffer* payload, int index);
    // -1.0: no buffer to report on.
    virtual double buffer_fullness(unsigned& ms, double* max_percent, long* last);
    virtual bool start();
    virtual bool stop();
    virtual bool seek(float percent);
    virtual bool seek_by_bytes(long long position);
    virtual void migrated();
    // The next frame, whose reference passes to the caller, its payload
    // start behind its header; or null, with pts 0 and the other outputs
    // untouched but remaining. Null pointers are skipped.
    virtual CBuffer* GetFrame(bool* audio, long long* pts, bool* key, unsigned* seek_sequence, int* remaining,
                              int* frame_sequence, bool* flag, int* level);
    virtual void resetStats();
    virtual void getStats(DemuxStats* out);
    // Where the media header starts in a payload.
    virtual int GetPayloadStart();
    // Offers a frame (null: a discontinuity marker) to the handler, else to
    // the frame queue; takes over its reference.
    virtual void frame_ready(CBuffer* frame, int index);

    // The reassembly pools, null outside reassembly mode; for tests.
    std::shared_ptr<CBufferPool> frame_pool(bool audio) const;

protected:
    // Raises both started notices with the first whole-frame or
    // transport-stream payload.
    void first_payload_notice();
    // One more reference for the reader, then frame_ready, with the payload
    // start moved past the two bytes before its header.
    void pass_on(CBuffer* payload, int index, int payload_start);
    // GetFrame's outputs from a frame's header; null pointers are skipped.
    static void report(const MediaHeader& h, bool* audio, long long* pts, bool* key, unsigned* seek_sequence,
                       int* frame_sequence, bool* flag, int* level);

    std::unique_ptr<MediaDemux> m_video;
    std::unique_ptr<MediaDemux> m_audio;
    std::unique_ptr<frames_interface> m_frames;
    std::shared_ptr<ts_proxy_queue> m_proxy;
    std::shared_ptr<encryption> m_cipher;
    bool m_first_frame = false;
    demux_handler* m_handler;
    DemuxCounters m_stats;
    // The reading thread's: the level of the last frame handed out.
    int m_last_level = 0;

private:
    void reassemble(MediaDemux& medium, CBuffer* payload, int payload_start);
    void deliver_video(MediaDemux& medium, CBuffer* frame);
    void deliver_audio(MediaDemux& medium, CBuffer* frame);
};
