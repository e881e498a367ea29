#pragma once

#include <cstdint>

// Why a source ended. Written into the source's stop code immediately
// before it reports the failure; the session turns it into the client's
// callbacks.
enum source_stop_code : uint32_t {
    STOP_NONE = 0,                // connect started or accepted; server reason 5 and above
    STOP_REFUSED = 1,             // connect reply status 6, 9, 11 and above
    STOP_RESOLVE_FAILED = 2,      // the server's host name did not resolve
    STOP_NO_REPLY = 3,            // server silent for 20 s, or a resent request unanswered
    STOP_NETWORK_FAILED = 4,      // no local port could be bound, or a receive failed
    STOP_UNAVAILABLE = 5,         // connect reply status 1, 2, 4 (pull) or 1, 4, 7 (download)
    STOP_REPLY_STATUS_3_5 = 6,    // connect reply status 3 or 5
    STOP_REPLY_STATUS_8 = 7,      // connect reply status 8
    STOP_SERVER_REASON_1 = 8,     // server V2_STOP, reason 1
    STOP_SERVER_REASON_2 = 9,     // server V2_STOP, reason 2
    STOP_END_OF_STREAM = 10,      // server V2_STOP, reason 3
    STOP_QOS_FAILED = 11,         // the receiver could not report its QoS settings
    STOP_UNUSED_12 = 12,
    STOP_SERVER_STOPPED = 13,     // server V2_STOP, reason 0 or 4
    STOP_UNUSED_14 = 14,
    STOP_REPLY_STATUS_10 = 15,    // connect reply status 10
};

// The reason byte of V2_STOP. The client sends 0 when its user disconnects.
enum v2StopReason : uint8_t {
    V2_STOP_REASON_USER = 0,
};

// The stop code that a server's V2_STOP with this reason leaves.
source_stop_code stop_code_for_server_reason(uint8_t reason);

enum network_warnings {
    // The received packet rate is above the source's maximum packet rate.
    NETWORK_WARNING_PACKET_RATE = 0,
};

enum source_connection_state : uint32_t {
    CONNECTION_IDLE = 0,
    CONNECTION_CONNECTING = 1,
    CONNECTION_REPULL_PENDING = 2,
    CONNECTION_CONNECTED = 3,
};

// Every state but idle counts as active: only an active source reports a
// failure, so one failure is reported at most once.
inline bool connection_active(uint32_t state) { return state != CONNECTION_IDLE; }
