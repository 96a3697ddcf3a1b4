// RenderMarkdown from several threads at once.
//
// (a) The first view of a small chapter while four other threads render slow
//     ones, against the same view alone (target at most 50 ms): a reader
//     opening a short page must not wait for someone else's long one.
// (b) Eight distinct 192 KiB chapters of prose rendered at once on eight
//     threads against one alone, in wall time (target at most 2 on 8 cores).
//
// Every render is of a text never rendered before (a last line of its own),
// so none is a cache hit. Each measurement is made on threads started for it,
// so that whatever a thread sets up on its first render is in both sides of a
// comparison.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "markdown_texts.hpp"
#include "platform/log.hpp"
#include "platform/memory_return.hpp"
#include "web/markdown.hpp"

namespace {

using tamsel::bench::Clock;
using tamsel::bench::median;
using tamsel::bench::msOf;

constexpr std::size_t KiB = 1024, MiB = 1024 * KiB;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "markdown_concurrency: %s\n", what);
    std::exit(1);
}

std::string freshText(const std::string& base) {
    static std::atomic<unsigned long> run{0};
    return base + "\n\nRun " + std::to_string(++run) + " of this benchmark.\n";
}

// Renders and says whether the pipeline showed the text as plain text.
bool render(const std::string& text) {
    auto html = tamsel::web::RenderMarkdown(text);
    check(html.has_value(), "RenderMarkdown failed");
    return html->str().starts_with("<pre class=\"markdown-source\">");
}

// ---- (a) ----

double smallView() {
    const std::string text = freshText("Hello, *reader*.");
    return msOf([&] { render(text); });
}

constexpr int kViews = 7;

struct Beside {
    std::vector<double> views;  // the small chapter's first views
    std::vector<double> slow;   // the slow renders that ended meanwhile
    bool plain = false;
};

Beside besideSlowOnes(const std::string& slowBase) {
    constexpr int kSlowThreads = 4;
    std::atomic<int> started{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    Beside out;
    std::vector<std::thread> threads;
    for (int i = 0; i < kSlowThreads; ++i) {
        threads.emplace_back([&] {
            bool first = true;
            while (!stop.load()) {
                const std::string text = freshText(slowBase);
                if (first) ++started;
                first = false;
                bool plain = false;
                double ms = msOf([&] { plain = render(text); });
                std::lock_guard lock(mu);
                out.slow.push_back(ms);
                out.plain = out.plain || plain;
            }
        });
    }
    while (started.load() < kSlowThreads) std::this_thread::yield();
    // The views are spread out so that they meet the slow renders at
    // different stages, not all at their start.
    for (int v = 0; v < kViews; ++v) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + 9 * v));
        out.views.push_back(smallView());
    }
    stop = true;
    for (auto& t : threads) t.join();
    return out;
}

// ---- (b) ----

// The server renders on worker threads that live as long as it does, so the
// chapters are rendered by threads started once and warmed by a first render
// each, as the server's are after their first requests. wallOf: the wall time
// of rendering `texts` at once, one a thread, from a common start to the last
// one's end.
class workers {
public:
    explicit workers(int n) {
        for (int i = 0; i < n; ++i) threads_.emplace_back([this, i] { loop(static_cast<std::size_t>(i)); });
        std::vector<std::string> warm;
        for (int i = 0; i < n; ++i)
            warm.push_back(tamsel::bench::prose(16 * KiB, 1'000'000u + static_cast<unsigned>(i)));
        (void)wallOf(warm);
    }
    ~workers() {
        {
            std::lock_guard lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }

    double wallOf(const std::vector<std::string>& texts) {
        ends_.assign(texts.size(), {});
        std::unique_lock lock(mu_);
        texts_ = &texts;
        left_ = texts.size();
        start_ = Clock::now();
        ++round_;
        cv_.notify_all();
        done_.wait(lock, [&] { return left_ == 0; });
        return std::chrono::duration<double, std::milli>(*std::max_element(ends_.begin(), ends_.end()) - start_)
            .count();
    }

private:
    void loop(std::size_t i) {
        std::uint64_t seen = 0;
        for (;;) {
            const std::string* text = nullptr;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [&] { return quit_ || round_ != seen; });
                if (quit_) return;
                seen = round_;
                if (i < texts_->size()) text = &(*texts_)[i];
            }
            if (!text) continue;
            check(!render(*text), "the pipeline showed prose as plain text");
            ends_[i] = Clock::now();
            std::lock_guard lock(mu_);
            if (--left_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mu_;
    std::condition_variable cv_, done_;
    const std::vector<std::string>* texts_ = nullptr;
    std::vector<Clock::time_point> ends_;
    Clock::time_point start_;
    std::size_t left_ = 0;
    std::uint64_t round_ = 0;
    bool quit_ = false;
};

}  // namespace

int main() {
    tamsel::platform::log::setSink([](std::string_view) {});
    tamsel::platform::tuneAllocator();  // as the server sets it up
    render(tamsel::bench::chapter(16 * KiB));

    std::printf("std::thread::hardware_concurrency: %u\n\n", std::thread::hardware_concurrency());

    std::vector<double> alone;
    for (int v = 0; v < kViews; ++v) alone.push_back(smallView());
    std::printf("(a) first view of a small chapter (\"Hello, *reader*.\"), median and slowest of %d views\n", kViews);
    std::printf("  %-58s %8.2f ms %8.2f ms\n", "alone", median(alone), *std::max_element(alone.begin(), alone.end()));

    struct Slow {
        const char* name;
        std::function<std::string()> make;
    };
    const std::vector<Slow> slowOnes = {
        {"4 MiB realistic chapters", [] { return tamsel::bench::chapter(4 * MiB); }},
        {"1 MiB highlighted Python block",
         [] {
             std::string s = "```python\n";
             for (int i = 0; s.size() < MiB; ++i) {
                 const std::string n = std::to_string(i);
                 s += "def step_" + n + "(values, limit=" + n + "):\n    return sum(v * " + n +
                      " for v in values if v < limit)  # cheap\n\n";
             }
             return s + "```\n";
         }},
        {"240 KiB realistic chapters", [] { return tamsel::bench::chapter(240 * KiB); }},
    };
    for (const auto& slow : slowOnes) {
        const Beside b = besideSlowOnes(slow.make());
        char label[96];
        std::snprintf(label, sizeof label, "beside 4 threads rendering %s", slow.name);
        std::printf("  %-58s %8.2f ms %8.2f ms  (target <= 50 ms)\n", label, median(b.views),
                    *std::max_element(b.views.begin(), b.views.end()));
        std::printf("      one of those slow renders: median %.1f ms of %zu%s\n", median(b.slow), b.slow.size(),
                    b.plain ? ", shown as plain text" : "");
    }

    constexpr int kThreads = 8, kRounds = 9;
    std::vector<double> one, eight;
    std::uint32_t seed = 1;
    workers pool(kThreads);
    for (int r = 0; r < kRounds; ++r) {
        one.push_back(pool.wallOf({tamsel::bench::prose(192 * KiB, seed++)}));
        std::vector<std::string> texts;
        for (int i = 0; i < kThreads; ++i) texts.push_back(tamsel::bench::prose(192 * KiB, seed++));
        eight.push_back(pool.wallOf(texts));
    }
    std::printf("\n(b) distinct 192 KiB prose chapters on %d warm worker threads, wall time, median of %d rounds\n",
                kThreads, kRounds);
    std::printf("  one alone                %8.2f ms\n", median(one));
    std::printf("  %d at once on %d threads   %8.2f ms\n", kThreads, kThreads, median(eight));
    std::printf("  %d at once / one alone   %8.2f     (target <= 2 on 8 cores)\n", kThreads,
                median(eight) / median(one));
    return 0;
}
