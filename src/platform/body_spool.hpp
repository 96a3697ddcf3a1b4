#pragma once
// A request body gathered before its handler runs: in memory while small, in
// an unlinked temporary file beyond that, never more than the route's cap plus
// one byte (the byte that tells "exactly the cap" from "more"). The handler
// then reads it through the usual BodyReader, so the cap answers as it always
// did while the server never waits on the client with a thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/http.hpp"

namespace tamsel::platform::http {

class BodySpool {
public:
    // Bodies up to `memoryLimit` bytes stay in memory.
    BodySpool(std::int64_t cap, std::size_t memoryLimit);
    BodySpool(const BodySpool&) = delete;
    BodySpool& operator=(const BodySpool&) = delete;
    ~BodySpool();

    // Keeps `data`; bytes past cap+1 are dropped and mark the body too large.
    Result<void> append(std::string_view data);
    // The body is known to be larger than the cap without reading it (its
    // declared length says so).
    void markTooLarge() { tooLarge_ = true; }
    [[nodiscard]] bool tooLarge() const { return tooLarge_; }
    [[nodiscard]] std::int64_t size() const { return size_; }
    [[nodiscard]] bool onDisk() const { return fd_ >= 0; }

    // Reads back what was kept; once that is exhausted, a too-large body
    // answers ErrBodyTooLarge and a complete one answers the end.
    [[nodiscard]] std::unique_ptr<BodyReader> reader() const;

private:
    class Reader;
    Result<void> spill();

    std::int64_t cap_;
    std::size_t memoryLimit_;
    std::string memory_;
    int fd_ = -1;
    std::int64_t size_ = 0;
    bool tooLarge_ = false;
};

}  // namespace tamsel::platform::http
