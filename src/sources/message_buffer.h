#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "foundation/buffer.h"
#include "foundation/buffer_pool.h"
#include "sources/control_messages.h"

// Control messages live in pool buffers: the transport writes its header
// into the first 12 bytes of the payload, the body follows.

// Room for a body after the transport's header.
MessageBody message_body(CBuffer& buffer);
// The body of a received datagram: its bytes after the transport's header.
ReceivedBody received_body(const CBuffer& buffer);

// A buffer for one of a source's messages, straight from its own pool (which
// does not grow for them). When none is free, logs "<sender> - NO BUFFERS!!"
// at error level and returns null: the sender gives up.
CBuffer* take_message_buffer(CBufferPool& pool, const char* sender);

// Writes a message in place with one of the body writers, e.g.
// write_message(*buffer, write_seek, position), and sets the buffer's length
// to the header and the body bytes that go out. False, length untouched, when
// the writer refused.
template <class Writer, class... Args>
bool write_message(CBuffer& buffer, Writer&& writer, Args&&... args) {
    const size_t sent = writer(message_body(buffer), std::forward<Args>(args)...);
    if (sent == 0) return false;
    buffer.length = uint32_t(MESSAGE_BODY_OFFSET + sent);
    return true;
}
