#include "media/ts_section.h"

#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hex.h"
#include "support/ts_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Packets = std::vector<Bytes>;

ts_packet as_packet(const Bytes& bytes) {
    ts_packet packet;
    std::memcpy(packet.bytes, bytes.data(), sizeof packet.bytes);
    return packet;
}

Bytes bytes_of(const ts_packet* packet) { return Bytes(packet->bytes, packet->bytes + 188); }

// Feeds the packets one by one, each in a heap block of its own size so that
// ASan sees a read past it; the last code.
int feed(ts_section& section, const Packets& packets) {
    int code = -1;
    for (const Bytes& bytes : packets) {
        auto packet = std::make_unique<ts_packet>(as_packet(bytes));
        code = section.read_to_section(packet.get());
    }
    return code;
}

Packets listed(std::list<ts_packet*> packets) {
    Packets out;
    for (ts_packet* packet : packets) out.push_back(bytes_of(packet));
    return out;
}

template <typename Section>
Packets packets_of(Section& section) {
    std::list<ts_packet*> packets;
    section.get_packets(packets);
    return listed(packets);
}

// A PAT of programs 1..count with PMT PIDs pid_base + program.
Bytes pat_of(int count, int pid_base = 0x100) {
    Bytes body = hex_bytes("00 01 C1 00 00");
    for (int program = 1; program <= count; ++program) {
        body.push_back(uint8_t(program >> 8));
        body.push_back(uint8_t(program));
        body.push_back(uint8_t(0xE0 | ((pid_base + program) >> 8)));
        body.push_back(uint8_t(pid_base + program));
    }
    return psi_section(0x00, body);
}

std::map<unsigned short, unsigned short> programs_in(const Packets& packets) {
    pat_section again;
    EXPECT_EQ(feed(again, packets), ts_section::SECTION_COMPLETE);
    return again.programs();
}

// The section bytes the packets carry, from the start of the first.
Bytes section_bytes(const Packets& packets) {
    Bytes out;
    for (size_t i = 0; i < packets.size(); ++i) {
        size_t from = i == 0 ? 5 + packets[0][4] : 4;
        out.insert(out.end(), packets[i].begin() + long(from), packets[i].end());
    }
    size_t length = (((out[1] & 0x0F) << 8) | out[2]) + 3;
    out.resize(length);
    return out;
}

TEST(PatSection, FilterKeepsOneProgram) {
    Packets pat = section_packets(
        0, 5, psi_section(0x00, hex_bytes("00 01 C1 00 00 00 01 E1 00 00 02 E2 00")));
    pat_section section;
    ASSERT_EQ(feed(section, pat), ts_section::SECTION_COMPLETE);
    EXPECT_EQ(section.programs(),
              (std::map<unsigned short, unsigned short>{{1, 0x100}, {2, 0x200}}));

    section.remux_pat({2});
    Packets rebuilt = packets_of(section);
    ASSERT_EQ(rebuilt.size(), 1u);
    Bytes expected = hex_bytes("47 40 00 15 00 | 00 B0 0D 00 01 C1 00 00 00 02 E2 00 98 7B F4 27");
    expected.resize(188, 0xFF);
    EXPECT_EQ(rebuilt[0], expected);

    section.remux_pat({3});
    rebuilt = packets_of(section);
    ASSERT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(PSI(rebuilt[0].data()).section_length(), 9);
    EXPECT_TRUE(programs_in(rebuilt).empty());

    EXPECT_EQ(listed([&] {
                  std::list<ts_packet*> original;
                  section.get_original_packets(original);
                  return original;
              }()),
              pat);
    section.remux_pat({});
    EXPECT_EQ(packets_of(section), pat);
}

TEST(PatSection, FilterSetBeforeTheSectionCompletes) {
    Packets pat = section_packets(0, 0, pat_of(60));
    ASSERT_EQ(pat.size(), 2u);
    pat_section section;
    section.remux_pat({7, 59});
    ts_packet first = as_packet(pat[0]);
    EXPECT_EQ(section.read_to_section(&first), ts_section::SECTION_NEEDS_MORE);
    EXPECT_TRUE(packets_of(section).empty());
    ts_packet second = as_packet(pat[1]);
    EXPECT_EQ(section.read_to_section(&second), ts_section::SECTION_COMPLETE);
    EXPECT_EQ(programs_in(packets_of(section)),
              (std::map<unsigned short, unsigned short>{{7, 0x107}, {59, 0x100 + 59}}));
}

// Multi-packet PATs rebuilt with filters that split entries and the CRC
// across packet ends; every program held is recorded, also those after the
// first packet.
TEST(PatSection, RebuiltAcrossPackets) {
    struct Case {
        int programs;
        int pointer;
        int keep_every;
    } cases[] = {
        {43, 0, 1},                // CRC split 3 + 1
        {43, 1, 1},                // CRC split 2 + 2
        {44, 1, 1},                // an entry split 2 + 2
        {44, 1, 2},  {60, 0, 2},   // two packets down to one
        {100, 3, 1},               // three packets kept whole
        {100, 3, 3}, {250, 0, 1},  // six packets
        {250, 2, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.programs) + " programs, pointer " +
                     std::to_string(c.pointer) + ", every " + std::to_string(c.keep_every));
        Bytes section_data = pat_of(c.programs);
        Packets pat = section_packets(0, 14, section_data, c.pointer);
        pat_section section;
        ASSERT_EQ(feed(section, pat), ts_section::SECTION_COMPLETE);
        ASSERT_EQ(section.programs().size(), size_t(c.programs));

        std::set<unsigned short> filter{9999};
        std::map<unsigned short, unsigned short> expected;
        for (int program = 1; program <= c.programs; program += c.keep_every) {
            filter.insert(uint16_t(program));
            expected[uint16_t(program)] = uint16_t(0x100 + program);
        }
        section.remux_pat(filter);
        Packets rebuilt = packets_of(section);
        ASSERT_FALSE(rebuilt.empty());
        EXPECT_EQ(programs_in(rebuilt), expected);
        for (size_t i = 0; i < rebuilt.size(); ++i) {
            EXPECT_EQ(rebuilt[i][3] & 0x0F, int((14 + i) % 16)) << i;
            EXPECT_EQ(rebuilt[i][1] & 0x40, i == 0 ? 0x40 : 0) << i;
        }
        // 0xFF after the section's last byte.
        Bytes carried = section_bytes(rebuilt);
        size_t used = carried.size() + 5 + size_t(c.pointer) + 4 * (rebuilt.size() - 1);
        EXPECT_EQ(used > 188 * (rebuilt.size() - 1), true);
        for (size_t at = used - 188 * (rebuilt.size() - 1); at < 188; ++at)
            EXPECT_EQ(rebuilt.back()[at], 0xFF) << at;
        if (c.keep_every == 1) {
            EXPECT_EQ(rebuilt, pat) << "all kept: the same packets";
        }
    }
}

TEST(TsSection, Codes) {
    Packets pat = section_packets(0, 0, pat_of(60));
    struct Case {
        const char* name;
        Bytes first;
        int code;
    } cases[] = {
        {"no unit start", ts_packet_bytes(0, false, 0, {0x00}), ts_section::SECTION_NOT_STARTED},
        {"bad sync",
         [&] {
             Bytes b = pat[0];
             b[0] = 0x46;
             return b;
         }(),
         ts_section::SECTION_ERROR},
        {"section_length 0", ts_packet_bytes(0, true, 0, hex_bytes("00 00 B0 00")),
         ts_section::SECTION_ERROR},
        {"section_length 1022", ts_packet_bytes(0, true, 0, hex_bytes("00 00 B3 FE")),
         ts_section::SECTION_ERROR},
        {"table_id 2 for a PAT", ts_packet_bytes(0, true, 0, hex_bytes("00 02 B0 0D")),
         ts_section::SECTION_ERROR},
        {"pointer past the packet", ts_packet_bytes(0, true, 0, {183}), ts_section::SECTION_ERROR},
        {"length field cut off", ts_packet_bytes(0, true, 0, {181}), ts_section::SECTION_ERROR},
        // 100 bytes in the first packet and 5 × 184 after it hold 1020.
        {"needs a 7th packet",
         [&] {
             Bytes payload(84, 0xFF);
             payload[0] = 83;
             for (uint8_t b : hex_bytes("00 B3 FD")) payload.push_back(b);
             return ts_packet_bytes(0, true, 0, payload);
         }(),
         ts_section::SECTION_ERROR},
    };
    for (const Case& c : cases) {
        pat_section section;
        ts_packet packet = as_packet(c.first);
        EXPECT_EQ(section.read_to_section(&packet), c.code) << c.name;
        // Nothing was stored: the next section is read as if first.
        EXPECT_EQ(feed(section, pat), ts_section::SECTION_COMPLETE) << c.name;
        EXPECT_EQ(section.programs().size(), 60u) << c.name;
        ts_packet again = as_packet(pat[0]);
        EXPECT_EQ(section.read_to_section(&again), ts_section::SECTION_ALREADY_COMPLETE) << c.name;
    }

    // A PMT store refuses a PAT.
    pmt_section pmt;
    ts_packet packet = as_packet(pat[0]);
    EXPECT_EQ(pmt.read_to_section(&packet), ts_section::SECTION_ERROR);
    // The base takes any table.
    ts_section any;
    EXPECT_EQ(feed(any, pat), ts_section::SECTION_COMPLETE);
    EXPECT_EQ(listed([&] {
                  std::list<ts_packet*> held;
                  any.get_packets(held);
                  return held;
              }()),
              pat);
}

// A continuation that is not the section's: each leaves a section whose CRC
// fails, which is dropped whole; the store then takes the next section.
TEST(TsSection, DamagedContinuationsAreDropped) {
    Packets pat = section_packets(0, 3, pat_of(100));
    ASSERT_EQ(pat.size(), 3u);
    Packets other = section_packets(0, 3, pat_of(100, 0x300));
    Bytes with_adaptation = pat[1];
    with_adaptation[3] = 0x34;
    with_adaptation[4] = 0;
    Bytes flipped = pat[2];
    flipped[20] ^= 0x01;
    struct Case {
        const char* name;
        Packets packets;
    } cases[] = {
        {"lost", {pat[0], pat[2], pat[2]}},
        {"repeated", {pat[0], pat[1], pat[1]}},
        {"foreign", {pat[0], other[1], pat[2]}},
        {"adaptation field", {pat[0], with_adaptation, pat[2]}},
        {"damaged", {pat[0], pat[1], flipped}},
        {"bad CRC",
         [&] {
             Bytes section_data = pat_of(3);
             section_data.back() ^= 0x80;
             return section_packets(0, 0, section_data);
         }()},
    };
    for (const Case& c : cases) {
        pat_section section;
        section.remux_pat({1, 2});
        EXPECT_EQ(feed(section, c.packets), ts_section::SECTION_ERROR) << c.name;
        EXPECT_TRUE(section.programs().empty()) << c.name;
        EXPECT_TRUE(packets_of(section).empty()) << c.name;
        EXPECT_EQ(feed(section, pat), ts_section::SECTION_COMPLETE) << c.name;
        EXPECT_EQ(section.programs().size(), 100u) << c.name;
        EXPECT_EQ(programs_in(packets_of(section)).size(), 2u) << c.name;
    }
}

TEST(TsSection, AdjustContinuityCounters) {
    Packets three(3, ts_packet_bytes(0x100, false, 9, {}));
    std::vector<ts_packet> packets;
    for (const Bytes& b : three) packets.push_back(as_packet(b));
    std::list<ts_packet*> list{&packets[0], &packets[1], &packets[2]};
    ts_section::adjust_continuity_counters(list, 15);
    EXPECT_EQ(packets[0].bytes[3], 0x1F);
    EXPECT_EQ(packets[1].bytes[3], 0x10);
    EXPECT_EQ(packets[2].bytes[3], 0x11);
}

TEST(TsSection, PrepareNewPacket) {
    ts_packet packet;
    std::memset(packet.bytes, 0xAB, sizeof packet.bytes);
    prepare_new_packet(&packet, 0x13);
    EXPECT_EQ(Bytes(packet.bytes, packet.bytes + 5), hex_bytes("47 00 00 13 AB"));
}

// Video 0x100, audio 0x101 (English) and 0x102 (German), a data stream 0x1FF
// with 400 bytes of descriptors, and 4 bytes of program descriptors.
Bytes pmt_body(int program_info = 4, int data_info = 400) {
    Bytes body = hex_bytes("00 01 C1 00 00 E1 00");
    body.push_back(uint8_t(0xF0 | (program_info >> 8)));
    body.push_back(uint8_t(program_info));
    for (int i = 0; i < program_info; ++i) body.push_back(uint8_t(0x80 + i % 64));
    for (uint8_t b : hex_bytes("1B E1 00 F0 00 | 0F E1 01 F0 06 0A 04 65 6E 67 00 |"
                               "0F E1 02 F0 06 0A 04 64 65 75 01"))
        body.push_back(b);
    body.push_back(0x06);
    body.push_back(0xE1);
    body.push_back(0xFF);
    body.push_back(uint8_t(0xF0 | (data_info >> 8)));
    body.push_back(uint8_t(data_info));
    for (int i = 0; i < data_info; ++i) body.push_back(uint8_t(i));
    return body;
}

TEST(PmtSection, RecordsEntriesAcrossPackets) {
    Packets pmt = section_packets(0x1000, 2, psi_section(0x02, pmt_body()));
    ASSERT_EQ(pmt.size(), 3u);
    pmt_section section;
    ASSERT_EQ(feed(section, {pmt[0]}), ts_section::SECTION_NEEDS_MORE);
    ASSERT_EQ(feed(section, {pmt[1], pmt[2]}), ts_section::SECTION_COMPLETE);
    const auto& streams = section.streams();
    ASSERT_EQ(streams.size(), 4u);
    EXPECT_EQ(streams.at(0x100).stream_type(), 0x1B);
    EXPECT_EQ(streams.at(0x101).stream_type(), 0x0F);
    EXPECT_EQ(streams.at(0x1FF).stream_type(), 0x06);
    EXPECT_EQ(streams.at(0x1FF).get_epid(), 0x1FF);
    EXPECT_EQ(streams.at(0x1FF).ES_info_length(), 400);

    char lang[4] = "xxx";
    EXPECT_TRUE(streams.at(0x101).parse_lang_code(lang));
    EXPECT_STREQ(lang, "eng");
    EXPECT_TRUE(streams.at(0x102).parse_lang_code(lang));
    EXPECT_STREQ(lang, "deu");
    EXPECT_FALSE(streams.at(0x100).parse_lang_code(lang));
    EXPECT_FALSE(streams.at(0x1FF).parse_lang_code(lang));

    Bytes info(400, 0);
    EXPECT_FALSE(streams.at(0x1FF).gather_info_buffer(info.data(), 399));
    ASSERT_TRUE(streams.at(0x1FF).gather_info_buffer(info.data(), 400));
    for (int i = 0; i < 400; ++i) EXPECT_EQ(info[size_t(i)], uint8_t(i)) << i;
    // Past the section's end (the entry, its descriptors, the CRC) nothing.
    EXPECT_NE(streams.at(0x1FF).get_byte(405 + 3), 0);
    EXPECT_EQ(streams.at(0x1FF).get_byte(405 + 4), 0);
    EXPECT_EQ(streams.at(0x1FF).get_byte(-1), 0);
}

TEST(PmtSection, RebuiltWithAFilter) {
    struct Case {
        std::set<unsigned short> filter;
        std::set<int> kept;
        size_t packets;
    } cases[] = {
        {{0x101}, {0x101}, 1}, {{0x100, 0x102, 0x777}, {0x100, 0x102}, 1},
        {{0x1FF}, {0x1FF}, 3}, {{0x100, 0x101, 0x102, 0x1FF}, {0x100, 0x101, 0x102, 0x1FF}, 3},
        {{0x777}, {}, 1},
    };
    Bytes original = psi_section(0x02, pmt_body());
    Packets pmt = section_packets(0x1000, 2, original);
    for (const Case& c : cases) {
        pmt_section section;
        ASSERT_EQ(feed(section, pmt), ts_section::SECTION_COMPLETE);
        section.remux_pmt(c.filter);
        Packets rebuilt = packets_of(section);
        ASSERT_EQ(rebuilt.size(), c.packets);
        for (size_t i = 0; i < rebuilt.size(); ++i) {
            EXPECT_EQ(reinterpret_cast<ts_header*>(rebuilt[i].data())->PID(), 0x1000) << i;
            EXPECT_EQ(rebuilt[i][3] & 0x0F, int(2 + i)) << i;
        }
        pmt_section again;
        ASSERT_EQ(feed(again, rebuilt), ts_section::SECTION_COMPLETE);
        std::set<int> pids;
        for (const auto& entry : again.streams()) pids.insert(entry.first);
        EXPECT_EQ(pids, c.kept);
        Bytes carried = section_bytes(rebuilt);
        EXPECT_EQ(Bytes(carried.begin() + 3, carried.begin() + 16),
                  Bytes(original.begin() + 3, original.begin() + 16))
            << "header and program descriptors kept";
        if (c.kept.count(0x1FF)) {
            Bytes info(400, 0);
            ASSERT_TRUE(again.streams().at(0x1FF).gather_info_buffer(info.data(), 400));
            EXPECT_EQ(info[399], uint8_t(399));
        }
    }
    // All kept: the same packets.
    pmt_section section;
    ASSERT_EQ(feed(section, pmt), ts_section::SECTION_COMPLETE);
    section.remux_pmt({0x100, 0x101, 0x102, 0x1FF});
    EXPECT_EQ(packets_of(section), pmt);
}

TEST(PmtSection, ProgramDescriptorsPastTheFirstPacketAreNotRebuilt) {
    Packets pmt = section_packets(0x1000, 0, psi_section(0x02, pmt_body(200, 10)));
    pmt_section section;
    ASSERT_EQ(feed(section, pmt), ts_section::SECTION_COMPLETE);
    EXPECT_EQ(section.streams().size(), 4u);
    section.remux_pmt({0x101});
    EXPECT_TRUE(packets_of(section).empty());
    std::list<ts_packet*> original;
    section.get_original_packets(original);
    EXPECT_EQ(listed(original), pmt);
}

TEST(PmtSection, EntryRunningIntoTheCrcEndsTheEntries) {
    Bytes body = pmt_body(0, 0);
    body.back() = 0x08;  // the data stream's ES_info_length past the section
    Packets pmt = section_packets(0x1000, 0, psi_section(0x02, body));
    pmt_section section;
    ASSERT_EQ(feed(section, pmt), ts_section::SECTION_COMPLETE);
    EXPECT_EQ(section.streams().size(), 3u);
    EXPECT_FALSE(section.streams().count(0x1FF));
    section.remux_pmt({0x100, 0x1FF});
    pmt_section again;
    ASSERT_EQ(feed(again, packets_of(section)), ts_section::SECTION_COMPLETE);
    EXPECT_EQ(again.streams().size(), 1u);
}

Bytes one_packet_pmt() { return section_packets(0x1000, 0, psi_section(0x02, pmt_body(4, 10)))[0]; }

std::set<int> pmt_pids(const Bytes& packet) {
    PMT pmt(PSI(packet.data()).pointer_field(), TS_PACKET_SIZE - 5);
    std::set<int> pids;
    for (int i = 0; i < pmt.count_streams(); ++i) pids.insert(pmt.get_stream(i)->get_PID());
    return pids;
}

bool crc_checks(const Bytes& packet) {
    const unsigned char* section = PSI(packet.data()).pointer_field();
    int length = PSI(packet.data()).section_length();
    return calc_crc32(const_cast<unsigned char*>(section), length + 3) == 0;
}

TEST(RemuxPmt, KeepsTheListedStreamsInPlace) {
    struct Case {
        std::unordered_set<unsigned short> pids;
        std::set<int> kept;
    } cases[] = {
        {{0x100, 0x101, 0x102, 0x1FF}, {0x100, 0x101, 0x102, 0x1FF}},
        {{0x101}, {0x101}},
        {{0x1FF, 0x100}, {0x100, 0x1FF}},
        {{}, {}},
    };
    const Bytes original = one_packet_pmt();
    for (const Case& c : cases) {
        Bytes packet = original;
        ASSERT_TRUE(remux_pmt(packet.data(), c.pids));
        EXPECT_EQ(pmt_pids(packet), c.kept);
        EXPECT_TRUE(crc_checks(packet));
        if (c.kept.size() == 4) {
            EXPECT_EQ(packet, original);
        }
        int length = PSI(packet.data()).section_length();
        if (c.kept.empty()) {
            EXPECT_EQ(length, 13 + 4);
        }
        for (int at = 5 + 3 + length; at < 188; ++at) EXPECT_EQ(packet[size_t(at)], 0xFF) << at;
    }
    Bytes packet = original;
    ASSERT_TRUE(remux_pmt(packet.data(), {0x102}));
    PMT pmt(PSI(packet.data()).pointer_field(), TS_PACKET_SIZE - 5);
    ASSERT_EQ(pmt.count_streams(), 1);
    EXPECT_EQ(pmt.get_stream(0)->ES_info_length(), 6);
    EXPECT_EQ(pmt.program_info_length(), 4);
}

TEST(RemuxPmt, RefusesWhatItCannotHandle) {
    Bytes body = pmt_body(4, 10);
    Bytes bad_entry = body;
    bad_entry.back() = 0;
    bad_entry[bad_entry.size() - 11] = 0x0B;  // ES_info_length 11 of 10 held
    Bytes multi = section_packets(0x1000, 0, psi_section(0x02, pmt_body()))[0];
    Bytes bad_crc = one_packet_pmt();
    bad_crc[20] ^= 0x01;
    Bytes not_pmt = section_packets(0, 0, pat_of(3))[0];
    Bytes too_short =
        section_packets(0x1000, 0, psi_section(0x02, hex_bytes("00 01 C1 00 00 E1 00 F0")))[0];
    struct Case {
        const char* name;
        Bytes packet;
    } cases[] = {
        {"entry past the entry area", section_packets(0x1000, 0, psi_section(0x02, bad_entry))[0]},
        {"section past the packet", multi},
        {"bad CRC", bad_crc},
        {"a PAT", not_pmt},
        {"header cut short", too_short},
        {"pointer past the packet", ts_packet_bytes(0x1000, true, 0, {183})},
        // section_length 97, but from byte 105 it runs past the packet.
        {"section past the packet after a pointer",
         section_packets(0x1000, 0, psi_section(0x02, pmt_body(4, 48)), 100)[0]},
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> copy(c.packet.begin(), c.packet.end());
        EXPECT_FALSE(remux_pmt(copy.data(), {0x100})) << c.name;
        EXPECT_EQ(Bytes(copy.begin(), copy.end()), c.packet) << c.name;
    }
}

}  // namespace
