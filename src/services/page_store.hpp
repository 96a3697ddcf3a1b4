#pragma once
// Rendered chapter pages kept as files under the data directory's `pages/`,
// so that a text is rendered once however often the process restarts and
// however little of it the memory cache holds.

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "platform/error.hpp"

namespace tamsel::services {

// One file per text, named by the hex SHA-256 of the text. A file holds the
// version of what rendered it, the page's size and the SHA-256 of its deflated
// bytes: a page of another version is not this version's, and a file that
// does not check is removed and rendered again. Nothing else names these
// files, so a backup may leave them out: a missing page is rendered again.
class PageStore {
public:
    struct Page {
        std::string deflated;  // zlib's format
        std::size_t size = 0;  // inflated
    };
    // The digests (raw, 32 bytes) of the texts whose pages are still wanted.
    using LiveKeys = std::function<platform::Result<std::unordered_set<std::string>>()>;

    // `dir` is made when missing; `version` names what renders the pages.
    static platform::Result<std::unique_ptr<PageStore>> Open(std::string dir, std::string version);
    ~PageStore();
    PageStore(const PageStore&) = delete;
    PageStore& operator=(const PageStore&) = delete;

    // The page kept for the text of digest `key`, when it checks.
    [[nodiscard]] std::optional<Page> Load(std::string_view key) const;
    platform::Result<void> Save(std::string_view key, std::string_view deflated, std::size_t size);

    // Removes every page whose text `live` does not name (and those of other
    // versions), but none written since `listedAt`, when `live` was listed:
    // its text may be newer than the list. Answers how many went.
    platform::Result<std::size_t> Sweep(const std::unordered_set<std::string>& live, std::time_t listedAt);
    // Sweeps on a thread of its own now, and again after every kSweepEvery
    // pages saved, with the digests `live` answers at that time.
    void SweepInBackground(LiveKeys live);
    static constexpr std::size_t kSweepEvery = 64;
    // Ends the sweeps (waiting for one under way): before the database closes.
    void StopSweeps();

    [[nodiscard]] const std::string& dir() const { return dir_; }

private:
    PageStore(std::string dir, std::string version) : dir_(std::move(dir)), version_(std::move(version)) {}
    [[nodiscard]] std::string pathOf(std::string_view key) const;
    [[nodiscard]] std::string header(std::size_t size, std::string_view deflated) const;

    const std::string dir_;
    const std::string version_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t savedSinceSweep_ = 0;
    bool stopping_ = false;
    std::jthread sweeper_;
};

}  // namespace tamsel::services
