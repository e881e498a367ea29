#include "sources/message_buffer.h"

#include "foundation/log.h"

MessageBody message_body(CBuffer& buffer) {
    const size_t start = size_t(buffer.offset) + MESSAGE_BODY_OFFSET;
    if (start > buffer.capacity) return {buffer.data, 0};
    return {buffer.data + start, buffer.capacity - start};
}

ReceivedBody received_body(const CBuffer& buffer) {
    const size_t end = size_t(buffer.offset) + buffer.length;
    if (buffer.length < MESSAGE_BODY_OFFSET || end > buffer.capacity) return {buffer.data, 0};
    return {buffer.data + buffer.offset + MESSAGE_BODY_OFFSET, buffer.length - MESSAGE_BODY_OFFSET};
}

CBuffer* take_message_buffer(CBufferPool& pool, const char* sender) {
    CBuffer* buffer = pool.GetBuffer();
    if (!buffer) {
        KEST_LOG(LOG_ERROR) << sender << " - NO BUFFERS!!";
    }
    return buffer;
}
