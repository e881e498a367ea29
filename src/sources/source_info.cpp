/*
 * Converts the 1240-byte stream description between its packed wire form and the unpacked struct,
 * and derives a packet-rate limit and a cache size from its values. Reading and writing run one
 * template over a single field list; an adapter for each direction decides whether a field is
 * filled or emitted. The order of that list is therefore the wire layout itself.
 */
#include "sources/source_info.h"

#include <cstdint>
#include <limits>

#include "foundation/bytes.h"
#include "qos/packet_rate.h"

// The gaps between the fields the client reads are fixed by the wire layout.
static_assert(sizeof(SourceInfo::data1) == 84 - 20, "data1 spans 20..83");
static_assert(sizeof(SourceInfo::data2) == 176 - 112, "data2 spans 112..175");
static_assert(sizeof(SourceInfo::stream_id) == 240 - 176, "stream id spans 176..239");
static_assert(sizeof(SourceInfo::block_at_240) == 740 - 240, "block spans 240..739");
static_assert(sizeof(SourceInfo::reserved) == 1235 - 754, "reserved spans 754..1234");

namespace {

// One list of the fields in wire order serves both directions.
template <class Fields, class Info>
void wire_fields(Fields& f, Info& info) {
    f.u32(info.value1);
    f.u32(info.value2);
    f.u32(info.value3);
    f.u32(info.value_at_12);
    f.s32(info.data1_length);
    f.bytes(info.data1);
    f.u32(info.value_at_84);
    f.u32(info.value4);
    f.u16(info.value5);
    f.u32(info.value6);
    f.u8(info.value7);
    // value9 goes before value8 because it sits at offset 99 and value8 at 100; swapped, value8
    // would take bytes 99 and 100.
    f.u8(info.value9);
    f.u16(info.value8);
    f.u32(info.byte_rate);
    f.u32(info.value_at_106);
    f.u16(info.data2_length);
    f.bytes(info.data2);
    f.bytes(info.stream_id);
    f.bytes(info.block_at_240);
    f.u16(info.packet_rate);
    f.u32(info.cache_hint);
    f.u32(info.value10);
    f.u32(info.value11);
    f.bytes(info.reserved);
    f.u32(info.duration);
    f.u8(info.streamType);
}

struct Reading {
    ByteReader r;
    void u8(uint8_t& v) { v = r.u8(); }
    void u16(uint16_t& v) { v = r.u16(); }
    void u32(uint32_t& v) { v = r.u32(); }
    void s32(int32_t& v) { v = r.s32(); }
    template <size_t N>
    void bytes(uint8_t (&v)[N]) {
        r.bytes(v, N);
    }
};

struct Writing {
    ByteWriter w;
    void u8(uint8_t v) { w.u8(v); }
    void u16(uint16_t v) { w.u16(v); }
    void u32(uint32_t v) { w.u32(v); }
    void s32(int32_t v) { w.s32(v); }
    template <size_t N>
    void bytes(const uint8_t (&v)[N]) {
        w.bytes(v, N);
    }
};

}  // namespace

// The size is checked before any field is stored, so a short block cannot leave a half-filled
// record. Bytes past SIZE are ignored.
bool SourceInfo::read(const uint8_t* data, size_t size) {
    if (size < SIZE) return false;
    Reading reading{ByteReader(data, SIZE)};
    wire_fields(reading, *this);
    return true;
}

bool SourceInfo::write(uint8_t* out, size_t capacity) const {
    if (capacity < SIZE) return false;
    Writing writing{ByteWriter(out, SIZE)};
    wire_fields(writing, *this);
    return true;
}

int SourceInfo::packet_rate_limit() const {
    return on_demand() ? get_max_vod_packet_rate(packet_rate) : get_max_packet_rate(packet_rate);
}

int32_t progressive_cache_size(int32_t configured, uint32_t cache_hint) {
    // Widened to 64 bits first, because four times a hint above 0x3fffffff no longer fits in 32. A
    // hint of 3000 gives 4000, which replaces a configured 1000 but not a configured 5000.
    const int64_t four_thirds = int64_t(cache_hint) * 4 / 3;
    const int64_t largest = std::numeric_limits<int32_t>::max();
    const int64_t hinted = four_thirds < largest ? four_thirds : largest;
    return hinted > configured ? int32_t(hinted) : configured;
}
