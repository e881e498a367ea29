/* A host of the library in plain C, on its public header alone: connects
 * to a server's channel, takes the stream frame by frame, and reports on
 * standard error how long the first frame took and then, once a second,
 * the connection's status, the frames and bytes so far, the reception
 * counters and the latency. With -o it writes what it receives (a
 * transport stream, for a pass-through channel) to a file, or with -o - to
 * standard output for a player to read from a pipe. It ends when the
 * stream ends, on SIGINT, or after -t seconds.
 *
 *   kest_receive [-o FILE|-] [-t SECONDS] [-l LOG_LEVEL] HOST PORT CHANNEL
 */
#define _POSIX_C_SOURCE 200809L

#include <kest/kest.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Large enough for the largest video frame the library queues. */
#define FRAME_BUFFER_SIZE 256000
#define IDLE_SLEEP_NS 5000000L

static volatile sig_atomic_t g_interrupted;

/* The status callback runs on the library's thread. */
static pthread_mutex_t g_status_mutex = PTHREAD_MUTEX_INITIALIZER;
static KEST_STATUS g_status = KEST_STATUS_DISCONNECTED;
static int g_was_connected;

static void on_interrupt(int signal_number) {
    (void)signal_number;
    g_interrupted = 1;
}

static void on_status(KEST_STATUS status, void* user) {
    (void)user;
    pthread_mutex_lock(&g_status_mutex);
    g_status = status;
    if (status == KEST_STATUS_CONNECTED) g_was_connected = 1;
    pthread_mutex_unlock(&g_status_mutex);
}

/* Stream information arrives with every (re)connection; taking it here
 * keeps kest_get_frame from asking for it. */
static void on_info(KEST_STREAM_INFO info, void* user) {
    (void)user;
    fprintf(stderr, "kest_receive: stream: %s, %u bit/s, %s\n",
            info.pass_through ? "transport stream" : "audio/video frames", (unsigned)info.rate_bits,
            info.duration ? "on demand" : "live");
}

static void on_log(const char* line) { fprintf(stderr, "%s\n", line); }

static KEST_STATUS current_status(int* was_connected) {
    KEST_STATUS status;
    pthread_mutex_lock(&g_status_mutex);
    status = g_status;
    *was_connected = g_was_connected;
    pthread_mutex_unlock(&g_status_mutex);
    return status;
}

static const char* status_name(KEST_STATUS status) {
    switch (status) {
        case KEST_STATUS_DISCONNECTED: return "disconnected";
        case KEST_STATUS_CONNECTING: return "connecting";
        case KEST_STATUS_CONNECTED: return "connected";
        case KEST_STATUS_DISCONNECTING: return "disconnecting";
        case KEST_STATUS_RECONNECTING: return "reconnecting";
    }
    return "unknown";
}

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void usage(const char* why) {
    fprintf(stderr,
            "kest_receive: %s\n"
            "usage: kest_receive [-o FILE|-] [-t SECONDS] [-l LOG_LEVEL] HOST PORT CHANNEL\n"
            "  -o  write the stream to FILE, or to standard output with -\n"
            "  -t  stop after SECONDS\n"
            "  -l  library log lines on standard error from LOG_LEVEL (1 debug ... 5 fatal)\n",
            why);
    exit(2);
}

static long number(const char* text, long low, long high, const char* what) {
    char* end = NULL;
    long value;
    errno = 0;
    value = strtol(text, &end, 10);
    if (errno || end == text || *end != '\0' || value < low || value > high) usage(what);
    return value;
}

static void report(long long elapsed_ms, KEST_STATUS status, unsigned long frames, unsigned long long bytes) {
    unsigned words[10] = {0};
    unsigned long latency = 0, rtt = 0;
    const int have_counters = kest_query_statistics(words) == KEST_OK;
    const int have_latency = kest_query_latency(&latency, &rtt) == KEST_OK;
    fprintf(stderr, "[%4lld s] %-12s frames %6lu  bytes %9llu", elapsed_ms / 1000, status_name(status), frames,
            bytes);
    if (have_counters)
        fprintf(stderr, "  packets %u (%u/s, %u bit/s)  lost %u  requested %u  recovered %u  jitter %u ms",
                words[6], words[7], words[9], words[0], words[2], words[3], words[8]);
    if (have_latency) fprintf(stderr, "  latency %lu ms  rtt %lu ms", latency, rtt);
    fputc('\n', stderr);
}

int main(int argc, char** argv) {
    const char* output_path = NULL;
    long limit_s = 0;
    int log_level = -1;
    const char* host;
    unsigned short port;
    const char* channels[1];
    /* The server picks the stream by the channel's name; a rate matters
     * only for switching bitrates, which this host leaves off. */
    unsigned rates[1] = {0};
    FILE* output = NULL;
    char* frame;
    int c, code, was_connected, result = 0;
    long long connect_ms, first_frame_ms = -1, next_report_ms;
    unsigned long frames = 0;
    unsigned long long bytes = 0;
    struct sigaction interrupt;

    while ((c = getopt(argc, argv, "o:t:l:")) != -1) {
        switch (c) {
            case 'o': output_path = optarg; break;
            case 't': limit_s = number(optarg, 1, 86400, "bad -t"); break;
            case 'l': log_level = (int)number(optarg, 1, 5, "bad -l"); break;
            default: usage("unknown option");
        }
    }
    if (optind + 3 != argc) usage("HOST PORT CHANNEL expected");
    host = argv[optind];
    port = (unsigned short)number(argv[optind + 1], 1, 65535, "bad port");
    channels[0] = argv[optind + 2];

    if (output_path) {
        output = strcmp(output_path, "-") == 0 ? stdout : fopen(output_path, "wb");
        if (!output) {
            fprintf(stderr, "kest_receive: cannot open %s: %s\n", output_path, strerror(errno));
            return 1;
        }
    }
    frame = malloc(FRAME_BUFFER_SIZE);
    if (!frame) return 1;
    memset(&interrupt, 0, sizeof interrupt);
    interrupt.sa_handler = on_interrupt;
    sigaction(SIGINT, &interrupt, NULL);
    /* A player that closes the pipe ends the run through a failed write. */
    signal(SIGPIPE, SIG_IGN);

    if (kest_init(log_level, log_level > 0 ? on_log : NULL) != KEST_OK) {
        fprintf(stderr, "kest_receive: the library could not start\n");
        return 1;
    }
    if (kest_configure_id("kest-receive", "") != KEST_OK ||
        kest_configure_channel(channels, rates, 1, false) != KEST_OK) {
        fprintf(stderr, "kest_receive: the library refused the configuration\n");
        kest_destroy();
        return 1;
    }

    fprintf(stderr, "kest_receive: connecting to %s port %u, channel %s\n", host, (unsigned)port, channels[0]);
    connect_ms = now_ms();
    code = kest_connect(host, port, 0, false, on_status, on_info, NULL, NULL);
    if (code != KEST_OK && code != KEST_CONNECT_RECONNECTING) {
        fprintf(stderr, "kest_receive: connect failed: %d (last error %d)\n", code, kest_get_last_error());
        kest_destroy();
        return 1;
    }
    next_report_ms = connect_ms + 1000;

    while (!g_interrupted) {
        unsigned size = FRAME_BUFFER_SIZE;
        const long long now = now_ms();
        const KEST_STATUS status = current_status(&was_connected);

        if (limit_s && now - connect_ms >= limit_s * 1000) break;
        if (now >= next_report_ms) {
            report(now - connect_ms, status, frames, bytes);
            next_report_ms += 1000;
        }
        if (status == KEST_STATUS_DISCONNECTED && was_connected) {
            code = kest_get_last_error();
            if (code == -12)
                fprintf(stderr, "kest_receive: end of stream\n");
            else
                fprintf(stderr, "kest_receive: the connection ended (last error %d)\n", code);
            result = code == -12 ? 0 : 1;
            break;
        }
        code = kest_get_frame(frame, &size, NULL, NULL, NULL, NULL);
        if (code != KEST_OK || size > FRAME_BUFFER_SIZE) {
            /* Nothing queued, not connected (yet or again), or a frame
             * larger than any the library makes. */
            const struct timespec idle = {0, IDLE_SLEEP_NS};
            nanosleep(&idle, NULL);
            continue;
        }
        if (first_frame_ms < 0) {
            first_frame_ms = now_ms();
            fprintf(stderr, "kest_receive: first frame %lld ms after connecting\n", first_frame_ms - connect_ms);
        }
        ++frames;
        bytes += size;
        if (output && fwrite(frame, 1, size, output) != size) {
            fprintf(stderr, "kest_receive: writing failed: %s\n", strerror(errno));
            result = 1;
            break;
        }
    }

    report(now_ms() - connect_ms, current_status(&was_connected), frames, bytes);
    kest_disconnect();
    kest_destroy();
    free(frame);
    if (output && (fflush(output) != 0 || (output != stdout && fclose(output) != 0))) {
        fprintf(stderr, "kest_receive: writing failed: %s\n", strerror(errno));
        result = 1;
    }
    fprintf(stderr, "kest_receive: %lu frames, %llu bytes\n", frames, bytes);
    return result;
}
