/*
 * Reads and writes MPEG transport stream packets in place: the classes are views over bytes that
 * the caller owns, and their methods shift and mask single fields. The free functions locate a PES
 * header inside a packet, take or store clock values, look for key frames and compute the section
 * CRC. Many setters only OR bits in, so they expect the bytes to start as zero, and flags must be
 * set before the values that depend on them. Functions that follow a variable offset into a packet
 * check it against the packet's end, while accessors on a section or header leave that to the
 * caller.
 */
#include "media/mpegts.h"

#include <algorithm>
#include <cstring>

#include "foundation/bytes.h"

namespace {

constexpr int PACKET = TS_PACKET_SIZE;

// Stream ids whose PES packets carry no optional header.
bool without_optional_header(unsigned char stream_id) {
    // For these ids, such as padding (0xBE) or private stream 2 (0xBF), the data follow the six
    // fixed bytes directly. Reading flags at byte 7 would take data for header fields.
    switch (stream_id) {
    case 0xBC: case 0xBE: case 0xBF: case 0xF0: case 0xF1: case 0xF2: case 0xF8: case 0xFF:
        return true;
    default:
        return false;
    }
}

// The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7 bits. The lowest bit of bytes 0, 2
// and 4 is a marker, which the right shifts remove. write_pts is the inverse.
long long read_timestamp(const unsigned char* p) {
    return (static_cast<long long>((p[0] >> 1) & 0x07) << 30) |
           (static_cast<long long>(p[1]) << 22) | (static_cast<long long>(p[2] >> 1) << 15) |
           (static_cast<long long>(p[3]) << 7) | (p[4] >> 1);
}

// 1 means payload only, 2 an adaptation field only and 3 both, so bit 0 tells of a payload and bit
// 1 of an adaptation field.
unsigned char adaptation_control(const unsigned char* packet) { return (packet[3] >> 4) & 0x03; }

// Where the PES header of a packet that starts one lies, or -1; the caller
// checks that the bytes it reads there are inside the packet.
int pes_start(const unsigned char* packet) {
    unsigned char control = adaptation_control(packet);
    if (packet[0] != 0x47 || !(control & 0x01) || !(packet[1] & 0x40)) return -1;
    // The adaptation field's length byte at 4 does not count itself: a length of 7 puts the PES
    // header at 12. The result can lie past the packet, since the length byte goes up to 255.
    return (control & 0x02) ? 5 + packet[4] : 4;
}

// A PES header at offset in a packet with its optional header up to the
// timestamps it flags: the PTS, and the DTS when flagged.
bool timestamps_fit(const unsigned char* packet, int offset) {
    // Nine fixed bytes and a 5-byte PTS make 14, and a DTS adds 5 more. In a 188-byte packet a
    // lone PTS therefore fits up to offset 174, both timestamps up to 169. The first test also
    // makes the flag byte at offset + 7 readable.
    if (offset + 14 > PACKET) return false;
    bool dts = (packet[offset + 7] & 0x40) != 0;
    return !dts || offset + 19 <= PACKET;
}

}  // namespace

// Indexed by the top byte of the running CRC combined with the next data byte. The entries belong
// to the left-shifting loop in calc_crc32_by_part; a table made for the right-shifting form would
// give different sums.
const unsigned int s_crc32_polynom[256] = {
    0x00000000, 0x04C11DB7, 0x09823B6E, 0x0D4326D9, 0x130476DC, 0x17C56B6B,
    0x1A864DB2, 0x1E475005, 0x2608EDB8, 0x22C9F00F, 0x2F8AD6D6, 0x2B4BCB61,
    0x350C9B64, 0x31CD86D3, 0x3C8EA00A, 0x384FBDBD, 0x4C11DB70, 0x48D0C6C7,
    0x4593E01E, 0x4152FDA9, 0x5F15ADAC, 0x5BD4B01B, 0x569796C2, 0x52568B75,
    0x6A1936C8, 0x6ED82B7F, 0x639B0DA6, 0x675A1011, 0x791D4014, 0x7DDC5DA3,
    0x709F7B7A, 0x745E66CD, 0x9823B6E0, 0x9CE2AB57, 0x91A18D8E, 0x95609039,
    0x8B27C03C, 0x8FE6DD8B, 0x82A5FB52, 0x8664E6E5, 0xBE2B5B58, 0xBAEA46EF,
    0xB7A96036, 0xB3687D81, 0xAD2F2D84, 0xA9EE3033, 0xA4AD16EA, 0xA06C0B5D,
    0xD4326D90, 0xD0F37027, 0xDDB056FE, 0xD9714B49, 0xC7361B4C, 0xC3F706FB,
    0xCEB42022, 0xCA753D95, 0xF23A8028, 0xF6FB9D9F, 0xFBB8BB46, 0xFF79A6F1,
    0xE13EF6F4, 0xE5FFEB43, 0xE8BCCD9A, 0xEC7DD02D, 0x34867077, 0x30476DC0,
    0x3D044B19, 0x39C556AE, 0x278206AB, 0x23431B1C, 0x2E003DC5, 0x2AC12072,
    0x128E9DCF, 0x164F8078, 0x1B0CA6A1, 0x1FCDBB16, 0x018AEB13, 0x054BF6A4,
    0x0808D07D, 0x0CC9CDCA, 0x7897AB07, 0x7C56B6B0, 0x71159069, 0x75D48DDE,
    0x6B93DDDB, 0x6F52C06C, 0x6211E6B5, 0x66D0FB02, 0x5E9F46BF, 0x5A5E5B08,
    0x571D7DD1, 0x53DC6066, 0x4D9B3063, 0x495A2DD4, 0x44190B0D, 0x40D816BA,
    0xACA5C697, 0xA864DB20, 0xA527FDF9, 0xA1E6E04E, 0xBFA1B04B, 0xBB60ADFC,
    0xB6238B25, 0xB2E29692, 0x8AAD2B2F, 0x8E6C3698, 0x832F1041, 0x87EE0DF6,
    0x99A95DF3, 0x9D684044, 0x902B669D, 0x94EA7B2A, 0xE0B41DE7, 0xE4750050,
    0xE9362689, 0xEDF73B3E, 0xF3B06B3B, 0xF771768C, 0xFA325055, 0xFEF34DE2,
    0xC6BCF05F, 0xC27DEDE8, 0xCF3ECB31, 0xCBFFD686, 0xD5B88683, 0xD1799B34,
    0xDC3ABDED, 0xD8FBA05A, 0x690CE0EE, 0x6DCDFD59, 0x608EDB80, 0x644FC637,
    0x7A089632, 0x7EC98B85, 0x738AAD5C, 0x774BB0EB, 0x4F040D56, 0x4BC510E1,
    0x46863638, 0x42472B8F, 0x5C007B8A, 0x58C1663D, 0x558240E4, 0x51435D53,
    0x251D3B9E, 0x21DC2629, 0x2C9F00F0, 0x285E1D47, 0x36194D42, 0x32D850F5,
    0x3F9B762C, 0x3B5A6B9B, 0x0315D626, 0x07D4CB91, 0x0A97ED48, 0x0E56F0FF,
    0x1011A0FA, 0x14D0BD4D, 0x19939B94, 0x1D528623, 0xF12F560E, 0xF5EE4BB9,
    0xF8AD6D60, 0xFC6C70D7, 0xE22B20D2, 0xE6EA3D65, 0xEBA91BBC, 0xEF68060B,
    0xD727BBB6, 0xD3E6A601, 0xDEA580D8, 0xDA649D6F, 0xC423CD6A, 0xC0E2D0DD,
    0xCDA1F604, 0xC960EBB3, 0xBD3E8D7E, 0xB9FF90C9, 0xB4BCB610, 0xB07DABA7,
    0xAE3AFBA2, 0xAAFBE615, 0xA7B8C0CC, 0xA379DD7B, 0x9B3660C6, 0x9FF77D71,
    0x92B45BA8, 0x9675461F, 0x8832161A, 0x8CF30BAD, 0x81B02D74, 0x857130C3,
    0x5D8A9099, 0x594B8D2E, 0x5408ABF7, 0x50C9B640, 0x4E8EE645, 0x4A4FFBF2,
    0x470CDD2B, 0x43CDC09C, 0x7B827D21, 0x7F436096, 0x7200464F, 0x76C15BF8,
    0x68860BFD, 0x6C47164A, 0x61043093, 0x65C52D24, 0x119B4BE9, 0x155A565E,
    0x18197087, 0x1CD86D30, 0x029F3D35, 0x065E2082, 0x0B1D065B, 0x0FDC1BEC,
    0x3793A651, 0x3352BBE6, 0x3E119D3F, 0x3AD08088, 0x2497D08D, 0x2056CD3A,
    0x2D15EBE3, 0x29D4F654, 0xC5A92679, 0xC1683BCE, 0xCC2B1D17, 0xC8EA00A0,
    0xD6AD50A5, 0xD26C4D12, 0xDF2F6BCB, 0xDBEE767C, 0xE3A1CBC1, 0xE760D676,
    0xEA23F0AF, 0xEEE2ED18, 0xF0A5BD1D, 0xF464A0AA, 0xF9278673, 0xFDE69BC4,
    0x89B8FD09, 0x8D79E0BE, 0x803AC667, 0x84FBDBD0, 0x9ABC8BD5, 0x9E7D9662,
    0x933EB0BB, 0x97FFAD0C, 0xAFB010B1, 0xAB710D06, 0xA6322BDF, 0xA2F33668,
    0xBCB4666D, 0xB8757BDA, 0xB5365D03, 0xB1F740B4,
};

// ts_header

unsigned char ts_header::sync_byte() const { return m_bytes[0]; }
// The flag getters return the bit where it stands, here 0x80 and not 1, so compare their results
// with zero and not with 1 or each other.
unsigned char ts_header::transport_error_indicator() const { return m_bytes[1] & 0x80; }
unsigned char ts_header::payload_unit_start_indicator() const { return m_bytes[1] & 0x40; }
unsigned char ts_header::transport_priority() const { return m_bytes[1] & 0x20; }
// A PID has 13 bits, five of them in byte 1 below the flags: bytes 0x41 0x00 give PID 0x100 with
// the start indicator set.
int ts_header::PID() const { return ((m_bytes[1] & 0x1F) << 8) | m_bytes[2]; }
unsigned char ts_header::transport_scrambling_control() const { return m_bytes[3] >> 6; }
unsigned char ts_header::adaptation_field_control() const { return (m_bytes[3] >> 4) & 0x03; }
unsigned char ts_header::continuity_counter() const { return m_bytes[3] & 0x0F; }

void ts_header::set_sync_byte() { m_bytes[0] = 0x47; }
void ts_header::set_transport_error_indicator() { m_bytes[1] |= 0x80; }
void ts_header::set_payload_unit_start_indicator() { m_bytes[1] |= 0x40; }
void ts_header::set_transport_priority() { m_bytes[1] |= 0x20; }
// Byte 1 is ORed to keep the flags above the PID, so its low five bits must be zero beforehand.
// Setting 0x0100 over 0x1FFF would leave 0x1F00.
void ts_header::set_PID(int pid) {
    m_bytes[1] |= (pid >> 8) & 0x1F;
    m_bytes[2] = static_cast<unsigned char>(pid);
}
void ts_header::set_transport_scrambling_control(unsigned char value) {
    m_bytes[3] |= (value & 0x03) << 6;
}
// This setter and the counter's clear their own bits first, so unlike the ORing ones they can be
// applied again to a packet that already has values.
void ts_header::set_adaptation_field_control(unsigned char value) {
    m_bytes[3] = static_cast<unsigned char>((m_bytes[3] & ~0x30) | ((value & 0x03) << 4));
}
void ts_header::set_continuity_counter(unsigned int value) {
    m_bytes[3] = static_cast<unsigned char>((m_bytes[3] & 0xF0) | (value & 0x0F));
}
// Assigns all four bytes and so needs no zeroed packet: the flags above the PID are cleared, the
// continuity counter becomes 0, and 0x20 announces an adaptation field without payload.
void ts_header::set_adaptation_only(unsigned int pid) {
    m_bytes[0] = 0x47;
    m_bytes[1] = (pid >> 8) & 0x1F;
    m_bytes[2] = static_cast<unsigned char>(pid);
    m_bytes[3] = 0x20;
}

// adaptation_field: the storage runs past the overlay's nominal size, so it
// is reached through a plain pointer.

unsigned char adaptation_field::discontinuity_indicator() const { return m_bytes[1] & 0x80; }
unsigned char adaptation_field::random_access_indicator() const { return m_bytes[1] & 0x40; }
unsigned char adaptation_field::elementary_stream_priority_indicator() const {
    return m_bytes[1] & 0x20;
}
unsigned char adaptation_field::PCR_flag() const { return m_bytes[1] & 0x10; }
unsigned char adaptation_field::OPCR_flag() const { return m_bytes[1] & 0x08; }
unsigned char adaptation_field::splicing_point_flag() const { return m_bytes[1] & 0x04; }
unsigned char adaptation_field::transport_private_data_flag() const { return m_bytes[1] & 0x02; }
unsigned char adaptation_field::adaptation_field_extension_flag() const {
    return m_bytes[1] & 0x01;
}

// Replaces all eight flags at once, whereas set_discontinuity_indicator adds its bit to those
// already there.
void adaptation_field::set_flags(unsigned char flags) { m_bytes[1] = flags; }
void adaptation_field::set_discontinuity_indicator() { m_bytes[1] |= 0x80; }
// The flag byte is assigned, so other flags, such as the discontinuity indicator, have to be set
// after this call. The 33-bit base is split into its upper 32 bits and its lowest bit: 90001
// stores 45000 in bytes 2 to 5 and 0x80 in byte 6. The extension becomes 0.
void adaptation_field::set_PCR(long long base) {
    m_bytes[1] = 0x10;
    store_u32be(m_bytes + 2, static_cast<uint32_t>(base >> 1));
    m_bytes[6] = static_cast<unsigned char>((base & 1) << 7);
    m_bytes[7] = 0;
}
// Takes the six bytes in wire form, base and extension together, as get_PCR delivers them.
void adaptation_field::set_PCR(unsigned char* pcr) {
    m_bytes[1] = 0x10;
    std::memcpy(m_bytes + 2, pcr, 6);
}
// Does not look at the PCR flag; without it these six bytes are something other than a PCR, so
// test PCR_flag first.
void adaptation_field::get_PCR(unsigned char* pcr) const { std::memcpy(pcr, m_bytes + 2, 6); }
// Stuffs the rest of the field, so the length byte and the flags must be in place before the call.
// The length excludes its own byte: a length of 20 with a PCR leaves 20 + 1 - 8 = 13 bytes to fill
// from byte 8. With length 0 the count is negative and nothing is written.
void adaptation_field::fill_FF() {
    unsigned char* field = m_bytes;
    int after = PCR_flag() ? 8 : 2;
    int count = field[0] + 1 - after;
    if (count >= 1) std::memset(field + after, 0xFF, static_cast<size_t>(count));
}

// stream, pes_header, optional_pes_header, pes_extension

unsigned char stream::stream_type() const { return m_bytes[0]; }
int stream::get_PID() const { return ((m_bytes[1] & 0x1F) << 8) | m_bytes[2]; }
// Counts the descriptor bytes behind the five fixed ones, so the next entry begins at 5 plus this
// value.
int stream::ES_info_length() const { return ((m_bytes[3] & 0x0F) << 8) | m_bytes[4]; }

// A PES packet starts with the prefix 0x000001; comparing with 1 checks all three bytes.
unsigned int pes_header::prefix() const {
    return (unsigned(m_bytes[0]) << 16) | (unsigned(m_bytes[1]) << 8) | m_bytes[2];
}
unsigned char pes_header::stream_id() const { return m_bytes[3]; }
unsigned int pes_header::packet_length() const { return load_u16be(m_bytes + 4); }

unsigned char optional_pes_header::marker() const { return m_bytes[0] >> 6; }
unsigned char optional_pes_header::scrambling() const { return (m_bytes[0] >> 4) & 0x03; }
unsigned char optional_pes_header::priority() const { return m_bytes[0] & 0x08; }
unsigned char optional_pes_header::alignment() const { return m_bytes[0] & 0x04; }
unsigned char optional_pes_header::copyright() const { return m_bytes[0] & 0x02; }
unsigned char optional_pes_header::original() const { return m_bytes[0] & 0x01; }
// 2 stands for a PTS alone and 3 for a PTS followed by a DTS.
unsigned char optional_pes_header::PTS_DTS() const { return m_bytes[1] >> 6; }
unsigned char optional_pes_header::ESCR_flag() const { return m_bytes[1] & 0x20; }
unsigned char optional_pes_header::ES_rate_flag() const { return m_bytes[1] & 0x10; }
unsigned char optional_pes_header::DSM_trick_mode_flag() const { return m_bytes[1] & 0x08; }
unsigned char optional_pes_header::Additional_copy_info_flag() const { return m_bytes[1] & 0x04; }
unsigned char optional_pes_header::CRC_flag() const { return m_bytes[1] & 0x02; }
unsigned char optional_pes_header::extension_flag() const { return m_bytes[1] & 0x01; }
// Counts the header bytes that follow this one, including stuffing.
unsigned char optional_pes_header::header_data_length() const { return m_bytes[2]; }

unsigned char pes_extension::PES_private_data_flag() const { return m_byte & 0x80; }
unsigned char pes_extension::pack_header_field_flag() const { return m_byte & 0x40; }
unsigned char pes_extension::program_packet_sequence_counter_flag() const { return m_byte & 0x20; }
unsigned char pes_extension::P_STD_buffer_flag() const { return m_byte & 0x10; }
unsigned char pes_extension::PES_extension_flag_2() const { return m_byte & 0x01; }

// PSI

namespace {

// The section start of a packet, or -1 when it or the pointer field lies
// past the packet.
int section_start(const unsigned char* packet) {
    // As in a PES packet, the payload begins at 4 or behind the adaptation field. Its first byte
    // is the pointer, the number of bytes to skip before the section: without an adaptation field
    // and with pointer 0 the section starts at 5.
    int payload = (packet[3] & 0x20) ? 5 + packet[4] : 4;
    // Has to come before the pointer is read, because an adaptation length of 255 would put the
    // payload at 260.
    if (payload >= PACKET) return -1;
    int start = payload + 1 + packet[payload];
    return start < PACKET ? start : -1;
}

}  // namespace

PSI::PSI(const unsigned char* packet) : m_packet(packet) {}

// Yields the address of the section itself, behind the pointer byte and the bytes it skips, or
// null when that lies outside the packet.
const unsigned char* PSI::pointer_field() const {
    int start = section_start(m_packet);
    return start < 0 ? nullptr : m_packet + start;
}

int PSI::section_length() const {
    int start = section_start(m_packet);
    // The length sits in bytes 1 and 2 of the section, so three bytes must be inside the packet.
    // The value returned may still exceed what this packet holds, as a section can continue in
    // later packets.
    if (start < 0 || start + 3 > PACKET) return -1;
    int length = ((m_packet[start + 1] & 0x0F) << 8) | m_packet[start + 2];
    return length >= 1022 ? -1 : length;
}

PSI_Writer::PSI_Writer(unsigned char* packet) : m_packet(packet) {}

unsigned char* PSI_Writer::pointer_field() const {
    int start = section_start(m_packet);
    return start < 0 ? nullptr : m_packet + start;
}

// Call this before pointer_field and set_section_length, which find the section through the byte
// written here. The adaptation field control and length must be final by then too, since they
// decide where the payload begins.
void PSI_Writer::set_pointer_field(unsigned char value) {
    int payload = (m_packet[3] & 0x20) ? 5 + m_packet[4] : 4;
    if (payload < PACKET) m_packet[payload] = value;
}

void PSI_Writer::set_section_length(unsigned short length) {
    int start = section_start(m_packet);
    if (start < 0 || start + 3 > PACKET) return;
    // 0xB0 sets the syntax indicator and the two reserved bits and leaves the bit between them 0.
    // A length of 13 is written as B0 0D.
    m_packet[start + 1] = static_cast<unsigned char>(0xB0 | ((length >> 8) & 0x0F));
    m_packet[start + 2] = static_cast<unsigned char>(length);
}

// PAT

namespace {

// The 12-bit length counts the bytes behind the length field, so the whole section has 3 more.
// Three bytes must be readable.
int section_length_of(const unsigned char* section) {
    return ((section[1] & 0x0F) << 8) | section[2];
}

}  // namespace

// Of the bytes counted by the length, five finish the header and four are the CRC; the rest are
// 4-byte entries. A length of 13 thus means one entry. The section has to be completely in memory,
// as no size limits the count here.
PAT::PAT(const unsigned char* section)
    : m_section(section), m_count((section_length_of(section) - 9) / 4) {}

// Counts only entries that lie wholly within size bytes. A length of 17 with 100 bytes given ends
// the entries at 16 and yields (16 - 8) / 4 = 2; with only 14 bytes given it yields 1.
PAT::PAT(const unsigned char* section, int size) : m_section(section), m_count(0) {
    if (size < 3) return;
    // The CRC takes the section's last 4 bytes.
    int end = std::min(section_length_of(section) + 3 - 4, size);
    if (end >= 8) m_count = (end - 8) / 4;
}

unsigned char PAT::section_number() const { return m_section[6]; }
unsigned char PAT::last_section_number() const { return m_section[7]; }
// Reads the first entry without asking whether there is one; program_at checks its index against
// the count.
unsigned short PAT::program0() const { return load_u16be(m_section + 8); }
unsigned short PAT::program_PID0() const { return load_u16be(m_section + 10) & 0x1FFF; }
int PAT::program_offset_from_psi(unsigned char i) { return 8 + 4 * i; }

// On false both outputs keep their values. Program number 0 is no program: its PID is that of the
// network information table.
bool PAT::program_at(unsigned char i, unsigned short& program, unsigned short& pid) const {
    if (i >= m_count) return false;
    const unsigned char* entry = m_section + program_offset_from_psi(i);
    program = load_u16be(entry);
    pid = load_u16be(entry + 2) & 0x1FFF;
    return true;
}

PAT_Writer::PAT_Writer(unsigned char* section) : PAT_Writer(section, DEFAULT_ROOM) {}
PAT_Writer::PAT_Writer(unsigned char* section, int room) : m_section(section), m_room(room) {}

void PAT_Writer::set_table_id() { m_section[0] = 0x00; }
void PAT_Writer::set_section_sytax_indicator() { m_section[1] |= 0x80; }
void PAT_Writer::set_zero_bit() { m_section[1] &= 0xBF; }
void PAT_Writer::set_reserved1() { m_section[1] |= 0x30; }
// The upper four bits of the length are ORed in beside the syntax and reserved bits, so a second
// call with another length could mix the two values.
void PAT_Writer::set_section_length(int length) {
    m_section[1] |= (length >> 8) & 0x0F;
    m_section[2] = static_cast<unsigned char>(length);
}
void PAT_Writer::set_ts_id(int id) { store_u16be(m_section + 3, static_cast<uint16_t>(id)); }
void PAT_Writer::set_reserved2() { m_section[5] |= 0xC0; }
void PAT_Writer::set_version_number(unsigned char version) {
    m_section[5] |= (version & 0x1F) << 1;
}
void PAT_Writer::set_current_next_indicator() { m_section[5] |= 0x01; }
void PAT_Writer::set_section_number(unsigned char number) { m_section[6] = number; }
void PAT_Writer::set_last_section_number(unsigned char number) { m_section[7] = number; }
void PAT_Writer::set_program0(int program) {
    store_u16be(m_section + 8, static_cast<uint16_t>(program));
    // m_highest remembers the last entry in use, from which set_crc derives the position of the
    // CRC.
    m_highest = std::max<signed char>(m_highest, 0);
}
void PAT_Writer::set_program0_pmt_pid(int pid) {
    m_section[10] |= (pid >> 8) & 0x1F;
    m_section[11] = static_cast<unsigned char>(pid);
    m_highest = std::max<signed char>(m_highest, 0);
}
void PAT_Writer::set_program0_reserved_bits() { m_section[10] |= 0xE0; }

bool PAT_Writer::set_program_at(unsigned short program, unsigned short pid, unsigned char i) {
    int entry = PAT::program_offset_from_psi(i);
    // The second 4 keeps space for the CRC behind the entry. With a room of 20 bytes, entry 1
    // starts at 12 and just fits, while entry 2 would need 24 and is refused with nothing written.
    if (entry + 4 + 4 > m_room) return false;
    store_u16be(m_section + entry, program);
    // Assigned together with the reserved bits, so an entry can be overwritten without clearing it
    // first.
    m_section[entry + 2] = static_cast<unsigned char>(0xE0 | ((pid >> 8) & 0x1F));
    m_section[entry + 3] = static_cast<unsigned char>(pid);
    m_highest = std::max(m_highest, static_cast<signed char>(i));
    return true;
}

// The CRC goes directly behind the highest entry written, at 16 when that is entry 1. Set all
// entries first: adding one later would move the CRC and overwrite the old one.
void PAT_Writer::set_crc(unsigned int crc) { store_u32be(m_section + 12 + 4 * m_highest, crc); }

// PMT

PMT::PMT(const unsigned char* section) : m_section(section) {
    // A table that is not yet current, or one with another table id, contributes no streams.
    if (!current_next_indicator() || table_id() != 2) return;
    int offset = 12 + program_info_length();
    if (offset >= 189) return;
    // The section ends at section_length + 3 and its CRC takes the last four bytes, so entries lie
    // below section_length - 1.
    while (offset < section_length() - 1) {
        const stream* entry = reinterpret_cast<const stream*>(m_section + offset);
        m_streams.push_back(entry);
        offset += 5 + entry->ES_info_length();
    }
    m_count = static_cast<int>(m_streams.size());
}

// The form for a section of which size bytes are given. With length 23, no program descriptors and
// two plain entries, the entries end at 22 and the walk visits 12 and 17 before it stops.
PMT::PMT(const unsigned char* section, int size) : m_section(section) {
    // Twelve bytes are the fixed part, which program_info_length reads up to its last byte. This
    // test must stay first, because the getters after it already access the section.
    if (size < 12 || !current_next_indicator() || table_id() != 2) return;
    // The CRC takes the section's last 4 bytes.
    int end = std::min(section_length() + 3 - 4, size);
    int offset = 12 + program_info_length();
    while (offset + 5 <= end) {
        const stream* entry = reinterpret_cast<const stream*>(m_section + offset);
        int next = offset + 5 + entry->ES_info_length();
        // An entry whose descriptors reach past the end is left out, so the descriptors of a
        // listed stream are readable in full.
        if (next > end) break;
        // A pointer into the caller's section, not a copy: the section must outlive this object
        // and the streams taken from it.
        m_streams.push_back(entry);
        offset = next;
    }
    m_count = static_cast<int>(m_streams.size());
}

unsigned char PMT::table_id() const { return m_section[0]; }
unsigned char PMT::section_syntax_indicator() const { return m_section[1] >> 7; }
unsigned char PMT::zero_bit() const { return (m_section[1] >> 6) & 0x01; }
int PMT::section_length() const { return section_length_of(m_section); }
int PMT::program_number() const { return load_u16be(m_section + 3); }
unsigned char PMT::version_number() const { return (m_section[5] >> 1) & 0x1F; }
unsigned char PMT::current_next_indicator() const { return m_section[5] & 0x01; }
unsigned char PMT::section_number() const { return m_section[6]; }
unsigned char PMT::last_section_number() const { return m_section[7]; }
int PMT::PCR_PID() const { return load_u16be(m_section + 8) & 0x1FFF; }
int PMT::program_info_length() const { return load_u16be(m_section + 10) & 0x0FFF; }

// An index outside the list gives null, so a caller may also loop until null.
const stream* PMT::get_stream(int i) const {
    return i >= 0 && i < m_count ? m_streams[static_cast<size_t>(i)] : nullptr;
}

PMT_Writer::PMT_Writer(unsigned char* section) : m_section(section) {}

void PMT_Writer::set_table_id() { m_section[0] = 0x02; }
void PMT_Writer::set_section_syntax_indicator() { m_section[1] |= 0x80; }
void PMT_Writer::set_zero_bit1() { m_section[1] &= 0xBF; }
void PMT_Writer::set_reserved1() { m_section[1] |= 0x30; }
// Like the other PMT setters that OR, this keeps the neighbouring flag bits and needs the length
// bits to be zero beforehand.
void PMT_Writer::set_section_length(int length) {
    m_section[1] |= (length >> 8) & 0x0F;
    m_section[2] = static_cast<unsigned char>(length);
}
// The high byte is ORed although it holds nothing else, so a reused section has to be zeroed
// before the number is written.
void PMT_Writer::set_program_number(int program) {
    m_section[3] |= static_cast<unsigned char>(program >> 8);
    m_section[4] = static_cast<unsigned char>(program);
}
void PMT_Writer::set_reserved2() { m_section[5] |= 0xC0; }
void PMT_Writer::set_version_number(unsigned char version) {
    m_section[5] |= (version & 0x1F) << 1;
}
void PMT_Writer::set_current_next_indicator() { m_section[5] |= 0x01; }
// The two section numbers are fixed at 0: the table is written as a single section.
void PMT_Writer::set_section_number() { m_section[6] = 0; }
void PMT_Writer::set_last_section_number() { m_section[7] = 0; }
void PMT_Writer::set_reserved3() { m_section[8] |= 0xE0; }
void PMT_Writer::set_pcr_pid(int pid) {
    m_section[8] |= (pid >> 8) & 0x1F;
    m_section[9] = static_cast<unsigned char>(pid);
}
void PMT_Writer::set_reserved4() { m_section[10] |= 0xF0; }
// Also decides where the stream entries begin, at 12 plus this length; PMT starts its walk there.
void PMT_Writer::set_program_info_length(int length) {
    m_section[10] |= (length >> 8) & 0x0F;
    m_section[11] = static_cast<unsigned char>(length);
}
// The caller gives the position, because this writer, unlike PAT_Writer, does not keep track of
// the entries. It is the first byte behind the last stream entry and its descriptors.
void PMT_Writer::set_crc(unsigned char* at, unsigned int crc) { store_u32be(at, crc); }

// Covers one 5-byte stream entry. Descriptors follow it, so the next writer belongs at entry + 5 +
// the es info length.
stream_write::stream_write(unsigned char* entry) : m_entry(entry) {}
void stream_write::set_stream_type(unsigned char type) { m_entry[0] = type; }
void stream_write::set_reserved1() { m_entry[1] |= 0xE0; }
void stream_write::set_pid(int pid) {
    m_entry[1] |= (pid >> 8) & 0x1F;
    m_entry[2] = static_cast<unsigned char>(pid);
}
void stream_write::set_reserved2() { m_entry[3] |= 0xF0; }
void stream_write::set_es_info_length(int length) {
    m_entry[3] |= (length >> 8) & 0x0F;
    m_entry[4] = static_cast<unsigned char>(length);
}

// PES writers

pes_header_writer::pes_header_writer(unsigned char* header) : m_header(header) {}
void pes_header_writer::set_prefix() {
    m_header[0] = 0x00;
    m_header[1] = 0x00;
    m_header[2] = 0x01;
}
void pes_header_writer::set_stream_id(unsigned char id) { m_header[3] = id; }
// Counts the bytes behind this field and keeps only 16 bits. In a transport stream, 0 leaves the
// length of a video PES packet open.
void pes_header_writer::set_pes_packet_length(unsigned int length) {
    store_u16be(m_header + 4, static_cast<uint16_t>(length));
}

// flags points at the byte behind the six fixed header bytes, so m_flags + 3 is byte 9 of the PES
// packet, where the timestamps begin.
optional_pes_header_writer::optional_pes_header_writer(unsigned char* flags) : m_flags(flags) {}
// Produces the bit pair 10 that ts_parse_pes_pts requires before it looks at any flag.
void optional_pes_header_writer::set_marker() { m_flags[0] |= 0x80; }
void optional_pes_header_writer::set_scrambling(unsigned char value) {
    m_flags[0] |= (value & 0x03) << 4;
}
void optional_pes_header_writer::set_priority() { m_flags[0] |= 0x08; }
void optional_pes_header_writer::set_alignment_indicator() { m_flags[0] |= 0x04; }
void optional_pes_header_writer::set_copyright() { m_flags[0] |= 0x02; }
void optional_pes_header_writer::set_original() { m_flags[0] |= 0x01; }
void optional_pes_header_writer::set_PTS_DTS(unsigned char flags) {
    m_flags[1] |= (flags & 0x03) << 6;
}
void optional_pes_header_writer::set_ESCR_flag() { m_flags[1] |= 0x20; }
void optional_pes_header_writer::set_ES_rate_flag() { m_flags[1] |= 0x10; }
void optional_pes_header_writer::set_DSM_trick_mode_flag() { m_flags[1] |= 0x08; }
void optional_pes_header_writer::set_Additional_copy_info_flag() { m_flags[1] |= 0x04; }
void optional_pes_header_writer::set_CRC_flag() { m_flags[1] |= 0x02; }
void optional_pes_header_writer::set_extension_flag() { m_flags[1] |= 0x01; }
void optional_pes_header_writer::set_header_data_length(unsigned char length) {
    m_flags[2] = length;
}
// Writes nothing unless set_PTS_DTS has flagged a PTS before. The flag value is also the four-bit
// prefix in the first timestamp byte: 2 for a PTS alone, 3 for one followed by a DTS.
void optional_pes_header_writer::set_pts(long long pts) {
    int flags = m_flags[1] >> 6;
    if (flags & 0x02) write_pts(m_flags + 3, flags, pts);
}
// A DTS exists only together with a PTS, hence the test for 3. It follows the 5-byte PTS and
// carries prefix 1.
void optional_pes_header_writer::set_dts(long long dts) {
    if ((m_flags[1] >> 6) == 0x03) write_pts(m_flags + 8, 1, dts);
}

// Free functions

int ts_parse_pcr(long long* base, int* extension, const unsigned char* packet) {
    unsigned char control = adaptation_control(packet);
    // The adaptation field must hold at least the flag byte and the six PCR bytes, which makes 7.
    // On -1 the outputs keep their values. The base counts at 90 kHz and the 9-bit extension at 27
    // MHz, so the full clock value is base * 300 + extension.
    if ((control != 2 && control != 3) || packet[4] < 7 || !(packet[5] & 0x10)) return -1;
    *base = (static_cast<long long>(load_u32be(packet + 6)) << 1) | (packet[10] >> 7);
    *extension = ((packet[10] & 0x01) << 8) | packet[11];
    return 0;
}

// Stores the base only. The extension stays as it is, and bit 7 of byte 10 is ORed, so it must be
// clear beforehand. Neither form sets the PCR flag or the field's length.
void ts_save_pcr(long long base, unsigned char* packet) {
    store_u32be(packet + 6, static_cast<uint32_t>(base >> 1));
    packet[10] |= static_cast<unsigned char>((base & 1) << 7);
}

// Replaces all six bytes, so it can restamp a packet that already has a PCR. The bits between base
// and extension become 0.
void ts_save_pcr(long long base, int extension, unsigned char* packet) {
    store_u32be(packet + 6, static_cast<uint32_t>(base >> 1));
    packet[10] = static_cast<unsigned char>(((base & 1) << 7) | ((extension >> 8) & 0x01));
    packet[11] = static_cast<unsigned char>(extension);
}

bool ts_parse_pes_pts(pes_header* header, long long* pts, long long* dts) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(header);
    // A timestamp is taken only if the stream has an optional header, that header starts with the
    // bits 10 and the PTS flag is set. No size is known here, so a caller with a packet checks
    // timestamps_fit first.
    if (!pts || without_optional_header(p[3]) || (p[6] >> 6) != 0x02 || !(p[7] & 0x80))
        return false;
    *pts = read_timestamp(p + 9);
    // dts is left alone when none is flagged; a caller that needs to tell sets it to a known value
    // before the call.
    if (dts && (p[7] & 0x40)) *dts = read_timestamp(p + 14);
    return true;
}

bool ts_parse_pes_pts_with_stream_type(pes_header* header, bool& video, long long* pts,
                                       long long* dts) {
    // Ids 0xE0 to 0xEF are video. The answer is stored even when no timestamp is found and false
    // is returned.
    video = (header->stream_id() & 0xF0) == 0xE0;
    return ts_parse_pes_pts(header, pts, dts);
}

bool ts_parse_pes_pts_with_stream_type(unsigned char* packet, bool& video, long long* pts,
                                       long long* dts) {
    int offset = pes_start(packet);
    // Here video stays unset, since there is no header to take a stream id from.
    if (offset < 0 || !timestamps_fit(packet, offset)) return false;
    return ts_parse_pes_pts_with_stream_type(reinterpret_cast<pes_header*>(packet + offset), video,
                                             pts, dts);
}

bool ts_is_video(unsigned char* packet) {
    int offset = pes_start(packet);
    // Only the stream id at offset + 3 is read, so four bytes are enough, fewer than the timestamp
    // functions ask for.
    return offset >= 0 && offset + 4 <= PACKET && (packet[offset + 3] & 0xF0) == 0xE0;
}

bool ts_parse_pts_dts(unsigned char* packet, long long* pts, long long* dts) {
    // Finds the header through pes_header_offset, which does not test the sync byte as pes_start
    // does.
    int offset = pes_header_offset(packet);
    if (offset < 0 || !timestamps_fit(packet, offset)) return false;
    return ts_parse_pes_pts(reinterpret_cast<pes_header*>(packet + offset), pts, dts);
}

int pes_header_offset(unsigned char* packet) {
    unsigned char control = adaptation_control(packet);
    if (control == 2 || !(packet[1] & 0x40)) return -1;
    int offset = control == 3 ? 5 + packet[4] : 4;
    // Promises the six fixed bytes only, so the last offset accepted in a 188-byte packet is 182.
    // Whoever reads further needs a check of its own, as timestamps_fit provides.
    return offset + 6 <= PACKET ? offset : -1;
}

int optional_pes_header_offset(unsigned char* packet) {
    int offset = pes_header_offset(packet);
    if (offset < 0 || without_optional_header(packet[offset + 3])) return -1;
    offset += 6;
    // The three bytes are the two flag bytes and the header data length; the fields they announce
    // may still run out of the packet.
    return offset + 3 <= PACKET ? offset : -1;
}

bool is_key(unsigned char* packet) {
    if (packet[0] != 0x47 || !(packet[1] & 0x40)) return false;
    unsigned char control = adaptation_control(packet);
    if (control == 2) return false;
    int offset = (control & 0x02) ? 5 + packet[4] : 4;
    if (offset + 9 > PACKET) return false;
    const unsigned char* pes = packet + offset;
    // Without the start code prefix and a video stream id the bytes are not searched, so audio
    // that happens to contain the pattern is not taken for a key frame.
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || (pes[3] & 0xF0) != 0xE0) return false;
    // A start code 00 00 01 and its NAL header, all four inside the packet.
    for (int i = offset + 9 + 3; i < PACKET; ++i) {
        // NAL type 7 is the H.264 sequence parameter set, which commonly precedes a key frame. The
        // search ends with this packet, so a set that begins in a later one is not seen.
        if (packet[i - 3] == 0 && packet[i - 2] == 0 && packet[i - 1] == 1 &&
            (packet[i] & 0x1F) == 7)
            return true;
    }
    return false;
}

namespace {

// Matches the four-byte form only; a start code of three bytes without a zero in front is passed
// over.
bool start_code_at(const unsigned char* p) {
    return p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

}  // namespace

bool get_frame_type(unsigned char* data, int len, char& type) {
    if (len <= 4) return false;
    // Keeps data[i + 4], the NAL header behind a start code at i, inside the buffer for every i
    // below end.
    const int end = len - 4;
    // Access unit delimiter, then an optional sequence parameter set, then
    // the SEI or picture parameter set that the frame's slice follows.
    int state = -1;
    // The first pass walks through state: -1 before the delimiter, 0 after it and 1 after the
    // parameter set. found is the index of the NAL header that ends the pass.
    int found = -1;
    for (int i = 0; i < end && found < 0;) {
        if (!start_code_at(data + i)) {
            ++i;
            continue;
        }
        int nal = data[i + 4] & 0x0F;
        if (nal == 9 && state == -1) {
            state = 0;
            i += 5;
        } else if (nal == 7 && state == 0) {
            state = 1;
            i += 5;
        } else if ((nal == 6 && (state == 0 || state == 1)) || (nal == 8 && state == 1)) {
            found = i + 4;
        } else {
            ++i;
        }
    }
    if (found < 0) return false;
    type = 0;
    // Starts at the NAL header and not at its start code, so the same unit is not matched a second
    // time. The next start code alone decides the result.
    for (int i = found; i < end; ++i) {
        if (!start_code_at(data + i)) continue;
        switch (data[i + 4] & 0x1F) {
        case 6: type = 'B'; return true;
        case 7: type = 'I'; return true;
        case 5: type = 'P'; return true;
        default: return false;
        }
    }
    return false;
}

// The result is the PID from the first entry of a program association section, not its program
// number; 0 means that none was found.
unsigned short get_program(const unsigned char* packet) {
    unsigned char control = adaptation_control(packet);
    if (!(control & 0x01)) return 0;
    int payload = control == 3 ? 5 + packet[4] : 4;
    // Both limits together keep the section start at 173 or below, so the last byte read,
    // section[11], is at most byte 184 of the packet. The first test also has to precede the read
    // of the pointer byte.
    if (payload >= 173 || payload + packet[payload] >= 173) return 0;
    const unsigned char* section = packet + payload + 1 + packet[payload];
    // Below 13 the section holds no entry, only the CRC after the header.
    if (section_length_of(section) < 13 || section[6] != 0 || section[7] != 0) return 0;
    // Program number 0 announces the network PID, which is not a program map.
    if (load_u16be(section + 8) == 0) return 0;
    return load_u16be(section + 10) & 0x1FFF;
}

const unsigned char* get_pes_payload(const pes_header* header) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(header);
    if (without_optional_header(p[3])) return p + 6;
    constexpr int LIMIT = 183;
    unsigned char flags = p[7];
    // Nine fixed bytes, then the size of each flagged field is added in the order in which the
    // fields are stored. A PTS alone gives 14; PTS, DTS and CRC give 9 + 10 + 2 = 21.
    int size = 9;
    if ((flags >> 6) == 0x02) size += 5;
    if ((flags >> 6) == 0x03) size += 10;
    if (flags & 0x20) size += 6;
    if (flags & 0x10) size += 3;
    if (flags & 0x08) size += 1;
    if (flags & 0x04) size += 1;
    if (flags & 0x02) size += 2;
    if (flags & 0x01) {
        // The extension's flag byte sits behind all the fields added so far, so this block must
        // stay after them.
        unsigned char extension = p[size];
        size += 1;
        if (extension & 0x80) size += 16;
        // The pack header is preceded by its own length byte, which is read at the size reached so
        // far; the private data must therefore be counted before it.
        if (extension & 0x40) size += 1 + p[size];
        if (extension & 0x20) size += 2;
        if (extension & 0x10) size += 2;
        // The pack header may already have carried the size past anything
        // a packet holds; its length byte would then lie beyond the header.
        if ((extension & 0x01) && size < LIMIT) size += 1 + (p[size] & 0x7F);
    }
    return size < LIMIT ? p + size : nullptr;
}

// Writes 33 bits into five bytes, with a marker bit of 1 at the end of bytes 0, 2 and 4. With
// prefix 2, the value 90000 (one second at 90 kHz) becomes 21 00 05 BF 21. Higher bits of ts are
// dropped, so a larger value wraps.
void write_pts(unsigned char* at, int prefix, long long ts) {
    at[0] = static_cast<unsigned char>((prefix << 4) | (((ts >> 30) & 0x07) << 1) | 0x01);
    at[1] = static_cast<unsigned char>(ts >> 22);
    at[2] = static_cast<unsigned char>((((ts >> 15) & 0x7F) << 1) | 0x01);
    at[3] = static_cast<unsigned char>(ts >> 7);
    at[4] = static_cast<unsigned char>(((ts & 0x7F) << 1) | 0x01);
}

// Starts from all ones and does not invert the result, as MPEG sections require. Running it over a
// section including its stored CRC gives 0 when the section is intact.
unsigned int calc_crc32(unsigned char* data, int len) {
    return calc_crc32_by_part(0xFFFFFFFF, data, len);
}

// For data in several pieces: begin with 0xFFFFFFFF and pass each result on as crc for the next
// piece, in order. The sum equals that of one call over the joined data, and a len of 0 returns
// crc unchanged.
unsigned int calc_crc32_by_part(unsigned int crc, unsigned char* data, int len) {
    for (int i = 0; i < len; ++i)
        crc = (crc << 8) ^ s_crc32_polynom[((crc >> 24) ^ data[i]) & 0xFF];
    return crc;
}
