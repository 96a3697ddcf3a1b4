/*
 * Keeps a mirror run's files in a folder whose flock tells a live run from a killed one. The
 * kernel drops the lock when its owner dies, so removeLeftoverSpools takes a lock it can get as
 * proof that the run is over, hands the journal to the callback and then deletes the folder. While
 * the run lives, store and record fill the folder, and the destructor deletes it before giving up
 * the lock. removeUnnamedFiles cleans folders of stored files in a similar walk, but decides file
 * by file.
 */
#include "services/mirror_spool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <utility>

#include "services/files.hpp"

namespace tamsel::services {

using platform::Result;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view spoolPrefix = "tamsel-mirror-";
constexpr std::string_view journalName = "journal";

// The journal of a spool, "" when it holds none.
std::string journalOf(const std::string& dir) {
    std::ifstream in(fs::path(dir) / std::string(journalName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder's lock, taken without waiting: held means a live run owns it.
Result<int> lockFolder(const std::string& dir) {
    // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
    // descriptor and keep the folder locked after this process ended.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return platform::fail(systemError("open", dir, errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return platform::fail(systemError("lock", dir, err));
    }
    // The open descriptor is the lock, so the caller must keep it and close it exactly when the
    // folder may be given up.
    return fd;
}

}  // namespace

Result<Spool> Spool::create(const std::string& tempDir) {
    TRY(makeDirectories(tempDir));
    std::string dir = (fs::path(tempDir) / (std::string(spoolPrefix) + "XXXXXX")).string();
    if (::mkdtemp(dir.data()) == nullptr) return platform::fail(systemError("mkdtemp", dir, errno));
    auto lock = lockFolder(dir);
    if (!lock) {
        ::rmdir(dir.c_str());
        return platform::fail(lock.error());
    }
    return Spool(*lock, std::move(dir));
}

// The -1 left behind makes the moved-from destructor return early, so the folder is removed once,
// by the new owner.
Spool::Spool(Spool&& o) noexcept : lockFd_(std::exchange(o.lockFd_, -1)), dir_(std::move(o.dir_)), next_(o.next_) {}

Spool::~Spool() {
    if (lockFd_ < 0) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
    ::close(lockFd_);
}

Result<std::string> Spool::store(const std::function<Result<void>(int fd, const std::string& partial)>& fill) {
    // The names are plain numbers ("0", "1"), which cannot collide with "journal". The counter
    // moves on even when the fill fails.
    std::string path = (fs::path(dir_) / std::to_string(next_++)).string();
    TRY(storeFile(path, fill, 0600));
    return path;
}

Result<void> Spool::record(std::string_view journal) const {
    return storeFile((fs::path(dir_) / std::string(journalName)).string(), journal);
}

Result<int> removeLeftoverSpools(const std::string& tempDir, const Recover& recover) {
    std::error_code ec;
    fs::directory_iterator it(tempDir, ec);
    if (ec == std::errc::no_such_file_or_directory) return 0;
    if (ec) return platform::fail(systemError("read folder", tempDir, ec.value()));
    int removed = 0;
    std::optional<platform::Error> unrecovered;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->path().filename().string().starts_with(spoolPrefix)) continue;
        std::string path = it->path().string();
        // Stays empty for an entry that carries the prefix but is no folder; such an entry is
        // deleted without lock or recovery.
        std::optional<int> lock;
        if (it->is_directory(ec)) {
            auto held = lockFolder(path);
            if (!held) continue;  // a live run's, or gone meanwhile
            lock = *held;
            // The lock is held from before this read until the folder is gone, so two processes
            // starting together do not both recover the same run.
            if (auto journal = journalOf(path); recover && !journal.empty()) {
                if (auto done = recover(journal); !done) {
                    ::close(*lock);
                    if (!unrecovered) unrecovered = done.error();
                    continue;
                }
            }
        }
        fs::remove_all(path, ec);
        if (lock) ::close(*lock);
        if (ec) return platform::fail(systemError("remove", path, ec.value()));
        ++removed;
    }
    // A failed increment turns the iterator into the end iterator, so the loop ends normally and
    // only ec tells the difference.
    if (ec) return platform::fail(systemError("read folder", tempDir, ec.value()));  // the walk broke off
    if (unrecovered) return platform::fail(unrecovered->wrap("recover a killed mirror run"));
    return removed;
}

Result<int> removeUnnamedFiles(const std::string& dir, const NamedByRow& named) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec == std::errc::no_such_file_or_directory) return 0;
    if (ec) return platform::fail(systemError("read folder", dir, ec.value()));
    int removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string path = it->path().string();
        std::string name = it->path().filename().string();
        // Partial files are judged by whether a writer holds them, before any row is asked about.
        // For other names a failing lookup ends the walk, so a file is not deleted on an
        // unanswered question.
        if (name.ends_with(kPartialSuffix)) {
            if (partialInUse(path)) continue;  // another process on this data directory is writing it
        } else if (TRY(named(name))) {
            continue;
        }
        TRY(removeFileIfExists(path));
        ++removed;
    }
    if (ec) return platform::fail(systemError("read folder", dir, ec.value()));
    return removed;
}

}  // namespace tamsel::services
