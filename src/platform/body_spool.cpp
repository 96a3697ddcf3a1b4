/*
 * Collects a body through repeated appends, first in a string and, once that would outgrow the
 * memory limit, in a temporary file from then on. Appending leaves the size, the descriptor and
 * the too-large flag for the reader, which keeps its own position. A reader refers to the spool
 * instead of copying it, so the spool must outlive it.
 */
#include "platform/body_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tamsel::platform::http {

namespace {

Error spoolError(std::string_view what) {
    return Error("http: spool request body: " + std::string(what) + ": " + std::strerror(errno));
}

// A file with no name: nothing is left behind, whatever ends the request.
int anonymousFile() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    std::string path = ec ? std::string("/tmp") : dir.string();
    int fd = ::open(path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // These three errors mean that the kernel or file system does not offer O_TMPFILE, so a named
    // file is tried; others go back with errno intact for the caller's message.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != ENOENT)) return fd;
    std::string tmpl = path + "/tamsel-body-XXXXXX";
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    // Unlinking at once leaves the descriptor as the only hold on the file, whose space is freed
    // when it closes.
    if (fd >= 0) ::unlink(tmpl.c_str());
    return fd;
}

}  // namespace

BodySpool::BodySpool(std::int64_t cap, std::size_t memoryLimit)
    : cap_(std::max<std::int64_t>(cap, 0)), memoryLimit_(memoryLimit) {}

BodySpool::~BodySpool() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> BodySpool::spill() {
    fd_ = anonymousFile();
    if (fd_ < 0) return fail(spoolError("create temporary file"));
    std::string_view data = memory_;
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(spoolError("write temporary file"));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    // Swapping with an empty string releases the buffer, which clear() would keep allocated.
    std::string().swap(memory_);
    return ok();
}

Result<void> BodySpool::append(std::string_view data) {
    // With cap 10 and 8 bytes held, room is 3: a piece of 5 is cut to 3 and marks the body too
    // large. A piece of exactly 3 is not cut, so the check after this one marks it, as 11 exceeds
    // 10.
    std::int64_t room = cap_ + 1 - size_;
    if (static_cast<std::int64_t>(data.size()) > room) {
        tooLarge_ = true;
        data = data.substr(0, static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
    }
    if (size_ + static_cast<std::int64_t>(data.size()) > cap_) tooLarge_ = true;
    if (data.empty()) return ok();
    // Taken now because the write loop below shrinks data to nothing.
    auto kept = static_cast<std::int64_t>(data.size());
    if (fd_ < 0 && memory_.size() + data.size() > memoryLimit_)
        if (auto r = spill(); !r) return r;
    if (fd_ < 0) {
        memory_.append(data);
    } else {
        while (!data.empty()) {
            ssize_t n = ::write(fd_, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(spoolError("write temporary file"));
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    size_ += kept;
    return ok();
}

class BodySpool::Reader final : public BodyReader {
public:
    explicit Reader(const BodySpool& s) : spool_(s) {}

    Result<std::size_t> read(std::span<char> buf) override {
        if (buf.empty()) return 0;
        std::int64_t left = spool_.size_ - pos_;
        if (left <= 0) {
            if (spool_.tooLarge_) return fail(ErrBodyTooLarge);
            return 0;
        }
        // Bounded by the counted size, so a read never asks for bytes beyond those kept.
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
        if (spool_.fd_ < 0) {
            std::copy_n(spool_.memory_.data() + pos_, want, buf.data());
            pos_ += static_cast<std::int64_t>(want);
            return want;
        }
        while (true) {
            // Reading at an explicit offset leaves the descriptor's own position alone, so readers
            // of one spool do not disturb each other. A short read is passed on as it is.
            ssize_t n = ::pread(spool_.fd_, buf.data(), want, static_cast<off_t>(pos_));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0)
                return fail(n < 0 ? spoolError("read temporary file") : Error("http: spooled request body shrank"));
            pos_ += n;
            return static_cast<std::size_t>(n);
        }
    }

private:
    const BodySpool& spool_;
    std::int64_t pos_ = 0;
};

std::unique_ptr<BodyReader> BodySpool::reader() const { return std::make_unique<Reader>(*this); }

}  // namespace tamsel::platform::http
