/*
 * Records network callbacks and settles what happens to each buffer. Bytes are copied before a
 * buffer is released, so the recorded calls stay readable however the pool reuses it.
 */
#include "support/recording_handler.h"

#include "foundation/buffer.h"

int RecordingHandler::handleReceive(const boost::system::error_code& ec, uint32_t size, CBuffer* buf,
                                    bool fatal) {
    Call call{ec, size, {}, fatal, buf != nullptr, buf ? buf->length : 0};
    // The copy is size bytes long, not buf->length, which is recorded separately so that a test
    // can compare the two.
    if (buf) call.bytes.assign(buf->data + buf->offset, buf->data + buf->offset + size);
    calls.push_back(call);
    // With result 0 the buffer is declined and stays the caller's, so releasing it here would be
    // one release too many.
    if (m_result != 0 && buf) {
        if (m_keep)
            m_kept.push_back(buf);
        else
            buf->release();
    }
    return m_result;
}

RecordingHandler::~RecordingHandler() {
    // Kept buffers stay out of the pool until this point.
    for (CBuffer* buf : m_kept) buf->release();
}

void RecordingAcceptor::handleAccept(const boost::system::error_code&, uint32_t size, CBuffer* buf,
                                     uint32_t sock, boost::asio::ip::udp::endpoint sender) {
    calls.push_back({size, sock, sender});
    buf->release();
}
