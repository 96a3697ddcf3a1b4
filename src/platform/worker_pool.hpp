#pragma once
// A fixed set of threads that run the server's event loops, and on them the
// handlers with their blocking database and outbound work. Their number is
// set once and never grows with the connections: what is posted beyond it
// waits its turn.

#include <cstddef>
#include <functional>
#include <memory>

namespace tamsel::platform::http {

// Threads this process may run on: the CPU affinity mask, not the machine.
std::size_t usableCPUs();

class WorkerPool {
public:
    using Job = std::move_only_function<void()>;

    WorkerPool();
    ~WorkerPool();  // stops taking jobs; running ones finish on their own
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Starts up to `n` threads and answers how many started (thread creation
    // may fail under a process limit; fewer threads only mean more waiting).
    std::size_t start(std::size_t n);
    [[nodiscard]] std::size_t size() const;
    // Threads waiting for a job at this moment (a hint: it may change at once).
    [[nodiscard]] std::size_t idle() const;
    // Queues `job`; once stopped, runs it at once on the calling thread, as
    // nothing else will.
    void post(Job job);
    // No new jobs; idle threads leave, busy ones when their job is done.
    void stop();
    // Waits until every thread has left.
    void join();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tamsel::platform::http
