#pragma once
// Where a mirror run keeps what it fetched until it is written: a folder of its
// own, "tamsel-mirror-XXXXXX" in the mirror's temporary folder, locked for as
// long as the run holds it and removed with everything in it when the run
// ends. A run that was killed leaves its folder behind unlocked; the next start
// removes it (removeLeftoverSpools) and leaves the folders of live runs, also
// those of another process on the same data directory, alone.

#include <cstdint>
#include <string>

#include "platform/error.hpp"

namespace tamsel::services {

// A file of the spool, open for reading and writing until close().
class SpoolFile {
public:
    SpoolFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    SpoolFile(SpoolFile&& o) noexcept;
    SpoolFile& operator=(SpoolFile&&) = delete;
    SpoolFile(const SpoolFile&) = delete;
    SpoolFile& operator=(const SpoolFile&) = delete;
    ~SpoolFile();

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Closes the descriptor; the file stays until its spool goes.
    [[nodiscard]] platform::Result<void> close();

private:
    int fd_;
    std::string path_;
};

class Spool {
public:
    // A new locked folder in `tempDir`, which is created when missing.
    [[nodiscard]] static platform::Result<Spool> create(const std::string& tempDir);

    Spool(Spool&& o) noexcept;
    Spool& operator=(Spool&&) = delete;
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;
    ~Spool();  // removes the folder and its files, then lets go of the lock

    // A new empty file (owner only) in the folder.
    [[nodiscard]] platform::Result<SpoolFile> newFile();

private:
    Spool(int lockFd, std::string dir) : lockFd_(lockFd), dir_(std::move(dir)) {}

    int lockFd_;
    std::string dir_;
    std::uint64_t next_ = 0;
};

// Removes the spools of runs that no longer hold them, and nothing else (only
// entries named "tamsel-mirror-*" in `tempDir`). Answers how many went; a
// missing folder holds none.
[[nodiscard]] platform::Result<int> removeLeftoverSpools(const std::string& tempDir);

}  // namespace tamsel::services
