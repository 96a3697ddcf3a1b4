#include "web/markdown/render_cache.hpp"

#include "platform/crypto.hpp"

namespace tamsel::web::markdown {

std::string renderCache::keyOf(std::string_view source) { return platform::sha256(source); }

std::optional<std::string> renderCache::find(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = byKey_.find(key);
    if (it == byKey_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->html;
}

void renderCache::keep(const std::string& key, const std::string& html) {
    entry e{key, html};
    const std::size_t size = cost(e);
    // One entry may take half the budget, so that a large chapter and the
    // smaller ones read beside it stay kept together.
    if (size > budget_ / 2) return;
    std::lock_guard lock(mu_);
    if (byKey_.contains(key)) return;
    while (!order_.empty() && bytes_ + size > budget_) {
        bytes_ -= cost(order_.back());
        byKey_.erase(order_.back().key);
        order_.pop_back();
    }
    order_.push_front(std::move(e));
    byKey_.emplace(order_.front().key, order_.begin());
    bytes_ += size;
}

std::size_t renderCache::bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

}  // namespace tamsel::web::markdown
