#include "platform/memory_return.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tamsel::platform {
namespace {

constexpr auto kDelay = std::chrono::seconds(1);

struct trimmer {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;

    // Never returns: the thread lives as long as the process. Each round
    // trims a full delay after it began, and whoever asks during a round
    // gets the next one, so every ask is followed by a trim at least that
    // long after it.
    [[noreturn]] void run() {
        for (;;) {
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [this] { return asked; });
                asked = false;
            }
            std::this_thread::sleep_for(kDelay);
            malloc_trim(0);
        }
    }
};

trimmer* theTrimmer() {
    // Never destroyed: its thread may still wait on it while the process exits.
    static trimmer* t = []() noexcept -> trimmer* {
        trimmer* made = nullptr;
        try {
            made = new trimmer;
            std::thread([made] { made->run(); }).detach();
        } catch (...) {
            // No thread to spare (a limit on threads) or no memory for its
            // state (bad_alloc): the page is still answered.
            delete made;
            return nullptr;
        }
        return made;
    }();
    return t;
}

std::atomic<std::size_t> asks{0};

}  // namespace

void tuneAllocator() {
    // A page render allocates and frees buffers of a few hundred kilobytes on
    // many threads; with glibc's defaults each one is a fresh mapping or a trim
    // of its arena, and page faults then cost more than the render itself.
    // Buffers of megabytes (an uploaded image read whole) are rare and each
    // costs far more than its faults; they get a mapping of their own, so that
    // what a burst of them took goes back when they are freed. An arena keeps
    // as much free at its top as an ordinary render reuses, and gives back
    // what a large one (a chapter of MiBs rendered or stored) left beyond
    // that: only that free, or malloc_trim, shrinks a thread's arena, and
    // malloc_trim leaves its top alone (giveMemoryBackSoon trims the rest
    // after large work).
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
}

void giveMemoryBackSoon() noexcept {
    asks.fetch_add(1, std::memory_order_relaxed);
    trimmer* t = theTrimmer();
    if (!t) return;
    {
        std::lock_guard lock(t->mu);
        if (t->asked) return;
        t->asked = true;
    }
    t->cv.notify_one();
}

}  // namespace tamsel::platform

namespace tamsel::platform {

std::size_t memoryReturnsAsked() noexcept { return asks.load(std::memory_order_relaxed); }

}  // namespace tamsel::platform
