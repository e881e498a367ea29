/*
 * Writes and parses retransmission requests: an RTP header, a 16-bit count, two zero bytes, then
 * the sequence numbers, 32 bits wide in progressive mode and 16 otherwise.
 */
#include "qos/arq_request_packet.h"

#include "foundation/bytes.h"
#include "qos/rtp_header.h"

bool ArqRequestPacket::write_header(uint8_t* data, size_t size, uint32_t ssrc) {
    RtpHeader header;
    header.payload_type = PT_ARQ;
    header.ssrc = ssrc;
    return header.write(data, size);
}

bool ArqRequestPacket::write_count(uint8_t* data, size_t size, uint16_t count) {
    if (size < kEntriesOffset) return false;
    store_u16le(data + kCountOffset, count);
    store_u16le(data + kCountOffset + 2, 0);
    return true;
}

bool ArqRequestPacket::read(const uint8_t* data, size_t size, bool progressive,
                            ArqRequestPacket& out) {
    RtpHeader header;
    if (!RtpHeader::read(data, size, header) || header.payload_type != PT_ARQ) return false;
    ByteReader reader(data, size);
    reader.skip(kCountOffset);
    uint16_t count = reader.u16();
    reader.skip(2);
    // Bounds the count before the loop trusts it: 3 entries of 16 bits need 6 bytes left. Extra
    // bytes are accepted, and out stays untouched on failure.
    if (!reader.ok() || reader.remaining() < size_t(count) * entry_size(progressive)) return false;
    out.ssrc = header.ssrc;
    out.sequences.clear();
    for (uint16_t i = 0; i < count; ++i)
        out.sequences.push_back(progressive ? reader.u32() : reader.u16());
    return true;
}

template <typename Entry>
bool arq_packet_builder<Entry>::insert(uint32_t index, uint32_t seq) {
    // With 16-bit entries, index 2 gives end 6 and fills bytes 4 and 5. The size becomes the end
    // of the latest insert, so indexes must ascend.
    size_t end = (size_t(index) + 1) * sizeof(Entry);
    if (end > m_room) return false;
    uint8_t* at = m_start + end - sizeof(Entry);
    if (sizeof(Entry) == 2)
        store_u16le(at, uint16_t(seq));
    else
        store_u32le(at, seq);
    m_size = end;
    return true;
}

// The member body is defined here, so both entry widths are instantiated for other files to link
// against.
template class arq_packet_builder<uint16_t>;
template class arq_packet_builder<uint32_t>;
