/*
 * Turns the client's internal stream description into the fixed 1328-byte record that hosts read,
 * and pins that record's layout at compile time. The two types differ only in case: SourceInfo is
 * the input, sourceInfo the output. The assertions stop the build as soon as a listed field moves,
 * and to_stream_record fills a zeroed record field by field. A new field has to be added to the
 * record, the assertions and the copy alike.
 */
#include "client/stream_record.h"

#include <cstddef>
#include <cstring>

#include "sources/source_info.h"

// Hosts are compiled against this layout.
static_assert(sizeof(sourceInfo) == 1328, "sourceInfo size");
static_assert(offsetof(sourceInfo, value1) == 0, "value1");
static_assert(offsetof(sourceInfo, value2) == 4, "value2");
static_assert(offsetof(sourceInfo, value3) == 8, "value3");
static_assert(offsetof(sourceInfo, value_at_12) == 12, "value_at_12");
static_assert(offsetof(sourceInfo, data1_length) == 16, "data1_length");
static_assert(offsetof(sourceInfo, data1) == 20, "data1");
static_assert(offsetof(sourceInfo, value_at_84) == 84, "value_at_84");
static_assert(offsetof(sourceInfo, value4) == 88, "value4");
static_assert(offsetof(sourceInfo, value5) == 92, "value5");
// value5 ends at 94, so two bytes of padding bring value6 to the next multiple of four.
static_assert(offsetof(sourceInfo, value6) == 96, "value6");
static_assert(offsetof(sourceInfo, value7) == 100, "value7");
static_assert(offsetof(sourceInfo, value9) == 101, "value9");
static_assert(offsetof(sourceInfo, value8) == 102, "value8");
static_assert(offsetof(sourceInfo, byte_rate) == 104, "byte_rate");
static_assert(offsetof(sourceInfo, value_at_106) == 108, "value_at_106");
static_assert(offsetof(sourceInfo, data2_length) == 112, "data2_length");
static_assert(offsetof(sourceInfo, data2) == 114, "data2");
static_assert(offsetof(sourceInfo, stream_id) == 178, "stream_id");
static_assert(offsetof(sourceInfo, stream_id_28) == 206, "stream_id_28");
static_assert(offsetof(sourceInfo, stream_id_29) == 207, "stream_id_29");
static_assert(offsetof(sourceInfo, stream_id_30) == 208, "stream_id_30");
static_assert(offsetof(sourceInfo, reserved1) == 209, "reserved1");
static_assert(offsetof(sourceInfo, block_at_240) == 306, "block_at_240");
static_assert(offsetof(sourceInfo, reserved2) == 806, "reserved2");
static_assert(offsetof(sourceInfo, value10) == 1312, "value10");
static_assert(offsetof(sourceInfo, value11) == 1316, "value11");
static_assert(offsetof(sourceInfo, duration) == 1320, "duration");
// streamType is one byte at 1324; three bytes of tail padding round the size up to 1328, a
// multiple of the four-byte alignment.
static_assert(offsetof(sourceInfo, streamType) == 1324, "streamType");
static_assert(sizeof(sourceInfo::stream_id) == 28, "stream_id holds identifier bytes 0..27");
static_assert(sizeof(sourceInfo::block_at_240) == sizeof(SourceInfo::block_at_240),
              "block_at_240 is carried whole");

sourceInfo to_stream_record(const SourceInfo& block) {
    // Value-initialised, padding and the two unfilled blocks included.
    sourceInfo record = sourceInfo();
    record.value1 = block.value1;
    record.value2 = block.value2;
    record.value3 = block.value3;
    record.value_at_12 = block.value_at_12;
    // The length goes over unchanged while the copy below has a fixed size: a data1_length of 200
    // still copies 64 bytes, so a reader has to bound it by the array.
    record.data1_length = block.data1_length;
    std::memcpy(record.data1, block.data1, sizeof record.data1);
    record.value_at_84 = block.value_at_84;
    record.value4 = block.value4;
    record.value5 = block.value5;
    record.value6 = block.value6;
    record.value7 = block.value7;
    record.value9 = block.value9;
    record.value8 = block.value8;
    record.byte_rate = block.byte_rate;
    record.value_at_106 = block.value_at_106;
    record.data2_length = block.data2_length;
    std::memcpy(record.data2, block.data2, sizeof record.data2);
    std::memcpy(record.stream_id, block.stream_id, sizeof record.stream_id);
    // Bytes 28 to 30 go into fields of their own, which follow stream_id at offsets 206 to 208, so
    // the 31 bytes stay in sequence from 178 on.
    record.stream_id_28 = block.stream_id[28];
    record.stream_id_29 = block.stream_id[29];
    record.stream_id_30 = block.stream_id[30];
    std::memcpy(record.block_at_240, block.block_at_240, sizeof record.block_at_240);
    record.value10 = block.value10;
    record.value11 = block.value11;
    record.duration = block.duration;
    record.streamType = block.streamType;
    return record;
}
