/*
 * Stores, syncs and removes files through POSIX calls, turning failures into errors that name the
 * operation and the path. Both forms of storing meet in one function: the content goes into a
 * partial file that is locked, synced and renamed into place, and then the folder is synced. The
 * lock held while writing is the same one partialInUse probes, so the two must keep using the same
 * kind of lock.
 */
#include "services/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tamsel::services {

platform::Error systemError(std::string_view op, std::string_view path, int err) {
    return platform::Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

platform::Result<void> makeDirectories(const std::string& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return platform::ok();
        return platform::fail(systemError("mkdir", dir, ENOTDIR));
    }
    // Parents come first: for "/a/b/c" with only "/a" present, the call for "/a/b" makes that
    // folder before "c" is made. A slash at position 0 ends the recursion at the root.
    if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
        if (auto r = makeDirectories(dir.substr(0, slash)); !r) return r;
    }
    // EEXIST passes because another process may have made the folder since the stat.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return platform::fail(systemError("mkdir", dir, errno));
    return platform::ok();
}

platform::Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        // One write may take only part of the data: if 4 of 10 bytes go out, the next call starts
        // at offset 4 with 6 left.
        auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return platform::fail(systemError("write", path, errno));
        done += static_cast<std::size_t>(n);
    }
    return platform::ok();
}

namespace {

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

platform::Result<void> storeFile(const std::string& path,
                                 const std::function<platform::Result<void>(int fd, const std::string& partial)>& fill,
                                 unsigned mode) {
    const std::string partial = path + std::string(kPartialSuffix);
    // O_EXCL refuses a partial file that already exists. That return comes before any clean-up, so
    // another writer's partial file is left alone.
    int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return platform::fail(systemError("open", partial, errno));
    auto written = [&]() -> platform::Result<void> {
        // Tells a live writer's partial file from one a killed process left (partialInUse).
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return platform::fail(systemError("lock", partial, errno));
        if (auto r = fill(fd, partial); !r) return r;
        // Synced before the rename; otherwise a crash could leave the final name on incomplete
        // content.
        if (::fsync(fd) != 0) return platform::fail(systemError("sync", partial, errno));
        return platform::ok();
    }();
    // Closing also releases the lock. A close error counts only if nothing failed earlier, so the
    // first cause is the one reported.
    const int closed = ::close(fd);
    if (written && closed != 0) written = platform::fail(systemError("close", partial, errno));
    if (written && ::rename(partial.c_str(), path.c_str()) != 0)
        written = platform::fail(systemError("rename", partial, errno));
    if (!written) {
        (void)removeFileIfExists(partial);
        return written;
    }
    // The new name lives in the folder, so the rename survives a crash only once the folder is
    // synced too.
    if (auto r = syncToDisk(folderOf(path)); !r) {
        (void)removeFileIfExists(path);
        return r;
    }
    return platform::ok();
}

bool partialInUse(const std::string& partial) {
    int fd = ::open(partial.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The attempt does not wait: it fails while a writer holds the lock, and if it succeeds, the
    // close below gives the lock back.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

platform::Result<void> storeFile(const std::string& path, std::string_view data) {
    return storeFile(path, [&](int fd, const std::string& partial) { return writeAll(fd, data, partial); });
}

platform::Result<void> syncToDisk(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return platform::fail(systemError("open", path, errno));
    const int synced = ::fsync(fd);
    // Kept before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (synced != 0) return platform::fail(systemError("sync", path, err));
    return platform::ok();
}

platform::Result<void> removeFileIfExists(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return platform::fail(systemError("remove", path, errno));
    return platform::ok();
}

}  // namespace tamsel::services
