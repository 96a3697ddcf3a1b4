#include "web/markdown/render_cache.hpp"

#include <future>

#include "platform/crypto.hpp"
#include "platform/deflate.hpp"

namespace tamsel::web::markdown {

platform::Result<std::string> keptPage::text() const {
    if (!deflated()) return bytes;
    return platform::inflateBytes(bytes, inflatedSize);
}

std::string renderCache::keyOf(std::string_view source) { return platform::sha256(source); }

sharedPage renderCache::made(const std::string& key, std::string html) const {
    if (withinShare(key.size(), html.size()) || html.empty()) {
        html.shrink_to_fit();  // what the budget counts is what it holds
        return std::make_shared<const keptPage>(keptPage{std::move(html), 0});
    }
    // Not fitted to its size first: only its deflated bytes are kept.
    auto packed = platform::deflateBytes(html);
    if (!packed || packed->size() >= html.size()) return std::make_shared<const keptPage>(keptPage{std::move(html), 0});
    return std::make_shared<const keptPage>(keptPage{std::move(*packed), html.size()});
}

sharedPage renderCache::lookLocked(const std::string& key) {
    if (auto it = byKey_.find(key); it != byKey_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->page;
    }
    if (auto it = inUse_.find(key); it != inUse_.end()) {
        if (auto page = it->second.lock()) return page;
        inUse_.erase(it);
    }
    return nullptr;
}

void renderCache::insertLocked(const std::string& key, const sharedPage& page) {
    // However it is kept, the next reader shares it while anyone holds it.
    inUse_.insert_or_assign(key, page);
    if (byKey_.contains(key) || !withinShare(key.size(), page->bytes.size())) return;
    const std::size_t size = cost(key.size(), page->bytes.size());
    while (!order_.empty() && bytes_ + size > budget_) {
        bytes_ -= cost(order_.back());
        byKey_.erase(order_.back().key);
        order_.pop_back();
    }
    order_.push_front(entry{key, page});
    byKey_.emplace(order_.front().key, order_.begin());
    bytes_ += size;
    // Pages nobody holds any more leave the list of those in use.
    if (inUse_.size() > 2 * byKey_.size() + 64)
        std::erase_if(inUse_, [](const auto& kv) { return kv.second.expired(); });
}

void renderCache::useStore(std::shared_ptr<pageStore> store) {
    std::lock_guard lock(mu_);
    store_ = std::move(store);
}

platform::Result<sharedPage> renderCache::loadOrRender(const std::string& key, std::string_view source,
                                                       const renderer& render, pageStore* store) const {
    if (store)
        if (auto stored = store->load(key)) {
            // Kept deflated there; within the share it is kept as it stands here.
            if (stored->deflated() && withinShare(key.size(), stored->inflatedSize))
                if (auto html = stored->text()) return made(key, std::move(*html));
            return std::make_shared<const keptPage>(std::move(*stored));
        }
    auto rendered = render(source);
    if (!rendered) return platform::fail(std::move(rendered).error());
    sharedPage page = made(key, std::move(*rendered));
    if (store && page->size() > 0) store->save(key, *page);
    return page;
}

std::vector<renderCache::landed> renderCache::takeWaiters(std::unordered_map<std::string, flight>& flights,
                                                          const std::string& key) {
    std::vector<landed> waiting;
    if (auto it = flights.find(key); it != flights.end()) {
        waiting = std::move(it->second.waiting);
        flights.erase(it);
    }
    return waiting;
}

void renderCache::land(const std::string& key, const platform::Result<sharedPage>& outcome) {
    std::vector<landed> waiting;
    {
        std::lock_guard lock(mu_);
        if (outcome) insertLocked(key, *outcome);
        waiting = takeWaiters(flights_, key);
    }
    // From here on nobody new joins; only those already waiting need the outcome.
    for (auto& done : waiting) done(outcome);
}

void renderCache::landRead(const std::string& name, const platform::Result<sharedPage>& outcome) {
    std::vector<landed> waiting;
    {
        std::lock_guard lock(mu_);
        waiting = takeWaiters(reads_, name);
    }
    for (auto& done : waiting) done(outcome);
}

namespace {

// Whatever way a job ends, run or dropped, its flight ends with it, so no waiter stays stuck.
template <class End>
struct landing {
    End end;
    bool over = false;
    explicit landing(End e) : end(std::move(e)) {}
    landing(const landing&) = delete;
    landing& operator=(const landing&) = delete;
    ~landing() { finish(platform::fail("render abandoned")); }
    void finish(const platform::Result<sharedPage>& outcome) {
        if (over) return;
        over = true;
        end(outcome);
    }
};

template <class End>
std::shared_ptr<landing<End>> landingOf(End end) {
    return std::make_shared<landing<End>>(std::move(end));
}

// Runs the work on the thread that asks: for work already on a runner's thread.
bool runHere(const renderCache::job& work) {
    work();
    return true;
}

}  // namespace

bool renderCache::joinedLocked(std::unique_lock<std::mutex>& lock, const std::string& key, landed& done) {
    if (sharedPage page = lookLocked(key)) {
        lock.unlock();
        looked();
        done(std::move(page));
        return true;
    }
    if (auto it = flights_.find(key); it != flights_.end()) {
        it->second.waiting.push_back(std::move(done));
        lock.unlock();
        looked();
        return true;
    }
    return false;
}

void renderCache::request(std::string_view source, std::shared_ptr<const void> owner, const renderer& render,
                          landed done, const runner& run) {
    requestKeyed(keyOf(source), source, std::move(owner), render, std::move(done), run);
}

void renderCache::requestKeyed(std::string key, std::string_view source, std::shared_ptr<const void> owner,
                               const renderer& render, landed done, const runner& run) {
    std::shared_ptr<pageStore> store;
    {
        // One look under one lock: a text is kept, under way or this caller's to render.
        std::unique_lock lock(mu_);
        if (joinedLocked(lock, key, done)) return;
        flights_[key].waiting.push_back(std::move(done));
        store = store_;
    }
    looked();
    auto land = landingOf([this, key](const platform::Result<sharedPage>& outcome) { this->land(key, outcome); });
    const bool started = run([this, land, key, source, owner = std::move(owner), render, store = std::move(store)] {
        land->finish(loadOrRender(key, source, render, store.get()));
    });
    if (!started) land->finish(platform::fail("too many renders under way"));
}

void renderCache::requestNamed(const std::string& name, textReader read, const renderer& render, landed done,
                               const runner& run) {
    {
        // As in requestKeyed: one look under one lock, here through the name.
        std::unique_lock lock(mu_);
        if (auto known = names_.find(name); known != names_.end() && joinedLocked(lock, known->second, done)) return;
        auto [it, first] = reads_.try_emplace(name);
        it->second.waiting.push_back(std::move(done));
        if (!first) {
            lock.unlock();
            looked();
            return;
        }
    }
    looked();
    auto land = landingOf([this, name](const platform::Result<sharedPage>& outcome) { landRead(name, outcome); });
    const bool started = run([this, land, read = std::move(read), render] {
        auto text = read();
        if (!text) return land->finish(platform::fail(std::move(text).error()));
        auto owner = std::make_shared<const std::string>(std::move(text->text));
        std::string key = keyOf(*owner);
        {
            // Only the name the text was read under names it: a text changed
            // since the caller's look is another name's.
            std::lock_guard lock(mu_);
            if (names_.size() >= kNamesKept) names_.clear();
            names_.insert_or_assign(std::move(text->name), key);
        }
        // Kept, under way or rendered here, as for any caller of the text; this thread is the runner's already.
        const std::string_view source = *owner;
        requestKeyed(
            std::move(key), source, owner, render, [land](platform::Result<sharedPage> page) { land->finish(page); },
            runHere);
    });
    if (!started) land->finish(platform::fail("too many renders under way"));
}

platform::Result<sharedPage> renderCache::shared(std::string_view source, const renderer& render) {
    std::promise<platform::Result<sharedPage>> got;
    auto answer = got.get_future();
    request(
        source, nullptr, render, [&got](platform::Result<sharedPage> page) { got.set_value(std::move(page)); },
        [](job work) {
            work();
            return true;
        });
    return answer.get();
}

platform::Result<std::string> renderCache::page(std::string_view source, const renderer& render) {
    auto page = TRY(shared(source, render));
    return page->text();
}

sharedPage renderCache::look(const std::string& key) {
    std::lock_guard lock(mu_);
    return lookLocked(key);
}

std::optional<std::string> renderCache::find(const std::string& key) {
    sharedPage page = look(key);
    if (!page) return std::nullopt;
    auto html = page->text();
    if (!html) return std::nullopt;
    return std::move(*html);
}

void renderCache::keep(const std::string& key, const std::string& html) {
    if (!withinShare(key.size(), html.size())) return;
    auto page = std::make_shared<const keptPage>(keptPage{html, 0});
    std::lock_guard lock(mu_);
    insertLocked(key, page);
}

std::size_t renderCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::size_t renderCache::waiters(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    // The first in the list is the one who started the render.
    return it == flights_.end() || it->second.waiting.empty() ? 0 : it->second.waiting.size() - 1;
}

}  // namespace tamsel::web::markdown
