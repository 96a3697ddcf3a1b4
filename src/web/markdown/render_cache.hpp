#pragma once
// Rendered chapters kept by their source text, within a fixed memory budget,
// and each text rendered once however many readers ask for it at once.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"

namespace tamsel::web::markdown {

// Chapters are read far more often than they are written, and rendering one
// costs far more than the page around it. Entries are found by the SHA-256 of
// their source, so a chapter of several MiB costs its HTML and 32 bytes, and
// the least recently read ones go first when the budget is full.
class renderCache {
public:
    // What makes the page of a text the cache does not hold.
    using renderer = std::function<platform::Result<std::string>(std::string_view source)>;

    explicit renderCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

    // The digest a text is kept under.
    static std::string keyOf(std::string_view source);

    // The page of `source`: the one kept, else the one `render` makes, which is
    // then kept (as it stands, or deflated when it is over one entry's share).
    // Whoever asks for a text while it is being rendered waits for that render
    // and gets what it gave, its page or its error; a render holds no one
    // asking for another text. An error is not kept: the next call renders again.
    platform::Result<std::string> page(std::string_view source, const renderer& render);

    std::optional<std::string> find(const std::string& key);
    // Keeps `html` as it stands, when it costs no more than one entry's share.
    void keep(const std::string& key, const std::string& html);

    [[nodiscard]] std::size_t bytes() const;
    // How many callers wait for the render of `key` under way (0 when none is).
    [[nodiscard]] std::size_t waiters(const std::string& key) const;

private:
    struct entry {
        std::string key;
        std::shared_ptr<const std::string> data;  // the page, or its deflated bytes
        std::size_t inflatedSize = 0;             // 0 when data is the page itself
    };
    struct flight;

    static std::size_t cost(std::size_t keyBytes, std::size_t dataBytes) {
        return keyBytes + dataBytes + sizeof(entry) + 64;
    }
    static std::size_t cost(const entry& e) { return cost(e.key.size(), e.data->size()); }
    // One entry may take half the budget, so that a large chapter and the
    // smaller ones read beside it stay kept together.
    [[nodiscard]] bool withinShare(std::size_t keyBytes, std::size_t dataBytes) const {
        return cost(keyBytes, dataBytes) <= budget_ / 2;
    }
    [[nodiscard]] bool withinShare(const entry& e) const { return withinShare(e.key.size(), e.data->size()); }
    static entry plain(const std::string& key, std::string html);
    static std::optional<entry> deflated(const std::string& key, std::string_view html);
    static std::optional<std::string> opened(const entry& e);

    std::optional<entry> lookupLocked(const std::string& key);
    void insertLocked(entry e);
    void forgetLocked(const std::string& key);

    const std::size_t budget_;
    mutable std::mutex mu_;
    std::list<entry> order_;  // most recently read first
    std::unordered_map<std::string_view, std::list<entry>::iterator> byKey_;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::shared_ptr<flight>> flights_;  // texts being rendered
};

}  // namespace tamsel::web::markdown
