// The MPEG-TS readers and the section store against streams that ffmpeg
// wrote, checked with what ffprobe reads from the same files.
#include <cstdint>
#include <cstring>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/mpegts.h"
#include "media/ts_section.h"
#include "support/ts_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One stream row of the probe. An empty language means the row had no fifth field or an empty one,
// and the tests then expect no language in the PMT either.
struct ProbeStream {
    int index = 0;
    int type = 0;
    int pid = 0;
    std::string language;
};

// The streams kept here come from the first list, in the order of the rows. The tests take only
// the index, PID and type from them and look the language up in Probe::streams.
struct ProbeProgram {
    int number = 0;
    int pmt_pid = 0;
    int pcr_pid = 0;
    std::vector<ProbeStream> streams;
};

struct Probe {
    std::vector<ProbeProgram> programs;
    std::map<int, ProbeStream> streams;  // by index
};

// Base 0 lets the CSV hold decimal or 0x-prefixed hex, so "0x1000" gives 4096. Text that is not a
// number throws, which fails the calling test.
int number(const std::string& text) { return int(std::stol(text, nullptr, 0)); }

// ffprobe lists each program with its streams, then every stream again
// with its tags; an index that does not grow starts that second list.
Probe read_probe(const std::string& name) {
    Probe probe;
    bool top_level = false;
    // Starts below the lowest index, so that a first stream with index 0 still counts as growing.
    int last_index = -1;
    for (const auto& row : read_ts_fixture_csv(name + ".programs.csv")) {
        // Offset of the stream's fields in the row. A program row carries its first stream after
        // its own four fields, so the index sits in row[5]; in the other rows it sits in row[1].
        size_t at = 0;
        if (row[0] == "program") {
            ProbeProgram program;
            program.number = number(row[1]);
            program.pmt_pid = number(row[2]);
            program.pcr_pid = number(row[3]);
            probe.programs.push_back(program);
            at = 4;
        }
        ProbeStream stream;
        stream.index = number(row[at + 1]);
        stream.type = number(row[at + 2]);
        stream.pid = number(row[at + 3]);
        if (row.size() > at + 4) stream.language = row[at + 4];
        // For indexes 0 1 2 3 0 1 the second 0 is not above 3, so the switch happens there and
        // holds for the remaining rows. The comparison includes equality because a file with a
        // single stream lists 0 and then 0 again.
        if (stream.index <= last_index) top_level = true;
        last_index = stream.index;
        // In the first list a stream belongs to the latest program row, so the CSV has to begin
        // with one.
        if (top_level)
            probe.streams[stream.index] = stream;
        else
            probe.programs.back().streams.push_back(stream);
    }
    return probe;
}

// The timestamps are in the units of the PES header, since the tests compare them without scaling.
// pos is a byte offset into the .ts file, or -1 when the probe gave none.
struct ProbePacket {
    int stream = 0;
    long long pts = 0;
    long long dts = 0;
    long long pos = -1;
    bool key = false;
};

std::vector<ProbePacket> read_packets(const std::string& name) {
    std::vector<ProbePacket> packets;
    for (const auto& row : read_ts_fixture_csv(name + ".packets.csv")) {
        ProbePacket packet;
        packet.stream = number(row[1]);
        packet.pts = std::stoll(row[2]);
        packet.dts = std::stoll(row[3]);
        packet.pos = row[4] == "N/A" ? -1 : std::stoll(row[4]);
        // ffprobe puts K first in the flags of a key frame.
        packet.key = row[5][0] == 'K';
        packets.push_back(packet);
    }
    return packets;
}

// A whole fixture held in memory. count() rounds down, so a trailing partial packet is not seen by
// the loops; one test checks separately that there is none. packet(i) needs i below count().
struct Stream {
    explicit Stream(const std::string& name) : bytes(read_ts_fixture(name + ".ts")) {}
    size_t count() const { return bytes.size() / TS_PACKET_SIZE; }
    // An exact-size copy of packet i, so that ASan sees any read past it.
    Bytes packet(size_t i) const {
        return Bytes(bytes.begin() + long(i * TS_PACKET_SIZE),
                     bytes.begin() + long((i + 1) * TS_PACKET_SIZE));
    }
    Bytes bytes;
};

int pid_of(const Bytes& packet) { return reinterpret_cast<const ts_header*>(packet.data())->PID(); }
// Bit 0x40 of the second byte is payload_unit_start_indicator: a section or a PES packet begins in
// this payload.
bool unit_start(const Bytes& packet) { return (packet[1] & 0x40) != 0; }

ts_packet as_packet(const Bytes& bytes) {
    ts_packet packet;
    std::memcpy(packet.bytes, bytes.data(), sizeof packet.bytes);
    return packet;
}

// Copies the bytes behind the pointers, so the result stays usable after the section is reassigned
// or destroyed. Two results can also be compared by value, which the remux test relies on.
template <typename Section>
std::vector<Bytes> packets_of(Section& section) {
    std::list<ts_packet*> list;
    section.get_packets(list);
    std::vector<Bytes> out;
    for (ts_packet* p : list) out.emplace_back(p->bytes, p->bytes + TS_PACKET_SIZE);
    return out;
}

// Every section on a PID, each collected by a store of its own.
template <typename Section>
std::vector<std::vector<Bytes>> sections_on(const Stream& stream, int pid,
                                            std::vector<std::vector<int>>* codes = nullptr) {
    std::vector<std::vector<Bytes>> sections;
    Section section;
    std::vector<int> seen;
    // False until the first unit start, because packets ahead of it continue a section whose
    // beginning is not in the file. It goes false again after a complete section, so further
    // packets are skipped until the next start.
    bool collecting = false;
    for (size_t i = 0; i < stream.count(); ++i) {
        Bytes packet = stream.packet(i);
        if (pid_of(packet) != pid) continue;
        if (unit_start(packet)) {
            // A fresh store for each start drops whatever a section that never completed had left
            // behind.
            section = Section();
            seen.clear();
            collecting = true;
        }
        if (!collecting) continue;
        ts_packet copy = as_packet(packet);
        int code = section.read_to_section(&copy);
        seen.push_back(code);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(code == ts_section::SECTION_COMPLETE || code == ts_section::SECTION_NEEDS_MORE)
            << "packet " << i << " code " << code;
        if (code == ts_section::SECTION_COMPLETE) {
            sections.push_back(packets_of(section));
            // One entry per returned section, in the same order. Its length is the number of
            // packets the section took: a table over two packets gives NEEDS_MORE, then COMPLETE.
            if (codes) codes->push_back(seen);
            collecting = false;
        }
    }
    return sections;
}

// Each name is the stem of the .ts and CSV files and also the suffix of the test name, so it may
// hold only letters, digits and underscores. Some tests compare against these names to expect more
// of one file.
const char* const FIXTURES[] = {"av", "av_low", "v", "change", "prog2", "pmt2", "pcr"};

class TsFixture : public testing::TestWithParam<const char*> {
protected:
    std::string name() const { return GetParam(); }
};

TEST_P(TsFixture, PacketsAreWholeAndContinuousPerPid) {
    Stream stream(name());
    ASSERT_GT(stream.count(), 10u);
    ASSERT_EQ(stream.bytes.size() % TS_PACKET_SIZE, 0u);
    std::map<int, int> last;
    std::map<int, int> breaks;
    for (size_t i = 0; i < stream.count(); ++i) {
        Bytes packet = stream.packet(i);
        const auto* header = reinterpret_cast<const ts_header*>(packet.data());
        // Fatal, because the other header fields mean nothing once packet alignment is lost.
        ASSERT_EQ(header->sync_byte(), 0x47) << i;
        EXPECT_EQ(header->transport_error_indicator(), 0) << i;
        int pid = header->PID();
        // The counter advances only on packets with a payload, and on null packets (PID 0x1FFF)
        // its value is undefined. Counting either kind would report breaks in a correct stream.
        if (pid == 0x1FFF || !(header->adaptation_field_control() & 0x01)) continue;
        auto found = last.find(pid);
        // The counter has four bits, so 15 is followed by (15 + 1) & 0x0F = 0.
        if (found != last.end() && header->continuity_counter() != ((found->second + 1) & 0x0F))
            ++breaks[pid];
        last[pid] = header->continuity_counter();
    }
    // The second file of change.ts starts its own counters on the PIDs that
    // both files use.
    std::map<int, int> expected;
    // These are the PIDs of the PAT and the service description table. The maps are compared
    // whole, so a second break here or a single one on another PID fails the test.
    if (name() == "change") expected = {{0x0000, 1}, {0x0011, 1}};
    EXPECT_EQ(breaks, expected);
}

TEST_P(TsFixture, TablesMatchTheProbe) {
    Stream stream(name());
    Probe probe = read_probe(name());
    ASSERT_FALSE(probe.programs.empty());

    // Every PAT checks; together they list the probe's programs.
    std::map<unsigned short, unsigned short> programs;
    auto pats = sections_on<pat_section>(stream, 0);
    ASSERT_FALSE(pats.empty());
    for (const auto& pat : pats) {
        // The packets that one store gave out are read by a second one, which also checks that
        // get_packets() returns a readable section.
        pat_section section;
        for (const Bytes& b : pat) {
            ts_packet p = as_packet(b);
            section.read_to_section(&p);
        }
        // Gathered over the whole file, since a single PAT need not list every program the probe
        // saw.
        for (const auto& entry : section.programs()) programs[entry.first] = entry.second;
        unsigned short program = 0, pid = 0;
        // With a pointer field of zero and no adaptation field, a section starts after four header
        // bytes and one pointer byte, which leaves 188 - 5 = 183 bytes.
        PAT reader(PSI(pat[0].data()).pointer_field(), TS_PACKET_SIZE - 5);
        ASSERT_TRUE(reader.program_at(0, program, pid));
        EXPECT_EQ(get_program(pat[0].data()), pid);
    }
    std::map<unsigned short, unsigned short> expected;
    for (const auto& program : probe.programs)
        expected[uint16_t(program.number)] = uint16_t(program.pmt_pid);
    EXPECT_EQ(programs, expected);

    // Every PMT checks and lists the probe's streams with their types,
    // PCR PID and languages.
    for (const auto& program : probe.programs) {
        SCOPED_TRACE("program " + std::to_string(program.number));
        std::vector<std::vector<int>> codes;
        auto pmts = sections_on<pmt_section>(stream, program.pmt_pid, &codes);
        ASSERT_FALSE(pmts.empty());
        for (const auto& pmt : pmts) {
            pmt_section section;
            for (const Bytes& b : pmt) {
                ts_packet p = as_packet(b);
                section.read_to_section(&p);
            }
            // Fatal, as the loop below looks streams up by PID with at(), which throws on a
            // missing one. Equal counts together with every lookup succeeding rule out extra
            // streams.
            ASSERT_EQ(section.streams().size(), program.streams.size());
            for (const auto& expected_stream : program.streams) {
                const auto& entry = section.streams().at(uint16_t(expected_stream.pid));
                EXPECT_EQ(entry.stream_type(), expected_stream.type);
                // Room for three letters and the terminator. It starts empty, so an untagged
                // stream compares equal to the probe's empty language.
                char language[4] = "";
                const std::string& tagged = probe.streams.at(expected_stream.index).language;
                EXPECT_EQ(entry.parse_lang_code(language), !tagged.empty());
                EXPECT_EQ(std::string(language), tagged);
            }
            const unsigned char* start = PSI(pmt[0].data()).pointer_field();
            // The length is measured from the real start of the section to the end of the first
            // packet, so it holds for any pointer field.
            PMT reader(start, int(pmt[0].data() + TS_PACKET_SIZE - start));
            EXPECT_EQ(reader.PCR_PID(), program.pcr_pid);
        }
        // pmt2's PMT takes two packets.
        size_t parts = name() == "pmt2" ? 2 : 1;
        for (const auto& seen : codes) EXPECT_EQ(seen.size(), parts);
    }
    // The service description table checks too.
    EXPECT_FALSE(sections_on<ts_section>(stream, 0x11).empty());
}

TEST_P(TsFixture, PesTimestampsAndKeysMatchTheProbe) {
    Stream stream(name());
    Probe probe = read_probe(name());
    int checked = 0, with_dts = 0, keys = 0;
    for (const ProbePacket& expected : read_packets(name())) {
        // Without a position there is no TS packet to look up.
        if (expected.pos < 0) continue;
        ASSERT_EQ(expected.pos % TS_PACKET_SIZE, 0);
        Bytes packet = stream.packet(size_t(expected.pos / TS_PACKET_SIZE));
        // Stream type 0x1B is H.264 video.
        bool is_video_stream = probe.streams.at(expected.stream).type == 0x1B;
        SCOPED_TRACE("pos " + std::to_string(expected.pos));
        // Starts as the wrong answer, so the check below passes only if the parser really sets it.
        bool video = !is_video_stream;
        long long pts = -1, dts = -1;
        ASSERT_TRUE(ts_parse_pes_pts_with_stream_type(packet.data(), video, &pts, &dts));
        EXPECT_EQ(video, is_video_stream);
        EXPECT_EQ(pts, expected.pts);
        // A PES header normally leaves the DTS out when it equals the PTS, so the parsed value is
        // compared with the probe only when the two differ.
        if (expected.dts != expected.pts) {
            EXPECT_EQ(dts, expected.dts);
            ++with_dts;
        }
        // The reader without a stream type must agree with the first one, also on what dts holds
        // when the header has none.
        long long pts2 = -1, dts2 = -1;
        ASSERT_TRUE(ts_parse_pts_dts(packet.data(), &pts2, &dts2));
        EXPECT_EQ(pts2, pts);
        EXPECT_EQ(dts2, dts);
        EXPECT_EQ(ts_is_video(packet.data()), is_video_stream);
        // Four bytes of TS header and the six fixed bytes of the PES header come first; an
        // adaptation field only moves the offset further.
        EXPECT_GE(optional_pes_header_offset(packet.data()), 10);
        if (is_video_stream) {
            EXPECT_EQ(is_key(packet.data()), expected.key);
            keys += expected.key;
        } else {
            // The probe's key flag is not consulted for other streams: is_key() must be false for
            // them whatever the flag says.
            EXPECT_FALSE(is_key(packet.data()));
        }
        ++checked;
    }
    // Guards against a pass in which nearly every packet was skipped.
    EXPECT_GT(checked, 20);
    EXPECT_GT(keys, 0);
    if (name() == "v") {
        EXPECT_GT(with_dts, 10) << "B-frames carry DTS";
    }
}

TEST_P(TsFixture, PcrRisesOnThePcrPid) {
    Stream stream(name());
    Probe probe = read_probe(name());
    std::set<int> pcr_pids;
    for (const auto& program : probe.programs) pcr_pids.insert(program.pcr_pid);
    std::map<int, long long> last;
    int pcrs = 0, adaptation_only = 0, nulls = 0;
    for (size_t i = 0; i < stream.count(); ++i) {
        Bytes packet = stream.packet(i);
        int pid = pid_of(packet);
        nulls += pid == 0x1FFF;
        // Bits 4 and 5 of the fourth byte are adaptation_field_control; the value 2 means an
        // adaptation field and no payload.
        adaptation_only += ((packet[3] >> 4) & 0x03) == 2;
        long long base = 0;
        int extension = 0;
        // Zero means that a PCR was read; packets without one are skipped.
        if (ts_parse_pcr(&base, &extension, packet.data()) != 0) continue;
        EXPECT_TRUE(pcr_pids.count(pid)) << i;
        EXPECT_LT(extension, 300);
        // The base counts at 90 kHz and the extension at 27 MHz, from 0 to 299, so this is the
        // time in 27 MHz ticks. A gap of 20 ms is 1800 * 300 = 540000 ticks.
        long long pcr = base * 300 + extension;
        // Compared per PID, since programs may run on separate clocks. The strict rise holds only
        // for fixtures whose PCR neither wraps nor restarts on a PID.
        if (last.count(pid)) {
            EXPECT_GT(pcr, last[pid]) << i;
        }
        last[pid] = pcr;
        ++pcrs;
    }
    EXPECT_GT(pcrs, 10);
    if (name() == "pcr") {
        EXPECT_GT(pcrs, 45) << "a PCR every 20 ms";
        EXPECT_GT(adaptation_only, 0);
        EXPECT_GT(nulls, 0);
    }
}

TEST_P(TsFixture, SectionsRebuiltWithAFilterReadBack) {
    Stream stream(name());
    Probe probe = read_probe(name());

    // The PAT down to its last program.
    const ProbeProgram& last_program = probe.programs.back();
    auto pats = sections_on<pat_section>(stream, 0);
    pat_section pat;
    // The last PAT in the file has to list the probe's last program, or the filter below would
    // leave nothing to find.
    for (const Bytes& b : pats.back()) {
        ts_packet p = as_packet(b);
        pat.read_to_section(&p);
    }
    pat.remux_pat({uint16_t(last_program.number)});
    auto rebuilt_pat = packets_of(pat);
    pat_section pat_again;
    ASSERT_EQ(rebuilt_pat.size(), 1u);
    ts_packet first = as_packet(rebuilt_pat[0]);
    ASSERT_EQ(pat_again.read_to_section(&first), ts_section::SECTION_COMPLETE);
    EXPECT_EQ(pat_again.programs(),
              (std::map<unsigned short, unsigned short>{
                  {uint16_t(last_program.number), uint16_t(last_program.pmt_pid)}}));
    EXPECT_EQ(get_program(rebuilt_pat[0].data()), last_program.pmt_pid);

    // The PMT down to its last stream, and kept whole.
    auto pmts = sections_on<pmt_section>(stream, last_program.pmt_pid);
    const auto& original = pmts.front();
    const ProbeStream& kept = last_program.streams.back();
    pmt_section pmt;
    for (const Bytes& b : original) {
        ts_packet p = as_packet(b);
        pmt.read_to_section(&p);
    }
    // The second PID is in the filter but not in the table; the rebuilt PMT must still hold
    // exactly one stream.
    pmt.remux_pmt({uint16_t(kept.pid), 0x1FFE});
    auto rebuilt_pmt = packets_of(pmt);
    // One stream fits a single packet even when the original PMT took two.
    ASSERT_EQ(rebuilt_pmt.size(), 1u);
    EXPECT_EQ(pid_of(rebuilt_pmt[0]), last_program.pmt_pid);
    pmt_section pmt_again;
    ts_packet one = as_packet(rebuilt_pmt[0]);
    ASSERT_EQ(pmt_again.read_to_section(&one), ts_section::SECTION_COMPLETE);
    ASSERT_EQ(pmt_again.streams().size(), 1u);
    const auto& entry = pmt_again.streams().begin()->second;
    EXPECT_EQ(entry.get_epid(), kept.pid);
    EXPECT_EQ(entry.stream_type(), kept.type);
    char language[4] = "";
    entry.parse_lang_code(language);
    EXPECT_EQ(std::string(language), probe.streams.at(kept.index).language);

    std::set<unsigned short> all;
    for (const auto& s : last_program.streams) all.insert(uint16_t(s.pid));
    // The store was already cut down to one stream above, yet this must bring back all of them. So
    // remux_pmt() has to filter the section as it was read and not the result of the previous
    // call.
    pmt.remux_pmt(all);
    EXPECT_EQ(packets_of(pmt), original) << "all kept: the same packets";

    // The same in place, when the PMT fits one packet.
    if (original.size() == 1) {
        // A copy, because the free function remux_pmt() rewrites the packet it is given.
        Bytes packet = original[0];
        ASSERT_TRUE(remux_pmt(packet.data(), {uint16_t(kept.pid)}));
        const unsigned char* section = PSI(packet.data()).pointer_field();
        int length = PSI(packet.data()).section_length();
        // section_length counts the bytes after the first three, CRC included, so length + 3
        // covers the whole section: a length of 18 means 21 bytes. Running the CRC over a section
        // with its own CRC at the end gives zero.
        EXPECT_EQ(calc_crc32(const_cast<unsigned char*>(section), length + 3), 0u);
        // Compares all 188 bytes, so the header and the bytes after the section must match too.
        EXPECT_EQ(packet, rebuilt_pmt[0]) << "the same packet as the store rebuilt";
    }
}

INSTANTIATE_TEST_SUITE_P(Files, TsFixture, testing::ValuesIn(FIXTURES),
                         [](const testing::TestParamInfo<const char*>& info) {
                             // Names each instance after its fixture instead of a number, as in
                             // Files/TsFixture.PcrRisesOnThePcrPid/av.
                             return std::string(info.param);
                         });

TEST(TsFixtures, ChangeCarriesBothTables) {
    Stream stream("change");
    std::vector<std::pair<int, int>> seen;  // transport_stream_id, version
    std::set<unsigned short> pmt_pids;
    for (const auto& pat : sections_on<pat_section>(stream, 0)) {
        const unsigned char* section = PSI(pat[0].data()).pointer_field();
        // Bytes 3 and 4 hold the id, high byte first. The version is the five bits above the
        // lowest bit of byte 5: 0xC3 gives 0x61 after the shift and 1 after the mask.
        std::pair<int, int> table((section[3] << 8) | section[4], (section[5] >> 1) & 0x1F);
        // Repeats of the same table collapse into one entry, while a return to the first table
        // after the second would add a third and fail.
        if (seen.empty() || seen.back() != table) seen.push_back(table);
        pmt_pids.insert(get_program(pat[0].data()));
    }
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}}));
    EXPECT_EQ(pmt_pids, (std::set<unsigned short>{0x1000, 0x1100}));
    auto second = sections_on<pmt_section>(stream, 0x1100);
    ASSERT_FALSE(second.empty());
    // The same 183 bytes as for the PAT, which relies on a pointer field of zero.
    PMT pmt(PSI(second[0][0].data()).pointer_field(), TS_PACKET_SIZE - 5);
    EXPECT_EQ(pmt.program_number(), 7);
    EXPECT_EQ(pmt.version_number(), 1);
    ASSERT_EQ(pmt.count_streams(), 2);
    EXPECT_EQ(pmt.get_stream(0)->get_PID(), 0x200);
    EXPECT_EQ(pmt.get_stream(1)->get_PID(), 0x201);
}

TEST(TsFixtures, ElementaryStreamsMatchTheirFrameLists) {
    // Ties an elementary stream file and its frame list to the stream's index in av.packets.csv.
    struct Case {
        const char* es;
        const char* frames;
        int stream;
    } cases[] = {{"av.video.es", "av.video.frames.csv", 0},
                 {"av.audio.es", "av.audio.frames.csv", 1}};
    std::vector<ProbePacket> packets = read_packets("av");
    for (const Case& c : cases) {
        long long total = 0;
        size_t frames = 0;
        for (const auto& row : read_ts_fixture_csv(c.frames)) {
            // The third field is the frame's size in bytes, so the sum must equal the size of the
            // elementary stream file.
            total += std::stoll(row[2]);
            ++frames;
        }
        EXPECT_EQ(total, (long long)read_ts_fixture(c.es).size()) << c.es;
        size_t in_ts = 0;
        // Counts packets without a position as well, since here only their number matters.
        for (const auto& p : packets) in_ts += p.stream == c.stream;
        EXPECT_EQ(frames, in_ts) << c.es;
    }
}

}  // namespace
