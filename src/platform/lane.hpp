#pragma once
// A bounded set of threads of their own for work that waits or burns CPU (a
// render, a request to another server), so that none of it holds a thread of
// the server's pool: a request parked behind Request::park waits for such work
// holding only its connection. Each user owns its lane and sizes it in one
// place; what is asked beyond the lane's queue is refused at once, so a burst
// costs an answer, not a backlog.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace tamsel::platform {

class Lane {
public:
    using Job = std::move_only_function<void()>;

    // Starts `threads` threads (fewer if the process may not start more; none
    // then refuses every job), with room for `maxQueued` jobs waiting beyond them.
    Lane(std::string name, std::size_t threads, std::size_t maxQueued);
    ~Lane();  // stop(), then waits for the running jobs
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // Queues `job`; false, with `job` destroyed unrun, when the queue is full
    // or the lane stopped.
    [[nodiscard]] bool submit(Job job);
    [[nodiscard]] std::size_t threads() const;
    [[nodiscard]] std::size_t running() const;  // jobs under way now
    [[nodiscard]] std::size_t queued() const;   // jobs waiting for a thread
    // No new jobs; the queued ones are destroyed unrun, the running ones finish.
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace tamsel::platform
