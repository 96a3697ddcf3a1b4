#pragma once
// A blocking HTTP/1.1 client over one raw TCP connection, for tests that send
// the server bytes no real client would (split, pipelined, malformed) and read
// its answers one by one as they arrive.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/strings.hpp"

namespace tamsel::testing {

struct RawAnswer {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first field of that name, "" when there is none.
    [[nodiscard]] std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (platform::equalFoldASCII(k, name)) return v;
        return "";
    }
    [[nodiscard]] bool has(std::string_view name) const {
        for (const auto& h : headers)
            if (platform::equalFoldASCII(h.first, name)) return true;
        return false;
    }
};

class RawClient {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWait{5000};

    explicit RawClient(std::uint16_t port, const char* ip = "127.0.0.1") {
        bool v6 = std::string_view(ip).find(':') != std::string_view::npos;
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            ::inet_pton(AF_INET6, ip, &a.sin6_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            ::inet_pton(AF_INET, ip, &a.sin_addr);
            rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        connected_ = rc == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }

    // All of `data`, or as much as the server takes before it closes; false
    // when it closed first.
    bool send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next answer, interim 1xx answers included; nullopt when the
    // connection ends or nothing comes in time. Without a Content-Length the
    // body is what arrives until the server closes (or the time is up).
    std::optional<RawAnswer> read(std::chrono::milliseconds timeout = kWait) {
        return next(false, Clock::now() + timeout);
    }
    // The answer to a HEAD request: fields only, whatever they announce.
    std::optional<RawAnswer> readHead(std::chrono::milliseconds timeout = kWait) {
        return next(true, Clock::now() + timeout);
    }
    // The next final answer, skipping any 100 Continue before it.
    std::optional<RawAnswer> readFinal(std::chrono::milliseconds timeout = kWait) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            auto r = next(false, deadline);
            if (!r || r->status >= 200) return r;
        }
    }

    // True when the server closes the connection within `timeout` (bytes it
    // sends before are read and dropped).
    bool closedWithin(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            auto before = buf_.size();
            if (!fill(deadline)) return eof_;
            if (buf_.size() == before) return eof_;
        }
    }

private:
    std::optional<RawAnswer> next(bool headRequest, Clock::time_point deadline) {
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return std::nullopt;
        RawAnswer r;
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        auto lines = platform::splitString(head, '\n');
        r.status = std::stoi(lines[0].substr(9, 3));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::string line = lines[i];
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            r.headers.emplace_back(line.substr(0, colon), platform::trimSpace(line.substr(colon + 1)));
        }
        if (headRequest || r.status < 200 || r.status == 204 || r.status == 304) return r;
        std::size_t length = 0;
        if (r.has("Content-Length")) {
            length = std::stoul(r.header("Content-Length"));
        } else {
            while (fill(deadline)) {}
            length = buf_.size();
        }
        while (buf_.size() < length)
            if (!fill(deadline)) return std::nullopt;
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }

    bool fill(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
        char chunk[65536];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

}  // namespace tamsel::testing
