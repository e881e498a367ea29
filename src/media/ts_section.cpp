/*
 * Collects a PAT or PMT section from transport packets, checks its CRC, records its entries and
 * can rebuild it with only the programs or streams a filter names. read_to_section copies packets
 * into the store until the section is complete; the PAT and PMT versions then record the entries
 * and, with a filter set, write a second set of packets through SectionWriter. The filter may be
 * set before or after the collection, since both paths build the filtered copy. Stream records
 * point into the stored packets instead of owning bytes, so they depend on that store. The free
 * remux_pmt filters a single raw packet in place, without any of this state.
 */
#include "media/ts_section.h"

#include <cstring>

#include "foundation/bytes.h"

namespace {

constexpr int PACKET = TS_PACKET_SIZE;
constexpr int PAYLOAD = PACKET - 4;
// The descriptors of one PMT entry pass through this much room.
constexpr int INFO_ROOM = 1016;

// Walks section bytes by the same rule as the collection: a position past a
// packet continues after the 4-byte header of the next one.
void step(int& packet, int& position) {
    // A loop, as an offset may lie several packets on. With 188-byte packets, position 380 becomes
    // 196 and then 12, two packets further.
    while (position >= PACKET) {
        position -= PAYLOAD;
        ++packet;
    }
}

// Writes a rebuilt section after the header bytes already copied into the
// first packet, starting further packets as it fills them, and keeps the
// CRC of everything written. It refuses to go past the store.
class SectionWriter {
public:
    // The bytes from start to position enter the CRC right here, so the section header, its new
    // length included, must be final before the writer is built.
    SectionWriter(ts_packet* packets, int start, int position, int pid)
        : m_packets(packets), m_position(position), m_pid(pid),
          m_cc(reinterpret_cast<ts_header*>(packets[0].bytes)->continuity_counter()),
          m_crc(calc_crc32(packets[0].bytes + start, position - start)) {}

    void put(const unsigned char* data, int n) {
        for (int i = 0; i < n; ++i) put_byte(data[i], true);
    }

    // Writes the CRC and fills the rest of the last packet; the number of
    // packets written, or 0 when the section did not fit.
    int finish() {
        unsigned char crc[4];
        // The CRC may itself cross into a new packet, so it goes through put_byte, but uncounted:
        // it must not cover itself.
        store_u32be(crc, m_crc);
        for (unsigned char b : crc) put_byte(b, false);
        if (m_overflow) return 0;
        std::memset(m_packets[m_packet].bytes + m_position, 0xFF,
                    static_cast<size_t>(PACKET - m_position));
        return m_packet + 1;
    }

private:
    void put_byte(unsigned char b, bool counted) {
        if (m_overflow) return;
        // A packet is started only when a byte needs it, so a section that ends exactly at a
        // packet's end adds no empty one.
        if (m_position == PACKET) {
            if (m_packet + 1 == ts_section::MAX_PACKETS) {
                // Stays set: later bytes are dropped and finish returns 0, so a cut section is not
                // handed on.
                m_overflow = true;
                return;
            }
            ++m_packet;
            // The counter has 4 bits: 15 is followed by 0.
            m_cc = (m_cc + 1) & 0x0F;
            prepare_new_packet(&m_packets[m_packet], m_cc);
            // prepare_new_packet writes PID 0, so the PID has to be set after it.
            reinterpret_cast<ts_header*>(m_packets[m_packet].bytes)->set_PID(m_pid);
            m_position = 4;
        }
        m_packets[m_packet].bytes[m_position++] = b;
        if (counted) m_crc = calc_crc32_by_part(m_crc, &b, 1);
    }

    ts_packet* m_packets;
    int m_packet = 0;
    int m_position;
    int m_pid;
    int m_cc;
    unsigned int m_crc;
    bool m_overflow = false;
};

// Offset of the section's first byte in its packet. Meant for a stored first packet or its copy:
// read_to_section refuses one where pointer_field gives null.
int section_start_in(const ts_packet& packet) {
    return static_cast<int>(PSI(packet.bytes).pointer_field() - packet.bytes);
}

}  // namespace

// ts_section

ts_section::~ts_section() = default;

// The first packet must carry a section start; a later one is taken as 184 more section bytes
// without a look at its PID or counter.
int ts_section::read_to_section(ts_packet* packet) {
    if (complete()) return SECTION_ALREADY_COMPLETE;
    const unsigned char* bytes = packet->bytes;
    if (bytes[0] != 0x47) return SECTION_ERROR;
    if (m_count == 0) {
        // Without the payload unit start flag there is no pointer field to find the section by.
        if (!(bytes[1] & 0x40)) return SECTION_NOT_STARTED;
        PSI psi(bytes);
        const unsigned char* section = psi.pointer_field();
        int length = psi.section_length();
        if (!section || length < 1) return SECTION_ERROR;
        // A negative m_table_id accepts any table.
        if (m_table_id >= 0 && section[0] != m_table_id) return SECTION_ERROR;
        int first = PACKET - static_cast<int>(section - bytes);
        // Refuses a section the store cannot hold. This also bounds m_count: the section is
        // complete before the store runs out.
        if (first + (MAX_PACKETS - 1) * PAYLOAD < length + 3) return SECTION_ERROR;
        // section_length leaves out the table id and its own two bytes, hence 3 more. A length of
        // 400 needs 403 bytes; with the section starting at byte 5 of a 188-byte packet, the
        // packets bring the total to 183, 367 and 551, so the third completes it.
        m_needed = length + 3;
        m_collected = first;
    } else {
        m_collected += PAYLOAD;
    }
    m_packets[m_count++] = *packet;
    if (!complete()) return SECTION_NEEDS_MORE;
    // A lost, repeated or foreign continuation, or one with an adaptation
    // field, puts the wrong bytes in the section; only the CRC tells.
    if (!crc_checks()) {
        // Starting over lets a later packet with a section start begin a new attempt.
        clear();
        return SECTION_ERROR;
    }
    return SECTION_COMPLETE;
}

// The pointers lead into the section's own store: the caller must not free them, and a new
// collection overwrites what they point to.
void ts_section::get_packets(std::list<ts_packet*>& packets) {
    if (!complete()) return;
    for (int i = 0; i < m_count; ++i) packets.push_back(&m_packets[i]);
}

// Works in place, so packets listed by get_packets change in the store too. The counter lies
// outside the section, which leaves the CRC valid.
void ts_section::adjust_continuity_counters(const std::list<ts_packet*>& packets, int first) {
    for (ts_packet* packet : packets) {
        auto* header = reinterpret_cast<ts_header*>(packet->bytes);
        header->set_continuity_counter(static_cast<unsigned>(first++));
    }
}

// Offsets count from the table id byte and ignore packet headers.
void ts_section::locate(int offset, int& packet, int& position) const {
    packet = 0;
    position = section_start_in(m_packets[0]) + offset;
    step(packet, position);
}

unsigned char ts_section::section_byte(int offset) const {
    int packet, position;
    locate(offset, packet, position);
    return m_packets[packet].bytes[position];
}

// Running the CRC over the section together with its stored CRC ends at 0, so nothing has to be
// compared. The ranges follow the same rule as step: from the section start in the first packet,
// from byte 4 in later ones.
bool ts_section::crc_checks() const {
    int start = section_start_in(m_packets[0]);
    int left = m_needed;
    int n = std::min(left, PACKET - start);
    unsigned int crc = calc_crc32(const_cast<unsigned char*>(m_packets[0].bytes) + start, n);
    left -= n;
    for (int i = 1; left > 0; ++i) {
        n = std::min(left, PAYLOAD);
        crc = calc_crc32_by_part(crc, const_cast<unsigned char*>(m_packets[i].bytes) + 4, n);
        left -= n;
    }
    return crc == 0;
}

// Resetting the counts is enough: the old packet bytes are overwritten as new ones are collected.
void ts_section::clear() {
    m_count = 0;
    m_collected = 0;
    m_needed = 0;
}

// pat_section

pat_section::pat_section() : ts_section(0x00) { std::memset(m_custom, 0, sizeof m_custom); }
pat_section::~pat_section() = default;

int pat_section::read_to_section(ts_packet* packet) {
    int code = ts_section::read_to_section(packet);
    if (code != SECTION_COMPLETE) return code;
    record_programs();
    if (!m_filter.empty()) create_custom_packets();
    return code;
}

// In a section of 20 bytes the entries at 8 and 12 are read, and 16 is already the CRC. A program
// listed twice keeps the later PID.
void pat_section::record_programs() {
    // Entries lie between the 8-byte header and the CRC.
    for (int entry = 8; entry + 4 <= section_size() - 4; entry += 4) {
        unsigned short program =
            static_cast<unsigned short>((section_byte(entry) << 8) | section_byte(entry + 1));
        unsigned short pid = static_cast<unsigned short>(
            ((section_byte(entry + 2) & 0x1F) << 8) | section_byte(entry + 3));
        m_programs[program] = pid;
    }
}

// With a filter set, an incomplete section or a copy that did not fit adds nothing; the original
// packets do not take its place.
void pat_section::get_packets(std::list<ts_packet*>& packets) {
    if (m_filter.empty()) {
        ts_section::get_packets(packets);
        return;
    }
    if (!complete()) return;
    for (int i = 0; i < m_custom_count; ++i) packets.push_back(&m_custom[i]);
}

void pat_section::get_original_packets(std::list<ts_packet*>& packets) {
    ts_section::get_packets(packets);
}

void pat_section::remux_pat(const std::set<unsigned short>& programs) {
    m_filter = programs;
    std::memset(m_custom, 0, sizeof m_custom);
    // Reset before the rebuild, because create_custom_packets can return early without setting the
    // count.
    m_custom_count = 0;
    if (complete() && !m_filter.empty()) create_custom_packets();
}

void pat_section::set_pat_pmt(unsigned char* at, unsigned short program, unsigned short pid) {
    store_u16be(at, program);
    // A PID has 13 bits; the three bits above it are reserved and written as ones.
    at[2] = static_cast<unsigned char>(0xE0 | ((pid >> 8) & 0x1F));
    at[3] = static_cast<unsigned char>(pid);
}

void pat_section::create_custom_packets() {
    m_custom[0] = m_packets[0];
    int start = section_start_in(m_custom[0]);
    // The header is rewritten in the first packet only.
    if (start + 8 > PACKET) return;
    int kept = 0;
    // Must count exactly the programs the loop below writes, as the length goes into the header
    // before the entries follow.
    for (unsigned short program : m_filter) kept += m_programs.count(program) ? 1 : 0;
    // 9 is the 5 header bytes behind the length field plus 4 for the CRC: two programs give 17, a
    // section of 20 bytes.
    PSI_Writer(m_custom[0].bytes).set_section_length(static_cast<unsigned short>(4 * kept + 9));
    SectionWriter writer(m_custom, start, start + 8, 0);
    // Entries come out by rising program number, whatever their order in the section was.
    for (unsigned short program : m_filter) {
        auto found = m_programs.find(program);
        if (found == m_programs.end()) continue;
        unsigned char entry[4];
        set_pat_pmt(entry, program, found->second);
        writer.put(entry, sizeof entry);
    }
    m_custom_count = writer.finish();
}

// pmt_section

pmt_section::elementry_stream::elementry_stream(unsigned char packet, unsigned char position,
                                                const ts_packet* packets, int remaining)
    : m_packets(packets), m_packet(packet), m_position(position), m_remaining(remaining) {}

unsigned char pmt_section::elementry_stream::stream_type() const { return get_byte(0); }

// i counts from the start of the entry. Past the end of the section it gives 0, so the getters
// built on it need no checks of their own.
unsigned char pmt_section::elementry_stream::get_byte(int i) const {
    if (i < 0 || i >= m_remaining) return 0;
    int packet = m_packet;
    int position = m_position + i;
    step(packet, position);
    return m_packets[packet].bytes[position];
}

int pmt_section::elementry_stream::get_epid() const {
    return ((get_byte(1) & 0x1F) << 8) | get_byte(2);
}

int pmt_section::elementry_stream::ES_info_length() const {
    return ((get_byte(3) & 0x0F) << 8) | get_byte(4);
}

// Looks at the first descriptor only: tag 0x0A with length 4, three letters and a type byte. out
// needs room for 4 characters and is left alone on false.
bool pmt_section::elementry_stream::parse_lang_code(char* out) const {
    if (ES_info_length() < 5 || get_byte(5) != 0x0A || get_byte(6) != 4) return false;
    for (int i = 0; i < 3; ++i) out[i] = static_cast<char>(get_byte(7 + i));
    out[3] = 0;
    return true;
}

// The length is checked against both the caller's room and the section before anything is copied,
// so false leaves out unchanged.
bool pmt_section::elementry_stream::gather_info_buffer(unsigned char* out, int room) const {
    int length = ES_info_length();
    if (room < length || 5 + length > m_remaining) return false;
    for (int i = 0; i < length; ++i) out[i] = get_byte(5 + i);
    return true;
}

pmt_section::pmt_section() : ts_section(0x02) { std::memset(m_custom, 0, sizeof m_custom); }
pmt_section::~pmt_section() = default;

int pmt_section::read_to_section(ts_packet* packet) {
    int code = ts_section::read_to_section(packet);
    if (code != SECTION_COMPLETE) return code;
    record_streams();
    if (!m_filter.empty()) create_custom_packets();
    return code;
}

// The stream entries start behind 12 header bytes and the program descriptors. With no descriptors
// and one entry of 5 + 6 bytes the section is 27 long: the entry runs from 12 to 23, which is just
// where the CRC begins.
void pmt_section::record_streams() {
    int info_length = ((section_byte(10) & 0x0F) << 8) | section_byte(11);
    int entries_end = section_size() - 4;
    // Only whole entries, descriptors included, before the CRC: the walk
    // stops at one that runs into it.
    for (int offset = 12 + info_length; offset + 5 <= entries_end;) {
        int packet, position;
        // locate brings position below the packet size, so both values fit the unsigned char
        // parameters.
        locate(offset, packet, position);
        elementry_stream entry(static_cast<unsigned char>(packet),
                               static_cast<unsigned char>(position), m_packets,
                               section_size() - offset);
        int next = offset + 5 + entry.ES_info_length();
        if (next > entries_end) break;
        m_streams.emplace(static_cast<unsigned short>(entry.get_epid()), entry);
        offset = next;
    }
}

void pmt_section::get_packets(std::list<ts_packet*>& packets) {
    if (m_filter.empty()) {
        ts_section::get_packets(packets);
        return;
    }
    if (!complete()) return;
    for (int i = 0; i < m_custom_count; ++i) packets.push_back(&m_custom[i]);
}

void pmt_section::get_original_packets(std::list<ts_packet*>& packets) {
    ts_section::get_packets(packets);
}

void pmt_section::remux_pmt(const std::set<unsigned short>& pids) {
    m_filter = pids;
    std::memset(m_custom, 0, sizeof m_custom);
    // Zero until a rebuild succeeds, so get_packets lists nothing when create_custom_packets gives
    // up early.
    m_custom_count = 0;
    if (complete() && !m_filter.empty()) create_custom_packets();
}

void pmt_section::create_custom_packets() {
    m_custom[0] = m_packets[0];
    int start = section_start_in(m_custom[0]);
    // The header and the program descriptors are kept as copied, so they
    // must lie in the first packet.
    if (start + 12 > PACKET) return;
    int info_length = PMT(m_custom[0].bytes + start).program_info_length();
    int entries = start + 12 + info_length;
    // Entries may begin exactly at the packet's end; the writer then opens a second packet for the
    // first of them.
    if (entries > PACKET) return;

    int kept = 0;
    for (unsigned short pid : m_filter) {
        auto found = m_streams.find(pid);
        if (found != m_streams.end()) kept += 5 + found->second.ES_info_length();
    }
    // The length covers 9 header bytes, the program descriptors, the kept entries and 4 CRC bytes:
    // no descriptors and one entry of 11 bytes give 24. It must be set before the writer starts
    // its CRC over the header.
    PSI_Writer(m_custom[0].bytes)
        .set_section_length(static_cast<unsigned short>(9 + info_length + kept + 4));

    // Further packets must carry the same PID as the first.
    int pid = reinterpret_cast<ts_header*>(m_custom[0].bytes)->PID();
    SectionWriter writer(m_custom, start, entries, pid);
    for (unsigned short elementary : m_filter) {
        auto found = m_streams.find(elementary);
        if (found == m_streams.end()) continue;
        const elementry_stream& stream = found->second;
        int length = stream.ES_info_length();
        unsigned char entry[5 + INFO_ROOM];
        // The entry is put together in a local buffer because its source bytes may be split by a
        // packet header.
        entry[0] = stream.stream_type();
        entry[1] = static_cast<unsigned char>(0xE0 | ((elementary >> 8) & 0x1F));
        entry[2] = static_cast<unsigned char>(elementary);
        entry[3] = static_cast<unsigned char>(0xF0 | ((length >> 8) & 0x0F));
        entry[4] = static_cast<unsigned char>(length);
        // Recorded entries lie whole inside the section, so this holds.
        if (!stream.gather_info_buffer(entry + 5, INFO_ROOM)) return;
        writer.put(entry, 5 + length);
    }
    m_custom_count = writer.finish();
}

// Free functions

void prepare_new_packet(ts_packet* packet, int cc) {
    // No unit start flag and PID 0: this is a continuation packet, and the caller sets the PID.
    packet->bytes[0] = 0x47;
    packet->bytes[1] = 0x00;
    packet->bytes[2] = 0x00;
    // 0x10 marks a packet with payload and no adaptation field.
    packet->bytes[3] = static_cast<unsigned char>(0x10 | (cc & 0x0F));
}

// Edits the packet in place, and only if the whole section lies in it. Every check comes before
// the first write, so false leaves the packet unchanged. True also covers the case where no stream
// matches, which leaves a PMT without streams.
bool remux_pmt(unsigned char* packet, const std::unordered_set<unsigned short>& pids) {
    PSI psi(packet);
    const unsigned char* found = psi.pointer_field();
    int length = psi.section_length();
    if (!found || length < 0) return false;
    int start = static_cast<int>(found - packet);
    unsigned char* section = packet + start;
    if (section[0] != 0x02 || start + 3 + length > PACKET) return false;
    if (calc_crc32(section, length + 3) != 0) return false;
    // 13 is the 9 header bytes behind the length field plus the CRC, the least a PMT can have.
    if (length < 13) return false;
    int info_length = load_u16be(section + 10) & 0x0FFF;
    int total = length - info_length - 13;
    if (total < 0) return false;

    unsigned char* entries = section + 12 + info_length;
    // Kept entries are gathered apart first, since the walk may still return false. They are part
    // of a section that fits one packet, so the buffer cannot overflow.
    unsigned char kept[PACKET];
    int kept_size = 0;
    for (int offset = 0; offset < total;) {
        if (offset + 5 > total) return false;
        int size = 5 + (load_u16be(entries + offset + 3) & 0x0FFF);
        if (offset + size > total) return false;
        unsigned short pid = load_u16be(entries + offset + 1) & 0x1FFF;
        if (pids.count(pid)) {
            std::memcpy(kept + kept_size, entries + offset, static_cast<size_t>(size));
            kept_size += size;
        }
        offset += size;
    }
    // Nothing was dropped, so the section and its CRC stand as they are.
    if (kept_size == total) return true;

    // With length 40 and 5 descriptor bytes, total is 22; keeping one of two 11-byte entries gives
    // 29.
    int new_length = length + kept_size - total;
    section[1] = static_cast<unsigned char>(0xB0 | ((new_length >> 8) & 0x0F));
    section[2] = static_cast<unsigned char>(new_length);
    std::memcpy(entries, kept, static_cast<size_t>(kept_size));
    // The section has new_length + 3 bytes and the CRC takes the last 4: for 29 it sits at 28 and
    // ends at 32. The new length and the moved entries must be in place before it is computed.
    int crc_at = new_length - 1;
    store_u32be(section + crc_at, calc_crc32(section, crc_at));
    // The section has shrunk, so the tail still holds old entry and CRC bytes; 0xFF is the
    // stuffing value after a section.
    std::memset(section + crc_at + 4, 0xFF, static_cast<size_t>(PACKET - start - crc_at - 4));
    return true;
}
