#include "web/markdown/render_cache.hpp"

#include <condition_variable>

#include "platform/crypto.hpp"
#include "platform/deflate.hpp"

namespace tamsel::web::markdown {

// One text being rendered: its first caller renders it, the others wait here.
struct renderCache::flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    platform::Result<std::shared_ptr<const std::string>> outcome;
    std::size_t waiters = 0;  // guarded by the cache's mutex

    void finish(platform::Result<std::shared_ptr<const std::string>> o) {
        {
            std::lock_guard lock(mu);
            outcome = std::move(o);
            done = true;
        }
        cv.notify_all();
    }
    platform::Result<std::string> wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [this] { return done; });
        if (!outcome) return platform::fail(outcome.error());
        return std::string(**outcome);
    }
};

std::string renderCache::keyOf(std::string_view source) { return platform::sha256(source); }

renderCache::entry renderCache::plain(const std::string& key, std::string html) {
    html.shrink_to_fit();  // what the budget counts is what it holds
    return {key, std::make_shared<const std::string>(std::move(html)), 0};
}

std::optional<renderCache::entry> renderCache::deflated(const std::string& key, std::string_view html) {
    if (html.empty()) return std::nullopt;
    auto packed = platform::deflateBytes(html);
    if (!packed) return std::nullopt;
    return entry{key, std::make_shared<const std::string>(std::move(*packed)), html.size()};
}

std::optional<std::string> renderCache::opened(const entry& e) {
    if (e.inflatedSize == 0) return *e.data;
    auto html = platform::inflateBytes(*e.data, e.inflatedSize);
    if (!html) return std::nullopt;
    return std::move(*html);
}

std::optional<renderCache::entry> renderCache::lookupLocked(const std::string& key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return *it->second;
}

void renderCache::insertLocked(entry e) {
    if (byKey_.contains(e.key)) return;
    const std::size_t size = cost(e);
    while (!order_.empty() && bytes_ + size > budget_) {
        bytes_ -= cost(order_.back());
        byKey_.erase(order_.back().key);
        order_.pop_back();
    }
    order_.push_front(std::move(e));
    byKey_.emplace(order_.front().key, order_.begin());
    bytes_ += size;
}

void renderCache::forgetLocked(const std::string& key) {
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return;
    bytes_ -= cost(*it->second);
    order_.erase(it->second);
    byKey_.erase(it);
}

std::optional<std::string> renderCache::find(const std::string& key) {
    std::unique_lock lock(mu_);
    auto kept = lookupLocked(key);
    lock.unlock();
    // Copied and inflated outside the lock: a large page holds no one else.
    if (!kept) return std::nullopt;
    auto html = opened(*kept);
    if (html) return html;
    lock.lock();
    forgetLocked(key);
    return std::nullopt;
}

void renderCache::keep(const std::string& key, const std::string& html) {
    entry e = plain(key, html);
    if (!withinShare(e)) return;
    std::lock_guard lock(mu_);
    insertLocked(std::move(e));
}

platform::Result<std::string> renderCache::page(std::string_view source, const renderer& render) {
    const std::string key = keyOf(source);
    if (auto html = find(key)) return std::move(*html);

    std::shared_ptr<flight> mine;
    {
        std::unique_lock lock(mu_);
        if (auto it = flights_.find(key); it != flights_.end()) {
            std::shared_ptr<flight> theirs = it->second;
            ++theirs->waiters;
            lock.unlock();
            return theirs->wait();
        }
        // Kept while this caller was between its look and the lock.
        if (byKey_.contains(key)) {
            lock.unlock();
            if (auto html = find(key)) return std::move(*html);
            lock.lock();
        }
        mine = std::make_shared<flight>();
        flights_.emplace(key, mine);
    }

    // Whatever way this render ends, its flight ends with it, so no waiter stays stuck.
    struct landing {
        renderCache& cache;
        const std::string& key;
        std::shared_ptr<flight> f;
        std::optional<entry> kept;
        platform::Result<std::shared_ptr<const std::string>> outcome = platform::fail("render abandoned");
        ~landing() {
            std::size_t waiters = 0;
            {
                std::lock_guard lock(cache.mu_);
                if (kept) cache.insertLocked(std::move(*kept));
                cache.flights_.erase(key);
                waiters = f->waiters;
            }
            // From here on nobody new joins; only those already waiting need the outcome.
            f->finish(waiters > 0 ? std::move(outcome) : platform::fail("no one waits"));
        }
    } land{*this, key, mine, std::nullopt};

    auto rendered = render(source);
    if (!rendered) {
        land.outcome = platform::fail(rendered.error());
        return platform::fail(std::move(rendered).error());
    }
    std::shared_ptr<const std::string> html;
    if (withinShare(key.size(), rendered->size())) {
        entry e = plain(key, std::move(*rendered));
        html = e.data;
        land.kept = std::move(e);
    } else {
        // Not fitted to its size first: only its deflated bytes are kept.
        html = std::make_shared<const std::string>(std::move(*rendered));
        if (auto packed = deflated(key, *html); packed && withinShare(*packed)) land.kept = std::move(*packed);
    }
    land.outcome = html;
    return std::string(*html);
}

std::size_t renderCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

std::size_t renderCache::waiters(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second->waiters;
}

}  // namespace tamsel::web::markdown
