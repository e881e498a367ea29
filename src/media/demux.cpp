/*
 * Sorts incoming payloads by media type: audio and video fragments are reassembled into frames,
 * while whole frames and transport-stream payloads are passed on as they are. A finished frame is
 * offered to the handler first and, if not accepted, goes to the queue that GetFrame reads. In
 * proxy mode transport-stream payloads go to the proxy instead. The constructor used decides which
 * of these parts exist, so later steps test the pointers. Buffers are reference counted, and each
 * step that takes a frame passes its reference on or releases it.
 */
#include "media/demux.h"

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "foundation/log.h"
#include "media/demux_handler.h"
#include "media/encryption.h"
#include "media/frames_queue.h"
#include "media/media_demux.h"
#include "media/media_header.h"
#include "media/ts_proxy_queue.h"

namespace {

constexpr int kQueuedFrames = 64;
constexpr int kQueuedPayloads = 512;
constexpr int kFramesPerPool = 64;
constexpr int kVideoFrameBytes = 256000;
constexpr int kAudioFrameBytes = 16400;

template <typename T>
void set(T* out, T value) {
    if (out) *out = value;
}

}  // namespace

// Pass-through makes no reassemblers, so audio and video fragments are dropped in queueBuffer and
// only the other two types get through.
demux::demux(demux_handler* handler, bool pass_through) : m_handler(handler) {
    KEST_LOG(LOG_DEBUG) << "demux::demux - normal mode";
    if (pass_through) {
        m_frames = std::make_unique<frames_queue>(kQueuedPayloads);
    } else {
        m_frames = std::make_unique<frames_queue>(kQueuedFrames);
        m_video = std::make_unique<MediaDemux>(kFramesPerPool, kVideoFrameBytes, false);
        m_audio = std::make_unique<MediaDemux>(kFramesPerPool, kAudioFrameBytes, true);
    }
}

// Makes neither a frame queue nor reassemblers: GetFrame returns null in this mode, and a whole
// frame the handler does not accept is released.
demux::demux(demux_handler* handler, boost::asio::io_service& io, const boost::asio::ip::udp::endpoint& destination,
             const std::string& file_prefix, const std::string& local_address)
    : m_handler(handler) {
    KEST_LOG(LOG_DEBUG) << "demux::demux - ts-proxy mode";
    m_proxy = std::make_shared<ts_proxy_queue>(io, destination, file_prefix, local_address);
}

demux::~demux() {
    KEST_LOG(LOG_DEBUG) << "demux::~demux";
    m_video.reset();
    m_audio.reset();
    m_frames.reset();
    m_proxy.reset();
    m_cipher.reset();
}

bool demux::set_decryption(const std::string& key, const std::string& iv) {
    // Replaces an earlier cipher even when create gives null, in which case the result is false.
    m_cipher.reset(encryption::create(key, iv));
    return m_cipher != nullptr;
}

double demux::buffer_fullness(unsigned&, double*, long*) { return -1.0; }
bool demux::start() { return true; }
bool demux::stop() { return true; }
bool demux::seek(float) { return false; }
bool demux::seek_by_bytes(long long) { return false; }
void demux::migrated() {}
int demux::GetPayloadStart() { return 2; }
void demux::resetStats() { m_stats.reset(); }
void demux::getStats(DemuxStats* out) {
    if (out) *out = m_stats.snapshot();
}

// Null for a medium without a reassembler, as in pass-through and proxy mode.
std::shared_ptr<CBufferPool> demux::frame_pool(bool audio) const {
    const MediaDemux* medium = audio ? m_audio.get() : m_video.get();
    return medium ? medium->pool() : nullptr;
}

// Takes over the caller's reference to the payload and gives it back on every path, including a
// short or unreadable header and an unknown type.
void demux::queueBuffer(CBuffer* payload, int index) {
    if (!payload) return;
    const int payload_start = GetPayloadStart();
    MediaHeader h;
    // The length is tested first because the subtraction is unsigned: a length of 1 with a start
    // of 2 would wrap to a huge size.
    if (payload->length < uint32_t(payload_start) ||
        !MediaHeader::read(payload->data + payload->offset + payload_start, payload->length - payload_start, h)) {
        payload->release();
        return;
    }
    switch (h.media_type) {
        case MEDIA_AUDIO:
        case MEDIA_VIDEO: {
            MediaDemux* medium = h.media_type == MEDIA_AUDIO ? m_audio.get() : m_video.get();
            if (medium) reassemble(*medium, payload, payload_start);
            break;
        }
        case MEDIA_WHOLE_FRAME:
            pass_on(payload, index, payload_start);
            first_payload_notice();
            break;
        case MEDIA_TRANSPORT_STREAM: {
            if (h.encrypted && m_cipher) {
                uint8_t* header = payload->data + payload->offset + payload_start;
                // The media header itself serves as the IV, so it is set anew for each payload.
                // Only the bytes behind it are decrypted, in place, and the header stays readable
                // for the later steps.
                m_cipher->set_iv(header, int(MediaHeader::kSize));
                m_cipher->decrypt(header + MediaHeader::kSize,
                                  int(payload->length - payload_start - MediaHeader::kSize));
            }
            if (m_proxy)
                m_proxy->insert(payload);
            else
                pass_on(payload, index, payload_start);
            first_payload_notice();
            break;
        }
    }
    payload->release();
}

void demux::pass_on(CBuffer* payload, int index, int payload_start) {
    // Moves the buffer's start to the media header, where frame_ready and GetFrame look for it.
    // With a start of 2, a length of 1002 becomes 1000.
    payload->addOffset(payload_start);
    payload->length -= uint32_t(payload_start);
    // This second reference belongs to frame_ready; queueBuffer still releases its own afterwards.
    payload->addRef();
    frame_ready(payload, index);
}

// These payloads are not told apart as audio or video here, so both notices go out together, once.
// The flag is shared with the reassembly path.
void demux::first_payload_notice() {
    if (m_first_frame) return;
    m_first_frame = true;
    if (m_handler) {
        m_handler->on_video_started();
        m_handler->on_audio_started();
    }
}

void demux::reassemble(MediaDemux& medium, CBuffer* payload, int payload_start) {
    const uint8_t* header = payload->data + payload->offset + payload_start;
    const uint32_t n = payload->length - uint32_t(payload_start) - uint32_t(MediaHeader::kSize);
    MediaHeader h;
    MediaHeader::read(header, MediaHeader::kSize, h);
    uint32_t errors = 0;
    CBuffer* frame = medium.add(h, header, header + MediaHeader::kSize, n, errors);
    if (errors) DemuxCounters::add(m_stats.fragment_errors, errors);
    // No frame is complete yet; more fragments are needed.
    if (!frame) return;
    if (medium.audio())
        deliver_audio(medium, frame);
    else
        deliver_video(medium, frame);
}

void demux::deliver_video(MediaDemux& medium, CBuffer* frame) {
    MediaHeader h;
    frame_header(*frame, h);
    if (h.key) {
        // A key frame can start decoding anew, so the expected sequence is set to match it and no
        // gap is reported. Key frame 0 stores 255, and 255 + 1 cut to eight bits is 0 again.
        medium.last_sequence = uint8_t(h.frame_sequence - 1);
        m_first_frame = true;
    } else if (!m_first_frame) {
        // Until the first key frame has come, other video frames are dropped.
        frame->release();
        DemuxCounters::add(m_stats.video_frames_dropped);
        return;
    }
    if (!medium.started) {
        medium.started = true;
        if (m_handler) m_handler->on_video_started();
        KEST_LOG(LOG_INFO) << "demux::GetReassembledFrame - Video Started";
    }
    // The cast matters, as 255 + 1 would otherwise be the int 256 and never match. With 10 last
    // and 13 arriving, 11 was expected: the counter grows by 3 and a null frame goes ahead of this
    // one to mark the gap.
    if (h.frame_sequence != uint8_t(medium.last_sequence + 1)) {
        // The distance, not the number of frames missing, as the statistics
        // have always counted it.
        DemuxCounters::add(m_stats.video_frames_dropped, uint8_t(h.frame_sequence - medium.last_sequence));
        frame_ready(nullptr, -1);
    }
    medium.last_sequence = h.frame_sequence;
    frame_ready(frame, -1);
    DemuxCounters::add(m_stats.video_frames);
}

void demux::deliver_audio(MediaDemux& medium, CBuffer* frame) {
    // Audio is held back until the first video key frame has set the flag. Unlike video, its
    // sequence numbers are not checked for gaps here.
    if (!m_first_frame) {
        frame->release();
        DemuxCounters::add(m_stats.audio_frames_dropped);
        return;
    }
    if (!medium.started) {
        medium.started = true;
        if (m_handler) m_handler->on_audio_started();
        KEST_LOG(LOG_INFO) << "demux::GetReassembledFrame - Audio Started";
    }
    frame_ready(frame, -1);
    DemuxCounters::add(m_stats.audio_frames);
}

// Uses up the caller's reference: it is released when the handler accepts the frame or no queue
// exists, and otherwise passes to the queue. A handler that keeps an accepted frame beyond the
// call needs a reference of its own. A null frame marks a gap and is reported with the header's
// default fields.
void demux::frame_ready(CBuffer* frame, int) {
    MediaHeader h;
    if (frame) frame_header(*frame, h);
    if (m_handler && m_handler->on_demuxed_frame(frame, h.media_type == MEDIA_AUDIO, h.pts, h.key, h.frame_sequence,
                                                 h.seek_sequence, h.frame_flag, h.level)) {
        if (frame) frame->release();
        return;
    }
    if (m_frames)
        m_frames->insert(frame);
    else if (frame)
        frame->release();
}

// Each output pointer may be null; set skips those.
void demux::report(const MediaHeader& h, bool* audio, long long* pts, bool* key, unsigned* seek_sequence,
                   int* frame_sequence, bool* flag, int* level) {
    set(audio, h.media_type == MEDIA_AUDIO);
    set(pts, static_cast<long long>(h.pts));
    set(key, h.key);
    set(seek_sequence, unsigned(h.seek_sequence));
    set(frame_sequence, int(h.frame_sequence));
    set(flag, h.frame_flag);
    set(level, int(h.level));
}

CBuffer* demux::GetFrame(bool* audio, long long* pts, bool* key, unsigned* seek_sequence, int* remaining,
                         int* frame_sequence, bool* flag, int* level) {
    set(pts, 0LL);
    int left = 0;
    CBuffer* frame = m_frames ? m_frames->read(&left) : nullptr;
    set(remaining, left);
    // Without a frame, pts is 0 and remaining is set, while the other outputs keep their old
    // values.
    if (!frame) return nullptr;
    MediaHeader h;
    frame_header(*frame, h);
    const bool is_audio = h.media_type == MEDIA_AUDIO;
    report(h, audio, pts, key, seek_sequence, frame_sequence, flag, level);
    DemuxCounters::add(is_audio ? m_stats.audio_frames_read : m_stats.video_frames_read);
    // After the queue's lock is given back: the handler may call in again.
    if (h.level != m_last_level) {
        // Stored before the call, so a handler that calls GetFrame again is not notified twice for
        // the same level.
        m_last_level = h.level;
        if (m_handler) m_handler->on_migrate_done(h.level);
    }
    // The header is cut off only after its fields have been reported. The caller receives the bare
    // media data together with the reference to the buffer.
    frame->addOffset(int(MediaHeader::kSize));
    frame->length -= uint32_t(MediaHeader::kSize);
    return frame;
}
