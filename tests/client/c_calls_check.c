/* A C host calls every function of the public C header, as plain C99
 * compiled pedantically and linked against the shared object: before
 * kest_init, then initialised without a connection. The codes come back
 * through the C calling convention, with C's bool, float, long and
 * long long, on each target. */
#include <kest/kest.h>

#include <math.h>
#include <stdio.h>

/* Counts mismatches instead of stopping at the first, so one run lists them all and main turns the
   count into the exit status. */
static int g_failures;

static void expect(const char* call, int got, int want) {
    if (got != want) {
        fprintf(stderr, "%s: %d, expected %d\n", call, got, want);
        ++g_failures;
    }
}

/* The stringised call becomes the label, so a failure prints the exact call with its arguments. */
#define EXPECT(call, want) expect(#call, (call), (want))

static void on_status(KEST_STATUS status, void* user) {
    (void)status;
    (void)user;
}

static void on_info(KEST_STREAM_INFO info, void* user) {
    (void)info;
    (void)user;
}

static void on_bitrate(bool flag, int value, void* user) {
    (void)flag;
    (void)value;
    (void)user;
}

static void on_log(const char* line) { (void)line; }

/* Every function whose checks need a client or a connection, with valid
 * arguments: the same code from each. */
static void expect_each_refused(int want) {
    char buffer[188];
    unsigned size = sizeof buffer;
    unsigned length = 0;
    int next = 0;
    bool audio = false, key = false, flag = false, pdl = false;
    unsigned long long pts = 0;
    long long signed_pts = 0;
    unsigned words[10];
    unsigned long latency = 0, rtt = 0;
    float fullness = 0.0f;
    unsigned ms = 0;
    KEST_STREAM_INFO info;

    EXPECT(kest_read(buffer, size, &length, &flag), want);
    EXPECT(kest_get_frame(buffer, &size, &audio, &pts, &key, &flag), want);
    EXPECT(kest_peek_frame(buffer, size, &length, 0), want);
    EXPECT(kest_peek_frame_description(&audio, &signed_pts, &key, &flag), want);
    EXPECT(kest_prepare_frame(&size), want);
    EXPECT(kest_next_frame(&next), want);
    EXPECT(kest_stream_seek(50.0f), want);
    /* 2^40 does not fit in 32 bits, so this argument has to be passed as a real 64-bit long long. */
    EXPECT(kest_stream_bytes_seek(1LL << 40), want);
    EXPECT(kest_stream_pause(), want);
    EXPECT(kest_stream_resume(), want);
    EXPECT(kest_query_statistics(words), want);
    EXPECT(kest_query_latency(&latency, &rtt), want);
    EXPECT(kest_query_pdl(&pdl, &fullness, &ms), want);
    EXPECT(kest_query_stream_info(&info), want);
}

int main(void) {
    const char* names[] = {"c-host"};
    unsigned rates[] = {2000000};
    unsigned short ports[] = {5000, 5001};
    int major = 0, minor = 0, patch = 0, build = 0;
    unsigned size = 0;
    unsigned long latency = 0;
    bool pdl = false;
    float fullness = 0.0f;

    /* Before kest_init. */
    EXPECT(kest_version(&major, &minor, &patch, &build), KEST_OK);
    /* Folds the four parts into one number so that a single comparison checks them: 1, 3, 3 and
       607 give 1000000 + 30000 + 3000 + 607 = 1033607. */
    expect("kest_version", major * 1000000 + minor * 10000 + patch * 1000 + build, 1033607);
    EXPECT(kest_configure_ports(ports, 2), KEST_OK);
    /* A null list with count 0 is valid and takes back the two ports just set, so that the connect
       with port 0 further down meets no port list. */
    EXPECT(kest_configure_ports(NULL, 0), KEST_OK);
    EXPECT(kest_configure_decryption("key", "iv"), KEST_ERROR_REFUSED);
    /* Here the null argument is reported although the library is not initialised either, so these
       calls check arguments first. kest_prepare_frame(NULL) below answers the other way round. */
    EXPECT(kest_get_frame(NULL, &size, NULL, NULL, NULL, NULL), KEST_ERROR_BAD_ARGUMENT);
    EXPECT(kest_query_statistics(NULL), KEST_ERROR_BAD_ARGUMENT);
    /* One missing output is enough for a refusal, even when the others are valid. */
    EXPECT(kest_query_latency(&latency, NULL), KEST_ERROR_BAD_ARGUMENT);
    EXPECT(kest_query_pdl(&pdl, &fullness, NULL), KEST_ERROR_BAD_ARGUMENT);
    EXPECT(kest_prepare_frame(NULL), KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_destroy(), KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_get_last_error(), KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_configure_logging(-1, NULL), KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_configure_id("c-host", "c-session"), KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_configure_error_correction(1000L), KEST_ERROR_NOT_INITIALIZED);
    /* A valid size, so that only the missing initialisation can be the reason; size 0 is tried
       after kest_init, where it is a bad argument. */
    EXPECT(kest_configure_pdl(1 << 20, NULL, NULL), KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_configure_channel(names, rates, 1, false), KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_connect("127.0.0.1", 5000, 0, false, on_status, on_info, on_bitrate, NULL),
           KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_async_connect("127.0.0.1", 5000, 0, false, on_status, on_info, on_bitrate, NULL),
           KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_disconnect(), KEST_ERROR_NOT_INITIALIZED);
    EXPECT(kest_manual_migrate(0, false), KEST_ERROR_NOT_INITIALIZED);
    expect_each_refused(KEST_ERROR_NOT_INITIALIZED);

    /* Initialised, never connected. */
    EXPECT(kest_init(-1, on_log), KEST_OK);
    /* The refused second init leaves the first in force, and the last error read next is still
       KEST_OK. */
    EXPECT(kest_init(-1, NULL), KEST_ERROR_ALREADY_INITIALIZED);
    EXPECT(kest_get_last_error(), KEST_OK);
    EXPECT(kest_configure_logging(-1, NULL), KEST_OK);
    EXPECT(kest_configure_id("c-host", "c-session"), KEST_OK);
    EXPECT(kest_configure_error_correction(-1L), KEST_ERROR_BAD_ARGUMENT);
    EXPECT(kest_configure_error_correction(1000L), KEST_OK);
    EXPECT(kest_configure_pdl(0, NULL, NULL), KEST_ERROR_BAD_ARGUMENT);
    EXPECT(kest_configure_channel(names, rates, 1, false), KEST_OK);
    /* An empty host, a null host and port 0 are each a bad argument, with or without callbacks. No
       connection is started, which the not-connected answers below depend on. */
    EXPECT(kest_connect("", 5000, 0, false, on_status, on_info, on_bitrate, NULL), KEST_ERROR_BAD_ARGUMENT);
    EXPECT(kest_async_connect(NULL, 5000, 0, false, NULL, NULL, NULL, NULL), KEST_ERROR_BAD_ARGUMENT);
    EXPECT(kest_connect("127.0.0.1", 0, 0, false, NULL, NULL, NULL, NULL), KEST_ERROR_BAD_ARGUMENT);
    EXPECT(kest_disconnect(), KEST_ERROR_NOT_CONNECTED);
    /* Without a connection this call answers with the general failure code, not with
       KEST_ERROR_NOT_CONNECTED as the disconnect above does. */
    EXPECT(kest_manual_migrate(0, true), KEST_ERROR_FAILED);
    expect_each_refused(KEST_ERROR_NOT_CONNECTED);
    /* The missing connection is reported even for a position that is not a number. */
    EXPECT(kest_stream_seek(NAN), KEST_ERROR_NOT_CONNECTED);
    EXPECT(kest_destroy(), KEST_OK);
    /* After kest_destroy the last error answers as it did before kest_init, not with the result of
       the destroy. */
    EXPECT(kest_get_last_error(), KEST_ERROR_NOT_INITIALIZED);

    if (g_failures) fprintf(stderr, "%d calls answered otherwise\n", g_failures);
    return g_failures ? 1 : 0;
}
