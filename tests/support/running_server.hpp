#pragma once
// The server as the platform tests run it: on a free loopback port, serving on
// a thread of its own.

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http_server.hpp"

namespace tamsel::platform::http {

// A server on a free loopback port, serving on its own thread.
class Running {
public:
    explicit Running(Handler h, std::function<void(ServerOptions&)> tune = {}) {
        ServerOptions o;
        o.addr = "127.0.0.1:0";
        o.handler = std::move(h);
        o.ioThreads = 2;
        if (tune) tune(o);
        server_ = std::make_unique<Server>(std::move(o));
        auto r = server_->listen();
        EXPECT_TRUE(r) << r.error().message();
        thread_ = std::thread([this] { served_ = server_->serve(); });
    }
    ~Running() {
        // Tests that care how the shutdown went call stop themselves; here only
        // the thread must end.
        if (thread_.joinable()) (void)stop(std::chrono::seconds(2));
    }
    Result<void> stop(std::chrono::milliseconds limit) {
        auto r = server_->shutdown(limit);
        thread_.join();
        return r;
    }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }
    [[nodiscard]] const Result<void>& served() const { return served_; }

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
    Result<void> served_;
};

// Threads of this process now.
inline int threadCount() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

}  // namespace tamsel::platform::http
