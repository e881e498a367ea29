/*
 * Maps a server's stop reason to a stop code; 0 and 4 share one, unlisted reasons give STOP_NONE.
 */
#include "sources/source_status.h"

source_stop_code stop_code_for_server_reason(uint8_t reason) {
    switch (reason) {
    case 0:
    case 4:
        return STOP_SERVER_STOPPED;
    case 1:
        return STOP_SERVER_REASON_1;
    case 2:
        return STOP_SERVER_REASON_2;
    case 3:
        return STOP_END_OF_STREAM;
    default:
        return STOP_NONE;
    }
}
