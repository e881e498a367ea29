#pragma once

#include <cstdint>
#include <memory>

class CBuffer;
class CBufferPool;
struct MediaHeader;

// The reassembly of one medium's frames from their fragments, in buffers of
// a pool of its own. A frame buffer holds a copy of the first fragment's
// header followed by the frame's data; data are only ever placed in order of
// their offsets and inside the frame and the buffer, so a frame that comes
// out is whole and has no stale bytes.
class MediaDemux {
public:
    MediaDemux(int count, int buffer_size, bool audio);
    virtual ~MediaDemux();
    MediaDemux(const MediaDemux&) = delete;
    MediaDemux& operator=(const MediaDemux&) = delete;

    // One fragment: its header as read, the 16 header bytes and its n data
    // bytes. Returns the frame it completes (length: frame size + 16; the
    // reference passes to the caller) or null; adds the fragment errors it
    // finds to errors.
    CBuffer* add(const MediaHeader& h, const uint8_t* header, const uint8_t* data, uint32_t n, uint32_t& errors);

    const std::shared_ptr<CBufferPool>& pool() const { return m_pool; }
    bool audio() const { return m_audio; }

    // Delivery state of the medium, kept by the demultiplexer.
    bool started = false;
    uint8_t last_sequence = 0;

private:
    CBuffer* first_fragment(const MediaHeader& h, const uint8_t* header, const uint8_t* data, uint32_t n,
                            uint32_t& errors);
    CBuffer* continuation(const MediaHeader& h, const uint8_t* data, uint32_t n, uint32_t& errors);
    CBuffer* completion(uint32_t& errors);
    // Room for data behind the header copy.
    uint32_t room() const;
    void drop_frame();
    void clear();

    CBuffer* m_frame = nullptr;
    uint32_t m_received = 0;
    uint32_t m_next_offset = 0;
    // 0: no frame in progress.
    uint32_t m_frame_size = 0;
    std::shared_ptr<CBufferPool> m_pool;
    const bool m_audio;
};
