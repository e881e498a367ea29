/*
 * Builds each log line in memory and writes it when the writer is destroyed, to one sink: the
 * callback, else the file, else the host's stream, else standard output. Writers hold the lock
 * shared while they use the sink; the set-up functions hold it exclusively while they swap sinks.
 * A writer that finds the file grown past the threshold gives up its shared hold and opens the
 * next file itself.
 */
#include "foundation/log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <iomanip>
#include <iostream>
#include <new>

#include <boost/thread/locks.hpp>
#include <boost/thread/thread.hpp>

#include "foundation/clock.h"

std::atomic<int32_t> LogWriter::s_level{LOG_OFF};

LogWriter::globals& LogWriter::data() {
    // In static storage rather than on the heap, so that an unloaded object
    // leaves nothing behind.
    alignas(globals) static unsigned char storage[sizeof(globals)];
    // The initialisation of a function-local static runs once even when several threads arrive
    // together. Only the pointer is static, so no destructor is registered for the object.
    static globals* const made = new (storage) globals();
    return *made;
}

namespace {

const char* const s_banner = "kest client library version 1.3.0 build 3607\n";
const long s_default_rotation_threshold = 1073741824L;
std::atomic<long> s_rotation_threshold{s_default_rotation_threshold};
std::atomic<int> s_fixed_thread_id{-1};

const char* level_tag(int level) {
    switch (level) {
    case LOG_DEBUG: return "[D] ";
    case LOG_INFO: return "[I] ";
    case LOG_WARNING: return "[W] ";
    case LOG_ERROR: return "[E] ";
    case LOG_FATAL: return "[F] ";
    default: return "[?] ";
    }
}

int thread_id() {
    int fixed = s_fixed_thread_id.load(std::memory_order_relaxed);
    return fixed >= 0 ? fixed : int(syscall(SYS_gettid));
}

// tm_year counts from 1900 and tm_mon from 0: year 112, month 2, day 5 gives 20120305.
int32_t date_key(const tm& t) { return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday; }

void write_day_separator(std::ostream& out, const tm& t) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::string dashes(33, '-');
    out << dashes << " new day: " << std::setfill('0') << std::setw(4) << (t.tm_year + 1900) << '-'
        << months[t.tm_mon] << '-' << std::setw(2) << t.tm_mday << ' ' << dashes << '\n';
}

void write_time_of_day(std::ostream& out, const tm& t, int32_t usec) {
    out << '[' << std::setfill('0') << std::setw(2) << t.tm_hour << ':' << std::setw(2) << t.tm_min << ':'
        << std::setw(2) << t.tm_sec;
    int ms = usec / 1000;
    // The fraction has millisecond precision padded to six digits: 45678 us prints as .045000.
    // Below 1000 us it is left out altogether.
    if (ms != 0) out << '.' << std::setw(3) << ms << "000";
    out << "] ";
}

// Waits for the logging lock must not be cut short by a thread interruption.
struct exclusive_hold {
    // Declared before the lock, so interruption is already disabled during the wait and stays so
    // until the lock has been released.
    boost::this_thread::disable_interruption no_interruption;
    boost::unique_lock<boost::shared_mutex> hold{LogWriter::data().lock};
};

// The caller holds the lock exclusively, as a writer may otherwise be using the file. Clearing the
// pointer makes a repeated call do nothing.
void close_file(LogWriter::globals& g) {
    if (g.file) {
        fflush(g.file);
        fclose(g.file);
        g.file = nullptr;
    }
}

std::string log_file_path(const std::string& directory) {
    time_t now = time_t(Clock::wall().sec);
    tm local;
    localtime_r(&now, &local);
    char name[100];
    // Named after the local minute: 14:07 on 5 March 2012 gives 05.03.12-14.07.log. An empty
    // directory yields the bare name, which lands in the working directory.
    strftime(name, sizeof name, "%d.%m.%y-%H.%M.log", &local);
    if (directory.empty()) return name;
    if (directory.back() == '/') return directory + name;
    return directory + "/" + name;
}

// Opens the next log file. With `measured` set this is a rotation, done only
// while that file is still the sink: another thread may have rotated first,
// or the host may have installed another sink meanwhile.
bool open_log_file(int level, const std::string& directory, FILE* measured) {
    exclusive_hold hold;
    LogWriter::globals& g = LogWriter::data();
    if (measured && g.file != measured) return true;
    // Appending keeps an earlier log of the same minute.
    FILE* file = fopen(log_file_path(directory).c_str(), "a");
    // The new file is opened before anything is changed, so a failure leaves the old sink and
    // level in force.
    if (!file) return false;
    g.callback = nullptr;
    g.out_stream = nullptr;
    close_file(g);
    g.file = file;
    LogWriter::s_level.store(level);
    g.path = directory;
    return true;
}

}  // namespace

LogWriter::LogWriter(int level) : m_level(level) {
    globals& g = data();
    WallTime now = Clock::wall();
    time_t seconds = time_t(now.sec);
    tm local;
    localtime_r(&seconds, &local);

    // The exchange lets exactly one thread see false, so the banner goes into one line only.
    if (!g.banner_written.exchange(true)) m_text << s_banner;
    int32_t today = date_key(local);
    int32_t last = g.last.load();
    while (last != today) {
        // A failed exchange loads the current value into last. If another thread has just stored
        // today's date the loop ends without a second separator; after a spurious failure it tries
        // again.
        if (g.last.compare_exchange_weak(last, today)) {
            write_day_separator(m_text, local);
            break;
        }
    }
    if (g.show_pid.load(std::memory_order_relaxed)) m_text << '[' << getpid() << "] ";
    if (g.show_tid.load(std::memory_order_relaxed)) m_text << '[' << thread_id() << "] ";
    if (g.show_time.load(std::memory_order_relaxed)) write_time_of_day(m_text, local, now.usec);
    if (g.show_level.load(std::memory_order_relaxed)) m_text << level_tag(level);
}

LogWriter::~LogWriter() {
    m_text << '\n';
    // The text is complete before the lock is taken, so the lock covers only the output.
    const std::string text = m_text.str();
    globals& g = data();
    boost::this_thread::disable_interruption no_interruption;
    boost::shared_lock<boost::shared_mutex> hold(g.lock);
    if (g.callback) {
        g.callback(text.c_str());
    } else if (g.file) {
        FILE* file = g.file;
        // Other writers may share the lock here. A single fwrite per line keeps lines whole, since
        // stdio locks the stream for each call.
        fwrite(text.data(), 1, text.size(), file);
        // Errors and fatal lines are pushed out at once; lower levels may stay in the stdio
        // buffer.
        if (m_level >= LOG_ERROR) fflush(file);
        long position = ftell(file);
        if (position > s_rotation_threshold.load(std::memory_order_relaxed)) {
            int level = s_level.load();
            std::string directory = g.path;
            // The shared hold must go first: open_log_file waits for the exclusive lock and would
            // wait forever for this thread. Level and directory are therefore copied beforehand,
            // and the file pointer is handed over only to be compared with the current sink.
            hold.unlock();
            open_log_file(level, directory, file);
        }
    } else if (g.out_stream) {
        std::lock_guard<std::mutex> serial(g.out_stream_mutex);
        *g.out_stream << text;
    } else {
        std::cout << text;
    }
}

void configure_logs(bool pid, bool tid, bool time) {
    LogWriter::data().show_pid.store(pid);
    LogWriter::data().show_tid.store(tid);
    LogWriter::data().show_time.store(time);
}

bool set_advanced_logging(int level, log_callback callback) {
    // A null callback is refused before anything changes, so the present sink stays.
    if (!callback) return false;
    exclusive_hold hold;
    LogWriter::globals& g = LogWriter::data();
    g.out_stream = nullptr;
    close_file(g);
    g.callback = callback;
    LogWriter::s_level.store(level);
    return true;
}

bool set_advanced_logging(int level, std::ostream* stream) {
    if (!stream) return false;
    exclusive_hold hold;
    LogWriter::globals& g = LogWriter::data();
    close_file(g);
    g.out_stream = stream;
    LogWriter::s_level.store(level);
    g.callback = nullptr;
    return true;
}

bool set_advanced_logging(int level, const std::string& directory) {
    return open_log_file(level, directory, nullptr);
}

bool set_simple_logging(int level) {
    exclusive_hold hold;
    LogWriter::globals& g = LogWriter::data();
    // With file, stream and callback all cleared, the destructor of LogWriter falls through to
    // standard output.
    close_file(g);
    LogWriter::s_level.store(level);
    g.out_stream = nullptr;
    g.callback = nullptr;
    return true;
}

bool set_no_logging() {
    // Turned off before the wait for the lock, so that call sites stop making new lines at once.
    // Taken unsigned, -1 is 4294967295, which is below no level's limit.
    LogWriter::s_level.store(LOG_OFF);
    exclusive_hold hold;
    close_file(LogWriter::data());
    return true;
}

namespace LogTesting {
void set_thread_id(int tid) { s_fixed_thread_id.store(tid); }
void set_rotation_threshold(long threshold) {
    // With a threshold of 0, any line that leaves the file non-empty triggers a rotation.
    s_rotation_threshold.store(threshold < 0 ? s_default_rotation_threshold : threshold);
}
void reset_first_line() {
    LogWriter::data().banner_written.store(false);
    // Zero equals no calendar date, so the next line writes a separator.
    LogWriter::data().last.store(0);
}
}  // namespace LogTesting
