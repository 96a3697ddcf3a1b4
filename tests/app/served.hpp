#pragma once
// `tamsel serve` as a child process on a port the kernel picks, in mock sign-in
// mode, driven over HTTP; and the administrator's session and API token.
#include <gtest/gtest.h>
#include <strings.h>

#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "app/process.hpp"
#include "platform/http_client.hpp"

namespace tamsel::testing {

using namespace std::chrono_literals;

// The TCP port the process listens on, read from /proc: the server is started
// on port 0 and does not log the port it got.
inline std::optional<int> listeningPort(pid_t pid) {
    std::set<std::string> sockets;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        auto target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/tcp");
    std::string line;
    std::getline(table, line);  // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state == "0A" && sockets.contains(inode)) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
    return std::nullopt;
}

// The server on `data`, listening and answering /healthz; `more` adds to its
// environment.
class Server {
public:
    explicit Server(const fs::path& data, std::map<std::string, std::string> more = {})
        : process_({"serve"}, withDefaults(data, std::move(more))) {
        for (int i = 0; i < 500 && !ready_; ++i) {
            if (auto port = listeningPort(process_.pid())) {
                base_ = "http://127.0.0.1:" + std::to_string(*port);
                ready_ = get("/healthz").status == 200;
            }
            if (!ready_) std::this_thread::sleep_for(10ms);
        }
    }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] pid_t pid() const { return process_.pid(); }
    [[nodiscard]] const std::string& base() const { return base_; }
    std::string output() const { return process_.output(); }
    void kill() {
        process_.signal(SIGKILL);
        (void)process_.wait();
    }
    Outcome stop() {
        process_.signal(SIGTERM);
        return process_.wait();
    }

    // A transport failure gives status 0.
    platform::http::ClientResponse send(std::string method, std::string_view path,
                                        platform::http::HeaderList headers = {}, std::string body = {}) const {
        platform::http::ClientRequest req{.method = std::move(method),
                                          .url = base_ + std::string(path),
                                          .headers = std::move(headers),
                                          .body = std::move(body),
                                          .timeout = 10s,
                                          // The largest file a test uploads, downloaded again.
                                          .maxResponseBytes = 64u << 20};
        auto res = platform::http::send(req);
        return res ? std::move(*res) : platform::http::ClientResponse{};
    }
    platform::http::ClientResponse get(std::string_view path, platform::http::HeaderList headers = {}) const {
        return send("GET", path, std::move(headers));
    }

private:
    static std::map<std::string, std::string> withDefaults(const fs::path& data,
                                                           std::map<std::string, std::string> env) {
        env.try_emplace("TAMSEL_DATA_DIR", data.string());
        env.try_emplace("TAMSEL_LISTEN_ADDR", "127.0.0.1:0");
        env.try_emplace("TAMSEL_AUTH_MODE", "mock");
        env.try_emplace("TAMSEL_MOCK_AUTH_FILE", std::string(TAMSEL_SOURCE_DIR) + "/dev/users.json");
        return env;
    }

    Process process_;
    std::string base_;
    bool ready_ = false;
};

// A browser session of Ada, the administrator of dev/users.json, and an API
// token minted through her profile page.
struct Admin {
    std::string cookie, csrf, token;
};

inline std::string firstMatch(const std::string& text, const std::regex& re) {
    std::smatch m;
    return std::regex_search(text, m, re) ? m[1].str() : std::string();
}

inline Admin signIn(const Server& server) {
    Admin a;
    auto login =
        server.send("POST", "/login/mock", {{"Content-Type", "application/x-www-form-urlencoded"}}, "sub=admin-1");
    for (const auto& [name, value] : login.headers)
        if (strcasecmp(name.c_str(), "Set-Cookie") == 0 && value.starts_with("tamsel_session="))
            a.cookie = value.substr(0, value.find(';'));
    auto profile = server.get("/profile", {{"Cookie", a.cookie}});
    a.csrf = firstMatch(profile.body, std::regex(R"(name="csrf-token" content="([^"]+)\")"));
    auto minted = server.send("POST", "/profile/tokens",
                              {{"Cookie", a.cookie},
                               {"X-CSRF-Token", a.csrf},
                               {"Origin", server.base()},
                               {"Content-Type", "application/x-www-form-urlencoded"}},
                              "expiresAt=2099-12-31");
    a.token = firstMatch(minted.body, std::regex(R"(class="mono"[^>]*>([^<]+)<)"));
    return a;
}

}  // namespace tamsel::testing
