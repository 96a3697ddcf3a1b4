#pragma once
// Rendered chapters kept by their source text, within a fixed memory budget
// and, behind it, in a store that outlives the process; each text rendered
// once however many readers ask for it at once.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"

namespace tamsel::web::markdown {

// A page as it is kept: the HTML itself, or its deflated bytes (zlib's
// format). Never changed once made, so every answer that sends it shares it.
struct keptPage {
    std::string bytes;
    std::size_t inflatedSize = 0;  // 0 when `bytes` are the page itself

    [[nodiscard]] bool deflated() const { return inflatedSize != 0; }
    [[nodiscard]] std::size_t size() const { return deflated() ? inflatedSize : bytes.size(); }
    // The page as text: a copy, or its bytes inflated.
    [[nodiscard]] platform::Result<std::string> text() const;
};
using sharedPage = std::shared_ptr<const keptPage>;

// Where pages go that the memory budget cannot hold, and where a restarted
// process finds them again. `load` answers only pages that check.
class pageStore {
public:
    virtual ~pageStore() = default;
    virtual std::optional<keptPage> load(const std::string& key) = 0;
    virtual void save(const std::string& key, const keptPage& page) = 0;
};

// Chapters are read far more often than they are written, and rendering one
// costs far more than the page around it. Entries are found by the SHA-256 of
// their source, so a chapter of several MiB costs its HTML and 32 bytes, and
// the least recently read ones go first when the budget is full. A page
// that some answer still holds is handed to the next reader too, kept or not.
class renderCache {
public:
    // What makes the page of a text the cache does not hold.
    using renderer = std::function<platform::Result<std::string>(std::string_view source)>;
    // Called once with the page of a text, or the error of its render.
    using landed = std::function<void(platform::Result<sharedPage>)>;
    // The work of loading or rendering a page, handed to whoever runs it.
    using job = std::function<void()>;
    // Runs `work` now or later, on a thread it chooses; false when it will not.
    using runner = std::function<bool(job work)>;
    // A text as read, with the name it was read under: a name that changes
    // whenever the text does (a chapter's text version), never given twice.
    struct namedText {
        std::string name;
        std::string text;
    };
    using textReader = std::function<platform::Result<namedText>()>;

    explicit renderCache(std::size_t budgetBytes, std::shared_ptr<pageStore> store = nullptr)
        : budget_(budgetBytes), store_(std::move(store)) {}

    // From now on pages are looked for in `store` and kept there (none: in memory only).
    void useStore(std::shared_ptr<pageStore> store);

    // The digest a text is kept under.
    static std::string keyOf(std::string_view source);

    // The page of `source` handed to `done`: at once when it is kept or in
    // use; else once the render under way of the same text lands (on the
    // thread that ran it); else this caller starts that render, through
    // `run`, which first looks in the store. When `run` refuses, `done` gets an
    // error and so does everyone who joined meanwhile. An error is not kept:
    // the next call renders again. `source` must live until `done` is called
    // (hold it in `owner`).
    void request(std::string_view source, std::shared_ptr<const void> owner, const renderer& render, landed done,
                 const runner& run);

    // request() for the text known as `name`, without reading it when its
    // page is kept, in use or being rendered: the name leads to the digest of
    // the text last read under it. Else `read` runs through `run` (once for
    // everyone who asks for the name meanwhile), and what it reads is had as
    // request() has it, on that thread. A failed read is handed to `done`.
    void requestNamed(const std::string& name, textReader read, const renderer& render, landed done, const runner& run);

    // request() waiting on this thread, with the render run on it too.
    platform::Result<sharedPage> shared(std::string_view source, const renderer& render);
    // shared(), as text of its own.
    platform::Result<std::string> page(std::string_view source, const renderer& render);

    // The page kept in memory or in use, or none (the store is not asked).
    [[nodiscard]] sharedPage look(const std::string& key);
    std::optional<std::string> find(const std::string& key);
    // Keeps `html` as it stands, when it costs no more than one entry's share.
    void keep(const std::string& key, const std::string& html);

    // For tests: called on the caller's thread each time a look of
    // request() or requestNamed() has let go of the cache's lock, before the
    // caller acts on what it saw, so that a test can change the cache there.
    // Set before any caller comes.
    void afterEachLook(std::function<void()> hook) { afterLook_ = std::move(hook); }

    [[nodiscard]] std::size_t bytes() const;
    // How many callers wait for the render of `key` under way (0 when none is).
    [[nodiscard]] std::size_t waiters(const std::string& key) const;

private:
    struct entry {
        std::string key;
        sharedPage page;
    };
    struct flight {
        std::vector<landed> waiting;  // those who joined it (guarded by the cache's mutex)
    };

    static std::size_t cost(std::size_t keyBytes, std::size_t dataBytes) {
        return keyBytes + dataBytes + sizeof(entry) + sizeof(keptPage) + 64;
    }
    static std::size_t cost(const entry& e) { return cost(e.key.size(), e.page->bytes.size()); }
    // One entry may take half the budget, so that a large chapter and the
    // smaller ones read beside it stay kept together.
    [[nodiscard]] bool withinShare(std::size_t keyBytes, std::size_t dataBytes) const {
        return cost(keyBytes, dataBytes) <= budget_ / 2;
    }
    // The page as it is best kept: as it stands within the share, else deflated.
    [[nodiscard]] sharedPage made(const std::string& key, std::string html) const;
    // The render's job: the store's page, else a fresh one, which the store then keeps.
    platform::Result<sharedPage> loadOrRender(const std::string& key, std::string_view source, const renderer& render,
                                              pageStore* store) const;
    // Under the lock: hands `done` the kept page of `key`, or has it wait for
    // the render of `key` under way, and lets go of the lock; false (still
    // locked, `done` untouched) when neither is there.
    bool joinedLocked(std::unique_lock<std::mutex>& lock, const std::string& key, landed& done);
    void requestKeyed(std::string key, std::string_view source, std::shared_ptr<const void> owner,
                      const renderer& render, landed done, const runner& run);
    void land(const std::string& key, const platform::Result<sharedPage>& outcome);
    // Ends the read of `name` under way: its waiters get `outcome`.
    void landRead(const std::string& name, const platform::Result<sharedPage>& outcome);
    // Ends the flight of `key` in `flights` (under the lock): those who waited for it.
    static std::vector<landed> takeWaiters(std::unordered_map<std::string, flight>& flights, const std::string& key);
    void looked() const {
        if (afterLook_) afterLook_();
    }

    sharedPage lookLocked(const std::string& key);
    void insertLocked(const std::string& key, const sharedPage& page);

    const std::size_t budget_;
    mutable std::mutex mu_;
    std::shared_ptr<pageStore> store_;
    std::list<entry> order_;  // most recently read first
    std::unordered_map<std::string_view, std::list<entry>::iterator> byKey_;
    std::size_t bytes_ = 0;
    std::unordered_map<std::string, std::weak_ptr<const keptPage>> inUse_;  // pages handed out
    std::unordered_map<std::string, flight> flights_;                       // texts being rendered
    // Names of texts and the digest of what was last read under each; cleared
    // when it holds kNamesKept, which costs a read of each text named again.
    static constexpr std::size_t kNamesKept = 1 << 14;
    std::unordered_map<std::string, std::string> names_;
    std::unordered_map<std::string, flight> reads_;  // names whose text is being read
    std::function<void()> afterLook_;
};

}  // namespace tamsel::web::markdown
