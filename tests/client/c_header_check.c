/* A C host's view of the public C header: plain C99, checked pedantically.
 * The layout checks run in this compiler, on each target. */
#include "client/kest.h"
#include "client/kest_stats.h"

#include <stddef.h>

/* A false condition gives the array a size of -1, which the compiler must reject, so a wrong
   layout fails the build. C99 has no static assertion of its own. The name becomes part of the
   typedef, so it has to be unique here and it identifies the failing check. */
#define LAYOUT(name, condition) typedef char layout_##name[(condition) ? 1 : -1]

LAYOUT(size, sizeof(KEST_STREAM_INFO) == 192);
LAYOUT(value1, offsetof(KEST_STREAM_INFO, value1) == 0);
LAYOUT(value2, offsetof(KEST_STREAM_INFO, value2) == 4);
LAYOUT(value3, offsetof(KEST_STREAM_INFO, value3) == 8);
LAYOUT(data1_length, offsetof(KEST_STREAM_INFO, data1_length) == 12);
LAYOUT(data1, offsetof(KEST_STREAM_INFO, data1) == 16);
LAYOUT(value4, offsetof(KEST_STREAM_INFO, value4) == 80);
LAYOUT(value5, offsetof(KEST_STREAM_INFO, value5) == 84);
/* value5 ends at 86 and value6 needs a multiple of 4, so the two-byte gap is a named field rather
   than padding left to the compiler. */
LAYOUT(padding1, offsetof(KEST_STREAM_INFO, padding1) == 86);
LAYOUT(value6, offsetof(KEST_STREAM_INFO, value6) == 88);
LAYOUT(value7, offsetof(KEST_STREAM_INFO, value7) == 92);
LAYOUT(rate_bits, offsetof(KEST_STREAM_INFO, rate_bits) == 96);
LAYOUT(value8, offsetof(KEST_STREAM_INFO, value8) == 100);
LAYOUT(value9, offsetof(KEST_STREAM_INFO, value9) == 104);
LAYOUT(data2_length, offsetof(KEST_STREAM_INFO, data2_length) == 108);
LAYOUT(data2, offsetof(KEST_STREAM_INFO, data2) == 112);
LAYOUT(value10, offsetof(KEST_STREAM_INFO, value10) == 176);
LAYOUT(value11, offsetof(KEST_STREAM_INFO, value11) == 180);
LAYOUT(duration, offsetof(KEST_STREAM_INFO, duration) == 184);
LAYOUT(pass_through, offsetof(KEST_STREAM_INFO, pass_through) == 188);
LAYOUT(position_tracked, offsetof(KEST_STREAM_INFO, position_tracked) == 189);
LAYOUT(padding2, offsetof(KEST_STREAM_INFO, padding2) == 190);
/* C leaves the size of an enum to the compiler, and the callbacks take this one by value. */
LAYOUT(status_size, sizeof(KEST_STATUS) == sizeof(int));
LAYOUT(status_values, KEST_STATUS_DISCONNECTED == 0 && KEST_STATUS_CONNECTING == 1 &&
                          KEST_STATUS_CONNECTED == 2 && KEST_STATUS_DISCONNECTING == 3 &&
                          KEST_STATUS_RECONNECTING == 4);

static int g_calls;

static void on_info(KEST_STREAM_INFO info, void* user) {
    /* Adds 1 for a non-null user pointer, so the total also shows whether the pointer came
       through. */
    g_calls += (int)info.duration + (user != NULL);
}

static void on_status(KEST_STATUS status, void* user) {
    g_calls += (int)status + (user != NULL);
}

static void on_bitrate(bool flag, int value, void* user) {
    g_calls += flag + value + (user != NULL);
}

int main(void) {
    /* Assigning to the public typedefs makes the compiler check each signature. */
    kest_stream_info_callback info_callback = on_info;
    kest_status_callback status_callback = on_status;
    kest_bitrate_callback bitrate_callback = on_bitrate;
    KEST_STREAM_INFO info = {0};
    info.duration = 1;
    info_callback(info, NULL);
    status_callback(KEST_STATUS_RECONNECTING, &info);
    bitrate_callback(true, 2, NULL);
    /* The info call adds duration 1, the status call 4 plus 1 for its user pointer, the bitrate
       call 1 + 2. */
    return g_calls == 1 + 5 + 3 ? 0 : 1;
}
