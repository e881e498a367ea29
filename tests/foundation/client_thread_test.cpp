#include "foundation/client_thread.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/basic_waitable_timer.hpp>
#include <gtest/gtest.h>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace {

using std::chrono::milliseconds;
using timer = boost::asio::basic_waitable_timer<Clock::steady>;

const char* const s_restarting = "[I] client_thread::thread - restarting...";

class Events {
public:
    void add(const std::string& event) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_events.push_back(event);
    }
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> hold(m_mutex);
        return m_events;
    }
    size_t count(const std::string& event) const {
        std::lock_guard<std::mutex> hold(m_mutex);
        size_t n = 0;
        for (const std::string& e : m_events) n += e == event;
        return n;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_events.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// The threads of this process. The first thread a process creates may start
// helpers of its own (a sanitizer's background thread), and a thread that was
// just joined may still be listed for a moment: this waits for a steady count
// after one thread has come and gone.
size_t steady_thread_count() {
    static const bool warmed_up = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed_up;
    auto count = [] {
        size_t n = 0;
        if (DIR* dir = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
            closedir(dir);
        }
        return n;
    };
    size_t previous = count();
    for (int i = 0; i < 1000; ++i) {
        std::this_thread::sleep_for(milliseconds(5));
        const size_t now = count();
        if (now == previous) break;
        previous = now;
    }
    return previous;
}

class ClientThreadTest : public ::testing::Test {
protected:
    void SetUp() override { FakeClock::enable(); }
    void TearDown() override { FakeClock::disable(); }

    // Returns once a whole pass, poll included, has run after the call.
    static bool settle(client_thread& thread) {
        for (int i = 0; i < 3; ++i) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            thread.add_job([done] { done->store(true); });
            if (!wait_until([&] { return done->load(); })) return false;
        }
        return true;
    }

    void record_exit(client_thread& thread) {
        thread.add_exit_job([this] { events.add("exit"); });
    }
    bool wait_for(const std::string& event, size_t times = 1) {
        return wait_until([&] { return events.count(event) >= times; });
    }
    client_thread::job record(const std::string& event) {
        return [this, event] { events.add(event); };
    }
    client_thread::counted_job record_counted(const std::string& event, int result = 1) {
        return [this, event, result] {
            events.add(event);
            return result;
        };
    }

    Events events;
};

TEST_F(ClientThreadTest, JobQueuedByAJobRunsOnTheNextPass) {
    client_thread thread;
    std::atomic<int> passes{0};
    std::atomic<int> first_pass{-1};
    std::atomic<int> second_pass{-1};
    thread.add_permanent_job([&] { return ++passes, 0; });
    thread.add_job([&] {
        first_pass = passes.load();
        thread.add_job([&] { second_pass = passes.load(); });
    });
    thread.start();
    ASSERT_TRUE(wait_until([&] { return second_pass.load() >= 0; }));
    EXPECT_EQ(second_pass.load(), first_pass.load() + 1);
}

// A stop from inside any kind of job ends the loop after that job: the rest
// of its stage is dropped, the exit jobs run once, and no job survives.
struct StopCase {
    const char* name;
    void (*install)(client_thread& thread, const client_thread::job& stopper, Events& events);
    std::vector<std::string> expected;
};

const StopCase s_stop_cases[] = {
    {"one-shot job, second of three",
     [](client_thread& thread, const client_thread::job& stopper, Events& events) {
         thread.add_job([&events] { events.add("first"); });
         thread.add_job(stopper);
         thread.add_job([&events] { events.add("third"); });
     },
     {"first", "stop", "exit"}},
    {"permanent job",
     [](client_thread& thread, const client_thread::job& stopper, Events& events) {
         thread.add_permanent_job([stopper] { return stopper(), 1; });
         thread.add_permanent_job([&events] { return events.add("second"), 1; });
     },
     {"stop", "exit"}},
    {"cyclic job",
     [](client_thread& thread, const client_thread::job& stopper, Events&) {
         thread.add_cyclic_job(milliseconds(10), [stopper] { return stopper(), 1; });
         FakeClock::advance_ms(10);
     },
     {"stop", "exit"}},
    {"delayed job",
     [](client_thread& thread, const client_thread::job& stopper, Events& events) {
         thread.add_delayed_job(milliseconds(5), [stopper] { return stopper(), 1; });
         thread.add_delayed_job(milliseconds(5), [&events] { return events.add("second"), 1; });
         FakeClock::advance_ms(5);
     },
     {"stop", "exit"}},
    {"I/O handler",
     [](client_thread& thread, const client_thread::job& stopper, Events& events) {
         thread.m_io_service->post(stopper);
         thread.m_io_service->post([&events] { events.add("second"); });
     },
     {"stop", "exit"}},
};

TEST_F(ClientThreadTest, StopFromAJobEndsTheLoopAfterIt) {
    for (const StopCase& c : s_stop_cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        {
            client_thread thread;
            record_exit(thread);
            c.install(thread, [this, &thread] {
                events.add("stop");
                thread.stop();
            }, events);
            thread.start();
            ASSERT_TRUE(wait_for("exit"));
            EXPECT_FALSE(thread.is_running());
            EXPECT_EQ(events.all(), c.expected);
            // Nothing of the stopped loop comes back with the next one.
            thread.start();
            FakeClock::advance_ms(1000);
            ASSERT_TRUE(settle(thread));
            EXPECT_EQ(events.count("stop"), 1u);
            thread.stop();
            EXPECT_EQ(events.count("exit"), 2u);
        }
    }
}

TEST_F(ClientThreadTest, HostStopWaitsForTheLoopAndItsExitJobs) {
    client_thread thread;
    std::atomic<bool> exit_done{false};
    thread.add_exit_job([&] {
        std::this_thread::sleep_for(milliseconds(20));
        exit_done = true;
    });
    thread.start();
    ASSERT_TRUE(settle(thread));
    thread.stop();
    EXPECT_TRUE(exit_done.load());
    EXPECT_FALSE(thread.is_running());
    exit_done = false;
    thread.stop();
    EXPECT_FALSE(exit_done.load());
}

TEST_F(ClientThreadTest, EveryRunningLoopRunsItsExitJobsWhenStoppedFromOutside) {
    client_thread thread;
    record_exit(thread);
    // An idle loop mostly sees the stop at the top of a pass.
    for (size_t i = 1; i <= 20; ++i) {
        thread.start();
        thread.stop();
        EXPECT_EQ(events.count("exit"), i);
    }
}

struct RestartCase {
    const char* name;
    void (*restart)(client_thread& thread);
};

TEST_F(ClientThreadTest, RestartFromAJobGoesOnOnTheSameThreadWithNoJobs) {
    const RestartCase cases[] = {
        {"restart", [](client_thread& thread) { thread.restart(); }},
        {"stop, then start", [](client_thread& thread) {
             thread.stop();
             thread.start();
         }},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Events seen;
        std::mutex ids_mutex;
        std::vector<std::thread::id> ids;
        auto note_thread = [&] {
            std::lock_guard<std::mutex> hold(ids_mutex);
            ids.push_back(std::this_thread::get_id());
        };
        {
            client_thread thread;
            thread.add_exit_job([&] {
                seen.add("exit");
                // Handed to the continued loop: the client arms its reconnect this way.
                thread.m_io_service->post([&] { seen.add("posted by exit job"); });
            });
            thread.add_permanent_job([&] { return seen.add("permanent"), 0; });
            thread.add_cyclic_job(milliseconds(50), [&] { return seen.add("cyclic"), 0; });
            thread.add_delayed_job(milliseconds(50), [&] { return seen.add("delayed"), 0; });
            thread.add_job([&] {
                note_thread();
                c.restart(thread);
            });
            thread.start();
            ASSERT_TRUE(wait_until([&] { return seen.count("exit") == 1; }));
            const size_t permanent_runs = seen.count("permanent");
            thread.add_job(note_thread);
            FakeClock::advance_ms(100);
            ASSERT_TRUE(settle(thread));
            EXPECT_TRUE(thread.is_running());
            // The stopped service gets going again within two polls.
            for (int i = 0; i < 2; ++i) {
                FakeClock::advance_ms(101);
                ASSERT_TRUE(settle(thread));
            }
            EXPECT_EQ(seen.count("posted by exit job"), 1u);
            EXPECT_EQ(seen.count("permanent"), permanent_runs);
            EXPECT_EQ(seen.count("cyclic"), 0u);
            EXPECT_EQ(seen.count("delayed"), 0u);
            EXPECT_EQ(seen.count("exit"), 1u);
            EXPECT_EQ(log.count(s_restarting), 1u);
        }
        ASSERT_EQ(ids.size(), 2u);
        EXPECT_EQ(ids[0], ids[1]);
    }
}

TEST_F(ClientThreadTest, PauseAndResumeFromAJobKeepTheJobs) {
    LogCapture log;
    client_thread thread;
    record_exit(thread);
    std::atomic<int> passes{0};
    thread.add_permanent_job([&] { return ++passes, 0; });
    thread.add_job([&] {
        thread.pause();
        thread.resume();
    });
    thread.start();
    ASSERT_TRUE(wait_for("exit"));
    const int before = passes.load();
    ASSERT_TRUE(settle(thread));
    EXPECT_GT(passes.load(), before);
    EXPECT_EQ(log.count(s_restarting), 1u);
}

TEST_F(ClientThreadTest, FirstPassPollsAtOnce) {
    client_thread thread;
    thread.m_io_service->post(record("handler"));
    thread.start();
    EXPECT_TRUE(wait_for("handler"));
}

TEST_F(ClientThreadTest, PollsAreMoreThanAHundredMillisecondsApart) {
    client_thread thread;
    // Outstanding work keeps the service from stopping when it runs dry.
    timer keep_busy(*thread.m_io_service);
    keep_busy.expires_after(std::chrono::hours(1));
    keep_busy.async_wait([](const boost::system::error_code&) {});
    thread.m_io_service->post(record("first"));
    thread.start();
    ASSERT_TRUE(wait_for("first"));
    const char* const names[] = {"second", "third"};
    for (const char* name : names) {
        // The poll that ran the previous handler must be over, or it could
        // run this one too.
        ASSERT_TRUE(settle(thread));
        thread.m_io_service->post(record(name));
        ASSERT_TRUE(settle(thread));
        FakeClock::advance_ms(100);
        ASSERT_TRUE(settle(thread));
        EXPECT_EQ(events.count(name), 0u) << "polled after exactly 100 ms";
        FakeClock::advance_us(1);
        EXPECT_TRUE(wait_for(name));
    }
    thread.stop();
}

TEST_F(ClientThreadTest, DueJobsRunByDueTimeThenQueueingOrder) {
    client_thread thread;
    thread.add_delayed_job(milliseconds(20), record_counted("delayed a"));
    thread.add_delayed_job(milliseconds(20), record_counted("delayed b"));
    thread.add_delayed_job(milliseconds(10), record_counted("delayed early"));
    thread.add_cyclic_job(milliseconds(20), record_counted("cyclic a"));
    thread.add_cyclic_job(milliseconds(20), record_counted("cyclic b"));
    thread.start();
    FakeClock::advance_ms(19);
    ASSERT_TRUE(settle(thread));
    EXPECT_EQ(events.all(), (std::vector<std::string>{"delayed early"}));
    FakeClock::advance_ms(1);
    ASSERT_TRUE(settle(thread));
    EXPECT_EQ(events.all(), (std::vector<std::string>{"delayed early", "cyclic a", "cyclic b", "delayed a",
                                                      "delayed b"}));
}

TEST_F(ClientThreadTest, MissedCyclicPeriodsAreNotCaughtUp) {
    client_thread thread;
    thread.add_cyclic_job(milliseconds(10), record_counted("tick"));
    thread.start();
    FakeClock::advance_ms(55);
    ASSERT_TRUE(settle(thread));
    EXPECT_EQ(events.count("tick"), 1u);
    // Due again one period after the pass that ran it.
    FakeClock::advance_ms(9);
    ASSERT_TRUE(settle(thread));
    EXPECT_EQ(events.count("tick"), 1u);
    FakeClock::advance_ms(1);
    ASSERT_TRUE(settle(thread));
    EXPECT_EQ(events.count("tick"), 2u);
}

TEST_F(ClientThreadTest, CyclicJobWithoutAPositivePeriodIsRefused) {
    LogCapture log;
    client_thread thread;
    thread.add_cyclic_job(milliseconds(0), record_counted("zero"));
    thread.add_cyclic_job(milliseconds(-5), record_counted("negative"));
    EXPECT_EQ(log.count("[E] client_thread::add_cyclic_job - refused a period of"), 2u);
    thread.start();
    FakeClock::advance_ms(100);
    ASSERT_TRUE(settle(thread));
    EXPECT_TRUE(events.all().empty());
}

// Whether a pass sleeps depends on the sum of what its jobs return.
struct IdleCase {
    std::vector<int> results;
    bool sleeps;
};

TEST_F(ClientThreadTest, PassWithoutWorkSleepsOneMillisecond) {
    FakeClock::disable();
    const IdleCase cases[] = {{{0}, true}, {{1}, false}, {{1, -1}, true}, {{2, -1}, false}};
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.results));
        client_thread thread;
        std::atomic<int> passes{0};
        thread.add_permanent_job([&] { return ++passes, 0; });
        for (int result : c.results) thread.add_permanent_job([result] { return result; });
        thread.start();
        ASSERT_TRUE(wait_until([&] { return passes.load() > 0; }));
        const auto begin = std::chrono::steady_clock::now();
        const int first = passes.load();
        std::this_thread::sleep_for(milliseconds(100));
        const int counted = passes.load() - first;
        const auto elapsed = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - begin);
        thread.stop();
        if (c.sleeps)
            EXPECT_LE(counted, elapsed.count() + 1);
        else
            EXPECT_GT(counted, 3 * elapsed.count());
    }
}

TEST_F(ClientThreadTest, ResumeWhileRunningStartsNothing) {
    client_thread thread;
    record_exit(thread);
    std::mutex ids_mutex;
    std::set<std::thread::id> ids;
    thread.add_permanent_job([&] {
        std::lock_guard<std::mutex> hold(ids_mutex);
        ids.insert(std::this_thread::get_id());
        return 0;
    });
    const size_t before = steady_thread_count();
    thread.start();
    ASSERT_TRUE(settle(thread));
    thread.resume();
    thread.start();
    ASSERT_TRUE(settle(thread));
    EXPECT_EQ(steady_thread_count(), before + 1);
    EXPECT_EQ(events.count("exit"), 0u);
    thread.stop();
    EXPECT_EQ(events.count("exit"), 1u);
    EXPECT_EQ(ids.size(), 1u);
}

struct ThrowCase {
    const char* name;
    void (*install)(client_thread& thread, Events& events);
    const char* line;
};

TEST_F(ClientThreadTest, ExceptionFromAJobIsLoggedAndTheLoopGoesOn) {
    const ThrowCase cases[] = {
        {"one-shot job",
         [](client_thread& thread, Events&) { thread.add_job([] { throw std::runtime_error("boom"); }); },
         "[F] client_thread::thread - job threw: boom"},
        {"permanent job",
         [](client_thread& thread, Events& events) {
             thread.add_permanent_job([&events]() -> int {
                 if (events.count("thrown") > 0) return 0;
                 events.add("thrown");
                 throw 7;
             });
         },
         "[F] client_thread::thread - permanent job threw an unknown exception"},
        {"delayed job",
         [](client_thread& thread, Events&) {
             thread.add_delayed_job(milliseconds(0), []() -> int { throw std::logic_error("late"); });
         },
         "[F] client_thread::thread - delayed job threw: late"},
        {"I/O handler",
         [](client_thread& thread, Events&) {
             thread.m_io_service->post([] { throw std::runtime_error("handler"); });
         },
         "[F] client_thread::thread - I/O handler threw: handler"},
        {"empty job", [](client_thread& thread, Events&) { thread.add_job(client_thread::job()); },
         "[F] client_thread::thread - job threw: bad_function_call"},
    };
    for (const ThrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LOG_FATAL);
        Events local;
        client_thread thread;
        c.install(thread, local);
        thread.add_job([&local] { local.add("after"); });
        thread.start();
        ASSERT_TRUE(wait_until([&] { return local.count("after") == 1 && log.count(c.line) == 1; }));
        ASSERT_TRUE(settle(thread));
        EXPECT_TRUE(thread.is_running());
        EXPECT_EQ(log.count(c.line), 1u);
    }
}

TEST_F(ClientThreadTest, ExceptionFromAnExitJobStillEndsTheLoop) {
    LogCapture log(LOG_FATAL);
    client_thread thread;
    thread.add_exit_job([] { throw std::runtime_error("exit"); });
    record_exit(thread);
    thread.start();
    thread.stop();
    EXPECT_EQ(events.count("exit"), 1u);
    EXPECT_EQ(log.count("[F] client_thread::thread - exit job threw: exit"), 1u);
    EXPECT_FALSE(thread.is_running());
}

// The client's disconnect: a handler stops the loop on the job thread, the
// host, woken by the exit job, starts a new loop at once.
TEST_F(ClientThreadTest, StopAndStartCyclesLeaveOneThread) {
    const size_t before = steady_thread_count();
    client_thread thread;
    std::atomic<int> exits{0};
    std::atomic<bool> in_exit{false};
    std::atomic<int> overlaps{0};
    thread.add_exit_job([&] {
        in_exit = true;
        ++exits;
        std::this_thread::sleep_for(milliseconds(1));
        in_exit = false;
    });
    thread.start();
    const int cycles = 100;
    for (int i = 1; i <= cycles; ++i) {
        thread.add_job([&] {
            if (in_exit.load()) ++overlaps;
            thread.stop();
        });
        ASSERT_TRUE(wait_until([&] { return exits.load() == i; }));
        thread.start();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(steady_thread_count(), before + 1);
    thread.stop();
    EXPECT_EQ(steady_thread_count(), before);
    EXPECT_EQ(exits.load(), cycles + 1);
}

// A host stop while a job restarts the loop: the stop wins, and returns.
TEST_F(ClientThreadTest, HostStopOutranksARestartFromAJob) {
    client_thread thread;
    record_exit(thread);
    std::atomic<bool> in_job{false};
    std::atomic<bool> stopping{false};
    thread.add_job([&] {
        in_job = true;
        wait_until([&] { return stopping.load(); });
        std::this_thread::sleep_for(milliseconds(20));
        thread.restart();
    });
    thread.start();
    ASSERT_TRUE(wait_until([&] { return in_job.load(); }));
    stopping = true;
    thread.stop();
    EXPECT_FALSE(thread.is_running());
    EXPECT_EQ(events.count("exit"), 1u);
}

// Several host threads queue jobs and post handlers while the loop runs:
// each runs once, in each producer's order, and never two at once.
TEST_F(ClientThreadTest, JobsFromManyThreadsRunOnceInOrderOneAtATime) {
    const int producers = 4;
    const int per_producer = 500;
    // Polls follow real time here.
    FakeClock::disable();
    client_thread thread;
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    // Touched only on the job thread: TSan reports any two runs at once.
    std::vector<std::vector<int>> seen(2 * producers);
    auto step = [&](int lane, int value) {
        if (running.fetch_add(1) != 0) ++overlaps;
        seen[lane].push_back(value);
        running.fetch_sub(1);
    };
    thread.start();
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                thread.add_job([&, p, i] { step(p, i); });
                if (i % 10 == 0) thread.m_io_service->post([&, p, i] { step(producers + p, i); });
                if (i % 50 == 0) std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const size_t expected = size_t(producers) * (per_producer + per_producer / 10);
    ASSERT_TRUE(wait_until([&] {
        auto done = std::make_shared<std::atomic<bool>>(false);
        thread.add_job([&, done] {
            size_t total = 0;
            for (const std::vector<int>& lane : seen) total += lane.size();
            done->store(total == expected);
        });
        return settle(thread) && done->load();
    }));
    thread.stop();
    EXPECT_EQ(overlaps.load(), 0);
    for (int lane = 0; lane < 2 * producers; ++lane) {
        const int step_size = lane < producers ? 1 : 10;
        ASSERT_EQ(seen[lane].size(), size_t(per_producer / step_size));
        for (size_t i = 0; i < seen[lane].size(); ++i) EXPECT_EQ(seen[lane][i], int(i) * step_size);
    }
}

}  // namespace
