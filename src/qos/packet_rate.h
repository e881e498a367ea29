#pragma once

// The maximum packet rate that sizes the receiver and the buffer pools, from
// the 16-bit packet rate a server announces (0: not announced).
int get_max_packet_rate(int rate);
int get_max_vod_packet_rate(int rate);
