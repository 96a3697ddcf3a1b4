#pragma once
// The order in which this process's write transactions get SQLite's write lock.
//
// SQLite keeps no queue for its lock: a writer that finds it taken sleeps and
// looks again, while a thread that has just committed takes it straight back
// for its next transaction. Under load one writer can lose every look until
// its busy timeout runs out and its request fails, although the lock was never
// held for long. The gate lets the process's writers through one at a time, in
// the order they came, so SQLite's busy timeout is left to wait only for other
// processes.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "platform/error.hpp"

namespace tamsel::services::dbgen::detail {

class WriteGate {
public:
    // Waits, behind every writer that came earlier, up to `wait` for the turn
    // of `holder`; then fails as SQLite would have ("database is locked").
    platform::Result<void> enter(const void* holder, std::chrono::milliseconds wait);
    // Hands the turn on to the next writer if `holder` has it; otherwise nothing.
    void leave(const void* holder) noexcept;

private:
    struct Waiter {
        const void* holder;
        std::condition_variable turn;
        bool granted = false;
    };

    std::mutex mu_;
    // Whose turn it is, or no one's. Changed under mu_ only; read without it
    // by leave(), as every connection given back to the pool asks.
    std::atomic<const void*> holder_ = nullptr;
    std::list<Waiter> queue_;  // first come first
};

}  // namespace tamsel::services::dbgen::detail
