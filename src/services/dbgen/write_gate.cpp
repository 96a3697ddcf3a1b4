#include "services/dbgen/write_gate.hpp"

#include <string>

namespace tamsel::services::dbgen::detail {

platform::Result<void> WriteGate::enter(const void* holder, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    // A connection with the turn asks again for a second statement of its own.
    if (holder_.load(std::memory_order_relaxed) == holder) return platform::ok();
    if (holder_.load(std::memory_order_relaxed) == nullptr && queue_.empty()) {
        holder_.store(holder, std::memory_order_release);
        return platform::ok();
    }
    auto me = queue_.emplace(queue_.end(), holder);
    const bool granted = me->turn.wait_for(lock, wait, [&] { return me->granted; });
    queue_.erase(me);
    if (!granted)
        return platform::fail(platform::Error("database is locked: waited " + std::to_string(wait.count()) +
                                              "ms behind this process's other writers"));
    return platform::ok();
}

void WriteGate::leave(const void* holder) noexcept {
    // Only the holder's own leave() moves the turn away from it, so a caller
    // that is not the holder cannot become it meanwhile.
    if (holder_.load(std::memory_order_acquire) != holder) return;
    std::lock_guard lock(mu_);
    // Handed straight to the first waiter, so that no one who comes later takes it first.
    for (auto& w : queue_) {
        if (w.granted) continue;
        w.granted = true;
        holder_.store(w.holder, std::memory_order_release);
        w.turn.notify_one();
        return;
    }
    holder_.store(nullptr, std::memory_order_release);
}

}  // namespace tamsel::services::dbgen::detail
