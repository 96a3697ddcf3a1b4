#pragma once
// Rendered chapters kept by their source text, within a fixed memory budget.

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tamsel::web::markdown {

// Chapters are read far more often than they are written, and rendering one
// costs far more than the page around it. Entries are found by the SHA-256 of
// their source, so a chapter of several MiB costs its HTML and 32 bytes, and
// the least recently read ones go first when the budget is full.
class renderCache {
public:
    explicit renderCache(std::size_t budgetBytes) : budget_(budgetBytes) {}

    // The digest a text is kept under.
    static std::string keyOf(std::string_view source);

    std::optional<std::string> find(const std::string& key);
    void keep(const std::string& key, const std::string& html);

    [[nodiscard]] std::size_t bytes() const;

private:
    struct entry {
        std::string key, html;
    };
    std::size_t cost(const entry& e) const { return e.key.size() + e.html.size() + sizeof(entry) + 64; }

    const std::size_t budget_;
    mutable std::mutex mu_;
    std::list<entry> order_;  // most recently read first
    std::unordered_map<std::string_view, std::list<entry>::iterator> byKey_;
    std::size_t bytes_ = 0;
};

}  // namespace tamsel::web::markdown
