/*
 * Gives client tests a real TCP peer. The constructor binds a port and starts an accept thread,
 * which starts a worker running serve for each connection; the worker reads the request, records
 * it, calls the handler and sends the returned string unchanged. The mutex mu_ guards seen_ and
 * workers_, which several threads use. Handlers run outside that lock and may overlap, so state
 * they share needs its own protection.
 */
#pragma once
// A minimal blocking HTTP/1.1 server on 127.0.0.1 for client tests: one thread
// per connection, one request per connection, the handler writes the raw answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/strings.hpp"

namespace tamsel::testing {

// Header names keep the spelling sent, and repeated headers stay in order.
struct RawRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Returns the first match. An absent header and an empty one both give an empty string;
    // hasHeader tells them apart.
    [[nodiscard]] std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (platform::equalFoldASCII(k, name)) return v;
        return {};
    }
    [[nodiscard]] bool hasHeader(std::string_view name) const {
        for (const auto& h : headers)
            if (platform::equalFoldASCII(h.first, name)) return true;
        return false;
    }
};

// A whole answer with Content-Length and "Connection: close".
inline std::string httpResponse(int status, std::string_view body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    // The caller's headers are added without a check, so passing Content-Length here would send it
    // twice.
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

class LoopbackServer {
public:
    using Handler = std::function<std::string(const RawRequest&)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        // Close-on-exec keeps the socket out of child processes a test may start.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, which lets the kernel pick a free one; getsockname below then finds
        // out which.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback server: cannot listen");
        port_ = ntohs(addr.sin_port);
        // Started last, because the loop uses fd_ at once.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~LoopbackServer() {
        // Must be set before the shutdown: the accept loop woken by it would otherwise see false
        // and try again.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        // Joined before the descriptor is closed, so the loop cannot call accept4 on a number that
        // has been reused.
        acceptor_.join();
        ::close(fd_);
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mu_);
            // Taken out under the lock but joined without it, since a worker needs mu_ to record
            // its request and would deadlock. The join also waits for a worker still receiving, so
            // clients should finish or close their connections first.
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Returns a copy, as workers may still be adding to seen_.
    [[nodiscard]] std::vector<RawRequest> requests() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (stopping_) return;
                continue;
            }
            std::lock_guard lock(mu_);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        RawRequest req;
        if (readRequest(c, req)) {
            {
                std::lock_guard lock(mu_);
                // Recorded before the answer is sent, so a client that has its answer will find
                // the request in requests().
                seen_.push_back(req);
            }
            std::string answer = handler_(req);
            for (std::size_t done = 0; done < answer.size();) {
                // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a client
                // that has gone away into an error return; SIGPIPE would by default end the test
                // process.
                ssize_t w = ::send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
                if (w <= 0) break;
                done += static_cast<std::size_t>(w);
            }
        }
        ::shutdown(c, SHUT_WR);
        ::close(c);
    }

    // False means the connection ended early or the request line was malformed; serve then records
    // nothing and closes without an answer.
    static bool readRequest(int c, RawRequest& req) {
        std::string data;
        char buf[4096];
        std::size_t end;
        while ((end = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            data.append(buf, static_cast<std::size_t>(n));
        }
        // Splitting at LF leaves a CR on the lines, which trimSpace removes.
        auto lines = platform::splitString(data.substr(0, end), '\n');
        auto first = platform::splitString(platform::trimSpace(lines[0]), ' ');
        if (first.size() < 2) return false;
        req.method = first[0];
        req.target = first[1];
        for (std::size_t i = 1; i < lines.size(); ++i) {
            auto colon = lines[i].find(':');
            if (colon == std::string::npos) continue;
            req.headers.emplace_back(lines[i].substr(0, colon), platform::trimSpace(lines[i].substr(colon + 1)));
        }
        // The 4 skips the blank line. Part of the body may have arrived with the headers, so the
        // loop below fetches just the rest.
        req.body = data.substr(end + 4);
        // Without Content-Length no more is read; a chunked body is not decoded.
        std::size_t want = req.hasHeader("Content-Length") ? std::stoul(req.header("Content-Length")) : 0;
        while (req.body.size() < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return false;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    Handler handler_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it while the accept thread reads it.
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex mu_;
    std::vector<std::thread> workers_;
    std::vector<RawRequest> seen_;
};

}  // namespace tamsel::testing
