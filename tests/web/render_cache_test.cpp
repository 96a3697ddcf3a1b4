#include "web/markdown/render_cache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory_return.hpp"
#include "web/markdown.hpp"

namespace tamsel::web::markdown {
namespace {

TEST(RenderCache, KeepsAChapterOfSeveralMiBAndForgetsTheLeastRecentlyReadFirst) {
    renderCache cache(32u << 20);
    const std::string large(6u << 20, 'x');
    const auto big = renderCache::keyOf(large);
    cache.keep(big, large);
    ASSERT_TRUE(cache.find(big));
    EXPECT_EQ(*cache.find(big), large);

    // Fill the rest with 1 MiB entries, reading the large one in between: it stays.
    for (int i = 0; i < 60; ++i) {
        cache.keep(renderCache::keyOf(std::to_string(i)), std::string(1u << 20, 'y'));
        EXPECT_TRUE(cache.find(big)) << i;
        EXPECT_LE(cache.bytes(), 32u << 20);
    }
    EXPECT_FALSE(cache.find(renderCache::keyOf("0")));
    EXPECT_TRUE(cache.find(renderCache::keyOf("59")));

    // More than half the budget is never kept, so nothing else is pushed out for it.
    const std::string huge(17u << 20, 'z');
    cache.keep(renderCache::keyOf(huge), huge);
    EXPECT_FALSE(cache.find(renderCache::keyOf(huge)));
    EXPECT_TRUE(cache.find(renderCache::keyOf("59")));
}

// A page like a highlighted chapter's: far over one entry's share, yet
// deflating well, as every line differs from the one before only in its numbers.
std::string highlightedPage(std::size_t bytes, int seed) {
    std::string out;
    out.reserve(bytes + 200);
    for (int i = 0; out.size() < bytes; ++i)
        out += "<span class=\"hl-kw\">function</span> <span class=\"hl-fn\">step" + std::to_string(seed) + "_" +
               std::to_string(i) + "</span>(<span class=\"hl-var\">a</span>) { <span class=\"hl-kw\">return</span> " +
               std::to_string(i * 7919 % 10007) + "; }\n";
    return out;
}

// A renderer that counts its calls, makes `page` of any text, and, while
// `gate` is given, waits for it to open first.
struct countingRenderer {
    std::string page;
    std::shared_future<void> gate{};
    std::atomic<int> calls = 0;

    renderCache::renderer fn() {
        return [this](std::string_view) -> platform::Result<std::string> {
            ++calls;
            if (gate.valid()) gate.wait();
            return page;
        };
    }
};

// Waits (10 s at most) until `n` callers wait for the render of `key`.
bool waitersReach(const renderCache& cache, const std::string& key, std::size_t n) {
    for (int i = 0; i < 10000 && cache.waiters(key) < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cache.waiters(key) >= n;
}

TEST(RenderCache, KeepsPagesOverOneEntrysShareDeflatedWithinTheSameBudget) {
    renderCache cache(32u << 20);
    // Two pages each over half the budget, together more than all of it.
    const std::string pages[] = {highlightedPage(17u << 20, 1), highlightedPage(30u << 20, 2)};
    for (int i = 0; i < 2; ++i) {
        const std::string source = "chapter " + std::to_string(i);
        countingRenderer r{pages[i]};
        for (int view = 0; view < 3; ++view) {
            auto got = cache.page(source, r.fn());
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(*got == pages[i]) << "view " << view << " of page " << i << " differs";
        }
        EXPECT_EQ(r.calls, 1) << "page " << i;
        auto found = cache.find(renderCache::keyOf(source));
        ASSERT_TRUE(found);
        EXPECT_TRUE(*found == pages[i]);
        EXPECT_LE(cache.bytes(), 16u << 20);
    }
    EXPECT_TRUE(cache.find(renderCache::keyOf("chapter 0"))) << "the first large page was pushed out by the second";

    // A page that stays over the share once deflated is not kept, and pushes nothing out.
    std::mt19937_64 gen(43);
    std::string noise(17u << 20, '\0');
    for (std::size_t i = 0; i < noise.size(); i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(noise.data() + i, &v, 8);
    }
    countingRenderer r{noise};
    for (int view = 0; view < 2; ++view) ASSERT_TRUE(cache.page("noise", r.fn()));
    EXPECT_EQ(r.calls, 2);
    EXPECT_TRUE(cache.find(renderCache::keyOf("chapter 1")));
}

TEST(RenderCache, ConcurrentFirstCallsForOneTextRenderItOnceAndAllGetItsPage) {
    // A page small enough to be kept as it is, and one kept deflated.
    for (std::size_t size : {std::size_t{4096}, std::size_t{20u << 20}}) {
        renderCache cache(32u << 20);
        std::promise<void> open;
        countingRenderer r{highlightedPage(size, 3), open.get_future().share()};
        constexpr int kReaders = 8;
        std::vector<std::future<platform::Result<std::string>>> views;
        for (int i = 0; i < kReaders; ++i)
            views.push_back(std::async(std::launch::async, [&] { return cache.page("one text", r.fn()); }));
        // Opened whatever happens, so that a failure ends the test instead of hanging it.
        const bool together = waitersReach(cache, renderCache::keyOf("one text"), kReaders - 1);
        open.set_value();
        EXPECT_TRUE(together) << r.calls << " renders";
        for (auto& v : views) {
            auto got = v.get();
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(*got == r.page);
        }
        EXPECT_EQ(r.calls, 1) << size;
        EXPECT_EQ(cache.waiters(renderCache::keyOf("one text")), 0u);
    }
}

TEST(RenderCache, AFailedRenderReachesItsWaitersAndIsNotKept) {
    renderCache cache(32u << 20);
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> calls = 0;
    auto failingOnce = [&](std::string_view) -> platform::Result<std::string> {
        if (++calls > 1) return std::string("<p>second try</p>");
        gate.wait();
        return platform::fail("converter gave up");
    };
    std::vector<std::future<platform::Result<std::string>>> views;
    for (int i = 0; i < 4; ++i)
        views.push_back(std::async(std::launch::async, [&] { return cache.page("text", failingOnce); }));
    const bool together = waitersReach(cache, renderCache::keyOf("text"), 3);
    open.set_value();
    EXPECT_TRUE(together);
    for (auto& v : views) {
        auto got = v.get();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "converter gave up");
    }
    EXPECT_EQ(calls, 1);

    auto again = cache.page("text", failingOnce);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, "<p>second try</p>");
    EXPECT_EQ(calls, 2);
}

TEST(RenderCache, ASlowRenderHoldsOnlyTheCallersOfItsOwnText) {
    renderCache cache(32u << 20);
    std::promise<void> open;
    countingRenderer slow{"<p>slow</p>", open.get_future().share()};
    auto first = std::async(std::launch::async, [&] { return cache.page("slow text", slow.fn()); });
    auto second = std::async(std::launch::async, [&] { return cache.page("slow text", slow.fn()); });
    if (!waitersReach(cache, renderCache::keyOf("slow text"), 1)) {
        open.set_value();
        FAIL() << "the second caller of the slow text did not wait for its render";
    }

    // Another text, its render and a kept page are all had while the slow one is under way.
    countingRenderer quick{"<p>quick</p>"};
    auto other = std::async(std::launch::async, [&] {
        auto made = cache.page("quick text", quick.fn());
        auto kept = cache.page("quick text", quick.fn());
        return made && kept && *made == *kept ? *made : std::string();
    });
    const auto status = other.wait_for(std::chrono::seconds(10));
    open.set_value();
    ASSERT_EQ(status, std::future_status::ready) << "the slow render held another text's caller";
    EXPECT_EQ(other.get(), "<p>quick</p>");
    EXPECT_EQ(quick.calls, 1);
    EXPECT_EQ(*first.get(), "<p>slow</p>");
    EXPECT_EQ(*second.get(), "<p>slow</p>");
    EXPECT_EQ(slow.calls, 1);
}

// A store in memory that counts what it is asked.
struct memoryStore final : pageStore {
    std::mutex mu;
    std::map<std::string, keptPage> pages;
    int loads = 0, saves = 0;

    std::optional<keptPage> load(const std::string& key) override {
        std::lock_guard lock(mu);
        ++loads;
        auto it = pages.find(key);
        if (it == pages.end()) return std::nullopt;
        return it->second;
    }
    void save(const std::string& key, const keptPage& page) override {
        std::lock_guard lock(mu);
        ++saves;
        pages.insert_or_assign(key, page);
    }
};

TEST(RenderCache, APageIsRenderedOnceThenHadFromTheStoreByAnyLaterCacheOrReader) {
    auto store = std::make_shared<memoryStore>();
    // A page kept in memory as it stands, and one too large for memory even deflated.
    std::mt19937_64 gen(50);
    std::string noise(20u << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(' ' + gen() % 95);
    for (const std::string& page : {highlightedPage(100000, 4), noise}) {
        countingRenderer r{page};
        {
            renderCache first(32u << 20, store);
            for (int view = 0; view < 3; ++view) {
                auto got = first.page("text of " + std::to_string(page.size()), r.fn());
                ASSERT_TRUE(got) << got.error().message();
                EXPECT_TRUE(*got == page);
            }
        }
        // A cache started again, as after a restart.
        renderCache again(32u << 20, store);
        for (int view = 0; view < 2; ++view) {
            auto got = again.page("text of " + std::to_string(page.size()), r.fn());
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_TRUE(*got == page);
        }
        EXPECT_EQ(r.calls, 1) << page.size();
        EXPECT_LE(again.bytes(), 16u << 20);
    }
    EXPECT_EQ(store->saves, 2);
}

TEST(RenderCache, ReadersOfAPageShareOneBufferWhetherOrNotMemoryKeepsIt) {
    std::string noise(17u << 20, '\0');
    std::mt19937_64 gen(51);
    for (auto& c : noise) c = static_cast<char>(gen());
    for (const std::string& page : {std::string("<p>small</p>"), highlightedPage(20u << 20, 5), noise}) {
        renderCache cache(32u << 20);
        countingRenderer r{page};
        auto one = cache.shared("text", r.fn());
        auto two = cache.shared("text", r.fn());
        ASSERT_TRUE(one && two);
        EXPECT_EQ(one->get(), two->get()) << page.size();
        EXPECT_EQ(r.calls, 1) << page.size();
        auto text = (*two)->text();
        ASSERT_TRUE(text);
        EXPECT_TRUE(*text == page);
    }
}

// Jobs kept to be run, or dropped, when the test says.
struct heldJobs {
    std::deque<renderCache::job> jobs;
    bool refuse = false;
    renderCache::runner fn() {
        return [this](renderCache::job work) {
            if (refuse) return false;
            jobs.push_back(std::move(work));
            return true;
        };
    }
};

TEST(RenderCache, WaitersOfARenderRunElsewhereGetItsOutcomeWhenItLandsOrIsDropped) {
    struct outcome {
        int calls = 0;
        std::string text;
    };
    enum class ending { run, dropped, refused };
    for (ending end : {ending::run, ending::dropped, ending::refused}) {
        renderCache cache(32u << 20);
        heldJobs held;
        held.refuse = end == ending::refused;
        countingRenderer r{"<p>page</p>"};
        auto source = std::make_shared<const std::string>("text");
        std::vector<outcome> seen(5);
        for (auto& o : seen)
            cache.request(
                *source, source, r.fn(),
                [&o](platform::Result<sharedPage> page) {
                    ++o.calls;
                    o.text = page ? (*page)->bytes : page.error().message();
                },
                held.fn());
        const std::string want = end == ending::run       ? "<p>page</p>"
                                 : end == ending::dropped ? "render abandoned"
                                                          : "too many renders under way";
        if (end == ending::refused) {
            EXPECT_TRUE(held.jobs.empty());
        } else {
            // One job for the five, and no one answered before it ends.
            ASSERT_EQ(held.jobs.size(), 1u);
            EXPECT_EQ(cache.waiters(renderCache::keyOf("text")), 4u);
            for (const auto& o : seen) EXPECT_EQ(o.calls, 0);
            if (end == ending::run) held.jobs.front()();
            held.jobs.clear();
        }
        for (const auto& o : seen) {
            EXPECT_EQ(o.calls, 1) << want;
            EXPECT_EQ(o.text, want);
        }
        EXPECT_EQ(r.calls, end == ending::run ? 1 : 0);
        EXPECT_EQ(cache.waiters(renderCache::keyOf("text")), 0u);
    }
}

TEST(RenderCache, NoTextIsRenderedTwiceAtOnceWhilePagesComeAndGo) {
    // Pages of a third of the budget each: every landing pushes another
    // out, so callers keep finding texts gone between one look and the next.
    renderCache cache(3u << 20);
    constexpr int kTexts = 4;
    std::atomic<int> under[kTexts] = {};
    std::atomic<int> overlaps = 0, renders = 0;
    const std::string page(1u << 20, 'p');
    auto render = [&](std::string_view source) -> platform::Result<std::string> {
        const int i = source.back() - '0';
        if (under[i].fetch_add(1) > 0) ++overlaps;
        ++renders;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        under[i].fetch_sub(1);
        return page;
    };
    std::vector<std::thread> readers;
    for (int t = 0; t < 12; ++t)
        readers.emplace_back([&, t] {
            std::mt19937 gen(t);
            for (int i = 0; i < 300; ++i) {
                auto got = cache.page("text " + std::to_string(gen() % kTexts), render);
                if (!got || got->size() != page.size()) ++overlaps;
            }
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(overlaps, 0) << renders << " renders";
}

// The interleaving the test above can only hope for, made to happen: each
// time the cache lets go of its lock while serving the first caller, the test
// plays the next move of the others there. First another render of the text
// lands; then pages of other texts push it out and a second caller begins
// its render. The first caller must then not render it beside the second,
// and a third caller must join the second's render rather than begin one.
TEST(RenderCache, ACallerOvertakenBetweenItsLooksRendersNothingBesideTheRenderUnderWay) {
    const std::string source = "overtaken";
    const std::string key = renderCache::keyOf(source);
    const std::string page(1u << 20, 'p');
    // Room for this page and one more of its size, not two more.
    renderCache cache(3u << 20);

    std::mutex mu;
    int under = 0, most = 0, renders = 0;
    static thread_local bool second = false;
    std::promise<void> secondRenders, open;
    std::shared_future<void> gate = open.get_future().share();
    auto render = [&](std::string_view) -> platform::Result<std::string> {
        {
            std::lock_guard lock(mu);
            most = std::max(most, ++under);
            ++renders;
        }
        if (second) {
            secondRenders.set_value();
            gate.wait();
        }
        std::lock_guard lock(mu);
        --under;
        return page;
    };

    std::future<platform::Result<std::string>> secondView;
    std::future<void> secondStarted = secondRenders.get_future();
    int moves = 0;
    auto nextMove = [&] {
        switch (++moves) {
            case 1: cache.keep(key, page); break;
            case 2:
                cache.keep(renderCache::keyOf("other 1"), page);
                cache.keep(renderCache::keyOf("other 2"), page);
                secondView = std::async(std::launch::async, [&] {
                    second = true;
                    return cache.page(source, render);
                });
                // Until it renders or, having found the page, is done.
                while (secondStarted.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
                       secondView.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {}
                break;
            default: break;
        }
    };
    const auto first = std::this_thread::get_id();
    cache.afterEachLook([&] {
        if (std::this_thread::get_id() == first) nextMove();
    });

    auto firstView = cache.page(source, render);
    while (moves < 2) nextMove();  // the moves a cache with fewer windows left for after
    auto thirdView = std::async(std::launch::async, [&] { return cache.page(source, render); });
    for (int i = 0; i < 10000 && cache.waiters(key) < 1 &&
                    thirdView.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready;
         ++i) {}
    open.set_value();
    for (auto* view : {&secondView, &thirdView}) {
        auto got = view->get();
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == page);
    }
    ASSERT_TRUE(firstView) << firstView.error().message();
    EXPECT_TRUE(*firstView == page);
    EXPECT_EQ(most, 1) << "the text was rendered twice at once";
    EXPECT_LE(renders, 2) << "the third caller rendered it again";
}

// A chapter's text is named by its version, and read (from the database,
// a whole large text) only when its page must be had: once for everyone
// who asks for it meanwhile, never for a name whose page is kept, and only
// under the name it was read with.
TEST(RenderCache, ANamedTextIsReadOnlyWhenItsPageMustBeHad) {
    renderCache cache(32u << 20);
    heldJobs held;
    countingRenderer r{"<p>page</p>"};
    std::map<std::string, int> reads;
    // Reads `text` under `readAs` when the caller asked for `name`.
    auto reader = [&](const std::string& name, std::string readAs, std::string text) {
        return [&reads, name, readAs, text]() -> platform::Result<renderCache::namedText> {
            ++reads[name];
            if (text.empty()) return platform::fail("chapter gone");
            return renderCache::namedText{readAs, text};
        };
    };
    struct answer {
        int calls = 0;
        std::string text;
    };
    auto ask = [&](const std::string& name, const std::string& readAs, const std::string& text, answer& a) {
        cache.requestNamed(
            name, reader(name, readAs, text), r.fn(),
            [&a](platform::Result<sharedPage> page) {
                ++a.calls;
                a.text = page ? (*page)->bytes : page.error().message();
            },
            held.fn());
    };
    auto runHeld = [&] {
        while (!held.jobs.empty()) {
            auto job = std::move(held.jobs.front());
            held.jobs.pop_front();
            job();
        }
    };

    struct Case {
        const char* what;
        std::string name, readAs, text;
        int askers;
        std::size_t jobs;    // queued for the askers together
        int reads, renders;  // of `name`, and in all, once they are answered
        std::string want;
    };
    const std::vector<Case> cases = {
        {"first views of a text", "v1", "v1", "text one", 5, 1, 1, 1, "<p>page</p>"},
        {"its name again", "v1", "v1", "text one", 3, 0, 1, 1, "<p>page</p>"},
        {"another name of the same text", "v2", "v2", "text one", 2, 1, 1, 1, "<p>page</p>"},
        {"a text changed since its name was read", "v3", "v4", "text two", 2, 1, 1, 2, "<p>page</p>"},
        {"the old name is not taken for it", "v3", "v4", "text two", 1, 1, 2, 2, "<p>page</p>"},
        {"the name it was read under", "v4", "v4", "text two", 1, 0, 0, 2, "<p>page</p>"},
        {"a text that cannot be read", "v5", "v5", "", 3, 1, 1, 2, "chapter gone"},
        {"nor is its failure kept", "v5", "v5", "", 1, 1, 2, 2, "chapter gone"},
    };
    for (const auto& c : cases) {
        std::vector<answer> answers(static_cast<std::size_t>(c.askers));
        for (auto& a : answers) ask(c.name, c.readAs, c.text, a);
        EXPECT_EQ(held.jobs.size(), c.jobs) << c.what;
        runHeld();
        EXPECT_EQ(reads[c.name], c.reads) << c.what;
        EXPECT_EQ(r.calls, c.renders) << c.what;
        for (const auto& a : answers) {
            EXPECT_EQ(a.calls, 1) << c.what;
            EXPECT_EQ(a.text, c.want) << c.what;
        }
    }
}

TEST(RenderCache, OnlyARenderOfALargeTextAsksForTheHeapToBeTrimmed) {
    const std::string text = "# Large\n\n" + std::string(2u << 20, 'w') + "\n";
    const std::size_t before = platform::memoryReturnsAsked();
    auto first = RenderChapter(text);
    ASSERT_TRUE(first) << first.error().message();
    const std::size_t afterRender = platform::memoryReturnsAsked();
    EXPECT_GT(afterRender, before);
    for (int view = 0; view < 5; ++view) {
        auto again = RenderChapter(text);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->get(), first->get());
    }
    EXPECT_EQ(platform::memoryReturnsAsked(), afterRender) << "views of a kept page asked for trims";
}

}  // namespace
}  // namespace tamsel::web::markdown
