/*
 * Runs posted jobs on detached threads that take them in order from one queue guarded by a mutex.
 * Each thread shares ownership of the queue state, so the state outlives the pool while a job is
 * still running. After stop, jobs already queued are still run before the threads leave, and join
 * waits for that; it does not ask for the stop itself.
 */
#include "platform/worker_pool.hpp"

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/log.hpp"

namespace tamsel::platform::http {

std::size_t usableCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // When the mask cannot be read, the answer falls back to one CPU, so callers do not get zero.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<std::size_t>(n);
    }
    return 1;
}

// Shared with the threads, which are detached: a server that gave up waiting
// for a handler can go away while the handler still runs.
struct WorkerPool::Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable left;
    std::deque<Job> jobs;
    std::size_t threads = 0;
    std::atomic<std::size_t> waiting{0};  // threads with nothing to do
    bool stopping = false;

    void run() {
        std::unique_lock lock(mu);
        while (true) {
            if (!stopping && jobs.empty()) {
                ++waiting;
                cv.wait(lock, [&] { return stopping || !jobs.empty(); });
                --waiting;
            }
            // Empty here means stopping was set; while jobs remain, a stopping pool goes on
            // draining them.
            if (jobs.empty()) break;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            // A job handles its own failures; this only keeps the thread.
            try {
                job();
            } catch (const std::exception& e) {
                log::error("http: worker job failed", {{"error", e.what()}});
            } catch (...) {
                log::error("http: worker job failed", {{"error", "unknown exception"}});
            }
            // Destructors of captured objects may call back into the pool, and mu is not
            // recursive.
            job = nullptr;  // what the job held goes before the lock is taken
            lock.lock();
        }
        --threads;
        left.notify_all();
    }
};

WorkerPool::WorkerPool() : shared_(std::make_shared<Shared>()) {}

WorkerPool::~WorkerPool() { stop(); }

std::size_t WorkerPool::start(std::size_t n) {
    std::size_t started = 0;
    for (; started < n; ++started) {
        {
            std::lock_guard lock(shared_->mu);
            // Counted before the thread exists, so join cannot miss one that has yet to run; a
            // failed creation takes the count back.
            ++shared_->threads;
        }
        try {
            std::thread([s = shared_] { s->run(); }).detach();
        } catch (const std::system_error& e) {
            std::lock_guard lock(shared_->mu);
            --shared_->threads;
            log::warn("http: worker thread not started", {{"error", e.what()}, {"started", std::to_string(started)}});
            break;
        }
    }
    return started;
}

std::size_t WorkerPool::idle() const { return shared_->waiting.load(std::memory_order_relaxed); }

std::size_t WorkerPool::size() const {
    std::lock_guard lock(shared_->mu);
    return shared_->threads;
}

void WorkerPool::post(Job job) {
    {
        std::unique_lock lock(shared_->mu);
        if (shared_->stopping) {
            // Released first, since the job may itself call post or size, which lock mu.
            lock.unlock();
            job();
            return;
        }
        shared_->jobs.push_back(std::move(job));
    }
    shared_->cv.notify_one();
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(shared_->mu);
        shared_->stopping = true;
    }
    shared_->cv.notify_all();
}

// Needs stop beforehand, or the threads stay and the wait does not end. A job must not call it:
// its own thread is among those counted.
void WorkerPool::join() {
    std::unique_lock lock(shared_->mu);
    shared_->left.wait(lock, [&] { return shared_->threads == 0; });
}

}  // namespace tamsel::platform::http
