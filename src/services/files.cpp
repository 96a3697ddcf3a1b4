#include "services/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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
    if (auto slash = dir.find_last_of('/'); slash != std::string::npos && slash > 0) {
        if (auto r = makeDirectories(dir.substr(0, slash)); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return platform::fail(systemError("mkdir", dir, errno));
    return platform::ok();
}

platform::Result<void> writeWholeFile(const std::string& path, std::string_view data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return platform::fail(systemError("open", path, errno));
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return platform::fail(systemError("write", path, err));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return platform::fail(systemError("close", path, errno));
    return platform::ok();
}

platform::Result<void> syncToDisk(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return platform::fail(systemError("open", path, errno));
    const int synced = ::fsync(fd);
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
