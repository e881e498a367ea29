#include "foundation/client_thread.h"

#include <exception>
#include <utility>

#include <boost/thread/locks.hpp>

#include "foundation/clock.h"
#include "foundation/log.h"
#include "foundation/utils.h"

namespace {

const int64_t s_poll_interval_us = 100000;

using lock = boost::lock_guard<boost::mutex>;

// Runs one job or the poll. Nothing may leave the job thread: what a job
// throws is logged and the loop goes on, counting the job's work as 0.
template <typename Call>
int64_t guarded(const char* what, Call&& call) {
    try {
        return int64_t(call());
    } catch (const std::exception& error) {
        KEST_LOG(LOG_FATAL) << "client_thread::thread - " << what << " threw: " << error.what();
    } catch (...) {
        KEST_LOG(LOG_FATAL) << "client_thread::thread - " << what << " threw an unknown exception";
    }
    return 0;
}

}  // namespace

client_thread::client_thread()
    : m_io_service(std::make_shared<boost::asio::io_service>()),
      m_permanent_jobs(std::make_shared<const std::vector<counted_job>>()) {}

client_thread::~client_thread() { stop(); }

void client_thread::add_job(const job& job) {
    lock hold(m_mutex);
    m_jobs.push_back(job);
}

uint32_t client_thread::add_permanent_job(const counted_job& job) {
    auto jobs = std::make_shared<std::vector<counted_job>>();
    lock hold(m_mutex);
    jobs->reserve(m_permanent_jobs->size() + 1);
    *jobs = *m_permanent_jobs;
    jobs->push_back(job);
    m_permanent_jobs = std::move(jobs);
    return m_stops;
}

uint32_t client_thread::stop_count() {
    lock hold(m_mutex);
    return m_stops;
}

void client_thread::add_exit_job(const job& job) {
    lock hold(m_mutex);
    m_exit_jobs.push_back(job);
}

void client_thread::add_cyclic_job(duration period, const counted_job& job) {
    if (period.count() <= 0) {
        KEST_LOG(LOG_ERROR) << "client_thread::add_cyclic_job - refused a period of " << period.count() << " us";
        return;
    }
    const int64_t due = Clock::monotonic_us() + period.count();
    lock hold(m_mutex);
    m_cyclic_jobs.emplace(due, cyclic_job{job, period});
}

void client_thread::add_delayed_job(duration delay, const counted_job& job) {
    const int64_t due = Clock::monotonic_us() + delay.count();
    lock hold(m_mutex);
    m_delayed_jobs.emplace(due, job);
}

void client_thread::start() { resume(); }

void client_thread::resume() {
    if (on_job_thread()) {
        // The loop cannot wait for itself: it goes on after its exit jobs.
        lock hold(m_mutex);
        if (m_paused.load(std::memory_order_relaxed) && !m_joining) m_restart = true;
        return;
    }
    lock control(m_control_mutex);
    {
        lock hold(m_mutex);
        // A loop runs, or the ending one goes on by itself.
        if (!m_paused.load(std::memory_order_relaxed) || m_restart) return;
        m_joining = true;
    }
    join_ended_loop();
    launch();
}

void client_thread::pause() {
    if (on_job_thread()) {
        lock hold(m_mutex);
        if (!m_paused.load(std::memory_order_relaxed)) {
            m_paused.store(true, std::memory_order_release);
            m_restart = false;
        }
        return;
    }
    lock control(m_control_mutex);
    {
        lock hold(m_mutex);
        m_paused.store(true, std::memory_order_release);
        // The loop must end, even when it was about to restart.
        m_restart = false;
        m_joining = true;
    }
    join_ended_loop();
    lock hold(m_mutex);
    m_joining = false;
}

void client_thread::stop() {
    pause();
    std::multimap<int64_t, cyclic_job> cyclic;
    std::multimap<int64_t, counted_job> delayed;
    std::shared_ptr<const std::vector<counted_job>> permanent =
        std::make_shared<const std::vector<counted_job>>();
    std::vector<job> jobs;
    {
        lock hold(m_mutex);
        ++m_stops;
        cyclic.swap(m_cyclic_jobs);
        delayed.swap(m_delayed_jobs);
        permanent.swap(m_permanent_jobs);
        jobs.swap(m_jobs);
    }
    // The dropped jobs are destroyed outside the lock: what they hold may
    // queue work of its own as it goes.
    m_io_service->stop();
}

void client_thread::restart() {
    stop();
    resume();
}

bool client_thread::on_job_thread() {
    lock hold(m_mutex);
    return m_loop_thread == std::this_thread::get_id();
}

void client_thread::join_ended_loop() {
    if (m_thread_id.joinable()) m_thread_id.join();
}

void client_thread::launch() {
    {
        lock hold(m_mutex);
        m_joining = false;
        m_paused.store(false, std::memory_order_release);
    }
    try {
        m_thread_id = boost::thread([this] { thread(); });
    } catch (const std::exception& error) {
        KEST_LOG(LOG_FATAL) << "client_thread::resume - cannot create the thread: " << error.what();
        lock hold(m_mutex);
        m_paused.store(true, std::memory_order_release);
    }
}

bool client_thread::paused() const { return m_paused.load(std::memory_order_acquire); }

void client_thread::thread() {
    {
        lock hold(m_mutex);
        m_loop_thread = std::this_thread::get_id();
    }
    // So that the first pass polls at once.
    m_last_poll = Clock::monotonic_us() - 2 * s_poll_interval_us;
    for (;;) {
        int64_t work = 0;
        if (!paused()) work = run_pass();
        if (paused() && !run_exit_jobs()) return;
        if (work == 0) Utils::TimeUtils::sleep(1);
    }
}

int64_t client_thread::run_pass() {
    // One reading for the due times of the whole pass.
    const int64_t now = Clock::monotonic_us();
    int64_t work = run_cyclic_jobs(now);
    work += run_delayed_jobs(now);
    work += run_permanent_jobs();
    work += run_one_shot_jobs();
    if (paused()) return work;
    return work + poll();
}

int64_t client_thread::run_cyclic_jobs(int64_t now) {
    int64_t work = 0;
    while (!paused()) {
        std::multimap<int64_t, cyclic_job>::node_type entry;
        uint32_t stops;
        {
            lock hold(m_mutex);
            if (m_cyclic_jobs.empty() || m_cyclic_jobs.begin()->first > now) break;
            entry = m_cyclic_jobs.extract(m_cyclic_jobs.begin());
            stops = m_stops;
        }
        work += guarded("cyclic job", entry.mapped().job);
        // From the start of this pass: missed periods are not caught up.
        entry.key() = now + entry.mapped().period.count();
        lock hold(m_mutex);
        if (m_stops == stops) m_cyclic_jobs.insert(std::move(entry));
    }
    return work;
}

int64_t client_thread::run_delayed_jobs(int64_t now) {
    int64_t work = 0;
    while (!paused()) {
        std::multimap<int64_t, counted_job>::node_type entry;
        {
            lock hold(m_mutex);
            if (m_delayed_jobs.empty() || m_delayed_jobs.begin()->first > now) break;
            entry = m_delayed_jobs.extract(m_delayed_jobs.begin());
        }
        work += guarded("delayed job", entry.mapped());
    }
    return work;
}

int64_t client_thread::run_permanent_jobs() {
    if (paused()) return 0;
    std::shared_ptr<const std::vector<counted_job>> jobs;
    {
        lock hold(m_mutex);
        jobs = m_permanent_jobs;
    }
    int64_t work = 0;
    for (const counted_job& job : *jobs) {
        work += guarded("permanent job", job);
        if (paused()) break;
    }
    return work;
}

int64_t client_thread::run_one_shot_jobs() {
    if (paused()) return 0;
    {
        // Jobs queued from now on wait for the next pass.
        lock hold(m_mutex);
        m_batch.swap(m_jobs);
    }
    const int64_t taken = int64_t(m_batch.size());
    for (const job& job : m_batch) {
        if (paused()) break;
        guarded("job", [&] {
            job();
            return 0;
        });
    }
    // What was not run when the loop was paused is dropped.
    m_batch.clear();
    return taken;
}

int64_t client_thread::poll() {
    if (Clock::monotonic_us() - m_last_poll <= s_poll_interval_us) return 0;
    const int64_t handlers = guarded("I/O handler", [&] { return m_io_service->poll(); });
    // A service that ran out of work, or was stopped, polls nothing until
    // it is restarted.
    if (handlers == 0) m_io_service->restart();
    m_last_poll = Clock::monotonic_us();
    return handlers;
}

bool client_thread::run_exit_jobs() {
    lock hold(m_mutex);
    const bool restart = m_restart;
    m_restart = false;
    for (const job& job : m_exit_jobs) {
        guarded("exit job", [&] {
            job();
            return 0;
        });
    }
    if (restart) {
        KEST_LOG(LOG_INFO) << "client_thread::thread - restarting...";
        m_paused.store(false, std::memory_order_release);
        return true;
    }
    m_loop_thread = std::thread::id();
    return false;
}
