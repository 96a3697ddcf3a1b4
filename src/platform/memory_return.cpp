#include "platform/memory_return.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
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
    static trimmer* t = []() -> trimmer* {
        auto* made = new trimmer;
        try {
            std::thread([made] { made->run(); }).detach();
        } catch (const std::system_error&) {
            // No thread to spare (a limit on threads): the page is still answered.
            delete made;
            return nullptr;
        }
        return made;
    }();
    return t;
}

// What the heap's arenas keep after a burst of work that took a lot of memory
// in small pieces (a page of every lesson made of their records, a list of
// every user): the pieces are freed into the arenas' free lists, between
// blocks still in use, where neither the arenas' own trimming nor the
// mapping threshold gives them back. malloc_trim does, once the burst is over.
constexpr auto kQuiet = std::chrono::seconds(1);

struct quietTrimmer {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    // From an ask until its trim begins: the asks in between cost no lock.
    std::atomic<bool> pending{false};
    std::atomic<std::chrono::steady_clock::rep> last{0};  // the latest ask

    // Never returns, as trimmer::run. While asks keep coming it wakes once
    // per quiet period to look; with none it sleeps.
    [[noreturn]] void run() {
        using Clock = std::chrono::steady_clock;
        for (;;) {
            {
                std::unique_lock lock(mu);
                cv.wait(lock, [this] { return asked; });
                asked = false;
            }
            for (;;) {
                auto due = Clock::time_point(Clock::duration(last.load())) + kQuiet;
                if (Clock::now() >= due) break;
                std::this_thread::sleep_until(due);
            }
            pending.store(false);
            malloc_trim(0);
        }
    }
};

quietTrimmer* theQuietTrimmer() {
    static quietTrimmer* t = []() -> quietTrimmer* {
        auto* made = new quietTrimmer;
        try {
            std::thread([made] { made->run(); }).detach();
        } catch (const std::system_error&) {
            delete made;
            return nullptr;
        }
        return made;
    }();
    return t;
}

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
    trimmer* t = theTrimmer();
    if (!t) return;
    {
        std::lock_guard lock(t->mu);
        if (t->asked) return;
        t->asked = true;
    }
    t->cv.notify_one();
}

void giveMemoryBackWhenQuiet() noexcept {
    quietTrimmer* t = theQuietTrimmer();
    if (!t) return;
    t->last.store(std::chrono::steady_clock::now().time_since_epoch().count());
    if (t->pending.load()) return;
    {
        std::lock_guard lock(t->mu);
        if (t->asked) return;
        t->asked = true;
        t->pending.store(true);
    }
    t->cv.notify_one();
}

}  // namespace tamsel::platform
