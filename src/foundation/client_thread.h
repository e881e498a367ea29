#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

// The library's one worker thread. Its loop runs the jobs other components
// queue on it and polls the I/O service at most every 100 ms, so that every
// job, socket completion and timer handler of the library runs on this one
// thread, one at a time. A pass that did nothing ends with a 1 ms sleep.
//
// Jobs may be queued from any thread at any time. start, stop and restart
// work from the job thread itself (the loop ends or goes on after the
// current job) and from other threads (stop waits until the loop has ended).
// Exit jobs run, with the queueing lock held, each time a running loop ends:
// they must not call back into this object. The object is destroyed from
// another thread than its own (its destructor stops and waits for the loop).
class client_thread : private boost::noncopyable {
public:
    using job = std::function<void()>;
    using counted_job = std::function<int()>;
    using duration = std::chrono::microseconds;

    struct cyclic_job {
        counted_job job;
        duration period;
    };

    client_thread();
    virtual ~client_thread();

    // Runs once on the next pass; counts 1 as work.
    void add_job(const job& job);
    // Runs on every pass until stop; its result counts as work. Returns the
    // stop count under which it was added.
    uint32_t add_permanent_job(const counted_job& job);
    // Runs each time the loop ends, and at a restart.
    void add_exit_job(const job& job);
    // First due one period from now, then one period after the start of the
    // pass that ran it (missed periods are not caught up). A period of zero
    // or less is refused.
    void add_cyclic_job(duration period, const counted_job& job);
    // Runs once, on the first pass that starts at or after now + delay.
    void add_delayed_job(duration delay, const counted_job& job);

    // Starts the loop when none runs; a loop that is still ending is waited
    // for first. On the job thread, the ending loop goes on after its exit
    // jobs instead.
    void start();
    void resume();
    // Ends the loop after the current job; from another thread, also waits
    // until it has ended.
    void pause();
    // pause, then drops every job but the exit jobs and stops the I/O service.
    void stop();
    // stop, then start: on the job thread the same thread goes on after the
    // exit jobs.
    void restart();

    // How many times stop (restart included) has dropped the jobs: a
    // permanent job added under an earlier count is gone.
    uint32_t stop_count();

    // False while no loop runs, and while the running one is ending.
    bool is_running() const { return !paused(); }
    // Whether the caller runs on the loop's thread. Takes the queueing lock:
    // not for exit jobs.
    bool on_job_thread();

    std::shared_ptr<boost::asio::io_service> m_io_service;

private:
    void thread();
    int64_t run_pass();
    int64_t run_cyclic_jobs(int64_t now);
    int64_t run_delayed_jobs(int64_t now);
    int64_t run_permanent_jobs();
    int64_t run_one_shot_jobs();
    int64_t poll();
    // The exit step; true when the loop is to go on.
    bool run_exit_jobs();
    bool paused() const;
    void join_ended_loop();
    void launch();

    // Owned by the loop's thread.
    int64_t m_last_poll = 0;
    std::vector<job> m_batch;

    // Guards everything below, and is held while exit jobs run.
    boost::mutex m_mutex;
    // Serialises the calls from other threads that wait for or create the
    // loop's thread; never taken on the job thread.
    boost::mutex m_control_mutex;
    boost::thread m_thread_id;
    std::thread::id m_loop_thread;
    // Written under m_mutex, read by the loop without it.
    std::atomic<bool> m_paused{true};
    bool m_restart = false;
    // A caller on another thread waits for the loop to end: it must not go on.
    bool m_joining = false;
    // Counts the stops, so that a cyclic job whose run stopped the loop is
    // not queued again.
    uint32_t m_stops = 0;
    std::multimap<int64_t, cyclic_job> m_cyclic_jobs;
    std::multimap<int64_t, counted_job> m_delayed_jobs;
    // Replaced, never changed in place, so that a pass takes the list
    // without copying the jobs.
    std::shared_ptr<const std::vector<counted_job>> m_permanent_jobs;
    std::vector<job> m_exit_jobs;
    std::vector<job> m_jobs;
};
