#pragma once

#include <cstdint>

// Keeps the continuity counters of the video packets handed to the reader
// running on across the server's switches between bitrate levels: each
// level's stream numbers its packets on its own, so at a change the counters
// are shifted to follow the last one handed out. Other PIDs keep theirs.
class video_continuity {
public:
    // Rewrites the counters of the whole 188-byte packets of data, which
    // belong to level; last_level is the level of the packets handed out
    // before. True when the level changed at a video packet (last_level then
    // holds the new level).
    bool rewrite(uint8_t* data, uint32_t length, int level, int& last_level);

private:
    int32_t m_offset = 0;
    // A running sum, not cut to the counter's 4 bits.
    int32_t m_last_written = 0;
    // -1 until a video PES starts.
    int m_video_pid = -1;
};
