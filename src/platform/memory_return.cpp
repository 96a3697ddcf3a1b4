#include "platform/memory_return.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/worker_pool.hpp"

namespace tamsel::platform {
namespace {

constexpr auto kDelay = std::chrono::seconds(1);
// The server's event loops are at most this many (http_server.cpp).
constexpr std::size_t kMaxArenas = 8;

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

// What the heap's arenas keep after a burst of work that took a lot of memory
// in small pieces (a page of every lesson made of their records, a list of
// every user): the pieces are freed into the arenas' free lists, between
// blocks still in use, where neither the arenas' own trimming nor the
// mapping threshold gives them back. malloc_trim does, once the burst is over.
constexpr auto kQuiet = std::chrono::seconds(1);
constexpr std::chrono::steady_clock::duration kQuietGrain = std::chrono::milliseconds(10);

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

// The one T of the process, with a thread of its own that runs T::run();
// none where no thread can start.
template <class T>
T* startedOnce() {
    // Never destroyed: its thread may still wait on it while the process exits.
    static T* t = []() noexcept -> T* {
        T* made = nullptr;
        try {
            made = new T;
            std::thread([made] { made->run(); }).detach();
        } catch (...) {
            // No thread to spare (a limit on threads) or no memory for its
            // state (bad_alloc): the answers still go out.
            delete made;
            return nullptr;
        }
        return made;
    }();
    return t;
}

// How many times giveMemoryBackSoon was called.
std::atomic<std::size_t> asks{0};

}  // namespace

void tuneAllocator() {
    // The process's memory policy, all of it (bench/answer_memory.sh measures
    // it; bench/chapter_page_vs_nginx.sh shows what it costs a page render):
    //
    // - A page render allocates and frees buffers of a few hundred kilobytes
    //   on many threads; with glibc's defaults each one is a fresh mapping or
    //   a trim of its arena, and page faults then cost more than the render
    //   itself. Buffers of megabytes (an uploaded image read whole, a page of
    //   every lesson) are rare and each costs far more than its faults; they
    //   get a mapping of their own, so that what a burst of them took goes
    //   back when they are freed.
    // - An arena keeps as much free at its top as an ordinary render reuses,
    //   and gives back what a large one left beyond that: only that free, or
    //   malloc_trim, shrinks a thread's arena, and malloc_trim leaves its top
    //   alone.
    // - As many arenas as the server has event loops, not glibc's eight per
    //   core: each arena keeps its top and its free blocks, once per arena, so
    //   their number bounds what an idle server holds whatever the cores and
    //   the threads (a list of every user, 3 MB, from 16 clients at once: 189
    //   MiB resident 10 s later with glibc's count on 15 cores, 69 with 8).
    //   Renders on the loops' threads hardly contend for them.
    // - What answers leave in the arenas' free blocks goes back with
    //   malloc_trim: a second after a large answer (giveMemoryBackSoon), and a
    //   second after the last answer of a burst of any (giveMemoryBackWhenQuiet).
    //
    // So an answer of S bytes built in pieces (a JSON list, the catalog)
    // peaks at about twice S with its records, and 10 s after the last
    // answer the process holds what it held after the first, its caches aside.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::size_t>(http::usableCPUs(), 2, kMaxArenas)));
}

void giveMemoryBackSoon() noexcept {
    asks.fetch_add(1, std::memory_order_relaxed);
    trimmer* t = startedOnce<trimmer>();
    if (!t) return;
    {
        std::lock_guard lock(t->mu);
        if (t->asked) return;
        t->asked = true;
    }
    t->cv.notify_one();
}

void giveMemoryBackWhenQuiet() noexcept {
    quietTrimmer* t = startedOnce<quietTrimmer>();
    if (!t) return;
    // Written at most once per kQuietGrain, so that the answers of many
    // threads do not each take the shared line for themselves.
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now - t->last.load(std::memory_order_relaxed) >= kQuietGrain.count()) t->last.store(now);
    if (t->pending.load()) return;
    {
        std::lock_guard lock(t->mu);
        if (t->asked) return;
        t->asked = true;
        t->pending.store(true);
    }
    t->cv.notify_one();
}

std::size_t memoryReturnsAsked() noexcept { return asks.load(std::memory_order_relaxed); }

}  // namespace tamsel::platform
