#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>

#include <boost/thread/shared_mutex.hpp>

#include "foundation/log_setup.h"

enum {
    LOG_OFF = -1,
    LOG_UNKNOWN = 0,
    LOG_DEBUG = 1,
    LOG_INFO = 2,
    LOG_WARNING = 3,
    LOG_ERROR = 4,
    LOG_FATAL = 5,
};

// Builds one log line and hands it to the configured sink when destroyed.
// Construct it only through KEST_LOG, which skips lines below the level.
class LogWriter {
public:
    // Everything but the level, which sits apart so that the check of a call
    // site stays one load.
    struct globals {
        log_callback callback = nullptr;
        std::ostream* out_stream = nullptr;
        FILE* file = nullptr;
        std::string path;
        // Local calendar date of the last day separator (yyyymmdd), 0 = none.
        std::atomic<int32_t> last{0};
        std::atomic<bool> show_pid{false};
        std::atomic<bool> show_tid{false};
        std::atomic<bool> show_time{true};
        std::atomic<bool> show_level{true};
        boost::shared_mutex lock;
        // The host's stream is not safe for concurrent insertion.
        std::mutex out_stream_mutex;
        std::atomic<bool> banner_written{false};
    };
    // Made on first use and never destroyed: a thread may still log while
    // the process runs its static destructors (a host that returns from main
    // with the library running). The level needs no destructor either.
    static globals& data();
    static std::atomic<int32_t> s_level;

    static bool enabled(int level) {
        return uint32_t(s_level.load(std::memory_order_relaxed)) < uint32_t(level) + 1u;
    }

    explicit LogWriter(int level);
    virtual ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    std::ostream& stream() { return m_text; }

private:
    int m_level;
    std::ostringstream m_text;
};

#define KEST_LOG(level)                  \
    if (!LogWriter::enabled(level)) {    \
    } else                               \
        LogWriter(level).stream()

// Test seams.
namespace LogTesting {
// A fixed thread id for the prefix; negative restores the kernel's.
void set_thread_id(int tid);
// File size above which the log file is replaced (1 GiB normally).
void set_rotation_threshold(long threshold);
// Forgets the banner and the day separator, as in a fresh process.
void reset_first_line();
}  // namespace LogTesting
