#include "media/video_continuity.h"

#include "media/mpegts.h"

bool video_continuity::rewrite(uint8_t* data, uint32_t length, int level, int& last_level) {
    bool changed = false;
    // Whole packets only: a cut one at the end is left as it is.
    for (uint32_t at = 0; at + uint32_t(TS_PACKET_SIZE) <= length; at += TS_PACKET_SIZE) {
        uint8_t* packet = data + at;
        ts_header* header = reinterpret_cast<ts_header*>(packet);
        const int pid = header->PID();
        // Only a packet that starts a unit can start a video PES.
        if (header->payload_unit_start_indicator() && ts_is_video(packet)) m_video_pid = pid;
        if (pid != m_video_pid) continue;
        const int32_t counter = header->continuity_counter();
        if (level != last_level) {
            last_level = level;
            m_offset = m_last_written - counter + 1;
            changed = true;
        }
        m_last_written = m_offset + counter;
        header->set_continuity_counter(uint32_t(m_last_written));
    }
    return changed;
}
