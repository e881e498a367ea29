#pragma once

#include <list>
#include <map>
#include <set>
#include <unordered_set>

#include "foundation/export.h"
// Beside this header in the source tree and in the install tree alike.
#include "mpegts.h"

// Collects one PSI section from the transport packets that carry it. A
// section is taken whole or not at all: one that would need more packets
// than the store holds is refused at its first packet, and one whose CRC
// fails when complete is dropped, leaving the store empty for the next.
class KEST_EXPORT ts_section {
public:
    static constexpr int MAX_PACKETS = 6;

    // Results of read_to_section.
    enum {
        SECTION_COMPLETE = 0,
        SECTION_NEEDS_MORE = 1,
        SECTION_NOT_STARTED = 2,
        SECTION_ERROR = 3,
        SECTION_ALREADY_COMPLETE = 4,
    };

    ts_section() = default;
    virtual ~ts_section();

    virtual int read_to_section(ts_packet* packet);
    // The collected packets, once the section is complete.
    virtual void get_packets(std::list<ts_packet*>& packets);

    // Numbers the packets first, first + 1, ... (low 4 bits) in list order.
    static void adjust_continuity_counters(const std::list<ts_packet*>& packets, int first);

protected:
    explicit ts_section(int table_id) : m_table_id(table_id) {}

    bool complete() const { return m_collected > 0 && m_collected >= m_needed; }
    // The section's size, from its table_id to the end of its CRC.
    int section_size() const { return m_needed; }
    // Where section byte offset lies among the collected packets, each
    // packet after the first adding 184 payload bytes.
    void locate(int offset, int& packet, int& position) const;
    unsigned char section_byte(int offset) const;

    ts_packet m_packets[MAX_PACKETS];
    int m_count = 0;
    int m_collected = 0;
    int m_needed = 0;

private:
    bool crc_checks() const;
    void clear();

    // The table_id the first packet must carry, or -1 for any.
    int m_table_id = -1;
};

class KEST_EXPORT pat_section : public ts_section {
public:
    pat_section();
    ~pat_section() override;

    int read_to_section(ts_packet* packet) override;
    // With a filter, the rebuilt packets; else the collected ones.
    void get_packets(std::list<ts_packet*>& packets) override;
    void get_original_packets(std::list<ts_packet*>& packets);
    // Keeps only these programs from now on.
    void remux_pat(const std::set<unsigned short>& programs);

    const std::map<unsigned short, unsigned short>& programs() const { return m_programs; }

    // One 4-byte PAT entry.
    static void set_pat_pmt(unsigned char* at, unsigned short program, unsigned short pid);

private:
    void record_programs();
    void create_custom_packets();

    std::map<unsigned short, unsigned short> m_programs;
    std::set<unsigned short> m_filter;
    ts_packet m_custom[MAX_PACKETS];
    int m_custom_count = 0;
};

class KEST_EXPORT pmt_section : public ts_section {
public:
    // Where one PMT entry lies in the collected packets.
    class KEST_EXPORT elementry_stream {
    public:
        // remaining: the section's bytes from the entry's first byte on.
        elementry_stream(unsigned char packet, unsigned char position, const ts_packet* packets,
                         int remaining);

        unsigned char stream_type() const;
        // Byte i of the entry, or 0 past the section's end.
        unsigned char get_byte(int i) const;
        int get_epid() const;
        int ES_info_length() const;
        // The ISO 639 code of a first language descriptor, zero-terminated.
        bool parse_lang_code(char* out) const;
        // The entry's descriptors; false when they exceed room or the section.
        bool gather_info_buffer(unsigned char* out, int room) const;

    private:
        const ts_packet* m_packets;
        unsigned char m_packet;
        unsigned char m_position;
        int m_remaining;
    };

    pmt_section();
    ~pmt_section() override;

    int read_to_section(ts_packet* packet) override;
    void get_packets(std::list<ts_packet*>& packets) override;
    void get_original_packets(std::list<ts_packet*>& packets);
    // Keeps only these elementary PIDs from now on.
    void remux_pmt(const std::set<unsigned short>& pids);

    const std::map<unsigned short, elementry_stream>& streams() const { return m_streams; }

private:
    void record_streams();
    void create_custom_packets();

    std::map<unsigned short, elementry_stream> m_streams;
    std::set<unsigned short> m_filter;
    ts_packet m_custom[MAX_PACKETS];
    int m_custom_count = 0;
};

// A fresh header: PID 0, payload only, the given continuity counter.
KEST_EXPORT void prepare_new_packet(ts_packet* packet, int cc);

// Keeps only the listed elementary streams of a PMT that lies wholly in the
// packet, in place. False, the packet unchanged, when the packet holds no
// such PMT, its CRC fails or an entry runs past the entry area.
KEST_EXPORT bool remux_pmt(unsigned char* packet, const std::unordered_set<unsigned short>& pids);
