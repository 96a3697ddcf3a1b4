// Hostile request heads and bodies against the real executable: after each the
// process is alive and answers; stalled bodies cost no thread.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A file that can't be opened reads as an empty string, not as an error, so log() may be called
// before the child has made its output file.
std::string slurp(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// `tamsel serve` on a port the kernel picks, in mock sign-in mode.
class LiveServer {
public:
    // `files`: the descriptor limits (soft, hard) the server starts under;
    // `more`: more of its environment ("NAME=value").
    explicit LiveServer(std::optional<std::pair<rlim_t, rlim_t>> files = std::nullopt,
                        std::vector<std::string> more = {}) {
        // The process ID separates test processes running side by side, the counter the servers
        // within one process. Leftovers under the same name are removed before use.
        static int seq = 0;
        dir_ =
            fs::temp_directory_path() / ("tamsel-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
        fs::remove_all(dir_);
        // Has to happen before the fork, as the child opens its output file inside this directory
        // first thing.
        fs::create_directories(dir_ / "data");
        pid_ = fork();
        if (pid_ == 0) {
            // Standard output goes to a file that log() can read while the server runs. Standard
            // error is left as the test's own.
            FILE* o = freopen((dir_ / "out").c_str(), "w", stdout);
            (void)o;
            // Set in the child, between fork and execve: the limits survive the execve and so hold
            // for the server, while the test process keeps its own.
            if (files) {
                rlimit lim{files->first, files->second};
                ::setrlimit(RLIMIT_NOFILE, &lim);
            }
            std::string bin = TAMSEL_BINARY;
            // This list is the server's whole environment; nothing is inherited from the test's.
            // Port 0 makes the kernel choose a free port, which listeningPort() then finds out.
            std::vector<std::string> env = {
                "TAMSEL_DATA_DIR=" + (dir_ / "data").string(), "TAMSEL_AUTH_MODE=mock",
                "TAMSEL_MOCK_AUTH_FILE=" + std::string(TAMSEL_SOURCE_DIR) + "/dev/users.json",
                "TAMSEL_LISTEN_ADDR=127.0.0.1:0"};
            // Must come before the pointers are collected: growing the vector may move its strings
            // and leave pointers to their old places.
            env.insert(env.end(), more.begin(), more.end());
            std::vector<char*> envp;
            for (auto& s : env) envp.push_back(s.data());
            // execve finds the end of the list by this null pointer.
            envp.push_back(nullptr);
            std::string serve = "serve";
            char* argv[] = {bin.data(), serve.data(), nullptr};
            execve(bin.c_str(), argv, envp.data());
            // Reached only when execve fails. _exit ends the forked copy of the test program
            // without running its exit handlers or flushing its buffers a second time.
            _exit(127);
        }
        // Waits up to 500 times 20 ms, 10 seconds, for a listening socket. If none appears the
        // port stays 0, and the tests assert on that and print the log.
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            std::this_thread::sleep_for(20ms);
            port_ = listeningPort();
        }
    }
    // Kills without a graceful stop, then reaps the child before deleting the directory, so that
    // the server can't be writing there during the removal.
    ~LiveServer() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        fs::remove_all(dir_);
    }
    // An object owns one process and one directory; a copy's destructor would kill and delete them
    // under the original.
    LiveServer(const LiveServer&) = delete;
    LiveServer& operator=(const LiveServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] fs::path dataDir() const { return dir_ / "data"; }
    // With WNOHANG, waitpid returns 0 while the child runs. Once it has ended the call returns its
    // ID and reaps it, and later calls return -1; both read as not alive.
    [[nodiscard]] bool alive() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }
    [[nodiscard]] std::string log() const { return slurp(dir_ / "out"); }
    [[nodiscard]] std::string limits() const { return slurp("/proc/" + std::to_string(pid_) + "/limits"); }
    // Reads the kernel's own count. "Threads:" has 8 characters, and stoi skips the blank after
    // it. Without such a line the result is -1.
    [[nodiscard]] int threads() const {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
        return -1;
    }

private:
    // The port of the child's listening socket, from /proc: its descriptors'
    // socket inodes matched against the kernel's table of listeners.
    [[nodiscard]] int listeningPort() const {
        std::vector<std::string> inodes;
        fs::path fds = "/proc/" + std::to_string(pid_) + "/fd";
        std::error_code ec;
        // Given an error code, the iterator of an unreadable directory starts at its end, so a
        // child that is already gone yields no inodes.
        for (const auto& e : fs::directory_iterator(fds, ec)) {
            auto target = fs::read_symlink(e.path(), ec).string();
            // A link reads like "socket:[12345]": 8 characters before the number and one bracket
            // after it, so of 14 characters the 5 from position 8 remain.
            if (target.starts_with("socket:[")) inodes.push_back(target.substr(8, target.size() - 9));
        }
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream in(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
            // 0A is the kernel's code for a listening socket. The inode must match too, or the
            // listener of an unrelated process could be taken for this one.
            if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
            // The address is written in hexadecimal: "0100007F:1F90" gives 1F90, port 8080.
            return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        }
        return 0;
    }

    fs::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

using tamsel::testing::RawAnswer;
using Conn = tamsel::testing::RawClient;

// One connection for one request, closed on return. An empty result means that no final answer
// came.
std::optional<RawAnswer> ask(int port, std::string_view request) {
    Conn c(port);
    c.send(request);
    return c.readFinal();
}

// A fatal assertion in here leaves this helper only; the calling test goes on to its next
// statement.
void expectHealthy(const LiveServer& srv) {
    ASSERT_TRUE(srv.alive()) << srv.log();
    auto r = ask(srv.port(), "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(r) << "no answer to /healthz";
    EXPECT_EQ(r->status, 200);
}

// Builds a complete form request. The body must already be URL-encoded, since it is sent as given,
// and `extra` consists of whole header lines, each with its own CRLF, because Content-Length
// follows directly.
std::string form(std::string_view path, std::string_view body, std::string_view extra = "") {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

TEST(Hostile, RequestHeadsAndBodiesNeverEndTheProcess) {
    LiveServer srv;
    ASSERT_NE(srv.port(), 0) << srv.log();
    std::string field(65534, 'a');
    std::string longNext = "/" + std::string(70000, 'n');
    struct Case {
        std::string name, request;
        // A pipelined request has one entry for each answer, in order.
        std::vector<int> statuses;  // one per answer; empty: none, the connection just closes
    };
    // Placed in the data directory behind the running server's back. The row that fetches it with
    // 200 proves the place right, so the 404 for a path below it is about a file used as a folder.
    fs::create_directories(srv.dataDir() / "img");
    { std::ofstream(srv.dataDir() / "img" / "stored.png") << "png"; }
    auto get = [](const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"; };
    // 4,200 bytes of path in names of one byte each: no single name is too long, but the whole
    // exceeds the 4,096 bytes Linux allows for a path.
    std::string deep;
    for (int i = 0; i < 2100; ++i) deep += "d/";
    // Where a large Content-Length is declared, the body never follows, so the expected status
    // must come from the head alone. The good chunked body announces b, hexadecimal for the 11
    // bytes of "sub=admin-1", and its long field arrives as a trailer after the final chunk. The
    // string with a NUL needs an explicit length, because building it from the bare literal would
    // stop at that byte.
    const Case cases[] = {
        {"field of 65,534 bytes", "GET /healthz HTTP/1.1\r\nHost: t\r\nX-A: " + field + "\r\n\r\n", {200}},
        {"long field name", "GET /healthz HTTP/1.1\r\nHost: t\r\n" + std::string(70000, 'N') + ": v\r\n\r\n", {200}},
        {"long cookie",
         "GET /login HTTP/1.1\r\nHost: t\r\nCookie: tamsel_session=" + std::string(200000, 'c') + "\r\n\r\n",
         {200}},
        {"header over 1 MiB",
         "GET /healthz HTTP/1.1\r\nHost: t\r\nX-A: " + std::string(1100000, 'a') + "\r\n\r\n",
         {431}},
        {"long field in a pipelined second request",
         "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\nGET /healthz HTTP/1.1\r\nHost: t\r\nX-A: " + field + "\r\n\r\n",
         {200, 200}},
        {"long trailer after a chunked body",
         "POST /login/mock HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\nb\r\nsub=admin-1\r\n0\r\nX-T: " +
             field + "\r\n\r\n",
         {303}},
        {"long Location answer", form("/login/mock", "sub=admin-1&next=" + longNext), {303}},
        {"no Host", "GET /healthz HTTP/1.1\r\n\r\n", {400}},
        {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
        {"Host with a blank", "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n", {400}},
        {"Host with user info", "GET /healthz HTTP/1.1\r\nHost: evil@t\r\n\r\n", {400}},
        {"Host with a path", "GET /healthz HTTP/1.1\r\nHost: t/x\r\n\r\n", {400}},
        {"Host with a bad port", "GET /healthz HTTP/1.1\r\nHost: t:80a\r\n\r\n", {400}},
        {"unclosed IPv6 Host", "GET /healthz HTTP/1.1\r\nHost: [::1\r\n\r\n", {400}},
        {"empty Host", "GET /healthz HTTP/1.1\r\nHost: \r\n\r\n", {400}},
        {"IPv6 Host with port", "GET /healthz HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", {200}},
        {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", {200}},
        {"length and chunked",
         "POST /login/mock HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
         {400}},
        {"two lengths",
         "POST /login/mock HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
         {400}},
        {"bad chunk size",
         "POST /login/mock HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
         {}},
        {"garbage request line", "\x01\x02\x03 / HTTP/1.1\r\n\r\n", {400}},
        {"NUL in a field", std::string("GET /healthz HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n", 40), {400}},
        {"bare LF line ends", "GET /healthz HTTP/1.1\nHost: t\n\n", {400}},
        {"declared body over the form cap",
         "POST /vouchers/redeem HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: 20000000\r\n\r\ncode=",
         {400}},
        {"anonymous upload refused before its body",
         "POST /api/lessons/1/attachments HTTP/1.1\r\nHost: t\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 50000000\r\n\r\n",
         {401}},
        {"forged web upload refused before its body",
         "POST /lessons/1/attachments HTTP/1.1\r\nHost: t\r\nOrigin: http://t\r\n"
         "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 50000000\r\n\r\n",
         {403}},
        // Paths that cannot name a stored file, however the file system refuses them.
        {"image name of 300 bytes", get("/img/" + std::string(300, 'x')), {404}},
        {"image name of 5,000 bytes", get("/img/" + std::string(5000, 'x')), {404}},
        {"image folder name of 256 bytes", get("/img/" + std::string(256, 'x') + "/a.png"), {404}},
        {"image path 2,100 folders deep", get("/img/" + deep + "a.png"), {404}},
        {"image under a stored image", get("/img/stored.png/a.png"), {404}},
        {"stored image", get("/img/stored.png"), {200}},
        {"static name of 5,000 bytes", get("/static/" + std::string(5000, 'x')), {404}},
        {"static path 2,100 folders deep", get("/static/" + deep + "a.css"), {404}},
        {"static under a stored file", get("/static/css/app.css/a.css"), {404}},
    };
    // All cases share one server, and its health is asked after each, so a crash is reported under
    // the name of the case that caused it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(srv.port());
        conn.send(c.request);
        for (int status : c.statuses) {
            // Answers are read from the same connection in the order of the requests; a missing
            // one ends the test.
            auto r = conn.readFinal();
            ASSERT_TRUE(r) << "no answer";
            EXPECT_EQ(r->status, status);
            if (c.name == "long Location answer") {
                // The target of 70,001 bytes must come back whole, not cut to some buffer's size.
                EXPECT_EQ(r->header("Location"), longNext);
            }
        }
        if (c.statuses.empty()) {
            // Passes when two seconds bring no final answer.
            EXPECT_FALSE(conn.readFinal(2s));
        }
        expectHealthy(srv);
    }
}

// The image asked for does not exist, so its header is required on a refusal as well. For the
// health answer, comparing with an empty string means that the header is absent.
TEST(Hostile, FramingHeadersOnHTMLAndNoSniffOnImages) {
    LiveServer srv;
    ASSERT_NE(srv.port(), 0) << srv.log();
    auto page = ask(srv.port(), "GET /login HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->header("X-Frame-Options"), "DENY");
    EXPECT_EQ(page->header("Content-Security-Policy"), "frame-ancestors 'none'");
    auto image = ask(srv.port(), "GET /img/no-such-image.png HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(image);
    EXPECT_EQ(image->header("X-Content-Type-Options"), "nosniff");
    auto script = ask(srv.port(), "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->header("X-Frame-Options"), "") << "only HTML answers carry it";
}

TEST(Hostile, OutOfDescriptorsTheServerKeepsItsConnectionsAndAcceptsAgain) {
    // Started with a soft limit of 64 under a hard one of 96, it raises the
    // soft limit; 120 idle keep-alive connections then run it out.
    LiveServer srv(std::pair<rlim_t, rlim_t>{64, 96});
    ASSERT_NE(srv.port(), 0) << srv.log();
    // Soft and hard limit as the kernel lists them, column blanks included. The server was started
    // with 64, so a soft limit of 96 is its own doing.
    EXPECT_NE(srv.limits().find("Max open files            96                   96"), std::string::npos)
        << srv.limits();
    // 120 connections can't all be accepted with 96 descriptors, but the kernel completes the
    // handshake for those still queued, so the clients connect regardless. The first ones are
    // accepted while there is room.
    std::vector<std::unique_ptr<Conn>> idle;
    for (int i = 0; i < 120; ++i) idle.push_back(std::make_unique<Conn>(srv.port()));
    // Sends a request over an existing connection and counts only a 200 within three seconds as
    // served.
    auto served = [](Conn& c) {
        c.send("GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = c.readFinal(3s);
        return r && r->status == 200;
    };
    EXPECT_TRUE(served(*idle.front())) << "an accepted connection goes on being served";
    std::this_thread::sleep_for(1500ms);  // several retries of the accept loop
    ASSERT_TRUE(srv.alive());
    // Keeps the ten oldest connections and closes 110, which lets the server release the
    // descriptors it held for them.
    idle.erase(idle.begin() + 10, idle.end());  // room again
    int answered = 0;
    // The survivors lived through the shortage and must all still answer; the fresh connection
    // below shows that new ones get in too.
    for (auto& c : idle) answered += served(*c) ? 1 : 0;
    EXPECT_EQ(answered, 10);
    Conn fresh(srv.port());
    EXPECT_TRUE(served(fresh)) << "accepting resumed";
    auto log = srv.log();
    // Counts the failure message over the whole log. The shortage lasted through several attempts
    // to accept, and still a single line is allowed.
    std::size_t failures = 0;
    for (auto at = log.find("http: accept failed"); at != std::string::npos;
         at = log.find("http: accept failed", at + 1))
        ++failures;
    EXPECT_EQ(failures, 1u) << "one line per burst\n" << log;
}

// The sign-in cookie and CSRF token of an administrator.
struct Admin {
    std::string cookie, csrf;
};

// Signs in through the mock form, then loads a page with the new cookie, as the CSRF token is
// found only in the page's head. An empty result means that one of the steps failed.
std::optional<Admin> signIn(int port) {
    auto login = ask(port, form("/login/mock", "sub=admin-1"));
    if (!login) return std::nullopt;
    auto cookie = login->header("Set-Cookie");
    // Keeps the part before the first semicolon: "name=value; Path=/" becomes "name=value", which
    // is what a Cookie header carries. Without a semicolon the whole value stays.
    cookie = cookie.substr(0, cookie.find(';'));
    auto page = ask(port, "GET /profile HTTP/1.1\r\nHost: t\r\nCookie: " + cookie + "\r\n\r\n");
    if (!page) return std::nullopt;
    auto at = page->body.find("name=\"csrf-token\" content=\"");
    if (at == std::string::npos) return std::nullopt;
    // 27 is the length of the text searched for, so the position moves to the first character of
    // the token, which is 64 characters long.
    at += 27;
    return Admin{cookie, page->body.substr(at, 64)};
}

// The server log's ERROR lines: what a 5xx answer left behind.
std::string errorLines(const std::string& log) {
    std::string out;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find("ERROR") != std::string::npos) out += line + "\n";
    return out;
}

// The uploads' request caps are the route table's, checked before the body is
// read: a request of exactly the cap is asked for its body, one of a byte more
// is answered at once with the route's too-large answer.
TEST(Hostile, UploadRequestsAreCappedBeforeTheirBodyAtTheirLimits) {
    // Set through the environment so that the expected numbers are known here: 1,000,000 bytes
    // divided by 1,024 is the 976.6 KiB of the page's message.
    constexpr std::int64_t kAttachmentMax = 1'000'000;
    LiveServer srv(std::nullopt, {"TAMSEL_MAX_ATTACHMENT_BYTES=" + std::to_string(kAttachmentMax)});
    ASSERT_NE(srv.port(), 0) << srv.log();
    auto admin = signIn(srv.port());
    ASSERT_TRUE(admin);
    // What a page's write needs besides the session: an Origin that agrees with the Host "t" of
    // the requests, and the CSRF token.
    std::string adminHead =
        "Cookie: " + admin->cookie + "\r\nOrigin: http://t\r\nX-CSRF-Token: " + admin->csrf + "\r\n";
    // The order counts, as the chapter's path names lesson 1. The IDs are known because the server
    // starts on an empty data directory.
    for (const auto& [path, body] : {std::pair{"/lessons", "title=Caps"}, std::pair{"/lessons/1/chapters", ""}}) {
        auto made = ask(srv.port(), form(path, body, adminHead));  // lesson 1 and its chapter 1
        ASSERT_TRUE(made);
        ASSERT_LT(made->status, 400) << path << ": " << made->body;
    }
    auto minted = ask(srv.port(), form("/profile/tokens", "expiresAt=2999-01-01", adminHead));
    ASSERT_TRUE(minted);
    // The page shows the raw token right after this piece of markup, which is 22 characters long;
    // the token itself has 43.
    auto at = minted->body.find("word-break:break-all\">");
    ASSERT_NE(at, std::string::npos) << minted->body;
    std::string bearerHead = "Authorization: Bearer " + minted->body.substr(at + 22, 43) + "\r\n";

    struct Route {
        std::string name, path, auth;
        std::int64_t cap;
        int refusal;
        std::string refusalText;
    };
    // The cap counts the whole request, not the file: 1,000,000 bytes for the file plus 1 MiB make
    // 2,048,576. The image routes' cap is 11 times 1,048,576, whatever the attachment limit is.
    const std::int64_t attachmentCap = kAttachmentMax + 1'048'576;
    const Route routes[] = {
        {"page image", "/lessons/1/chapters/1/images", adminHead, 11'534'336, 400,
         "image too large or malformed upload\n"},
        {"API image", "/api/lessons/1/chapters/1/images", bearerHead, 11'534'336, 400,
         R"("detail":"image too large or malformed upload")"},
        {"page attachment", "/lessons/1/attachments", adminHead, attachmentCap, 413,
         "The file is too large — attachments can be at most 976.6 KiB."},
        {"API attachment", "/api/lessons/1/attachments", bearerHead, attachmentCap, 413,
         R"("code":"attachment-too-large")"},
    };
    // Builds the head alone. With "Expect: 100-continue" the client announces that it will wait
    // for permission, so the server has to decide before it sees a byte of the body.
    auto head = [](const Route& r, std::int64_t length) {
        return "POST " + r.path + " HTTP/1.1\r\nHost: t\r\n" + r.auth +
               "Content-Type: multipart/form-data; boundary=b\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    for (const auto& r : routes) {
        SCOPED_TRACE(r.name);
        Conn atCap(srv.port());
        atCap.send(head(r, r.cap));
        // Uses read() and not readFinal(), since the interim 100 is itself the answer in question.
        auto asked = atCap.read();
        ASSERT_TRUE(asked);
        EXPECT_EQ(asked->status, 100) << asked->body;

        Conn over(srv.port());
        // One byte over the cap, on a connection of its own because the first is still waiting for
        // its body. The first thing read must be the refusal; a 100 before it would fail the
        // status check.
        over.send(head(r, r.cap + 1));
        auto refused = over.read();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, r.refusal);
        EXPECT_NE(refused->body.find(r.refusalText), std::string::npos) << refused->body;
    }
    expectHealthy(srv);
}

TEST(Hostile, AThousandStalledBodiesHoldNoThreadAndAnswerAsUnstalled) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // Raised before the server starts, for the child inherits it. Each of the 1,000 connections
    // takes a descriptor in the test process and another in the server.
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    // A machine with a low hard limit can't run this test at all, so it is skipped and not failed.
    if (lim.rlim_cur < 2200) GTEST_SKIP() << "needs 2,200 descriptors";

    LiveServer srv;
    ASSERT_NE(srv.port(), 0) << srv.log();
    auto admin = signIn(srv.port());
    ASSERT_TRUE(admin);
    std::string upload =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nhello\r\n--b--\r\n";
    std::string adminHead =
        "Cookie: " + admin->cookie + "\r\nOrigin: http://t\r\nX-CSRF-Token: " + admin->csrf + "\r\n";
    // Each request is sent whole once, for its answer, then split at every
    // kind of place and held there.
    struct Kind {
        // The head stops short of Content-Length and the blank line, which whole() adds from the
        // body's actual size.
        std::string head, body;
    };
    const Kind kinds[] = {
        {"POST /vouchers/redeem HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n",
         "code=NOPE-NOPE"},
        {"POST /login/mock HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-www-form-urlencoded\r\n",
         "sub=member-1&next=/profile"},
        {"POST /lessons/1/attachments HTTP/1.1\r\nHost: t\r\n" + adminHead +
             "Content-Type: multipart/form-data; boundary=b\r\n",
         upload},
        {"POST /lessons HTTP/1.1\r\nHost: t\r\n" + adminHead + "Content-Type: application/x-www-form-urlencoded\r\n",
         "title=Stalled"},
    };
    auto whole = [](const Kind& k) {
        return k.head + "Content-Length: " + std::to_string(k.body.size()) + "\r\n\r\n" + k.body;
    };
    // The form that creates a lesson goes first. Without it the attachment request would have no
    // lesson 1, and its recorded answer would be a refusal.
    ASSERT_TRUE(ask(srv.port(), whole(kinds[3])));  // lesson 1, for the uploads
    // The answers to the unstalled requests, in the order of the kinds, serve as the measure for
    // the stalled ones.
    std::vector<RawAnswer> expected;
    for (const auto& k : kinds) {
        auto r = ask(srv.port(), whole(k));
        ASSERT_TRUE(r);
        expected.push_back(*r);
    }
    // Counted after the warm-up, so that threads started for ordinary requests are not put down to
    // the stalled ones.
    int before = srv.threads();
    constexpr int kStalled = 1000;
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < kStalled; ++i) {
        // Goes round the four kinds, which gives 250 connections of each.
        const Kind& k = kinds[i % std::size(kinds)];
        auto c = std::make_unique<Conn>(srv.port());
        ASSERT_TRUE(c->connected());
        std::string req = whole(k);
        // Dropping the body's length and adding three leaves the head plus three bytes: "cod" of
        // "code=NOPE-NOPE". The server then knows the length and has begun the body, but can't
        // finish it.
        c->send(req.substr(0, req.size() - k.body.size() + 3));  // the head and three bytes of the body
        conns.push_back(std::move(c));
    }
    // Gives the server time to take in all the connections before its threads are counted.
    std::this_thread::sleep_for(500ms);
    int during = srv.threads();
    // One thread for each stalled body would add 1,000; the slack of two allows for threads that
    // have nothing to do with them.
    EXPECT_LE(during, before + 2) << "stalled bodies cost threads";
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
        auto start = Clock::now();
        auto r = ask(srv.port(), "GET /healthz HTTP/1.1\r\nHost: t\r\n\r\n");
        // The time covers connecting, asking and reading, because ask() opens a connection for
        // each request.
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
    }
    std::sort(ms.begin(), ms.end());
    // After sorting 200 times, index 197 is the third largest, so two slow outliers are forgiven.
    EXPECT_LT(ms[197], 100.0) << "healthz p99 with stalled bodies";
    // The bodies go on in waves, the rest still stalled meanwhile: three in
    // four of these requests write, each commit waits for the disk, and a
    // thousand at once on a busy CI disk can outwait the database's busy
    // timeout, which is a different matter from stalling.
    constexpr int kWave = 100;
    for (int first = 0; first < kStalled; first += kWave) {
        const int end = std::min(first + kWave, kStalled);
        for (int i = first; i < end; ++i) {
            const Kind& k = kinds[i % std::size(kinds)];
            // Starts at byte 3, exactly where the stalled part ended. The two numbers belong
            // together: a gap or an overlap would corrupt the body.
            conns[i]->send(std::string_view(k.body).substr(3));
        }
        // Read only after the entire wave has been sent, so that the requests of a wave complete
        // side by side and not one after another.
        for (int i = first; i < end; ++i) {
            SCOPED_TRACE(i);
            auto r = conns[i]->readFinal(10s);
            ASSERT_TRUE(r);
            // Works because the connections were made with the same remainder of i.
            const RawAnswer& want = expected[i % std::size(kinds)];
            EXPECT_EQ(r->status, want.status) << (r->status >= 500 ? "ERROR lines:\n" + errorLines(srv.log()) : "");
            // Redirects must match too, except those under /lessons/: every creating request makes
            // another lesson, so its address differs from the recorded one.
            if (want.status == 303 && !want.header("Location").starts_with("/lessons/")) {
                EXPECT_EQ(r->header("Location"), want.header("Location"));
            }
        }
    }
    expectHealthy(srv);
}

// Returns the first capture group of the first match, so the pattern needs one group. No match
// gives an empty string, which callers test for.
std::string firstMatch(const std::string& text, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : std::string();
}

// An administrator's browser session and API token, and a lesson with one chapter.
struct Author {
    std::string page;    // the session's fields of a page's request
    std::string bearer;  // the token's field of an API request
    std::string lesson, chapter;
};

// The session mints the token and the token creates the lesson and its chapter. Failures in the
// later steps are not checked one by one: a token that was not found makes the creations fail, and
// the empty IDs are caught at the end.
std::optional<Author> author(int port) {
    auto admin = signIn(port);
    if (!admin) return std::nullopt;
    Author a;
    a.page = "Cookie: " + admin->cookie + "\r\nOrigin: http://t\r\nX-CSRF-Token: " + admin->csrf + "\r\n";
    auto minted = ask(port, form("/profile/tokens", "expiresAt=2999-01-01", a.page));
    if (!minted) return std::nullopt;
    a.bearer =
        "Authorization: Bearer " + firstMatch(minted->body, R"(word-break:break-all">([A-Za-z0-9_-]{43})<)") + "\r\n";
    // Returns the ID in the answer, or an empty string when there was no answer or no ID in it.
    auto create = [&](const std::string& path, const std::string& json) {
        auto made =
            ask(port, "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + a.bearer + "Content-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json);
        return made ? firstMatch(made->body, R"("id":(\d+))") : std::string();
    };
    a.lesson = create("/api/lessons", R"({"title":"Knots"})");
    a.chapter = create("/api/lessons/" + a.lesson + "/chapters", R"({"title":"One","body":"x"})");
    if (a.lesson.empty() || a.chapter.empty()) return std::nullopt;
    return a;
}

// A file upload of `fileBytes` bytes, whole.
std::string upload(const std::string& path, const std::string& fields, std::size_t fileBytes) {
    // The declared length covers the multipart frame as well as the file, so the request is always
    // somewhat larger than `fileBytes`.
    std::string body =
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        std::string(fileBytes, 'a') + "\r\n--b--\r\n";
    return "POST " + path + " HTTP/1.1\r\nHost: t\r\n" + fields + "Content-Type: multipart/form-data; boundary=b\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr std::string_view kProblem = "application/problem+json";

TEST(Hostile, ARefusedUploadReachesAClientThatSendsItsWholeBodyBeforeReading) {
    // As Python's http.client does: the answer, given long before the body
    // has arrived, is read only once the last byte has been sent.
    LiveServer srv(std::nullopt, {"TAMSEL_MAX_ATTACHMENT_BYTES=1048576"});
    ASSERT_NE(srv.port(), 0) << srv.log();
    auto a = author(srv.port());
    ASSERT_TRUE(a) << srv.log();
    const std::string lesson = "/lessons/" + a->lesson, chapter = lesson + "/chapters/" + a->chapter;
    // Cuts the fields off before the token's line. Cookie and Origin remain, each with its CRLF,
    // so the head is still well formed and the missing token is its one fault.
    const std::string forged = a->page.substr(0, a->page.find("X-CSRF-Token"));
    struct Row {
        std::string name, path, fields;
        int status;
        std::string_view type, says;
    };
    // The image rows expect the same status at each size, though the reason differs: the file is a
    // run of one letter and no image, and at 32 MiB it is also over the image routes' request cap.
    // Their expected texts are loose enough for both.
    const Row rows[] = {
        {"API attachment", "/api" + lesson + "/attachments", a->bearer, 413, kProblem, "attachment-too-large"},
        {"API attachment without a token", "/api" + lesson + "/attachments", "", 401, kProblem, "unauthorized"},
        {"API chapter image", "/api" + chapter + "/images", a->bearer, 400, kProblem, "bad-request"},
        {"attachments panel", lesson + "/attachments", a->page, 413, "text/html", "The file is too large"},
        {"attachments panel without the CSRF token", lesson + "/attachments", forged, 403, "text/plain",
         "invalid csrf token"},
        {"editor image", chapter + "/images", a->page, 400, "text/plain", "image"},
    };
    // Twice the limit is a close case: the file has 2,097,152 bytes, just the request cap of limit
    // plus 1 MiB, and the multipart frame takes it over.
    for (const Row& row : rows)
        for (std::size_t times : {2, 8, 32}) {
            SCOPED_TRACE(row.name + ", " + std::to_string(times) + " times the attachment limit");
            // Made before the connection: the header's time runs from its
            // start, and making 32 MiB under a sanitizer may take longer.
            const std::string request = upload(row.path, row.fields, times << 20);
            Conn c(srv.port());
            // The server must go on reading after it has answered. Closing a socket with unread
            // data makes TCP send a reset, which can fail the client's write or throw away the
            // answer before it is read.
            EXPECT_TRUE(c.send(request)) << "the server stopped reading";
            auto r = c.readFinal(10s);
            ASSERT_TRUE(r) << "the answer was lost";
            EXPECT_EQ(r->status, row.status);
            // Compared by its beginning, so that a charset may follow the type.
            EXPECT_TRUE(r->header("Content-Type").starts_with(row.type)) << r->header("Content-Type");
            EXPECT_NE(r->body.find(row.says), std::string::npos) << r->body;
        }
    expectHealthy(srv);
}

TEST(Hostile, TheServersOwnRefusalsSpeakTheFormOfTheirRoute) {
    // No file can be made in /proc: no body beyond what a spool holds in
    // memory can be kept.
    LiveServer srv(std::nullopt, {"TMPDIR=/proc"});
    ASSERT_NE(srv.port(), 0) << srv.log();
    auto a = author(srv.port());
    ASSERT_TRUE(a) << srv.log();
    const std::string lesson = "/lessons/" + a->lesson;
    // Builds the head only, from whole header lines; the rows append their own few bytes of body.
    auto post = [](const std::string& path, const std::string& fields) {
        return "POST " + path + " HTTP/1.1\r\n" + fields + "\r\n";
    };
    struct Row {
        std::string name, request;
        int status;
        std::string_view type, says;
    };
    // The rows mostly come in pairs, one fault sent to an API path and to a page path. The form of
    // the answer has to follow from the path even where the target can't be decoded or the framing
    // is broken. Rows without credentials expect 400 or 501 and not 401, so these faults are
    // judged ahead of the sign-in. The length of 100,000,000 is merely declared, with a few bytes
    // sent after it.
    const Row rows[] = {
        {"API body not kept", upload("/api" + lesson + "/attachments", a->bearer, 100 << 10), 500, kProblem,
         R"("code":"internal-error")"},
        {"page body not kept", upload(lesson + "/attachments", a->page, 100 << 10), 500, "text/plain",
         "500 Internal Server Error"},
        {"API body over its limit",
         post("/api/lessons", "Host: t\r\n" + a->bearer + "Content-Length: 100000000\r\n") + "{", 413, kProblem,
         R"("code":"body-too-large")"},
        {"page form over its limit",
         post("/lessons", "Host: t\r\n" + a->page +
                              "Content-Type: application/x-www-form-urlencoded\r\n"
                              "Content-Length: 100000000\r\n") +
             "title=",
         400, "text/plain", "bad form"},
        {"API Host field malformed", post("/api/lessons", "Host: a b\r\nContent-Length: 2\r\n") + "{}", 400, kProblem,
         R"("code":"bad-request","detail":"missing, repeated or malformed Host header")"},
        {"page Host field malformed", post("/lessons", "Host: a b\r\nContent-Length: 2\r\n") + "{}", 400, "text/plain",
         "400 Bad Request: missing, repeated or malformed Host header"},
        {"API transfer coding unknown", post("/api/lessons", "Host: t\r\nTransfer-Encoding: gzip\r\n"), 501, kProblem,
         R"("status":501)"},
        {"page transfer coding unknown", post("/lessons", "Host: t\r\nTransfer-Encoding: gzip\r\n"), 501, "text/plain",
         "Unsupported transfer encoding"},
        {"API target malformed", "GET /api/lessons%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, kProblem,
         R"("code":"bad-request")"},
        {"page target malformed", "GET /lessons%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "text/plain", "400 Bad Request"},
        {"API framing broken", post("/api/lessons", "Host: t\r\nContent-Length: 2\r\nContent-Length: 3\r\n") + "{}",
         400, kProblem, R"("code":"bad-request")"},
        {"page framing broken", post("/lessons", "Host: t\r\nContent-Length: 2\r\nContent-Length: 3\r\n") + "{}", 400,
         "text/plain", "400 Bad Request"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A connection for each row, because several requests are refused with their body
        // unfinished and the stream could not be used for another.
        auto r = ask(srv.port(), row.request);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, row.status);
        EXPECT_TRUE(r->header("Content-Type").starts_with(row.type)) << r->header("Content-Type");
        EXPECT_NE(r->body.find(row.says), std::string::npos) << r->body;
    }
    // After all these refusals, among them the uploads it could not store, the server must still
    // answer normally.
    expectHealthy(srv);
}

}  // namespace
