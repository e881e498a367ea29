#pragma once

#include <cstdint>
#include <vector>

#include "foundation/export.h"

// Readers and writers of MPEG-2 transport-stream structures, in place on the
// caller's bytes. The overlay classes are byte arrays read and written byte
// by byte, so a pointer to any byte of a packet may be cast to them (they
// need no alignment). Writers OR their bits into storage they expect cleared
// to zero. Functions given a whole packet read only its 188 bytes; the ones
// given a structure pointer trust the caller for the bytes it covers.

constexpr int TS_PACKET_SIZE = 188;

// One transport packet.
struct ts_packet {
    unsigned char bytes[TS_PACKET_SIZE];
};

// The CRC-32/MPEG-2 table: polynomial 0x04C11DB7, most significant bit first.
KEST_EXPORT extern const unsigned int s_crc32_polynom[256];

// The 4-byte transport packet header.
class KEST_EXPORT ts_header {
public:
    unsigned char sync_byte() const;
    unsigned char transport_error_indicator() const;
    unsigned char payload_unit_start_indicator() const;
    unsigned char transport_priority() const;
    int PID() const;
    unsigned char transport_scrambling_control() const;
    unsigned char adaptation_field_control() const;
    unsigned char continuity_counter() const;

    void set_sync_byte();
    void set_transport_error_indicator();
    void set_payload_unit_start_indicator();
    void set_transport_priority();
    void set_PID(int pid);
    void set_transport_scrambling_control(unsigned char value);
    void set_adaptation_field_control(unsigned char value);
    void set_continuity_counter(unsigned int value);
    // A whole header: the PID, no flags, adaptation field only, counter 0.
    void set_adaptation_only(unsigned int pid);

private:
    unsigned char m_bytes[4];
};

// The adaptation field, from its adaptation_field_length byte.
class KEST_EXPORT adaptation_field {
public:
    unsigned char discontinuity_indicator() const;
    unsigned char random_access_indicator() const;
    unsigned char elementary_stream_priority_indicator() const;
    unsigned char PCR_flag() const;
    unsigned char OPCR_flag() const;
    unsigned char splicing_point_flag() const;
    unsigned char transport_private_data_flag() const;
    unsigned char adaptation_field_extension_flag() const;

    void set_flags(unsigned char flags);
    void set_discontinuity_indicator();
    // PCR_flag alone, the 33-bit base, reserved bits and extension 0.
    void set_PCR(long long base);
    // PCR_flag alone, the 6 PCR bytes as given.
    void set_PCR(unsigned char* pcr);
    void get_PCR(unsigned char* pcr) const;
    // Stuffs the bytes after the flags (and the PCR, when flagged) with 0xFF.
    void fill_FF();

private:
    unsigned char m_bytes[8];
};

// One PMT elementary-stream entry: 5 bytes, then its descriptors.
class KEST_EXPORT stream {
public:
    unsigned char stream_type() const;
    int get_PID() const;
    int ES_info_length() const;

private:
    unsigned char m_bytes[5];
};

// The 6 bytes of a PES header: start-code prefix, stream_id, length.
class KEST_EXPORT pes_header {
public:
    unsigned int prefix() const;
    unsigned char stream_id() const;
    unsigned int packet_length() const;

private:
    unsigned char m_bytes[6];
};

// The two flags bytes and PES_header_data_length after a PES header.
class KEST_EXPORT optional_pes_header {
public:
    unsigned char marker() const;
    unsigned char scrambling() const;
    unsigned char priority() const;
    unsigned char alignment() const;
    unsigned char copyright() const;
    unsigned char original() const;
    unsigned char PTS_DTS() const;
    unsigned char ESCR_flag() const;
    unsigned char ES_rate_flag() const;
    unsigned char DSM_trick_mode_flag() const;
    unsigned char Additional_copy_info_flag() const;
    unsigned char CRC_flag() const;
    unsigned char extension_flag() const;
    unsigned char header_data_length() const;

private:
    unsigned char m_bytes[3];
};

// The PES extension flags byte.
class KEST_EXPORT pes_extension {
public:
    unsigned char PES_private_data_flag() const;
    unsigned char pack_header_field_flag() const;
    unsigned char program_packet_sequence_counter_flag() const;
    unsigned char P_STD_buffer_flag() const;
    unsigned char PES_extension_flag_2() const;

private:
    unsigned char m_byte;
};

// The pointer field and section of a packet that starts a PSI section.
class KEST_EXPORT PSI {
public:
    explicit PSI(const unsigned char* packet);
    // The section's first byte, or null when it lies past the packet.
    const unsigned char* pointer_field() const;
    // The 12-bit section_length, or -1 when it is 1022 or more or its field
    // lies past the packet.
    int section_length() const;

private:
    const unsigned char* m_packet;
};

class KEST_EXPORT PSI_Writer {
public:
    explicit PSI_Writer(unsigned char* packet);
    unsigned char* pointer_field() const;
    void set_pointer_field(unsigned char value);
    void set_section_length(unsigned short length);

private:
    unsigned char* m_packet;
};

// A program_association_section, from its table_id byte.
class KEST_EXPORT PAT {
public:
    // Trusts the section's own length.
    explicit PAT(const unsigned char* section);
    // Counts only the entries wholly inside the size bytes held and before
    // the CRC.
    PAT(const unsigned char* section, int size);

    unsigned char section_number() const;
    unsigned char last_section_number() const;
    unsigned short program0() const;
    unsigned short program_PID0() const;
    static int program_offset_from_psi(unsigned char i);
    bool program_at(unsigned char i, unsigned short& program, unsigned short& pid) const;

private:
    const unsigned char* m_section;
    int m_count;
};

class KEST_EXPORT PAT_Writer {
public:
    // Room for a section that starts right after a pointer field at byte 4.
    static constexpr int DEFAULT_ROOM = TS_PACKET_SIZE - 5;

    explicit PAT_Writer(unsigned char* section);
    // room: the bytes the section may take, its CRC included.
    PAT_Writer(unsigned char* section, int room);

    void set_table_id();
    void set_section_sytax_indicator();
    void set_zero_bit();
    void set_reserved1();
    void set_section_length(int length);
    void set_ts_id(int id);
    void set_reserved2();
    void set_version_number(unsigned char version);
    void set_current_next_indicator();
    void set_section_number(unsigned char number);
    void set_last_section_number(unsigned char number);
    void set_program0(int program);
    void set_program0_pmt_pid(int pid);
    void set_program0_reserved_bits();
    // False, writing nothing, when the entry and the CRC after it would pass
    // the room.
    bool set_program_at(unsigned short program, unsigned short pid, unsigned char i);
    // Right after the highest entry written.
    void set_crc(unsigned int crc);

private:
    unsigned char* m_section;
    int m_room;
    signed char m_highest = -1;
};

// A TS_program_map_section, from its table_id byte.
class KEST_EXPORT PMT {
public:
    // Trusts the section's own length.
    explicit PMT(const unsigned char* section);
    // Lists only the entries, with their descriptors, wholly inside the size
    // bytes held and before the CRC.
    PMT(const unsigned char* section, int size);

    unsigned char table_id() const;
    unsigned char section_syntax_indicator() const;
    unsigned char zero_bit() const;
    int section_length() const;
    int program_number() const;
    unsigned char version_number() const;
    unsigned char current_next_indicator() const;
    unsigned char section_number() const;
    unsigned char last_section_number() const;
    int PCR_PID() const;
    int program_info_length() const;

    int count_streams() const { return m_count; }
    const stream* get_stream(int i) const;

private:
    void list_streams(int end, int size);

    const unsigned char* m_section;
    std::vector<const stream*> m_streams;
    int m_count = 0;
};

class KEST_EXPORT PMT_Writer {
public:
    explicit PMT_Writer(unsigned char* section);

    void set_table_id();
    void set_section_syntax_indicator();
    void set_zero_bit1();
    void set_reserved1();
    void set_section_length(int length);
    void set_program_number(int program);
    void set_reserved2();
    void set_version_number(unsigned char version);
    void set_current_next_indicator();
    void set_section_number();
    void set_last_section_number();
    void set_reserved3();
    void set_pcr_pid(int pid);
    void set_reserved4();
    void set_program_info_length(int length);
    // At the given byte, not at an offset of the section.
    void set_crc(unsigned char* at, unsigned int crc);

private:
    unsigned char* m_section;
};

class KEST_EXPORT stream_write {
public:
    explicit stream_write(unsigned char* entry);
    void set_stream_type(unsigned char type);
    void set_reserved1();
    void set_pid(int pid);
    void set_reserved2();
    void set_es_info_length(int length);

private:
    unsigned char* m_entry;
};

class KEST_EXPORT pes_header_writer {
public:
    explicit pes_header_writer(unsigned char* header);
    void set_prefix();
    void set_stream_id(unsigned char id);
    void set_pes_packet_length(unsigned int length);

private:
    unsigned char* m_header;
};

class KEST_EXPORT optional_pes_header_writer {
public:
    explicit optional_pes_header_writer(unsigned char* flags);
    void set_marker();
    void set_scrambling(unsigned char value);
    void set_priority();
    void set_alignment_indicator();
    void set_copyright();
    void set_original();
    void set_PTS_DTS(unsigned char flags);
    void set_ESCR_flag();
    void set_ES_rate_flag();
    void set_DSM_trick_mode_flag();
    void set_Additional_copy_info_flag();
    void set_CRC_flag();
    void set_extension_flag();
    void set_header_data_length(unsigned char length);
    // Only when PTS_DTS_flags, already written, carry a PTS.
    void set_pts(long long pts);
    // Only when PTS_DTS_flags are '11'.
    void set_dts(long long dts);

private:
    unsigned char* m_flags;
};

// 0 with the 33-bit base and 9-bit extension; -1 without a PCR.
KEST_EXPORT int ts_parse_pcr(long long* base, int* extension, const unsigned char* packet);
// The base only: byte 10's other bits and byte 11 stay as they were.
KEST_EXPORT void ts_save_pcr(long long base, unsigned char* packet);
KEST_EXPORT void ts_save_pcr(long long base, int extension, unsigned char* packet);

KEST_EXPORT bool ts_parse_pes_pts(pes_header* header, long long* pts, long long* dts);
KEST_EXPORT bool ts_parse_pes_pts_with_stream_type(pes_header* header, bool& video,
                                                   long long* pts, long long* dts);
KEST_EXPORT bool ts_parse_pes_pts_with_stream_type(unsigned char* packet, bool& video,
                                                   long long* pts, long long* dts);
// True when a video PES starts in the packet.
KEST_EXPORT bool ts_is_video(unsigned char* packet);
KEST_EXPORT bool ts_parse_pts_dts(unsigned char* packet, long long* pts, long long* dts);
// Offsets in the packet, or -1 when there is no such header or it does not
// fit in the packet.
KEST_EXPORT int pes_header_offset(unsigned char* packet);
KEST_EXPORT int optional_pes_header_offset(unsigned char* packet);
// True when a video PES starts in the packet with an H.264 sequence parameter
// set in the same packet.
KEST_EXPORT bool is_key(unsigned char* packet);
// 'B' for an SEI, 'I' for a sequence parameter set, 'P' for an IDR slice
// after the access unit's delimiter and parameter sets.
KEST_EXPORT bool get_frame_type(unsigned char* data, int len, char& type);
// The PMT PID of the first program of a PAT packet, or 0.
KEST_EXPORT unsigned short get_program(const unsigned char* packet);
// The first payload byte of the PES packet, or null.
KEST_EXPORT const unsigned char* get_pes_payload(const pes_header* header);
// The standard's 5-byte timestamp with the 4-bit prefix.
KEST_EXPORT void write_pts(unsigned char* at, int prefix, long long ts);

// CRC-32/MPEG-2; 0xFFFFFFFF for nothing.
KEST_EXPORT unsigned int calc_crc32(unsigned char* data, int len);
KEST_EXPORT unsigned int calc_crc32_by_part(unsigned int crc, unsigned char* data, int len);
