/*
 * Compares the transport-stream readers and writers with packets and sections spelled out in hex,
 * from the CRC and timestamps up through the tables, the PES header and the key-frame scan. Small
 * helpers build sections that end in their CRC and 188-byte packets whose PES header can sit at a
 * chosen offset. Most tests walk a table of cases and name the failing row in the message. Writers
 * fill a zeroed buffer, which is compared byte for byte and often read back through the matching
 * reader. The last tests feed lengths and offsets that point at or past the packet's end and
 * expect the readers to stop at byte 188.
 */
#include "media/mpegts.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/ts_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends the CRC with its most significant byte first. That order is what makes a CRC over the
// whole section, its own four bytes included, come out as zero.
Bytes with_crc(Bytes section) {
    unsigned crc = calc_crc32(section.data(), int(section.size()));
    for (int shift = 24; shift >= 0; shift -= 8) section.push_back(uint8_t(crc >> shift));
    return section;
}

// A packet whose PES header starts at offset, behind an adaptation field
// when offset is past 4.
Bytes pes_packet(int offset, const Bytes& pes) {
    Bytes packet(TS_PACKET_SIZE, 0xFF);
    packet[0] = 0x47;
    // 0x41 sets the payload unit start flag and, with the next byte, PID 0x100.
    packet[1] = 0x41;
    packet[2] = 0x00;
    packet[3] = offset > 4 ? 0x30 : 0x10;
    if (offset > 4) {
        // The length counts the bytes after itself. Offset 20 gives 15, and 5 + 15 is 20 again.
        // Offset 5 gives 0, a field without even a flags byte, so the flags are written only from
        // offset 6 on.
        packet[4] = uint8_t(offset - 5);
        if (offset > 5) packet[5] = 0x00;
    }
    // PES bytes that would pass the packet's end are dropped. Tests use this to cut a header short
    // by placing it near byte 188, while space behind a short PES stays 0xFF.
    for (size_t i = 0; i < pes.size() && offset + i < packet.size(); ++i)
        packet[offset + i] = pes[i];
    return packet;
}

// PTS 90000 in 14 bytes: 6 fixed, 3 of flags and length, 5 of timestamp. 90000 is 2 * 32768 +
// 24464, so the middle 15 bits hold 2 and the low 15 hold 0x5F90. Each group is shifted left once
// with a marker bit of 1 behind it, which gives 00 05 and BF 21.
const Bytes VIDEO_PTS = hex_bytes("00 00 01 E0 00 00 | 80 80 05 | 21 00 05 BF 21");
// The same PTS followed by DTS 0, 19 bytes in all. The PTS now starts with prefix 3 instead of 2,
// and the DTS with prefix 1.
const Bytes VIDEO_PTS_DTS =
    hex_bytes("00 00 01 E0 00 00 | 80 C0 0A | 31 00 05 BF 21 | 11 00 01 00 01");

TEST(Crc32, TableIsThePolynomialShiftedThroughEachByte) {
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i << 24;
        // The byte starts in the top eight bits, and each set bit shifted out folds the polynomial
        // in. For entry 1, seven shifts bring the bit to the top and the eighth leaves 0x04C11DB7.
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
        EXPECT_EQ(s_crc32_polynom[i], r) << i;
    }
}

// The result is not inverted at the end, so the CRC of a first part can be passed on as the
// starting value for the next. Splits 1 to 8 leave at least one byte on each side.
TEST(Crc32, CheckValueInOnePieceAndSplitAnywhere) {
    Bytes text = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(calc_crc32(text.data(), 9), 0x0376E6E7u);
    for (int split = 1; split < 9; ++split) {
        unsigned first = calc_crc32(text.data(), split);
        EXPECT_EQ(calc_crc32_by_part(first, text.data() + split, 9 - split), 0x0376E6E7u) << split;
    }
    // With nothing to read, zero or negative length, the result is the starting value: all ones
    // for the whole form, the caller's own value for the form that continues.
    EXPECT_EQ(calc_crc32(text.data(), 0), 0xFFFFFFFFu);
    EXPECT_EQ(calc_crc32(nullptr, -1), 0xFFFFFFFFu);
    EXPECT_EQ(calc_crc32_by_part(0x12345678u, nullptr, 0), 0x12345678u);
}

TEST(Crc32, SectionWithItsCrcChecksToZero) {
    // Section length 0x0D is 13: the nine bytes after the length field plus the four of the CRC.
    Bytes section = with_crc(hex_bytes("00 B0 0D 00 01 C1 00 00 00 02 E2 00"));
    EXPECT_EQ(Bytes(section.end() - 4, section.end()), hex_bytes("98 7B F4 27"));
    EXPECT_EQ(calc_crc32(section.data(), int(section.size())), 0u);
}

TEST(Timestamps, WritePtsVectors) {
    struct Case {
        int prefix;
        long long ts;
        const char* bytes;
    } cases[] = {
        {2, 0, "21 00 01 00 01"},
        {2, 90000, "21 00 05 BF 21"},
        {2, (1LL << 33) - 1, "2F FF FF FF FF"},
        {3, 90000, "31 00 05 BF 21"},
        {1, 1LL << 32, "19 00 01 00 01"},
    };
    // A timestamp has 33 bits, split 3, 15 and 15. For 1 << 32 the top three bits are 100, so with
    // the marker the low half of the first byte is 9, and prefix 1 makes it 0x19. The largest
    // value, (1 << 33) - 1, fills every bit around the prefix.
    for (const Case& c : cases) {
        Bytes out(5, 0);
        write_pts(out.data(), c.prefix, c.ts);
        EXPECT_EQ(out, hex_bytes(c.bytes)) << c.ts;
    }
}

TEST(Timestamps, OptionalHeaderWritesOnlyUnderItsFlags) {
    struct Case {
        unsigned char flags;
        const char* bytes;
    } cases[] = {
        {0, "80 00 00 | 00 00 00 00 00 | 00 00 00 00 00"},
        {1, "80 40 00 | 00 00 00 00 00 | 00 00 00 00 00"},
        {2, "80 80 00 | 21 00 05 BF 21 | 00 00 00 00 00"},
        {3, "80 C0 00 | 31 00 05 BF 21 | 11 00 01 00 01"},
    };
    // Both timestamp setters are called in each case, and the flags decide what reaches the
    // buffer. Flags 2 writes the PTS with prefix 2. Flags 3 writes both, and the PTS prefix
    // becomes 3. Flags 0 and 1 write neither. The flags must therefore be set before the
    // timestamps.
    for (const Case& c : cases) {
        Bytes out(13, 0);
        optional_pes_header_writer writer(out.data());
        writer.set_marker();
        writer.set_PTS_DTS(c.flags);
        writer.set_pts(90000);
        writer.set_dts(0);
        EXPECT_EQ(out, hex_bytes(c.bytes)) << int(c.flags);
    }
}

TEST(Timestamps, PesHeaderWrittenReadsBack) {
    // 6 bytes of fixed header, 3 of flags and length, then 5 each for PTS and DTS. The header data
    // length of 10 set below counts only the two timestamps.
    Bytes pes(19, 0);
    pes_header_writer header(pes.data());
    header.set_prefix();
    header.set_stream_id(0xE0);
    header.set_pes_packet_length(0x1234);
    optional_pes_header_writer flags(pes.data() + 6);
    flags.set_marker();
    flags.set_alignment_indicator();
    flags.set_PTS_DTS(3);
    flags.set_header_data_length(10);
    // All 33 bits except the lowest are set, so a lost high bit or a marker bit read as data
    // changes the value.
    flags.set_pts((1LL << 33) - 2);
    flags.set_dts(12345);

    // The readers are laid over the same bytes and hold no copy, so the vector must not be resized
    // while they are in use.
    auto* read = reinterpret_cast<pes_header*>(pes.data());
    EXPECT_EQ(read->prefix(), 1u);
    EXPECT_EQ(read->stream_id(), 0xE0);
    EXPECT_EQ(read->packet_length(), 0x1234u);
    auto* optional = reinterpret_cast<optional_pes_header*>(pes.data() + 6);
    EXPECT_EQ(optional->marker(), 2);
    EXPECT_NE(optional->alignment(), 0);
    EXPECT_EQ(optional->PTS_DTS(), 3);
    EXPECT_EQ(optional->header_data_length(), 10);
    long long pts = 0, dts = 0;
    bool video = false;
    ASSERT_TRUE(ts_parse_pes_pts_with_stream_type(read, video, &pts, &dts));
    EXPECT_TRUE(video);
    EXPECT_EQ(pts, (1LL << 33) - 2);
    EXPECT_EQ(dts, 12345);
}

// The flag and number setters share bytes, so each has to leave its neighbours alone. PID 0x1ABC
// beside the start flag gives 5A BC. Scrambling 2, adaptation control 3 and counter 17 give 0x80 +
// 0x30 + 1, since the counter keeps its low four bits.
TEST(TsHeader, WritersAndReaders) {
    Bytes h(4, 0);
    auto* header = reinterpret_cast<ts_header*>(h.data());
    header->set_sync_byte();
    header->set_payload_unit_start_indicator();
    header->set_PID(0x1ABC);
    header->set_transport_scrambling_control(2);
    header->set_adaptation_field_control(3);
    header->set_continuity_counter(17);
    EXPECT_EQ(h, hex_bytes("47 5A BC B1"));
    EXPECT_EQ(header->PID(), 0x1ABC);
    // The start flag comes back as the bit in its place, 0x40, not as 1. Compare it with zero
    // rather than with one.
    EXPECT_EQ(header->payload_unit_start_indicator(), 0x40);
    EXPECT_EQ(header->transport_error_indicator(), 0);
    EXPECT_EQ(header->transport_scrambling_control(), 2);
    EXPECT_EQ(header->adaptation_field_control(), 3);
    EXPECT_EQ(header->continuity_counter(), 1);
    // Control goes from 3 down to 1, which shows that the setter clears the old bits first; merely
    // adding bits would leave 3. Counter 0x2E is cut to 0x0E, so the byte becomes 0x80 + 0x10 +
    // 0x0E.
    header->set_adaptation_field_control(1);
    header->set_continuity_counter(0x2E);
    EXPECT_EQ(h[3], 0x9E);

    // This one rewrites the whole header: the start flag, the scrambling bits and the counter set
    // above are gone.
    header->set_adaptation_only(0x100);
    EXPECT_EQ(h, hex_bytes("47 01 00 20"));
}

TEST(AdaptationField, PcrWrittenAndParsed) {
    Bytes packet(TS_PACKET_SIZE, 0);
    reinterpret_cast<ts_header*>(packet.data())->set_adaptation_only(0x100);
    // 7 is the smallest length that can hold a PCR: one flags byte and six PCR bytes.
    packet[4] = 7;
    auto* field = reinterpret_cast<adaptation_field*>(packet.data() + 4);
    // The 33-bit base is stored from the top bit of the first PCR byte, so its lowest bit is the
    // top bit of the fifth. Base 1 therefore appears as 0x80 there. The call also sets the PCR
    // flag, 0x10.
    field->set_PCR(1LL);
    EXPECT_EQ(Bytes(packet.begin() + 5, packet.begin() + 12), hex_bytes("10 00 00 00 00 80 00"));
    long long base = -1;
    int extension = -1;
    ASSERT_EQ(ts_parse_pcr(&base, &extension, packet.data()), 0);
    EXPECT_EQ(base, 1);
    EXPECT_EQ(extension, 0);

    // This form takes the start of the packet, not of the adaptation field. An extension of 511
    // needs nine bits: the lowest bit of the fifth byte and the whole sixth. The bits between base
    // and extension are written as 0, which makes 0x81.
    ts_save_pcr((1LL << 33) - 1, 511, packet.data());
    EXPECT_EQ(Bytes(packet.begin() + 6, packet.begin() + 12), hex_bytes("FF FF FF FF 81 FF"));
    ASSERT_EQ(ts_parse_pcr(&base, &extension, packet.data()), 0);
    EXPECT_EQ(base, (1LL << 33) - 1);
    EXPECT_EQ(extension, 511);

    // The base-only form leaves byte 10's other bits and byte 11 alone.
    ts_save_pcr(2, packet.data());
    EXPECT_EQ(Bytes(packet.begin() + 6, packet.begin() + 12), hex_bytes("00 00 00 01 81 FF"));

    unsigned char pcr[6];
    field->get_PCR(pcr);
    EXPECT_EQ(Bytes(pcr, pcr + 6), hex_bytes("00 00 00 01 81 FF"));
    const unsigned char given[6] = {1, 2, 3, 4, 5, 6};
    // Every flag is turned on first to show that storing a PCR replaces the whole flags byte with
    // 0x10, so other flags have to be set after it. The six given bytes are stored unchanged.
    field->set_flags(0xFF);
    field->set_PCR(const_cast<unsigned char*>(given));
    EXPECT_EQ(Bytes(packet.begin() + 5, packet.begin() + 12), hex_bytes("10 01 02 03 04 05 06"));
}

TEST(AdaptationField, PcrAbsent) {
    struct Case {
        const char* name;
        uint8_t control;
        uint8_t length;
        uint8_t flags;
    } cases[] = {
        {"payload only", 0x10, 7, 0x10},
        {"field too short", 0x20, 6, 0x10},
        {"flag clear", 0x30, 7, 0x00},
    };
    for (const Case& c : cases) {
        Bytes packet(TS_PACKET_SIZE, 0);
        packet[0] = 0x47;
        packet[3] = c.control;
        packet[4] = c.length;
        packet[5] = c.flags;
        long long base = 0;
        int extension = 0;
        EXPECT_EQ(ts_parse_pcr(&base, &extension, packet.data()), -1) << c.name;
    }
}

// The field ends at the index its length byte gives. With length 10, stuffing runs from 2 to 10,
// nine bytes, or from 8 to 10, three bytes, when a PCR lies in between. A length that ends before
// the first stuffing byte writes nothing.
TEST(AdaptationField, FillFFStuffsAfterFlagsOrPcr) {
    struct Case {
        uint8_t length;
        bool pcr;
        int first, count;
    } cases[] = {{10, false, 2, 9}, {10, true, 8, 3}, {7, true, 8, 0},
                 {1, false, 2, 0},  {0, false, 2, 0}, {3, true, 8, 0}};
    for (const Case& c : cases) {
        // 300 bytes are more than the longest field of 256, so stuffing past the field's end shows
        // up as a wrong byte.
        Bytes field(300, 0);
        field[0] = c.length;
        auto* overlay = reinterpret_cast<adaptation_field*>(field.data());
        // A PCR of zero keeps its bytes apart from the 0xFF stuffing.
        if (c.pcr) overlay->set_PCR(0LL);
        overlay->fill_FF();
        for (int i = 2; i < 300; ++i) {
            bool stuffed = i >= c.first && i < c.first + c.count;
            EXPECT_EQ(field[i], stuffed ? 0xFF : 0x00) << int(c.length) << " at " << i;
        }
    }
}

// The section starts at payload + 1 + pointer, and its length field is the second and third byte
// from there. Start 185 puts that field at 186 and 187, the last place it fits. From 186 the start
// is still given but the length is -1. At 188 there is no section at all.
TEST(Psi, PointerFieldAndSectionLength) {
    struct Case {
        const char* name;
        uint8_t control;
        uint8_t adaptation_length;
        uint8_t pointer;
        int start;  // -1: none
        int length;
    } cases[] = {
        {"at byte 5", 0x10, 0, 0, 5, 13},
        {"pointer 3", 0x10, 0, 3, 8, 13},
        {"after adaptation field", 0x30, 10, 0, 16, 13},
        {"length field in the last two bytes", 0x10, 0, 180, 185, 13},
        {"length field cut off", 0x10, 0, 181, 186, -1},
        {"section at the last byte", 0x10, 0, 182, 187, -1},
        {"section past the packet", 0x10, 0, 183, -1, -1},
        {"pointer 255", 0x10, 0, 255, -1, -1},
        {"pointer field past the packet", 0x30, 183, 0, -1, -1},
        {"pointer field at the last byte", 0x30, 182, 0, -1, -1},
    };
    for (const Case& c : cases) {
        Bytes packet(TS_PACKET_SIZE, 0);
        packet[0] = 0x47;
        packet[1] = 0x40;
        packet[3] = c.control;
        int payload = 4;
        if (c.control & 0x20) {
            packet[4] = c.adaptation_length;
            payload = 5 + c.adaptation_length;
        }
        // When adaptation length 183 moves the payload to 188, the pointer byte itself lies
        // outside, so nothing can be written for it.
        if (payload < TS_PACKET_SIZE) packet[size_t(payload)] = c.pointer;
        int start = payload + 1 + c.pointer;
        // The length the writer will set is already in place, so a write to the right bytes leaves
        // the packet equal to the original and a stray one shows in the comparison.
        if (start + 2 < TS_PACKET_SIZE) {
            packet[size_t(start) + 1] = 0xB0;
            packet[size_t(start) + 2] = 13;
        }
        Bytes copy = packet;
        PSI psi(copy.data());
        const unsigned char* section = psi.pointer_field();
        EXPECT_EQ(section ? int(section - copy.data()) : -1, c.start) << c.name;
        EXPECT_EQ(psi.section_length(), c.length) << c.name;
        PSI_Writer writer(copy.data());
        EXPECT_EQ(writer.pointer_field(), section) << c.name;
        writer.set_section_length(13);
        EXPECT_EQ(copy, packet) << c.name << ": writes only inside the packet";
    }
}

TEST(Psi, SectionLengthOf1022IsRefused) {
    // Pointer 0, table id 0, then B3 FE: the low ten bits make 0x3FE, 1022. Lowering the last byte
    // to 0xFD gives 1021, the highest length accepted.
    Bytes packet = ts_packet_bytes(0, true, 0, hex_bytes("00 00 B3 FE"));
    EXPECT_EQ(PSI(packet.data()).section_length(), -1);
    packet[7] = 0xFD;
    EXPECT_EQ(PSI(packet.data()).section_length(), 1021);
}

TEST(Pat, WriterBuildsAValidSection) {
    Bytes section(183, 0);
    PAT_Writer writer(section.data());
    writer.set_table_id();
    writer.set_section_sytax_indicator();
    writer.set_zero_bit();
    writer.set_reserved1();
    // 17 is 5 bytes of header after the length field, two entries of 4, and the CRC of 4. The
    // whole section is 3 + 17 = 20 bytes, and the CRC covers the first 16.
    writer.set_section_length(17);
    writer.set_ts_id(1);
    writer.set_reserved2();
    writer.set_version_number(0);
    writer.set_current_next_indicator();
    writer.set_section_number(0);
    writer.set_last_section_number(0);
    writer.set_program0(1);
    writer.set_program0_reserved_bits();
    writer.set_program0_pmt_pid(0x100);
    ASSERT_TRUE(writer.set_program_at(2, 0x200, 1));
    // The CRC goes in last, because any setter called after it would change bytes it covers.
    writer.set_crc(calc_crc32(section.data(), 16));
    section.resize(20);
    EXPECT_EQ(section, with_crc(hex_bytes("00 B0 11 00 01 C1 00 00 00 01 E1 00 00 02 E2 00")));

    PAT pat(section.data());
    unsigned short program = 0, pid = 0;
    EXPECT_EQ(pat.program0(), 1);
    EXPECT_EQ(pat.program_PID0(), 0x100);
    ASSERT_TRUE(pat.program_at(1, program, pid));
    EXPECT_EQ(program, 2);
    EXPECT_EQ(pid, 0x200);
    // Index 2 would fall on the CRC at byte 16, so the section length has to end the list there.
    EXPECT_FALSE(pat.program_at(2, program, pid));
}

TEST(Pat, WriterRefusesEntriesWhoseCrcPassesTheRoom) {
    Bytes section(183, 0);
    PAT_Writer writer(section.data());
    // Entry 41 takes bytes 172 to 175 and leaves 176 to 179 for the CRC, within the 183 bytes of
    // room. Entry 42 would push the CRC to 183, one byte too far.
    EXPECT_TRUE(writer.set_program_at(1, 0x100, 41));
    Bytes before = section;
    EXPECT_FALSE(writer.set_program_at(1, 0x100, 42));
    EXPECT_FALSE(writer.set_program_at(1, 0x100, 44));
    EXPECT_FALSE(writer.set_program_at(1, 0x100, 255));
    // A refused entry writes nothing, and the CRC that follows lands right behind the last
    // accepted entry, at 176.
    EXPECT_EQ(section, before);
    writer.set_crc(0xAABBCCDD);
    EXPECT_EQ(Bytes(section.begin() + 176, section.end() - 3), hex_bytes("AA BB CC DD"));

    Bytes small(24, 0);
    // With 24 bytes of room, entry 2 ends at 20 and the CRC at 24 exactly.
    PAT_Writer room(small.data(), 24);
    EXPECT_TRUE(room.set_program_at(1, 0x100, 2));
    EXPECT_FALSE(room.set_program_at(1, 0x100, 3));
}

TEST(Pat, ProgramCountFromLengthAndFromBytesHeld) {
    // 3 entries, then the CRC.
    Bytes section =
        with_crc(hex_bytes("00 B0 15 00 01 C1 00 00 | 00 01 E1 00 | 00 02 E2 00 | 00 03 E3 00"));
    // An entry counts when it ends before the CRC by the section's own length and also inside the
    // bytes held. The entries end at 12, 16 and 20, so 19 bytes hold two, 12 hold one and 11 hold
    // none. At 23 bytes the CRC is cut, but all three entries are still whole.
    struct Case {
        int size;  // 0: the one-pointer form
        int count;
    } cases[] = {{0, 3}, {24, 3}, {int(section.size()), 3}, {23, 3}, {19, 2}, {12, 1}, {11, 0},
                 {3, 0}, {2, 0}};
    for (const Case& c : cases) {
        PAT pat = c.size ? PAT(section.data(), c.size) : PAT(section.data());
        int count = 0;
        unsigned short program, pid;
        while (pat.program_at(uint8_t(count), program, pid)) ++count;
        EXPECT_EQ(count, c.count) << c.size;
    }
    // A length that claims more than is held: the bytes held decide.
    Bytes long_claim = section;
    // Length 0x55 would allow many more entries, but 24 bytes are held: (24 - 8) / 4 is 4.
    long_claim[2] = 0x55;
    int count = 0;
    unsigned short program, pid;
    PAT held(long_claim.data(), int(long_claim.size()));
    while (held.program_at(uint8_t(count), program, pid)) ++count;
    EXPECT_EQ(count, 4);  // the CRC's bytes taken for an entry, but nothing past the end

    Bytes one = with_crc(hex_bytes("00 B0 0D 00 01 C1 00 00 00 01 E1 00"));
    PAT single(one.data());
    EXPECT_TRUE(single.program_at(0, program, pid));
    EXPECT_FALSE(single.program_at(1, program, pid));
    EXPECT_EQ(PAT::program_offset_from_psi(3), 20);
}

Bytes pat_packet(const std::string& entries, const std::string& numbers = "00 00") {
    Bytes body = hex_bytes("00 01 C1 " + numbers + " " + entries);
    return section_packets(0, 0, psi_section(0x00, body))[0];
}

// Returns the PID of the first entry, or 0 when there is no answer. F0 00 gives 0x1000 once the
// three reserved bits are masked off. A first entry for program 0, the network PID, yields 0
// without a look at the second entry, and so does a table spread over more than one section.
TEST(GetProgram, FirstProgramsPmtPid) {
    struct Case {
        const char* name;
        Bytes packet;
        unsigned short pid;
    } cases[] = {
        {"two programs", pat_packet("00 01 F0 00 00 02 E2 00"), 0x1000},
        {"network PID first", pat_packet("00 00 E0 10 00 01 F0 00"), 0},
        {"no entries", pat_packet(""), 0},
        {"section number 1", pat_packet("00 01 F0 00", "01 01"), 0},
        {"last section number 1", pat_packet("00 01 F0 00", "00 01"), 0},
    };
    for (const Case& c : cases) EXPECT_EQ(get_program(c.packet.data()), c.pid) << c.name;

    Bytes packet = pat_packet("00 01 F0 00");
    packet[3] = 0x20;
    EXPECT_EQ(get_program(packet.data()), 0) << "no payload";
    Bytes far =
        section_packets(0, 0, psi_section(0, hex_bytes("00 01 C1 00 00 00 01 F0 00")), 167)[0];
    EXPECT_EQ(get_program(far.data()), 0x1000) << "pointer 167: 4 + 167 below 173";
    // The section starts at 4 + 1 + 168 = 173 and is 16 bytes long, so the last CRC byte falls
    // outside. The entry ends at 185 and is still read, so the answer does not depend on the CRC.
    // The limit applies to the pointer: 4 + 168 is below 173, 4 + 169 is not.
    far = section_packets(0, 0, psi_section(0, hex_bytes("00 01 C1 00 00 00 01 F0 00")), 168)[0];
    EXPECT_EQ(get_program(far.data()), 0x1000) << "pointer 168, its CRC cut off";
    far = section_packets(0, 0, psi_section(0, hex_bytes("00 01 C1 00 00 00 01 F0 00")), 169)[0];
    EXPECT_EQ(get_program(far.data()), 0) << "pointer 169";
}

Bytes pmt_section_bytes() {
    // PCR PID 0x100, a 4-byte program descriptor, video 0x100, audio 0x101
    // with a language descriptor.
    return psi_section(0x02, hex_bytes("00 01 C1 00 00 E1 00 F0 04 | 0E 02 00 01 |"
                                       "1B E1 00 F0 00 | 0F E1 01 F0 06 0A 04 65 6E 67 00"));
}

TEST(Pmt, ReaderListsEntries) {
    Bytes section = pmt_section_bytes();
    PMT pmt(section.data());
    EXPECT_EQ(pmt.table_id(), 2);
    EXPECT_EQ(pmt.section_syntax_indicator(), 1);
    EXPECT_EQ(pmt.zero_bit(), 0);
    EXPECT_EQ(pmt.section_length(), int(section.size()) - 3);
    EXPECT_EQ(pmt.program_number(), 1);
    EXPECT_EQ(pmt.version_number(), 0);
    EXPECT_EQ(pmt.current_next_indicator(), 1);
    EXPECT_EQ(pmt.PCR_PID(), 0x100);
    EXPECT_EQ(pmt.program_info_length(), 4);
    ASSERT_EQ(pmt.count_streams(), 2);
    EXPECT_EQ(pmt.get_stream(0)->stream_type(), 0x1B);
    EXPECT_EQ(pmt.get_stream(0)->get_PID(), 0x100);
    EXPECT_EQ(pmt.get_stream(1)->stream_type(), 0x0F);
    EXPECT_EQ(pmt.get_stream(1)->get_PID(), 0x101);
    EXPECT_EQ(pmt.get_stream(1)->ES_info_length(), 6);
    EXPECT_EQ(pmt.get_stream(2), nullptr);
    EXPECT_EQ(pmt.get_stream(-1), nullptr);

    Bytes next = section;
    // 0xC0 clears the lowest bit of the version byte. A table that is not yet current, or one
    // whose id is not 2, lists no streams, even though its entries are intact.
    next[5] = 0xC0;  // not current
    EXPECT_EQ(PMT(next.data()).count_streams(), 0);
    next = section;
    next[0] = 0x03;
    EXPECT_EQ(PMT(next.data()).count_streams(), 0);
}

TEST(Pmt, BytesHeldCountOnlyWholeEntries) {
    Bytes section = pmt_section_bytes();
    const int all = int(section.size());
    struct Case {
        int size;
        int count;
    } cases[] = {{all, 2}, {all - 4, 2}, {all - 5, 1}, {21, 1}, {20, 0}, {11, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(PMT(section.data(), c.size).count_streams(), c.count) << c.size;

    // Descriptors that run into the CRC end the list there.
    Bytes into_crc = section;
    into_crc.at(section.size() - 11) = 0x08;  // audio ES_info_length 6 -> 8
    // The body is cut out and wrapped again, so that the CRC matches the changed byte. The audio
    // entry now claims to end at 26 + 8 = 34, past the CRC's start at 32.
    into_crc = psi_section(0x02, Bytes(into_crc.begin() + 3, into_crc.end() - 4));
    EXPECT_EQ(PMT(into_crc.data(), int(into_crc.size())).count_streams(), 1);
}

TEST(Pmt, WriterRoundTrip) {
    Bytes section(64, 0);
    PMT_Writer writer(section.data());
    writer.set_table_id();
    writer.set_section_syntax_indicator();
    writer.set_zero_bit1();
    writer.set_reserved1();
    writer.set_section_length(18);
    writer.set_program_number(0x0102);
    writer.set_reserved2();
    writer.set_version_number(5);
    writer.set_current_next_indicator();
    writer.set_section_number();
    writer.set_last_section_number();
    writer.set_reserved3();
    writer.set_pcr_pid(0x1FFE);
    writer.set_reserved4();
    writer.set_program_info_length(0);
    // The first stream entry follows the program descriptors. Their length is 0 here, so it starts
    // at 12 and ends at 17, which is where the CRC goes.
    stream_write entry(section.data() + 12);
    entry.set_stream_type(0x1B);
    entry.set_reserved1();
    entry.set_pid(0x0ABC);
    entry.set_reserved2();
    entry.set_es_info_length(0);
    writer.set_crc(section.data() + 17, calc_crc32(section.data(), 17));
    section.resize(21);
    // 0xCB is the two reserved bits, version 5 shifted left once, and the current flag: 0xC0 +
    // 0x0A + 1.
    EXPECT_EQ(section, with_crc(hex_bytes("02 B0 12 01 02 CB 00 00 FF FE F0 00 1B EA BC F0 00")));
    PMT pmt(section.data());
    EXPECT_EQ(pmt.version_number(), 5);
    ASSERT_EQ(pmt.count_streams(), 1);
    EXPECT_EQ(pmt.get_stream(0)->get_PID(), 0x0ABC);
}

TEST(Pes, PacketReadersFindTheHeader) {
    long long pts = -1, dts = -1;
    bool video = false;

    Bytes at4 = pes_packet(4, VIDEO_PTS_DTS);
    EXPECT_EQ(pes_header_offset(at4.data()), 4);
    EXPECT_EQ(optional_pes_header_offset(at4.data()), 10);
    EXPECT_TRUE(ts_is_video(at4.data()));
    ASSERT_TRUE(ts_parse_pes_pts_with_stream_type(at4.data(), video, &pts, &dts));
    EXPECT_TRUE(video);
    EXPECT_EQ(pts, 90000);
    EXPECT_EQ(dts, 0);
    // Both values are reset so that the second reader has to set them itself.
    pts = dts = -1;
    ASSERT_TRUE(ts_parse_pts_dts(at4.data(), &pts, &dts));
    EXPECT_EQ(pts, 90000);
    EXPECT_EQ(dts, 0);

    Bytes audio = pes_packet(20, hex_bytes("00 00 01 C0 00 00 80 80 05 21 00 05 BF 21"));
    EXPECT_EQ(pes_header_offset(audio.data()), 20);
    EXPECT_FALSE(ts_is_video(audio.data()));
    // Without the DTS flag the reader leaves the caller's DTS as it was, so callers must set a
    // starting value of their own.
    dts = -1;
    ASSERT_TRUE(ts_parse_pes_pts_with_stream_type(audio.data(), video, &pts, &dts));
    EXPECT_FALSE(video);
    EXPECT_EQ(pts, 90000);
    EXPECT_EQ(dts, -1) << "no DTS flag";

    // Stream id 0xBE is padding, which has no optional header. The bytes behind it look like flags
    // and a PTS and must not be read as such.
    Bytes padding = pes_packet(4, hex_bytes("00 00 01 BE 00 10 80 80 05 21 00 05 BF 21"));
    EXPECT_EQ(optional_pes_header_offset(padding.data()), -1);
    EXPECT_FALSE(ts_parse_pts_dts(padding.data(), &pts, &dts));
    EXPECT_FALSE(ts_parse_pes_pts(reinterpret_cast<pes_header*>(at4.data() + 4), nullptr, &dts));
}

TEST(Pes, PayloadAfterTheFlaggedFields) {
    // The offset is added up from the flags, not taken from the header data length: the row with
    // every flag set has length 0 and still expects 32. Extension parts add their own sizes: 16
    // for private data, one plus its length for a pack header, and one plus the low seven bits for
    // a second extension, so 0x85 adds 1 + 5. Results up to 182 are accepted; 183 gives null.
    struct Case {
        const char* name;
        const char* header;
        int offset;  // -1: null
    } cases[] = {
        {"padding stream", "00 00 01 BE 00 00", 6},
        {"PTS", "00 00 01 E0 00 00 80 80 05", 14},
        {"PTS and DTS", "00 00 01 E0 00 00 80 C0 0A", 19},
        {"every flag", "00 00 01 E0 00 00 80 FE 00", 9 + 10 + 6 + 3 + 1 + 1 + 2},
        {"private data extension", "00 00 01 E0 00 00 80 01 00 80", 9 + 1 + 16},
        // The pack header's own length is 0: nothing beyond its byte.
        {"pack header", "00 00 01 E0 00 00 80 01 00 40 00", 9 + 1 + 1},
        {"second extension", "00 00 01 E0 00 00 80 01 00 01 85", 9 + 1 + 1 + 5},
        {"pack header past any packet", "00 00 01 E0 00 00 80 01 00 41 FF", -1},
        {"size 183", "00 00 01 E0 00 00 80 01 00 40 AC", -1},
        {"size 182", "00 00 01 E0 00 00 80 01 00 40 AB", 182},
    };
    for (const Case& c : cases) {
        Bytes header = hex_bytes(c.header);
        // Exactly 200 bytes: ASan sees a length byte read past them.
        header.resize(200, 0);
        const unsigned char* payload =
            get_pes_payload(reinterpret_cast<const pes_header*>(header.data()));
        EXPECT_EQ(payload ? int(payload - header.data()) : -1, c.offset) << c.name;
    }
}

Bytes nal_bytes(const std::string& text) { return hex_bytes(text); }

// The low five bits of the byte after a 4-byte start code give the NAL type: 9 delimiter, 7 SPS, 8
// PPS, 6 SEI, 5 IDR. The letter depends on what follows the delimiter, as the rows list. A type
// still at 'x' means that the function wrote nothing; 0 means that it saw delimiter and SEI but no
// known third unit.
TEST(FrameType, ScanAndMapping) {
    struct Case {
        const char* name;
        const char* data;
        bool result;
        char type;
    } cases[] = {
        {"AUD SEI IDR", "00 00 00 01 09 F0 | 00 00 00 01 06 05 | 00 00 00 01 65 88 84 00", true,
         'P'},
        {"AUD SPS PPS IDR",
         "00 00 00 01 09 10 | 00 00 00 01 67 42 | 00 00 00 01 68 CE |"
         "00 00 00 01 65 88 84 00",
         true, 'P'},
        {"AUD SEI SPS", "00 00 00 01 09 10 | 00 00 00 01 06 05 | 00 00 00 01 67 42 00 00", true,
         'I'},
        {"AUD SEI SEI", "00 00 00 01 09 10 | 00 00 00 01 06 05 | 00 00 00 01 06 05 00 00", true,
         'B'},
        {"AUD SEI slice", "00 00 00 01 09 10 | 00 00 00 01 06 05 | 00 00 00 01 41 9A 00 00", false,
         0},
        {"AUD SEI, nothing after", "00 00 00 01 09 10 | 00 00 00 01 06 05 00 00 00 00", false, 0},
        {"no delimiter", "00 00 00 01 67 42 | 00 00 00 01 06 05 | 00 00 00 01 65 88 84 00", false,
         'x'},
        {"PPS without SPS", "00 00 00 01 09 10 | 00 00 00 01 68 CE | 00 00 00 01 65 88 00 00",
         false, 'x'},
        {"3-byte start codes", "00 00 01 09 10 | 00 00 01 06 05 | 00 00 01 65 88 84 00", false,
         'x'},
        {"IDR at the last byte", "00 00 00 01 09 F0 | 00 00 00 01 06 05 | 00 00 00 01 65", true,
         'P'},
        // A start code within the last 4 bytes is not looked at.
        {"start code in the tail", "00 00 00 01 09 F0 | 00 00 00 01 06 05 | 00 | 00 00 00 01",
         false, 0},
    };
    for (const Case& c : cases) {
        Bytes data = nal_bytes(c.data);
        char type = 'x';
        EXPECT_EQ(get_frame_type(data.data(), int(data.size()), type), c.result) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
    char type = 'x';
    Bytes four = hex_bytes("00 00 00 01");
    // Four bytes can hold a start code but no NAL byte after it, and an empty input is refused
    // before the null pointer is read.
    EXPECT_FALSE(get_frame_type(four.data(), 4, type));
    EXPECT_FALSE(get_frame_type(nullptr, 0, type));
    EXPECT_EQ(type, 'x');
}

// True needs three things in one packet: the payload unit start flag, a video stream id, and an
// SPS behind a 3-byte or longer start code.
TEST(IsKey, SequenceParameterSetInTheSamePacket) {
    Bytes sps = hex_bytes(
        "00 00 01 E0 00 00 80 80 05 21 00 05 BF 21 | 00 00 00 01 09 10 | 00 00 00 01 67 42");
    EXPECT_TRUE(is_key(pes_packet(4, sps).data()));
    EXPECT_TRUE(is_key(pes_packet(100, sps).data()));

    Bytes no_sps = hex_bytes(
        "00 00 01 E0 00 00 80 80 05 21 00 05 BF 21 | 00 00 00 01 09 10 | 00 00 00 01 41 9A");
    EXPECT_FALSE(is_key(pes_packet(4, no_sps).data())) << "its SPS in the next packet";

    Bytes audio = sps;
    audio[3] = 0xC0;
    EXPECT_FALSE(is_key(pes_packet(4, audio).data()));

    // The start code cut by the packet's end.
    Bytes cut = pes_packet(4, hex_bytes("00 00 01 E0 00 00 80 80 05"));
    // The start code fills bytes 185 to 187, so its NAL byte would be 188, outside. Moved one byte
    // forward, it leaves room for the NAL byte at 187. 0x27 has the same low five bits as 0x67, so
    // it also counts as an SPS.
    cut[185] = 0x00;
    cut[186] = 0x00;
    cut[187] = 0x01;
    EXPECT_FALSE(is_key(cut.data()));
    cut[184] = 0x00;
    cut[185] = 0x00;
    cut[186] = 0x01;
    cut[187] = 0x27;
    EXPECT_TRUE(is_key(cut.data()));

    Bytes no_start = pes_packet(4, sps);
    no_start[1] = 0x01;
    EXPECT_FALSE(is_key(no_start.data()));
    // The window starts after the 9 fixed header bytes.
    Bytes early = pes_packet(4, hex_bytes("00 00 01 E0 00 00 00 00 01 67"));
    // Bytes 6 to 8 of the header read 00 00 01 and byte 9 is 0x67. A scan that began inside the
    // fixed header would take them for an SPS.
    EXPECT_FALSE(is_key(early.data()));
}

// Hostile packets: every packet reader on each, in a copy of exactly 188
// bytes, so that ASan sees any read past it.
struct Hostile {
    const char* name;
    Bytes packet;
    // Expected result of the offset reader, -1 when six header bytes do not fit. The video flag
    // has its own, shorter bound of four bytes, so it can be true while this is -1.
    int pes_offset;
    bool video;
    bool pts;
};

Bytes adaptation_packet(uint8_t length, uint8_t control = 0x30) {
    Bytes packet(TS_PACKET_SIZE, 0x00);
    packet[0] = 0x47;
    packet[1] = 0x41;
    packet[3] = control;
    packet[4] = length;
    // Fill with what looks like a PES start with timestamps and an SPS at
    // every position, so that only the bounds stop the readers.
    for (int i = 5; i < TS_PACKET_SIZE; ++i) packet[size_t(i)] = 0xE0;
    return packet;
}

TEST(HostilePackets, ReadersStayInsideThePacket) {
    std::vector<Hostile> cases;
    for (int length = 176; length <= 255; ++length) {
        // Length 177 puts the header at 182, where six bytes just fit. At 183 and 184 the offset
        // is -1, but the stream id, three bytes on, is still inside. From 185 it is not.
        cases.push_back({"adaptation_field_length", adaptation_packet(uint8_t(length)),
                         5 + length + 6 <= 188 ? 5 + length : -1, 5 + length + 4 <= 188, false});
    }
    // PES headers near the end: PTS needs 14 bytes from the header, 19 with DTS.
    cases.push_back({"PTS ends at 188", pes_packet(174, VIDEO_PTS), 174, true, true});
    cases.push_back({"PTS past 188", pes_packet(175, VIDEO_PTS), 175, true, false});
    cases.push_back({"DTS ends at 188", pes_packet(169, VIDEO_PTS_DTS), 169, true, true});
    cases.push_back({"DTS past 188", pes_packet(170, VIDEO_PTS_DTS), 170, true, false});
    cases.push_back({"header at 182", pes_packet(182, VIDEO_PTS), 182, true, false});
    // Six bytes from 183 would end at 189, but the stream id at 186 can still be read. From 185 it
    // would lie at 188, outside.
    cases.push_back({"header at 183", pes_packet(183, VIDEO_PTS), -1, true, false});
    cases.push_back({"header at 185", pes_packet(185, VIDEO_PTS), -1, false, false});
    for (int pointer : {180, 181, 182, 183, 255}) {
        Bytes packet = ts_packet_bytes(0, true, 0, {uint8_t(pointer)});
        cases.push_back({"pointer field", packet, 4, false, false});
    }

    for (const Hostile& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.packet[4]));
        std::vector<unsigned char> copy(c.packet.begin(), c.packet.end());
        unsigned char* p = copy.data();
        long long pts = -1, dts = -1, base = 0;
        int extension = 0;
        bool video = false;
        char type = 0;
        EXPECT_EQ(pes_header_offset(p), c.pes_offset);
        EXPECT_EQ(ts_is_video(p), c.video);
        EXPECT_EQ(ts_parse_pes_pts_with_stream_type(p, video, &pts, &dts), c.pts);
        EXPECT_EQ(ts_parse_pts_dts(p, &pts, &dts), c.pts);
        int optional = optional_pes_header_offset(p);
        EXPECT_TRUE(optional == -1 || optional + 3 <= 188);
        // These four results are not compared; the calls are made for the bytes they read.
        is_key(p);
        get_frame_type(p, TS_PACKET_SIZE, type);
        ts_parse_pcr(&base, &extension, p);
        get_program(p);
        PSI psi(p);
        const unsigned char* section = psi.pointer_field();
        EXPECT_TRUE(section == nullptr || section < p + 188);
        int length = psi.section_length();
        if (section && length >= 0) {
            // The bytes from the section to the packet's end. Both table readers get this number,
            // so a section length that claims more cannot lead them past byte 188.
            int held = int(p + 188 - section);
            PAT pat(section, held);
            unsigned short program, pid;
            // Every value an index can take is tried, so the offset computed from it is tested at
            // its largest too.
            for (int i = 0; i < 256; ++i) pat.program_at(uint8_t(i), program, pid);
            PMT pmt(section, held);
            for (int i = 0; i < pmt.count_streams(); ++i) pmt.get_stream(i)->ES_info_length();
        }
        EXPECT_EQ(Bytes(copy.begin(), copy.end()), c.packet) << "readers wrote nothing";
    }
}

TEST(HostilePackets, IsKeyFalseWhenTheHeaderDoesNotFit) {
    // The nine fixed header bytes must fit, so 179 would be the last start that holds them. At 180
    // to 182 the shorter six-byte test of the offset reader still passes, and the scan has to
    // refuse on its own.
    for (int offset : {180, 181, 182, 183, 187}) {
        Bytes packet = pes_packet(offset, hex_bytes("00 00 01 E0 00 00 80 80 05 00 00 01 67"));
        std::vector<unsigned char> copy(packet.begin(), packet.end());
        EXPECT_FALSE(is_key(copy.data())) << offset;
    }
    // The 13 bytes end exactly at 188, with the SPS byte at 187.
    Bytes fits = pes_packet(175, hex_bytes("00 00 01 E0 00 00 80 80 05 00 00 01 67"));
    EXPECT_TRUE(is_key(fits.data()));
}

}  // namespace
