#pragma once
// Where a mirror run keeps what it fetched until it is written: a folder of its
// own, "tamsel-mirror-XXXXXX" in the mirror's temporary folder, locked for as
// long as the run holds it and removed with everything in it when the run
// ends. A run that was killed leaves its folder behind unlocked; the next start
// removes it (removeLeftoverSpools) and leaves the folders of live runs, also
// those of another process on the same data directory, alone.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::services {

class Spool {
public:
    // A new locked folder in `tempDir`, which is created when missing.
    [[nodiscard]] static platform::Result<Spool> create(const std::string& tempDir);

    Spool(Spool&& o) noexcept;
    Spool& operator=(Spool&&) = delete;
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool();  // removes the folder and its files, then lets go of the lock

    // A new file (owner only) in the folder, stored whole by `fill` or not at
    // all (storeFile); answers its path.
    [[nodiscard]] platform::Result<std::string> store(
        const std::function<platform::Result<void>(int fd, const std::string& partial)>& fill);

    // Replaces the run's journal, whole (storeFile): what a start that finds
    // the spool of a killed run must undo or finish (removeLeftoverSpools).
    [[nodiscard]] platform::Result<void> record(std::string_view journal) const;

private:
    Spool(int lockFd, std::string dir) : lockFd_(lockFd), dir_(std::move(dir)) {}

    int lockFd_;
    std::string dir_;
    std::uint64_t next_ = 0;
};

// Undoes or finishes what the run of a journal wrote locally.
using Recover = std::function<platform::Result<void>(const std::string& journal)>;

// Removes the spools of runs that no longer hold them, and nothing else (only
// entries named "tamsel-mirror-*" in `tempDir`), each after `recover` has
// dealt with its journal, if it holds one; a spool whose recovery fails stays
// for the next start, and the first such failure is answered once the others
// are done. Answers how many went; a missing folder holds none.
[[nodiscard]] platform::Result<int> removeLeftoverSpools(const std::string& tempDir, const Recover& recover = {});

// Answers whether a row names the stored file `name`.
using NamedByRow = std::function<platform::Result<bool>(const std::string& name)>;

// Removes from a folder of stored files (the images' or the attachments')
// what a process killed while writing or deleting left there: every partial
// file no live writer holds, and every file no row names, so that each file
// under the data directory is one a row names. Called at start, before any
// request is served. Answers how many went; a missing folder holds none.
[[nodiscard]] platform::Result<int> removeUnnamedFiles(const std::string& dir, const NamedByRow& named);

}  // namespace tamsel::services
