/*
 * Keeps rendered pages on disk, each file carrying what is needed to check it. Save puts a header
 * before the deflated bytes; Load takes the header apart again and answers a page only if version
 * and digest agree, so a caller sees either a whole page or none. One background thread deletes
 * pages no longer wanted, woken by Save through a counter. The mutex guards just that counter and
 * the stop flag; the files are read and written without it.
 */
#include "services/page_store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "services/files.hpp"

namespace tamsel::services {
namespace {

// "tamsel-page 1\n", the version line, the page's size (decimal, a line),
// the deflated bytes' SHA-256 (32 bytes), then those bytes.
constexpr std::string_view kMagic = "tamsel-page 1\n";
constexpr std::size_t kDigestBytes = 32;

// Answers nullopt when the file cannot be opened or yields fewer bytes than fstat promised. An
// empty file gives an empty string, which Load then treats as damaged.
std::optional<std::string> readWhole(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && st.st_size >= 0) {
        std::string data(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < data.size()) {
            ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got == data.size()) out = std::move(data);
    }
    ::close(fd);
    return out;
}

// The digest a file name stands for, when it is one of the store's pages.
std::optional<std::string> keyOfName(std::string_view name) {
    // Two digits make a byte, so a page's name has 64 characters; "a7" gives 10 * 16 + 7 = 167.
    // Upper-case digits are refused, as are "." and "..", which keeps Sweep away from them.
    if (name.size() != 2 * kDigestBytes) return std::nullopt;
    std::string key(kDigestBytes, '\0');
    for (std::size_t i = 0; i < kDigestBytes; ++i) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int hi = nibble(name[2 * i]), lo = nibble(name[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        key[i] = static_cast<char>(hi * 16 + lo);
    }
    return key;
}

}  // namespace

platform::Result<std::unique_ptr<PageStore>> PageStore::Open(std::string dir, std::string version) {
    TRY(makeDirectories(dir));
    return std::unique_ptr<PageStore>(new PageStore(std::move(dir), std::move(version)));
}

// Needed although sweeper_ is a jthread: its own destructor would only request a stop through the
// token, which the loop does not look at, and then wait for a thread asleep on cv_.
PageStore::~PageStore() { StopSweeps(); }

void PageStore::StopSweeps() {
    {
        // Set under the mutex so that the sweeper cannot check the flag, miss the notification and
        // then fall asleep. The flag is not set back.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    if (sweeper_.joinable()) sweeper_.join();
}

std::string PageStore::pathOf(std::string_view key) const { return dir_ + "/" + platform::hexEncode(key); }

std::string PageStore::header(std::size_t size, std::string_view deflated) const {
    std::string out(kMagic);
    out.append(version_).append("\n").append(std::to_string(size)).append("\n");
    out.append(platform::sha256(deflated));
    return out;
}

std::optional<PageStore::Page> PageStore::Load(std::string_view key) const {
    const std::string path = pathOf(key);
    auto data = readWhole(path);
    if (!data) return std::nullopt;
    std::string_view rest = *data;
    // Cuts the next line off rest, without its newline. It is called just three times, because the
    // digest after the header is raw bytes and may hold newlines itself.
    auto line = [&rest]() -> std::optional<std::string_view> {
        auto nl = rest.find('\n');
        if (nl == std::string_view::npos) return std::nullopt;
        auto l = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        return l;
    };
    auto magic = line();
    auto version = line();
    auto sizeText = line();
    std::size_t size = 0;
    // Fewer than 20 digits means at most 19, and the largest such number, 10^19 - 1, still fits 64
    // bits.
    const bool framed = magic && *magic == kMagic.substr(0, kMagic.size() - 1) && version && sizeText &&
                        !sizeText->empty() && sizeText->size() < 20 && rest.size() >= kDigestBytes;
    if (framed)
        for (char c : *sizeText) size = c >= '0' && c <= '9' ? size * 10 + static_cast<std::size_t>(c - '0') : 0;
    if (framed && *version != version_) return std::nullopt;  // another version's: rendered and saved over
    const std::string_view digest = framed ? rest.substr(0, kDigestBytes) : std::string_view{};
    const std::string_view deflated = framed ? rest.substr(kDigestBytes) : std::string_view{};
    // Reached only for this version's files or unframed ones: an intact page of another version
    // has already returned above and stays on disk until Save replaces it or Sweep removes it.
    if (!framed || size == 0 || platform::sha256(deflated) != digest) {
        platform::log::warn("removing damaged page file", {{"path", path}});
        (void)removeFileIfExists(path);
        return std::nullopt;
    }
    return Page{std::string(deflated), size};
}

platform::Result<void> PageStore::Save(std::string_view key, std::string_view deflated, std::size_t size) {
    const std::string path = pathOf(key);
    const std::string head = header(size, deflated);
    TRY(storeFile(path, [&](int fd, const std::string& partial) -> platform::Result<void> {
        TRY(writeAll(fd, head, partial));
        return writeAll(fd, deflated, partial);
    }));
    bool sweep = false;
    {
        std::lock_guard lock(mu_);
        // True for the 64th save and for each later one until the sweeper sets the counter back,
        // so a save made during a long sweep still counts towards the next.
        sweep = ++savedSinceSweep_ >= kSweepEvery;
    }
    if (sweep) cv_.notify_all();
    return platform::ok();
}

platform::Result<std::size_t> PageStore::Sweep(const std::unordered_set<std::string>& live, std::time_t listedAt) {
    DIR* d = ::opendir(dir_.c_str());
    if (!d) return platform::fail(systemError("opendir", dir_, errno));
    // All names are collected before anything is deleted, so the folder does not change under
    // readdir through this loop's own removals.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    std::size_t removed = 0;
    for (const auto& name : names) {
        auto key = keyOfName(name);
        const std::string path = dir_ + "/" + name;
        if (key && live.contains(*key)) {
            // Kept, unless it is another version's (read only its head for that).
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            // The marker takes 14 bytes and the newline after the version one, so 256 bytes hold a
            // version of up to 241 bytes; a longer one would never match here.
            char head[256];
            ssize_t n = ::pread(fd, head, sizeof head, 0);
            ::close(fd);
            const std::string want = std::string(kMagic) + version_ + "\n";
            if (n >= static_cast<ssize_t>(want.size()) && std::string_view(head, want.size()) == want) continue;
        } else if (!key) {
            continue;  // partial files are storeFile's; nothing else is written here
        }
        struct stat st {};
        // Times are in whole seconds, hence the second of margin: with listedAt 1000 a file from
        // 999 is kept and one from 998 may go.
        if (::stat(path.c_str(), &st) != 0 || st.st_mtime >= listedAt - 1) continue;  // maybe newer than the list
        if (removeFileIfExists(path)) ++removed;
    }
    return removed;
}

void PageStore::SweepInBackground(LiveKeys live) {
    sweeper_ = std::jthread([this, live = std::move(live)](std::stop_token) {
        for (;;) {
            // Taken before live() runs. Taken after it, a page saved while the list was being made
            // could look older than the list and be deleted.
            const std::time_t listedAt = ::time(nullptr);
            if (auto keys = live()) {
                if (auto removed = Sweep(*keys, listedAt); !removed)
                    platform::log::warn("sweeping page files", {{"error", removed.error()}});
            } else {
                platform::log::warn("listing chapter texts for the page files", {{"error", keys.error()}});
            }
            std::unique_lock lock(mu_);
            // The first sweep runs before any wait. A failed listing or sweep is not retried at
            // once but waits here for enough saves like a successful one.
            cv_.wait(lock, [this] { return stopping_ || savedSinceSweep_ >= kSweepEvery; });
            if (stopping_) return;
            savedSinceSweep_ = 0;
        }
    });
}

}  // namespace tamsel::services
