#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace tamsel::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RawResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    [[nodiscard]] std::string header(std::string_view name) const {
        for (const auto& [k, v] : headers)
            if (equalFoldASCII(k, name)) return v;
        return "";
    }
    [[nodiscard]] bool has(std::string_view name) const {
        for (const auto& h : headers)
            if (equalFoldASCII(h.first, name)) return true;
        return false;
    }
};

// A blocking test client over one TCP connection.
class Client {
public:
    explicit Client(std::uint16_t port, const char* ip = "127.0.0.1") {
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
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }

    void send(std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // One answer; nullopt when the connection ends or nothing comes in time.
    std::optional<RawResponse> read(bool headRequest = false, std::chrono::milliseconds timeout = 5s) {
        auto deadline = Clock::now() + timeout;
        std::size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline)) return std::nullopt;
        RawResponse r;
        std::string head = buf_.substr(0, end);
        buf_.erase(0, end + 4);
        auto lines = splitString(head, '\n');
        r.status = std::stoi(lines[0].substr(9, 3));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::string line = lines[i];
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto colon = line.find(':');
            r.headers.emplace_back(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
        }
        if (headRequest || r.status < 200 || r.status == 204 || r.status == 304) return r;
        std::size_t length = r.has("Content-Length") ? std::stoul(r.header("Content-Length")) : 0;
        if (!r.has("Content-Length")) {
            while (fill(deadline)) {
            }
            length = buf_.size();
        }
        while (buf_.size() < length)
            if (!fill(deadline)) return std::nullopt;
        r.body = buf_.substr(0, length);
        buf_.erase(0, length);
        return r;
    }

    // True when the server closes the connection within `timeout`.
    bool closedWithin(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (true) {
            auto before = buf_.size();
            if (!fill(deadline)) return eof_;
            if (buf_.size() == before) return eof_;
        }
    }

private:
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

std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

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
        if (thread_.joinable()) stop(2s);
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

void echo(Request& req, Response& res) {
    res.headers.set("Content-Type", "text/plain");
    res.setBody(req.method + " " + req.path + " " + req.rawQuery + " from " + req.remoteAddr);
}

TEST(Server, KeepAliveAndPipelining) {
    Running srv(echo);
    Client c(srv.port());
    ASSERT_TRUE(c.connected());
    c.send(get("/a?x=1"));
    auto r1 = c.read();
    ASSERT_TRUE(r1);
    EXPECT_EQ(r1->status, 200);
    EXPECT_TRUE(r1->body.starts_with("GET /a x=1 from 127.0.0.1:")) << r1->body;
    EXPECT_EQ(r1->header("Content-Length"), std::to_string(r1->body.size()));
    EXPECT_TRUE(parseHTTPDate(r1->header("Date")).has_value()) << r1->header("Date");
    EXPECT_FALSE(r1->has("Connection"));

    c.send(get("/b") + get("/c"));
    auto r2 = c.read(), r3 = c.read();
    ASSERT_TRUE(r2 && r3);
    EXPECT_TRUE(r2->body.starts_with("GET /b "));
    EXPECT_TRUE(r3->body.starts_with("GET /c "));

    c.send("GET /old HTTP/1.0\r\n\r\n");
    auto r4 = c.read();
    ASSERT_TRUE(r4);
    EXPECT_EQ(r4->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(2s));
}

TEST(Server, HeadSendsNoBodyAndAnswersAreTypedLikeGo) {
    Running srv([](Request& req, Response& res) {
        if (req.path == "/html") res.setBody("<!DOCTYPE html><p>hi</p>");
        if (req.path == "/none") res.status = 204;
        if (req.path == "/empty") res.status = 200;
    });
    Client c(srv.port());
    c.send("HEAD /html HTTP/1.1\r\nHost: t\r\n\r\n");
    auto head = c.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), "24");
    EXPECT_EQ(head->header("Content-Type"), "text/html; charset=utf-8");
    c.send(get("/html"));  // parses only if the HEAD answer carried no body
    auto html = c.read();
    ASSERT_TRUE(html);
    EXPECT_EQ(html->body, "<!DOCTYPE html><p>hi</p>");
    c.send(get("/none"));
    auto none = c.read();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 204);
    EXPECT_FALSE(none->has("Content-Length"));
    c.send(get("/empty"));
    auto empty = c.read();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->header("Content-Length"), "0");
    EXPECT_FALSE(empty->has("Content-Type"));
    c.send("HEAD /empty HTTP/1.1\r\nHost: t\r\n\r\n");
    auto headEmpty = c.read(true);
    ASSERT_TRUE(headEmpty);
    EXPECT_FALSE(headEmpty->has("Content-Length"));
}

TEST(Server, ServesFileRangesFromDisk) {
    std::string path = testing::TempDir() + "tamsel-server-file";
    std::string data(200000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    Running srv([&](Request& req, Response& res) {
        auto file = std::make_shared<OpenFile>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        res.headers.set("Content-Type", "application/octet-stream");
        serveContent(req, res, file, static_cast<std::int64_t>(data.size()), zeroInstant());
    });
    Client c(srv.port());
    c.send(get("/f"));
    auto whole = c.read();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->body, data);
    c.send(get("/f", "Range: bytes=10-19\r\n"));
    auto part = c.read();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    EXPECT_EQ(part->body, data.substr(10, 10));
    ::unlink(path.c_str());
}

// Compiled into the test binary's read-only data, as embedded files are.
constexpr auto kImageBytes = [] {
    std::array<unsigned char, 100000> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<unsigned char>(i * 31 % 251);
    return a;
}();

TEST(Server, SendsLargeBytesFromTheProgramImageAndFromMemory) {
    static const std::vector<unsigned char> heap(kImageBytes.begin(), kImageBytes.end());
    Running srv([](Request& req, Response& res) {
        std::span<const unsigned char> bytes = req.path == "/image" ? std::span(kImageBytes) : std::span(heap);
        res.write("<");
        res.body.emplace_back(bytes.subspan(7));
        res.write(">");
    });
    std::string want = "<" + std::string(reinterpret_cast<const char*>(kImageBytes.data()) + 7, kImageBytes.size() - 7) + ">";
    Client c(srv.port());
    for (const char* path : {"/image", "/heap", "/image"}) {
        c.send(get(path));
        auto r = c.read();
        ASSERT_TRUE(r) << path;
        EXPECT_TRUE(r->body == want) << path;
    }
}

TEST(Server, SlowHeaderIsCutButIdleKeepAliveIsNot) {
    Running srv(echo, [](ServerOptions& o) { o.readHeaderTimeout = 1s; });
    Client slow(srv.port());
    slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
    Client silent(srv.port());
    Client idle(srv.port());
    idle.send(get("/first"));
    ASSERT_TRUE(idle.read());

    auto start = Clock::now();
    EXPECT_TRUE(slow.closedWithin(3s));
    auto took = Clock::now() - start;
    EXPECT_GT(took, 700ms);
    EXPECT_LT(took, 2500ms);
    EXPECT_TRUE(silent.closedWithin(1s));

    std::this_thread::sleep_for(600ms);  // well past the header timeout since the last request
    idle.send(get("/second"));
    auto r = idle.read();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->body.starts_with("GET /second"));
}

// /slow holds its thread until /fast has been answered, or gives up after a
// while. With one loop thread, a handler run on the loop would keep /fast
// waiting until /slow gave up. Ordered by the answers, not timed, so a slow
// machine or a sanitizer build cannot fail it and a loop-bound handler cannot pass.
TEST(Server, SlowHandlerDoesNotHoldUpOtherConnections) {
    std::mutex mu;
    std::condition_variable changed;
    bool slowStarted = false, fastAnswered = false, slowGaveUp = false;
    Running srv(
        [&](Request& req, Response& res) {
            if (req.path == "/slow") {
                std::unique_lock lock(mu);
                slowStarted = true;
                changed.notify_all();
                slowGaveUp = !changed.wait_for(lock, 10s, [&] { return fastAnswered; });
            }
            res.setBody(req.path);
        },
        [](ServerOptions& o) { o.ioThreads = 1; });
    Client a(srv.port()), b(srv.port());
    a.send(get("/slow"));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return slowStarted; }));
    }
    b.send(get("/fast"));
    auto fast = b.read(false, 20s);
    bool slowStillHeld = false;
    {
        std::lock_guard lock(mu);
        slowStillHeld = !slowGaveUp;
        fastAnswered = true;
    }
    changed.notify_all();
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->body, "/fast");
    EXPECT_TRUE(slowStillHeld) << "/fast was answered only once /slow had given up";
    auto slow = a.read(false, 20s);
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->body, "/slow");
}

void limitedUpload(Request& req, Response& res) {
    req.limitBody(1000);
    auto body = readAll(*req.body, 1 << 20);
    if (!body) {
        res.error(is(body.error(), ErrBodyTooLarge) ? 413 : 400, body.error().message());
        return;
    }
    res.setBody("got " + std::to_string(body->size()));
}

TEST(Server, BodyLimitAnswers413WhileStreaming) {
    Running srv(withBody(1000, limitedUpload));
    {
        Client c(srv.port());
        c.send("POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "got 10");
        c.send("POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n");
        auto chunked = c.read();
        ASSERT_TRUE(chunked);
        EXPECT_EQ(chunked->body, "got 5");
    }
    {
        Client c(srv.port());
        std::string chunk(600, 'x');
        c.send("POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" + chunk +
               "\r\n");
        auto r = c.read();  // the client has not finished its body
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        EXPECT_EQ(r->body, "http: request body too large\n");
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(c.closedWithin(2s));
    }
    {
        Client c(srv.port());
        c.send("POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413) << "refused before asking for the body";
        EXPECT_TRUE(c.closedWithin(2s));
    }
    {
        Client c(srv.port());
        c.send("POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
        auto cont = c.read();
        ASSERT_TRUE(cont);
        EXPECT_EQ(cont->status, 100);
        c.send("abcd");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "got 4");
    }
}

TEST(Server, UnreadBodyIsDrainedWhenSmallAndClosesTheConnectionWhenLarge) {
    Running srv([](Request&, Response& res) { res.setBody("ignored"); });
    Client c(srv.port());
    c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has("Connection"));
    c.send(get("/next"));
    ASSERT_TRUE(c.read());

    c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\nstart");
    auto big = c.read();
    ASSERT_TRUE(big);
    EXPECT_EQ(big->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(2s));
}

TEST(Server, BadFramingIsRefusedAndTheConnectionClosed) {
    Running srv(echo, [](ServerOptions& o) { o.maxHeaderBytes = 4096; });
    struct Case {
        std::string name, request;
        int status;
    };
    const Case cases[] = {
        {"length and chunked", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"chunked and length", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", 400},
        {"two lengths", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
        {"bad length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5x\r\n\r\n", 400},
        {"malformed request line", "GARBAGE\r\n\r\n", 400},
        {"space in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
        {"bad version", "GET / HTTP/9\r\nHost: t\r\n\r\n", 400},
        {"header too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
        {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"unknown expectation", "POST / HTTP/1.1\r\nHost: t\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 417},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(srv.port());
        client.send(c.request);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        EXPECT_TRUE(client.closedWithin(2s));
    }
    Client same(srv.port());  // the same length twice is one length
    same.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok");
    auto r = same.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST(Server, GracefulStopLetsAShortRequestFinish) {
    std::atomic<bool> started{false};
    Running srv([&](Request& req, Response& res) {
        if (req.path != "/slow") return;
        started = true;
        std::this_thread::sleep_for(400ms);
        res.setBody("done");
    });
    Client idle(srv.port());
    idle.send(get("/warm"));
    ASSERT_TRUE(idle.read());
    Client busy(srv.port());
    busy.send(get("/slow"));
    while (!started) std::this_thread::sleep_for(5ms);

    auto start = Clock::now();
    std::jthread stopper([&] { EXPECT_TRUE(srv.stop(2s)); });
    EXPECT_TRUE(idle.closedWithin(300ms)) << "idle connections close at once";
    auto r = busy.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(r->header("Connection"), "close");
    stopper.join();
    EXPECT_LT(Clock::now() - start, 1500ms);
    EXPECT_TRUE(srv.served());
    Client late(srv.port());
    EXPECT_FALSE(late.connected());
}

TEST(Server, GracefulStopGivesUpAtTheLimitWithoutFreeingWhatHandlersUse) {
    std::atomic<bool> started{false}, finished{false};
    auto shared = std::make_shared<std::string>("still here");
    {
        Running srv([&, shared](Request& req, Response& res) {
            started = true;
            std::this_thread::sleep_for(1500ms);
            res.setBody(*shared + " " + req.path);  // request and captures must still be alive
            finished = true;
        });
        Client busy(srv.port());
        busy.send(get("/long"));
        while (!started) std::this_thread::sleep_for(5ms);
        auto start = Clock::now();
        auto r = srv.stop(300ms);
        auto took = Clock::now() - start;
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
        EXPECT_EQ(r.error().message(), "context deadline exceeded");
        EXPECT_GT(took, 250ms);
        EXPECT_LT(took, 1000ms);
    }  // the server object is gone; the handler still runs
    for (int i = 0; i < 400 && !finished; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(finished);
    std::this_thread::sleep_for(300ms);  // the handler's thread, last out, now frees the loops
}

TEST(Server, GracefulStopKeepsItsLimitWithStalledAndIdleConnections) {
    Running srv(withBody(1 << 20, [](Request&, Response& res) { res.setBody("never"); }));
    Client idle(srv.port());
    idle.send(get("/warm"));
    ASSERT_TRUE(idle.read());
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 20; ++i) {
        auto& c = stalled.emplace_back(std::make_unique<Client>(srv.port()));
        c->send("POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
    }
    std::this_thread::sleep_for(100ms);
    auto start = Clock::now();
    auto r = srv.stop(500ms);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r) << "stalled requests are requests in flight";
    EXPECT_TRUE(is(r.error(), ErrDeadlineExceeded));
    EXPECT_GT(took, 400ms);
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(idle.closedWithin(200ms));
}

TEST(Server, ListenErrorsReadLikeGo) {
    Running first(echo);
    std::string addr = "127.0.0.1:" + std::to_string(first.port());
    ServerOptions o;
    o.addr = addr;
    o.handler = echo;
    Server second(o);
    auto r = second.listen();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "listen tcp " + addr + ": bind: address already in use");

    struct Case {
        std::string addr, error;
    };
    const Case cases[] = {
        {"nonsense", "listen tcp: address nonsense: missing port in address"},
        {"::1:80", "listen tcp: address ::1:80: too many colons in address"},
        {"[::1", "listen tcp: address [::1: missing ']' in address"},
        {":http", "listen tcp: address :http: invalid port"},
        {":70000", "listen tcp: address :70000: invalid port"},
    };
    for (const auto& c : cases) {
        ServerOptions bad;
        bad.addr = c.addr;
        bad.handler = echo;
        Server s(bad);
        auto e = s.listen();
        ASSERT_FALSE(e) << c.addr;
        EXPECT_EQ(e.error().message(), c.error);
    }
}

bool haveIPv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

TEST(Server, ListensOnEveryAddressForm) {
    struct Case {
        std::string addr;
        std::vector<const char*> reach;
        bool needsV6;
    };
    const Case cases[] = {
        {":0", {"127.0.0.1", "::1"}, true},
        {":0", {"127.0.0.1"}, false},
        {"localhost:0", {"127.0.0.1"}, false},
        {"[::1]:0", {"::1"}, true},
    };
    bool v6 = haveIPv6Loopback();
    for (const auto& c : cases) {
        if (c.needsV6 && !v6) continue;
        SCOPED_TRACE(c.addr);
        Running srv(echo, [&](ServerOptions& o) { o.addr = c.addr; });
        for (const char* ip : c.reach) {
            Client client(srv.port(), ip);
            ASSERT_TRUE(client.connected()) << ip;
            client.send(get("/"));
            auto r = client.read();
            ASSERT_TRUE(r) << ip;
            EXPECT_EQ(r->status, 200);
        }
    }
}

TEST(Server, AFailingHandlerAnswers500AndTheConnectionGoesOn) {
    log::Capture cap;
    Running srv([](Request& req, Response& res) {
        if (req.path == "/boom") throw std::runtime_error("kaboom");
        if (req.path == "/late") return req.awaitBody(100, res, [](Request&, Response&) { throw 42; });
        res.setBody("fine");
    });
    Client c(srv.port());
    c.send(get("/boom"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    c.send("POST /late HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nab");
    auto late = c.read();
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 500);
    c.send(get("/next"));
    auto next = c.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "fine");
    auto text = cap.text();
    EXPECT_NE(text.find("\"level\":\"ERROR\",\"msg\":\"http: handler failed\",\"path\":\"/boom\""), std::string::npos) << text;
    EXPECT_NE(text.find("kaboom"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown exception"), std::string::npos) << text;
}

TEST(Server, LongFieldsInAndOutAreServed) {
    Running srv([](Request& req, Response& res) {
        res.headers.set("Location", "/" + std::string(100000, 'l'));
        res.headers.set("Content-Disposition", "attachment; filename=\"" + std::string(70000, 'd') + "\"");
        res.setBody(std::to_string(req.headers.value("X-A").size()) + " " + std::to_string(req.cookies().size()));
    });
    Client c(srv.port());
    std::string field(65534, 'a');
    c.send(get("/", "X-A: " + field + "\r\n" + std::string(70000, 'N') + ": v\r\nCookie: k=" + field + "\r\n") +
           get("/", "X-A: " + std::string(200000, 'b') + "\r\n"));
    for (std::string want : {"65534 1", "200000 0"}) {
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, want);
        EXPECT_EQ(r->header("Location").size(), 100001u);
    }
}

int threadCount() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

TEST(Server, StalledBodiesHoldNoThreadAndAnswerOnceTheyArrive) {
    std::atomic<int> inHandler{0};
    Running srv(withBody(1 << 20, [&](Request& req, Response& res) {
                    ++inHandler;
                    auto body = readAll(*req.body, 1 << 20);
                    res.setBody(body ? "got " + std::to_string(body->size()) : body.error().message());
                }),
                [](ServerOptions& o) { o.workers = 2; });
    Client warm(srv.port());
    warm.send(get("/"));
    ASSERT_TRUE(warm.read());
    int before = threadCount();
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 50; ++i) {
        auto& c = stalled.emplace_back(std::make_unique<Client>(srv.port()));
        c->send("POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + std::string(i * 1000, 'x'));
    }
    std::this_thread::sleep_for(200ms);
    // Fifty stalled bodies, and not one thread more for them (a sanitizer's
    // runtime may start one of its own).
    EXPECT_LE(threadCount(), before + 1);
    EXPECT_EQ(inHandler, 1) << "handlers run only once their body is whole";
    auto start = Clock::now();
    warm.send(get("/"));
    ASSERT_TRUE(warm.read());
    EXPECT_LT(Clock::now() - start, 1s) << "two workers, fifty stalled bodies, and still an answer";
    for (int i = 0; i < 50; ++i) stalled[i]->send(std::string(100000 - i * 1000, 'y'));
    for (auto& c : stalled) {
        auto r = c->read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "got 100000");
    }
}

TEST(Server, ABodyReadWithoutWaitingForItFailsInsteadOfBlocking) {
    Running srv([](Request& req, Response& res) {
        auto body = readAll(*req.body, 100);
        res.setBody(body ? *body : body.error().message());
    });
    Client c(srv.port());
    c.send("POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\nabcd");
    auto r = c.read(false, 2s);
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("before it arrived"), std::string::npos) << r->body;
}

TEST(Server, HostMustBeOneValidField) {
    Running srv(echo);
    struct Case {
        std::string head;
        int status;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a,b\r\n\r\n", 200},  // sub-delims are name characters
        {"GET / HTTP/1.1\r\nHost: a\"b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a:123456\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: xn--bcher-kva.example%41\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: a%4\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: [v1.x]\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\n\r\n", 200},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        Client client(srv.port());
        client.send(c.head);
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
    }
}

}  // namespace
}  // namespace tamsel::platform::http
