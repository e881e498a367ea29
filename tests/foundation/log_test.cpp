/*
 * Drives the logging functions and the KEST_LOG macro through their sinks: callback, stream,
 * standard output and file. The LogTest fixture freezes the clock and the thread id, so tests can
 * compare whole lines of text, and installs a callback that stores what it receives behind a
 * mutex. LogFileTest adds a temporary directory to that. Logging state belongs to the process, so
 * each fixture's SetUp and TearDown must bring it back to a known point. The last test runs in a
 * child process, because it has to let that process exit.
 */
#include "foundation/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/clock.h"

namespace {

// Seconds since the Unix epoch, scaled to microseconds. Tests add a fraction to it, so a sum such
// as +5000 still falls in the same second.
const int64_t k_2012_03_05_14_03_07 = 1330956187LL * 1000000;
const std::string k_banner = "kest client library version 1.3.0 build 3607\n";
const std::string k_separator_2012_03_05 =
    "--------------------------------- new day: 2012-Mar-05 ---------------------------------\n";

std::mutex s_captured_mutex;
std::vector<std::string> s_captured;

// Runs on whichever thread logs, hence the lock. The mutex is not recursive, so a test must not
// log while it holds s_captured_mutex.
void capture(const char* text) {
    std::lock_guard<std::mutex> hold(s_captured_mutex);
    s_captured.push_back(text);
}

// Returns a copy, so a test can walk the lines without the lock while other threads go on logging.
std::vector<std::string> captured() {
    std::lock_guard<std::mutex> hold(s_captured_mutex);
    return s_captured;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeClock::enable(0, k_2012_03_05_14_03_07 + 123456);
        LogTesting::set_thread_id(812);
        // The three flags switch on the process id, the thread id and the time of day, in that
        // order. With all of them off a line is just its level tag and text.
        configure_logs(false, false, false);
        {
            // The inner block releases the lock before the warm-up line is logged, since that line
            // comes back through capture, which takes the same mutex.
            std::lock_guard<std::mutex> hold(s_captured_mutex);
            s_captured.clear();
        }
        ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, capture));
        // Every test starts past the first line, unless it resets it itself.
        KEST_LOG(LOG_INFO) << "warm-up";
        // Drops the warm-up line together with any banner or day separator it carried, so tests
        // can count lines from zero.
        std::lock_guard<std::mutex> hold(s_captured_mutex);
        s_captured.clear();
    }
    void TearDown() override {
        // The sink goes first, so nothing is delivered to a test's callback or stream while the
        // other settings are put back.
        set_no_logging();
        configure_logs(false, false, true);
        LogTesting::set_thread_id(-1);
        LogTesting::set_rotation_threshold(-1);
        FakeClock::disable();
    }
};

TEST_F(LogTest, LevelFilter) {
    struct Case {
        int configured;
        int lowest_written;  // 99: nothing
    };
    const Case cases[] = {{0, 0}, {1, 1}, {3, 3}, {5, 5}, {6, 99}, {-1, 99}, {-7, 99}};
    for (const Case& c : cases) {
        for (int line = 0; line <= 5; ++line) {
            ASSERT_TRUE(set_advanced_logging(c.configured, capture));
            size_t before = captured().size();
            KEST_LOG(line) << "x";
            bool written = captured().size() > before;
            EXPECT_EQ(written, line >= c.lowest_written) << "configured " << c.configured << " line " << line;
        }
    }
}

TEST_F(LogTest, FilteredLineBuildsNothing) {
    ASSERT_TRUE(set_advanced_logging(LOG_ERROR, capture));
    int evaluated = 0;
    // The counter shows whether the macro evaluated its operands. A filtered line must skip the
    // whole << chain, so a caller may put expensive expressions there but must not rely on their
    // side effects.
    auto costly = [&] { return ++evaluated; };
    KEST_LOG(LOG_INFO) << costly();
    EXPECT_EQ(evaluated, 0);
    KEST_LOG(LOG_ERROR) << costly();
    EXPECT_EQ(evaluated, 1);
}

TEST_F(LogTest, LevelTags) {
    ASSERT_TRUE(set_advanced_logging(LOG_UNKNOWN, capture));
    const std::pair<int, const char*> tags[] = {{0, "[?] m\n"}, {1, "[D] m\n"}, {2, "[I] m\n"}, {3, "[W] m\n"},
                                                {4, "[E] m\n"}, {5, "[F] m\n"}, {7, "[?] m\n"}, {-2, "[?] m\n"}};
    for (const auto& tag : tags) {
        // Building the writer directly gets past the macro's level check, which is how 7 and -2
        // reach the tag lookup. The temporary dies at the end of this statement, and the next line
        // relies on the text having been delivered by then.
        LogWriter(tag.first).stream() << "m";
        EXPECT_EQ(captured().back(), tag.second) << tag.first;
    }
}

TEST_F(LogTest, FirstLineOfTheProcess) {
    LogTesting::reset_first_line();
    configure_logs(false, true, true);
    KEST_LOG(LOG_INFO) << "msg";
    ASSERT_EQ(captured().size(), 1u);
    // Banner, separator and message arrive in one callback call, which is why the size above is 1
    // and not 3.
    EXPECT_EQ(captured()[0], k_banner + k_separator_2012_03_05 + "[812] [14:03:07.123000] [I] msg\n");
    KEST_LOG(LOG_INFO) << "second";
    EXPECT_EQ(captured()[1], "[812] [14:03:07.123000] [I] second\n");
}

TEST_F(LogTest, ProcessIdPrefix) {
    configure_logs(true, true, false);
    KEST_LOG(LOG_WARNING) << "m";
    // The process id comes before the thread id, each in its own brackets. 812 is the id set in
    // SetUp.
    EXPECT_EQ(captured().back(), "[" + std::to_string(getpid()) + "] [812] [W] m\n");
}

TEST_F(LogTest, TimeOfDayFormat) {
    configure_logs(false, false, true);
    // The fraction is cut to whole milliseconds and then printed with six digits: 123456 gives
    // .123000, and 999999 gives .999000 without rounding up to the next second. Below one
    // millisecond, as with 999, the fraction is left out altogether.
    const std::pair<int64_t, const char*> cases[] = {
        {123456, "[14:03:07.123000] [I] t\n"},
        {0, "[14:03:07] [I] t\n"},
        {999, "[14:03:07] [I] t\n"},
        {5000, "[14:03:07.005000] [I] t\n"},
        {999999, "[14:03:07.999000] [I] t\n"},
    };
    for (const auto& c : cases) {
        FakeClock::set_wall_us(k_2012_03_05_14_03_07 + c.first);
        KEST_LOG(LOG_INFO) << "t";
        EXPECT_EQ(captured().back(), c.second);
    }
}

TEST_F(LogTest, DaySeparatorOnEveryDateChange) {
    FakeClock::set_wall_us(1330991999LL * 1000000);  // 2012-03-05 23:59:59
    KEST_LOG(LOG_INFO) << "a";
    FakeClock::set_wall_us(1330992000LL * 1000000);  // midnight
    KEST_LOG(LOG_INFO) << "b";
    KEST_LOG(LOG_INFO) << "c";
    // 1000 seconds before midnight, so 23:43:20 on March 5. The separator depends on the date
    // being different from that of the previous line, not on it being later.
    FakeClock::set_wall_us(1330991000LL * 1000000);  // clock set back a day
    KEST_LOG(LOG_INFO) << "d";
    std::vector<std::string> lines = captured();
    ASSERT_EQ(lines.size(), 4u);
    // No separator here, because the warm-up line in SetUp already fell on this date.
    EXPECT_EQ(lines[0], "[I] a\n");
    EXPECT_EQ(lines[1],
              "--------------------------------- new day: 2012-Mar-06 ---------------------------------\n[I] b\n");
    EXPECT_EQ(lines[2], "[I] c\n");
    EXPECT_EQ(lines[3], k_separator_2012_03_05 + "[I] d\n");
}

TEST_F(LogTest, ThreadsRacingForTheFirstLineWriteOneBannerAndOneSeparator) {
    LogTesting::reset_first_line();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // The threads spin until all of them have been started, so that they reach their first
            // line as close together as possible.
            while (!go.load()) {
            }
            for (int j = 0; j < 20; ++j) KEST_LOG(LOG_INFO) << "race";
        });
    go.store(true);
    for (std::thread& t : threads) t.join();
    int banners = 0, separators = 0;
    for (const std::string& line : captured()) {
        banners += line.find(k_banner) != std::string::npos;
        separators += line.find(" new day: ") != std::string::npos;
    }
    EXPECT_EQ(banners, 1);
    EXPECT_EQ(separators, 1);
    // 8 threads times 20 lines. The banner and the separator travel inside a message's own text,
    // so they add no calls.
    EXPECT_EQ(captured().size(), 160u);
}

TEST_F(LogTest, NullSinksAreRefusedAndChangeNothing) {
    // The casts choose between the callback and the stream overload, as a bare nullptr would be
    // ambiguous. Passing LOG_FATAL matters too: had a refused call still stored its level, the
    // debug line below would be filtered out.
    EXPECT_FALSE(set_advanced_logging(LOG_FATAL, static_cast<log_callback>(nullptr)));
    EXPECT_FALSE(set_advanced_logging(LOG_FATAL, static_cast<std::ostream*>(nullptr)));
    KEST_LOG(LOG_DEBUG) << "still here";
    EXPECT_EQ(captured().back(), "[D] still here\n");
}

TEST_F(LogTest, StreamSink) {
    std::ostringstream out;
    ASSERT_TRUE(set_advanced_logging(LOG_INFO, &out));
    KEST_LOG(LOG_DEBUG) << "hidden";
    KEST_LOG(LOG_INFO) << "to stream " << 42;
    EXPECT_EQ(out.str(), "[I] to stream 42\n");
    // A new sink replaces the previous one instead of being added to it.
    EXPECT_TRUE(captured().empty());
}

TEST_F(LogTest, StandardOutputAndNoLogging) {
    std::ostringstream kept;
    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, &kept));
    ASSERT_TRUE(set_no_logging());
    KEST_LOG(LOG_FATAL) << "nothing";
    EXPECT_EQ(kept.str(), "");
    EXPECT_TRUE(captured().empty());

    ASSERT_TRUE(set_simple_logging(LOG_INFO));
    // The capture has to start before the lines are written, and GetCapturedStdout below ends it.
    testing::internal::CaptureStdout();
    KEST_LOG(LOG_DEBUG) << "below";
    KEST_LOG(LOG_INFO) << "on stdout";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[I] on stdout\n");
    EXPECT_EQ(kept.str(), "");
}

class LogFileTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kest-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // The base class detaches the log file first, and only then is the directory that holds it
        // removed.
        LogTest::TearDown();
        std::string command = "rm -rf '" + m_dir + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    static long file_size(const std::string& path) {
        struct stat st;
        // -1 stands for a file that does not exist, which keeps it apart from an existing file of
        // size 0. The tests depend on that difference.
        return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
    }
    static std::string contents(const std::string& path) {
        std::ifstream in(path);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::string m_dir;
};

TEST_F(LogFileTest, FileNamedAfterTheMinuteAndFlushedFromErrorLevel) {
    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, m_dir));
    // The name is day.month.year-hour.minute, taken from the fake clock: 14:03 on 5 March 2012.
    const std::string path = m_dir + "/05.03.12-14.03.log";
    KEST_LOG(LOG_WARNING) << "buffered";
    // The file is there but empty, since a warning stays in the buffer. The error that follows
    // pushes out both lines, in order.
    EXPECT_EQ(file_size(path), 0);
    KEST_LOG(LOG_ERROR) << "flushed";
    EXPECT_EQ(contents(path), "[W] buffered\n[E] flushed\n");
    EXPECT_TRUE(captured().empty());
}

TEST_F(LogFileTest, TrailingSlashAndEmptyDirectoryGiveTheSamePlaces) {
    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, m_dir + "/"));
    KEST_LOG(LOG_ERROR) << "slash";
    EXPECT_EQ(contents(m_dir + "/05.03.12-14.03.log"), "[E] slash\n");

    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // An empty directory name means the current one, so the working directory is changed before
    // the file is opened. It is restored before the expectation, which can still find the file
    // because m_dir is absolute.
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, std::string()));
    KEST_LOG(LOG_ERROR) << "cwd";
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(contents(m_dir + "/05.03.12-14.03.log"), "[E] slash\n[E] cwd\n");
}

TEST_F(LogFileTest, ReopeningInTheSameMinuteAppends) {
    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, m_dir));
    KEST_LOG(LOG_ERROR) << "first";
    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, m_dir));
    KEST_LOG(LOG_ERROR) << "second";
    // The second call arrives at the same file name within the minute, so it has to open for
    // appending; truncating would lose "first".
    EXPECT_EQ(contents(m_dir + "/05.03.12-14.03.log"), "[E] first\n[E] second\n");
}

TEST_F(LogFileTest, MissingDirectoryKeepsThePreviousSink) {
    EXPECT_FALSE(set_advanced_logging(LOG_FATAL, m_dir + "/no/such/dir"));
    KEST_LOG(LOG_DEBUG) << "previous";
    EXPECT_EQ(captured().back(), "[D] previous\n");

    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, m_dir));
    // The same refusal with a file as the current sink: the open file and its level must both
    // survive the failed call.
    EXPECT_FALSE(set_advanced_logging(LOG_FATAL, m_dir + "/no/such/dir"));
    KEST_LOG(LOG_ERROR) << "same file";
    EXPECT_EQ(contents(m_dir + "/05.03.12-14.03.log"), "[E] same file\n");
}

TEST_F(LogFileTest, RotatesOnlyPastTheThreshold) {
    const std::string line = "[E] 123456789\n";  // 14 bytes
    LogTesting::set_rotation_threshold(28);
    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, m_dir));
    KEST_LOG(LOG_ERROR) << "123456789";
    // The clock moves into the next minute before the second line, so a rotation that came too
    // early would show up as a 14.04 file.
    FakeClock::advance_ms(60000);
    KEST_LOG(LOG_ERROR) << "123456789";  // exactly at the threshold: stays
    EXPECT_EQ(file_size(m_dir + "/05.03.12-14.04.log"), -1);
    // The file grows by 14 bytes a line: 14, 28, then 42. Only 42 is greater than 28, and the line
    // that crosses the threshold still goes into the old file.
    KEST_LOG(LOG_ERROR) << "123456789";  // past it: the next file opens
    KEST_LOG(LOG_ERROR) << "next";
    EXPECT_EQ(contents(m_dir + "/05.03.12-14.03.log"), line + line + line);
    EXPECT_EQ(contents(m_dir + "/05.03.12-14.04.log"), "[E] next\n");
}

TEST_F(LogFileTest, ConcurrentRotationsLoseNoLine) {
    // Every line passes the threshold, so writers rotate concurrently; each
    // rotation of one minute reopens the same name, which must append.
    LogTesting::set_rotation_threshold(1);
    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, m_dir));
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([] {
            for (int j = 0; j < 50; ++j) KEST_LOG(LOG_ERROR) << "w";
        });
    for (std::thread& t : writers) t.join();
    // Moves logging off the file before its contents are compared; the "after" line must show up
    // in the callback only.
    ASSERT_TRUE(set_advanced_logging(LOG_DEBUG, capture));
    KEST_LOG(LOG_ERROR) << "after";
    EXPECT_EQ(captured().back(), "[E] after\n");
    std::string expected;
    // 4 writers times 50 lines. The lines are identical, so the order in which the threads got
    // through does not matter.
    for (int i = 0; i < 200; ++i) expected += "[E] w\n";
    EXPECT_EQ(contents(m_dir + "/05.03.12-14.03.log"), expected);
}

std::atomic<int> s_sink_b_lines{0};
// Stores into the same vector as capture, so lines delivered through either callback are collected
// in one place.
void sink_b(const char* text) {
    capture(text);
    s_sink_b_lines.fetch_add(1);
}

TEST_F(LogTest, LinesArriveWholeAtOneSinkWhileSinksSwitch) {
    std::ostringstream stream;
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    const int per_thread = 300;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([t] {
            for (int j = 0; j < per_thread; ++j) KEST_LOG(LOG_INFO) << "line " << t << ' ' << j << " end";
        });
    std::thread switcher([&] {
        int k = 0;
        while (!done.load()) {
            if (k++ % 2)
                set_advanced_logging(LOG_DEBUG, &stream);
            else
                set_advanced_logging(LOG_DEBUG, sink_b);
        }
    });
    for (std::thread& t : writers) t.join();
    done.store(true);
    switcher.join();
    // Takes the stream out of use before it is read below and before it goes out of scope.
    set_advanced_logging(LOG_DEBUG, capture);

    // A multiset keeps duplicates, so a line delivered to two sinks would raise both the total and
    // its own count.
    std::multiset<std::string> seen;
    for (const std::string& text : captured()) seen.insert(text);
    std::istringstream lines(stream.str());
    // getline strips the newline. It is put back so that stream lines compare equal to callback
    // lines.
    for (std::string line; std::getline(lines, line);) seen.insert(line + "\n");
    EXPECT_EQ(seen.size(), size_t(4 * per_thread));
    // The total of 1200, together with a count of one for each expected text, leaves no room for a
    // lost, doubled or torn line.
    for (int t = 0; t < 4; ++t)
        for (int j = 0; j < per_thread; ++j)
            EXPECT_EQ(seen.count("[I] line " + std::to_string(t) + ' ' + std::to_string(j) + " end\n"), 1u);
}

}  // namespace

namespace {

std::atomic<int> s_lines_at_exit{0};

// Touches nothing but an atomic integer, which needs no destructor, so the detached thread can
// call it at any stage of the exit. The vector behind capture is destroyed during that time.
void count_line(const char*) { ++s_lines_at_exit; }

// This file is linked ahead of the library, so this object is made before
// the library's statics and destroyed after them. When armed it keeps the
// process in its exit until a thread has logged more lines, or gives up
// with exit code 2 if the thread stops getting through.
struct ExitAfterLibraryStatics {
    // Only the child process of the exit test arms the object, so an ordinary end of the test
    // program returns at once. The wait asks for 2000 lines beyond the count at entry, which
    // proves progress during the exit itself.
    ~ExitAfterLibraryStatics() {
        if (!armed.load()) return;
        const int before = s_lines_at_exit.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (s_lines_at_exit.load() < before + 2000) {
            if (std::chrono::steady_clock::now() > deadline) _exit(2);
            std::this_thread::yield();
        }
    }
    std::atomic<bool> armed{false};
} s_exit_after_library_statics;

// A host may return from main while the job thread still logs: the static
// destructors that run then must leave the logging state usable.
TEST(LogAtExit, AThreadStillLoggingWhileTheProcessExits) {
    // EXPECT_EXIT runs the block in a child process, so the endless thread and the armed flag
    // never affect the other tests. Waiting for 100 lines makes sure the thread is logging before
    // std::exit starts the static destructors.
    EXPECT_EXIT(
        {
            set_advanced_logging(LOG_DEBUG, count_line);
            std::thread([] {
                for (;;) KEST_LOG(LOG_ERROR) << "still running";
            }).detach();
            while (s_lines_at_exit.load() < 100) std::this_thread::yield();
            s_exit_after_library_statics.armed = true;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
