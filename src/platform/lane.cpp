/*
 * Runs submitted jobs on a fixed set of threads that share one queue, one mutex and one condition
 * variable. submit() puts a job at the back; run(), on one of the lane's threads, takes it from
 * the front and calls it without the lock. stop() sets the flag that ends those loops and empties
 * the queue.
 */
#include "platform/lane.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/log.hpp"

namespace tamsel::platform {

struct Lane::Shared {
    std::string name;
    std::size_t maxQueued = 0;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;
    std::vector<std::thread> threads;
    std::size_t running = 0;
    bool stopping = false;

    void run() {
        std::unique_lock lock(mu);
        while (true) {
            cv.wait(lock, [&] { return stopping || !jobs.empty(); });
            // Tested before the queue is touched, so a woken thread leaves without taking another
            // job.
            if (stopping) return;
            Job job = std::move(jobs.front());
            jobs.pop_front();
            // Counted under the same lock that took the job, so no one sees it as neither queued
            // nor running.
            ++running;
            lock.unlock();
            // A job answers for its own failures; this only keeps the thread.
            try {
                job();
            } catch (const std::exception& e) {
                log::error("lane: job failed", {{"lane", name}, {"error", e.what()}});
            } catch (...) {
                log::error("lane: job failed", {{"lane", name}, {"error", "unknown exception"}});
            }
            job = nullptr;  // what the job held goes before the lock is taken
            lock.lock();
            --running;
        }
    }
};

Lane::Lane(std::string name, std::size_t threads, std::size_t maxQueued) : shared_(std::make_shared<Shared>()) {
    shared_->name = std::move(name);
    shared_->maxQueued = maxQueued;
    // Threads that have started wait in run() for this lock until the vector is complete.
    std::lock_guard lock(shared_->mu);
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            // A raw pointer is enough, since the destructor joins the threads before shared_ goes.
            shared_->threads.emplace_back([s = shared_.get()] { s->run(); });
        } catch (const std::system_error& e) {
            log::warn("lane: thread not started",
                      {{"lane", shared_->name}, {"error", e.what()}, {"started", std::to_string(i)}});
            break;
        }
    }
}

Lane::~Lane() {
    // Without the flag set first, idle threads would wait on and join() would not return. For the
    // same reason a job must not destroy its own lane.
    stop();
    for (auto& t : shared_->threads) t.join();
}

bool Lane::submit(Job job) {
    {
        std::lock_guard lock(shared_->mu);
        if (shared_->stopping || shared_->threads.empty()) return false;
        // Room for what the idle threads take at once, and the queue beyond them.
        std::size_t idle = shared_->threads.size() - shared_->running;
        // With 4 threads, 3 of them running, and maxQueued 2, the queue holds up to 1 + 2 = 3 jobs
        // and the next is refused.
        if (shared_->jobs.size() >= idle + shared_->maxQueued) return false;
        shared_->jobs.push_back(std::move(job));
    }
    shared_->cv.notify_one();
    return true;
}

std::size_t Lane::threads() const {
    std::lock_guard lock(shared_->mu);
    return shared_->threads.size();
}

std::size_t Lane::running() const {
    std::lock_guard lock(shared_->mu);
    return shared_->running;
}

std::size_t Lane::queued() const {
    std::lock_guard lock(shared_->mu);
    return shared_->jobs.size();
}

void Lane::stop() {
    std::deque<Job> dropped;
    {
        std::lock_guard lock(shared_->mu);
        shared_->stopping = true;
        dropped.swap(shared_->jobs);
    }
    shared_->cv.notify_all();
    // Destroyed outside the lock: a dropped job's captures may wake a request.
}

}  // namespace tamsel::platform
