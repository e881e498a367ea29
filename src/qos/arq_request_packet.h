#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The retransmission request that the client sends to the server, every field
// little-endian:
//   0..11  a data-packet header: 0x80, PT_ARQ with the marker clear,
//          sequence number 0, timestamp 0, the stream's SSRC
//   12..13 count of entries
//   14..15 0
//   16..   the requested sequence numbers in request order: u16 each on a
//          live stream, u32 each (holding the 25-bit number) on a progressive one
// The receiver writes the header and the engine the rest, so the layout is
// offered in those two pieces; read() takes a whole packet apart again.
struct ArqRequestPacket {
    static constexpr size_t kCountOffset = 12;
    static constexpr size_t kEntriesOffset = 16;
    static constexpr size_t kMaxEntryBytes = 1380;
    static constexpr size_t kMaxSize = kEntriesOffset + kMaxEntryBytes;

    uint32_t ssrc = 0;
    std::vector<uint32_t> sequences;

    static constexpr size_t entry_size(bool progressive) { return progressive ? 4 : 2; }
    static constexpr uint32_t max_entries(bool progressive) {
        return uint32_t(kMaxEntryBytes / entry_size(progressive));
    }

    // Bytes 0-11. False, writing nothing, when size is below 12.
    static bool write_header(uint8_t* data, size_t size, uint32_t ssrc);
    // Bytes 12-15. False, writing nothing, when size is below 16.
    static bool write_count(uint8_t* data, size_t size, uint16_t count);
    // False when the bytes are not a complete request of the stream's kind.
    static bool read(const uint8_t* data, size_t size, bool progressive, ArqRequestPacket& out);
};

// Writes the entries of one request packet, from byte 16 on.
class arq_packet_builder_interface {
public:
    virtual ~arq_packet_builder_interface() = default;
    // Entries begin at start, with room bytes available; nothing written yet.
    virtual void buffer(uint8_t* start, size_t room) = 0;
    // Writes entry index; false, writing nothing, when it does not fit.
    virtual bool insert(uint32_t index, uint32_t seq) = 0;
    // Bytes written: one past the highest entry inserted.
    virtual size_t size() const = 0;
};

// Entry is uint16_t for live streams, uint32_t for progressive ones.
template <typename Entry>
class arq_packet_builder final : public arq_packet_builder_interface {
public:
    void buffer(uint8_t* start, size_t room) override {
        m_start = start;
        m_room = room;
        m_size = 0;
    }
    bool insert(uint32_t index, uint32_t seq) override;
    size_t size() const override { return m_size; }

private:
    uint8_t* m_start = nullptr;
    size_t m_room = 0;
    size_t m_size = 0;
};

using live_arq_packet_builder = arq_packet_builder<uint16_t>;
using progressive_arq_packet_builder = arq_packet_builder<uint32_t>;
