// libFuzzer target for the MPEG-TS readers and the section store. The input
// is a filter (a count n in the low 3 bits of the first byte, then n
// big-endian PIDs or program numbers) followed by 1-8 transport packets, the
// last padded with 0xFF. Every packet goes through every packet reader in a
// copy of exactly 188 bytes; the packets feed the section stores, and every
// section they rebuild must read back with a CRC that checks.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <set>
#include <unordered_set>
#include <vector>

#include "media/mpegts.h"
#include "media/ts_section.h"

namespace {

void check(bool condition) {
    // Aborting works in every build, whereas assert disappears under NDEBUG, and the fuzzer
    // records an abort as a crash.
    if (!condition) std::abort();
}

void read_packet(const uint8_t* bytes) {
    // A heap block of exactly the packet's size lets a memory checker notice a read of even one
    // byte past the end.
    std::unique_ptr<unsigned char[]> copy(new unsigned char[TS_PACKET_SIZE]);
    std::memcpy(copy.get(), bytes, TS_PACKET_SIZE);
    unsigned char* p = copy.get();

    const auto* header = reinterpret_cast<const ts_header*>(p);
    check(header->PID() < 0x2000);
    long long pts = 0, dts = 0, base = 0;
    int extension = 0;
    bool video = false;
    char type = 0;
    int pes = pes_header_offset(p);
    // -1 means that no header was found. Otherwise the offset lies behind the 4-byte transport
    // header and leaves room for the 6 fixed bytes of a PES header.
    check(pes == -1 || (pes >= 4 && pes + 6 <= TS_PACKET_SIZE));
    int optional = optional_pes_header_offset(p);
    check(optional == -1 || optional + 3 <= TS_PACKET_SIZE);
    ts_is_video(p);
    ts_parse_pes_pts_with_stream_type(p, video, &pts, &dts);
    ts_parse_pts_dts(p, &pts, &dts);
    is_key(p);
    get_frame_type(p, TS_PACKET_SIZE, type);
    // The clock reference has a 33-bit base and a 9-bit extension. The outputs are looked at only
    // when the call reports success.
    if (ts_parse_pcr(&base, &extension, p) == 0) check(base < (1LL << 33) && extension < 512);
    get_program(p);

    PSI psi(p);
    const unsigned char* section = psi.pointer_field();
    int length = psi.section_length();
    check(length < 1022);
    if (section) {
        int held = int(p + TS_PACKET_SIZE - section);
        check(held > 0);
        PAT pat(section, held);
        unsigned short program, pid;
        // Every possible index is tried, including those beyond the end of the table.
        for (int i = 0; i < 256; ++i) pat.program_at(uint8_t(i), program, pid);
        // The fixed part of a program map section is 12 bytes long, so a shorter remainder is not
        // handed to PMT.
        if (held >= 12) {
            PMT pmt(section, held);
            for (int i = 0; i < pmt.count_streams(); ++i) pmt.get_stream(i)->ES_info_length();
        }
    }

    // The payload finder trusts its header for up to 183 bytes.
    if (pes >= 0) {
        // The zeroed tail keeps the finder's reads inside the array: a header starts at 182 at the
        // latest, and 182 + 183 = 365 is below the 371 bytes available.
        unsigned char room[TS_PACKET_SIZE + 183];
        std::memset(room, 0, sizeof room);
        std::memcpy(room, p, TS_PACKET_SIZE);
        const unsigned char* payload =
            get_pes_payload(reinterpret_cast<const pes_header*>(room + pes));
        check(!payload || payload < room + pes + 183);
    }

    // The readers take non-const pointers, so this confirms that none of them changed the packet.
    if (std::memcmp(p, bytes, TS_PACKET_SIZE) != 0) std::abort();
}

bool section_checks(const ts_packet& packet) {
    PSI psi(packet.bytes);
    const unsigned char* section = psi.pointer_field();
    int length = psi.section_length();
    return section && length >= 0 &&
           calc_crc32(const_cast<unsigned char*>(section), length + 3) == 0;
}

void remux_in_place(const uint8_t* bytes, const std::unordered_set<unsigned short>& pids) {
    ts_packet copy;
    std::memcpy(copy.bytes, bytes, TS_PACKET_SIZE);
    // A false result promises an untouched packet. After a true result the section's CRC must
    // match its new contents.
    if (!remux_pmt(copy.bytes, pids)) {
        check(std::memcmp(copy.bytes, bytes, TS_PACKET_SIZE) == 0);
        return;
    }
    check(section_checks(copy));
}

// Rebuilt packets read back as one complete section of the same table.
template <typename Section>
void reads_back(Section& section) {
    std::list<ts_packet*> rebuilt;
    section.get_packets(rebuilt);
    if (rebuilt.empty()) return;
    check(rebuilt.size() <= size_t(ts_section::MAX_PACKETS));
    Section again;
    int code = -1;
    // Only the code of the last packet counts, because a section spread over several packets is
    // complete only then.
    for (ts_packet* packet : rebuilt) code = again.read_to_section(packet);
    check(code == ts_section::SECTION_COMPLETE);
}

void elementary_streams(const pmt_section& section) {
    for (const auto& entry : section.streams()) {
        const auto& stream = entry.second;
        char language[4];
        // Three letters and a terminator fill the array.
        if (stream.parse_lang_code(language)) check(language[3] == 0);
        unsigned char info[1016];
        stream.gather_info_buffer(info, sizeof info);
        // The second call offers just 4 bytes, to exercise the case where the descriptors may not
        // fit.
        stream.gather_info_buffer(info, 4);
        check(stream.get_epid() == entry.first);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // With a first byte of 0x02, two values take up bytes 1 to 4 and the packets start at byte 5.
    size_t count = data[0] & 0x07;
    size_t at = 1;
    std::set<unsigned short> filter;
    std::unordered_set<unsigned short> pids;
    for (size_t i = 0; i < count && at + 2 <= size; ++i, at += 2) {
        unsigned short value = uint16_t((data[at] << 8) | data[at + 1]);
        filter.insert(value);
        pids.insert(value);
    }
    if (at >= size) return 0;

    std::vector<ts_packet> packets;
    for (; at < size && packets.size() < 8; at += TS_PACKET_SIZE) {
        ts_packet packet;
        // The padding goes in first, so a final piece shorter than a packet overwrites only its
        // beginning.
        std::memset(packet.bytes, 0xFF, sizeof packet.bytes);
        std::memcpy(packet.bytes, data + at, std::min<size_t>(TS_PACKET_SIZE, size - at));
        packets.push_back(packet);
    }

    for (const ts_packet& packet : packets) {
        read_packet(packet.bytes);
        remux_in_place(packet.bytes, pids);
    }

    pat_section pat;
    pmt_section pmt;
    ts_section any;
    // The program filter is set before any packet is read, while the one for the map section is
    // applied after all of them have been.
    pat.remux_pat(filter);
    for (ts_packet packet : packets) {
        // read_to_section takes a non-const pointer, so each store gets a fresh copy and cannot
        // affect what the next one sees.
        ts_packet copy = packet;
        int code = pat.read_to_section(&copy);
        check(code >= 0 && code <= 4);
        copy = packet;
        code = pmt.read_to_section(&copy);
        check(code >= 0 && code <= 4);
        copy = packet;
        any.read_to_section(&copy);
    }
    reads_back(pat);
    pmt.remux_pmt(filter);
    reads_back(pmt);
    elementary_streams(pmt);
    std::list<ts_packet*> held;
    any.get_packets(held);
    pat.get_original_packets(held);
    pmt.get_original_packets(held);
    // The whole first byte is passed as the counter, so values beyond the 4 bits of a continuity
    // counter are tried as well.
    ts_section::adjust_continuity_counters(held, data[0]);

    char type = 0;
    // Here the frame type reader gets the raw input at its real length, which may be far shorter
    // or longer than a packet.
    get_frame_type(const_cast<unsigned char*>(data), int(size), type);
    return 0;
}
