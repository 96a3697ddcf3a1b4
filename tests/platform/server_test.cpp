#include "platform/http_server.hpp"

#include <arpa/inet.h>
#include <sched.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "support/running_server.hpp"
#include "support/raw_client.hpp"

namespace tamsel::platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using Client = testing::RawClient;

std::string get(std::string_view path, std::string_view extra = "") {
    return "GET " + std::string(path) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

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

TEST(Server, HeadSendsNoBodyAndAnswersAreTypedBySniffing) {
    Running srv([](Request& req, Response& res) {
        if (req.path == "/html") res.setBody("<!DOCTYPE html><p>hi</p>");
        if (req.path == "/none") res.status = 204;
        if (req.path == "/empty") res.status = 200;
    });
    Client c(srv.port());
    c.send("HEAD /html HTTP/1.1\r\nHost: t\r\n\r\n");
    auto head = c.readHead();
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
    auto headEmpty = c.readHead();
    ASSERT_TRUE(headEmpty);
    EXPECT_FALSE(headEmpty->has("Content-Length"));
}

TEST(Server, ServesFileRangesFromDisk) {
    std::string path = ::testing::TempDir() + "tamsel-server-file";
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
    std::string want =
        "<" + std::string(reinterpret_cast<const char*>(kImageBytes.data()) + 7, kImageBytes.size() - 7) + ">";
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

// A loop without a connection that awaits a header looks for none: its
// sweep ends. A header begun after such a quiet, on a kept-alive connection or
// a new one, is still cut at its time.
TEST(Server, HeadersBegunAfterAQuietAreStillCut) {
    Running srv(echo, [](ServerOptions& o) {
        o.readHeaderTimeout = 300ms;
        o.ioThreads = 1;
    });
    Client kept(srv.port());
    kept.send(get("/first"));
    ASSERT_TRUE(kept.read());
    for (int round = 0; round < 2; ++round) {
        std::this_thread::sleep_for(500ms);  // every sweep over
        Client fresh(srv.port());
        Client& slow = round == 0 ? kept : fresh;
        slow.send("GET / HTTP/1.1\r\nHost: x\r\n");
        auto start = Clock::now();
        EXPECT_TRUE(slow.closedWithin(3s)) << "round " << round;
        EXPECT_GT(Clock::now() - start, 150ms) << "round " << round;
    }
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
    auto fast = b.read(20s);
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
    auto slow = a.read(20s);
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
        c.send("POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" +
               chunk + "\r\n");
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

TEST(Server, AnAnswerWaitsForAStalledSmallBodyRestOnlyAsLongAsAHeader) {
    // The handler answers without reading the body; the client sends part of
    // it and then waits for the answer.
    Running srv(
        [](Request&, Response& res) {
            res.status = 401;
            res.setBody("who are you");
        },
        [](ServerOptions& o) {
            o.readHeaderTimeout = 500ms;
            o.lingerQuiet = 300ms;
        });
    Client c(srv.port());
    auto start = Clock::now();
    c.send("POST /x HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'b'));
    auto r = c.read();
    ASSERT_TRUE(r) << "no answer for a stalled body";
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_GT(Clock::now() - start, 400ms) << "the rest was not waited for";
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_TRUE(c.closedWithin(2s));
}

TEST(Server, ARefusalReachesAClientThatSendsEverythingBeforeReading) {
    // The answer is written long before the client has sent its last byte,
    // and read only after: closing with bytes unread would reset the
    // connection and destroy the answer on its way.
    Running srv(
        [](Request& req, Response& res) {
            if (req.path == "/u") return withBody(1000, limitedUpload)(req, res);
            res.setBody("body left unread");
        },
        [](ServerOptions& o) { o.maxHeaderBytes = 4096; });
    const std::string body(16 << 20, 'x');
    const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    struct Case {
        std::string name, request;
        int status;
    };
    const Case cases[] = {
        {"declared body over the route's limit", "POST /u HTTP/1.1\r\nHost: t\r\n" + length + body, 413},
        {"chunked body over the route's limit",
         "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1000000\r\n" + body + "\r\n0\r\n\r\n", 413},
        {"body the handler leaves unread", "POST /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + length + body, 200},
        {"header too large", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + body + "\r\n\r\n", 431},
        {"unknown transfer coding", "POST /u HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" + body, 501},
        {"two lengths", "POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n" + length + body, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client(srv.port());
        EXPECT_TRUE(client.send(c.request)) << "the server stopped reading";
        auto r = client.read();
        ASSERT_TRUE(r) << "the answer was lost";
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->header("Connection"), "close");
        EXPECT_TRUE(client.closedWithin(2s));
    }
}

TEST(Server, ALingeringCloseEndsAtItsBoundsAndAtTheStop) {
    Running srv(withBody(1000, limitedUpload), [](ServerOptions& o) {
        o.lingerQuiet = 300ms;
        o.lingerTotal = 1s;
    });
    const std::string endless = "POST /u HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000000\r\n\r\n";
    {
        // A client that never stops sending is cut once lingerTotal is over.
        Client c(srv.port());
        auto start = Clock::now();
        std::jthread sender([&] {
            const std::string chunk(64 << 10, 'x');
            c.send(endless);
            while (Clock::now() - start < 10s && c.send(chunk)) {}
        });
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        sender.join();
        auto took = Clock::now() - start;
        EXPECT_GT(took, 900ms) << "cut before its time";
        EXPECT_LT(took, 3s) << "not cut at the bound";
    }
    {
        // A client that stops sending is closed once nothing came for lingerQuiet.
        Client c(srv.port());
        c.send(endless + "abc");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        // A byte to a closed connection is answered with a reset, which the
        // next send reports.
        auto stillRead = [&c] {
            bool first = c.send("x");
            std::this_thread::sleep_for(50ms);
            return first && c.send("x");
        };
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(stillRead()) << "closed before the quiet bound";
        std::this_thread::sleep_for(700ms);
        EXPECT_FALSE(stillRead()) << "still open past the quiet bound";
    }
    {
        // A stop ends a lingering close at once: it is no request in flight.
        Running patient(withBody(1000, limitedUpload), [](ServerOptions& o) {
            o.lingerQuiet = 10s;
            o.lingerTotal = 10s;
        });
        Client c(patient.port());
        c.send(endless + "abc");
        auto r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 413);
        auto start = Clock::now();
        EXPECT_TRUE(patient.stop(2s));
        EXPECT_LT(Clock::now() - start, 500ms);
        EXPECT_TRUE(c.closedWithin(200ms));
    }
}

TEST(Server, BadFramingIsRefusedAndTheConnectionClosed) {
    Running srv(echo, [](ServerOptions& o) { o.maxHeaderBytes = 4096; });
    struct Case {
        std::string name, request;
        int status;
    };
    const Case cases[] = {
        {"length and chunked", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         400},
        {"chunked and length", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         400},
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

TEST(Server, ListenErrorsNameOperationAddressAndStep) {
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
    EXPECT_NE(text.find("\"level\":\"ERROR\",\"msg\":\"http: handler failed\",\"path\":\"/boom\""), std::string::npos)
        << text;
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

TEST(Server, StalledBodiesHoldNoThreadAndAnswerOnceTheyArrive) {
    std::atomic<int> inHandler{0};
    Running srv(withBody(1 << 20,
                         [&](Request& req, Response& res) {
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
    auto r = c.read(2s);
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

// ---- Embedded files ---------------------------------------------------------

// Large files and small ones, which the server writes in different ways.
const EmbeddedFile kEmbeddedTree[] = {
    {"static/big.js", std::span<const unsigned char>(kImageBytes)},
    {"static/small.css", std::span<const unsigned char>(kImageBytes).subspan(5, 12000)},
};

void oneLoop(ServerOptions& o) { o.ioThreads = 1; }

// Stands for the Date of an answer: any date has this length.
constexpr std::string_view kAnyDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Sends `requests` at once on a new connection and reads until `expect` bytes
// came back (or nothing more comes), with each Date value replaced by kAnyDate. A
// slow reader shrinks its receive window and waits before reading, so that the
// server's writes stop part-way, often inside one buffer of the gather list,
// and must go on exactly where they stopped.
std::string askAll(std::uint16_t port, std::string_view requests, std::size_t expect, bool slow) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    if (slow) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(requests.size())) {
        if (slow) std::this_thread::sleep_for(300ms);
        char chunk[65536];
        pollfd p{fd, POLLIN, 0};
        while (got.size() < expect && ::poll(&p, 1, 5000) == 1) {
            ssize_t n = ::recv(fd, chunk, slow ? 4000 : sizeof chunk, 0);
            if (n <= 0) break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    for (std::size_t at = 0; (at = got.find("\r\nDate: ", at)) != std::string::npos;) {
        at += 8;
        got.replace(at, got.find('\r', at) - at, kAnyDate);
    }
    return got;
}

TEST(Server, EmbeddedFilesAnswerByteForByteAlsoToASlowReader) {
    Running srv(fileServerEmbedded(kEmbeddedTree), oneLoop);
    const std::string big(reinterpret_cast<const char*>(kImageBytes.data()), kImageBytes.size());
    const std::string date = "Date: " + std::string(kAnyDate) + "\r\n";
    const std::string whole =
        "HTTP/1.1 200 OK\r\nContent-Type: text/javascript; charset=utf-8\r\nAccept-Ranges: bytes\r\n" + date +
        "Content-Length: 100000\r\n\r\n";
    struct Case {
        std::string request, answer;
    };
    const Case cases[] = {
        {get("/static/big.js"), whole + big},
        {"HEAD /static/big.js HTTP/1.1\r\nHost: test\r\n\r\n", whole},
        {get("/static/big.js", "Range: bytes=99990-\r\n"),
         "HTTP/1.1 206 Partial Content\r\nContent-Type: text/javascript; charset=utf-8\r\n"
         "Content-Range: bytes 99990-99999/100000\r\nAccept-Ranges: bytes\r\n" +
             date + "Content-Length: 10\r\n\r\n" + big.substr(99990)},
        {get("/static/big.js", "If-None-Match: *\r\n"), "HTTP/1.1 304 Not Modified\r\n" + date + "\r\n"},
        {get("/static/big.js", "Range: bytes=100000-\r\n"),
         "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */100000\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
             date + "Content-Length: 33\r\n\r\ninvalid range: failed to overlap\n"},
        {get("/static/small.css"),
         "HTTP/1.1 200 OK\r\nContent-Type: text/css; charset=utf-8\r\nAccept-Ranges: bytes\r\n" + date +
             "Content-Length: 12000\r\n\r\n" + big.substr(5, 12000)},
        {get("/static/small.js"),
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n" +
             date + "Content-Length: 19\r\n\r\n404 page not found\n"},
        {get("/static/big.js"), whole + big},
    };
    std::string requests, answers;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_TRUE(askAll(srv.port(), c.request, c.answer.size(), false) == c.answer);
        requests += c.request;
        answers += c.answer;
    }
    for (bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "pipelined, slow reader" : "pipelined");
        // The slow reader asks for more than the server's send buffer holds.
        std::string many, want;
        for (int i = 0; i < (slow ? 40 : 1); ++i) {
            many += requests;
            want += answers;
        }
        std::string got = askAll(srv.port(), many, want.size(), slow);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "first difference at byte "
                                 << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
    }
}

// Handlers run on their loop's thread; one that blocks has its loop handed to
// a spare thread, so the loop's other connections go on. The spares are a
// fixed set: once none is free, requests wait for a thread while the loop goes
// on reading and writing, and no thread is started for them.
TEST(Server, BlockedHandlersHandTheirLoopOnWithinAFixedSetOfThreads) {
    std::atomic<bool> release{false};
    std::atomic<int> inside{0};
    Handler files = fileServerEmbedded(kEmbeddedTree);
    Running srv(
        [&](Request& req, Response& res) {
            if (req.path != "/block") return files(req, res);
            ++inside;
            for (int i = 0; i < 1000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
            res.setBody("done");
        },
        [](ServerOptions& o) {
            oneLoop(o);
            o.workers = 3;
        });
    Client warm(srv.port());
    warm.send(get("/static/small.css"));
    ASSERT_TRUE(warm.read());
    int before = threadCount();
    auto waitInside = [&](int n) {
        for (int i = 0; i < 500 && inside.load() < n; ++i) std::this_thread::sleep_for(10ms);
        return inside.load();
    };
    std::vector<std::unique_ptr<Client>> blocked;
    for (int i = 0; i < 2; ++i) blocked.emplace_back(std::make_unique<Client>(srv.port()))->send(get("/block"));
    ASSERT_EQ(waitInside(2), 2) << "the second handler never ran: the first kept the only loop";
    Client c(srv.port());
    c.send(get("/static/big.js"));
    auto r = c.read(2s);
    ASSERT_TRUE(r) << "two handlers blocked, one loop, three spares, and no answer";
    EXPECT_EQ(r->body.size(), kImageBytes.size());

    for (int i = 0; i < 3; ++i) blocked.emplace_back(std::make_unique<Client>(srv.port()))->send(get("/block"));
    std::this_thread::sleep_for(300ms);
    // The loop's thread and two spares block in their handlers; the last spare
    // runs the loop, and the two requests after them wait for a thread.
    EXPECT_EQ(inside.load(), 3);
    // A sanitizer's runtime may start a thread of its own.
    EXPECT_LE(threadCount(), before + 1);
    release = true;
    for (auto& b : blocked) {
        auto answer = b->read(10s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body, "done");
    }
}

// The voluntary context switches of one thread of this process so far: each
// is one time it went to sleep.
long sleepsOf(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(24));
    return -1;
}

std::chrono::nanoseconds processCPU() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Asks `n` times on one connection, each request once the answer before it is in.
bool askInTurn(Client& c, int n) {
    for (int i = 0; i < n; ++i) {
        c.send(get("/"));
        if (!c.read()) return false;
    }
    return true;
}

TEST(Server, ALoopKeptBusyLooksForWorkBeforeItSleepsAndAnIdleOneSleeps) {
    std::atomic<pid_t> loopThread{0};
    Running srv(
        [&](Request&, Response& res) {
            loopThread = static_cast<pid_t>(::syscall(SYS_gettid));
            res.setBody("ok");
        },
        [](ServerOptions& o) {
            oneLoop(o);
            // The machine's other work must not end the looking here: that
            // is the next test's.
            o.giveWay = [] {
                ::sched_yield();
                return false;
            };
        });
    Client c(srv.port());
    // One request after another on one connection: with nothing to do between
    // an answer and the next request, the loop's thread slept once for each
    // and was woken by the client. The client's speed is the machine's, so a
    // busy machine gets a few tries.
    constexpr int kRequests = 2000;
    long sleeps = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(askInTurn(c, 200));  // warm: the loop learns that it is busy
        pid_t tid = loopThread.load();
        long before = sleepsOf(tid);
        ASSERT_TRUE(askInTurn(c, kRequests));
        sleeps = tid == loopThread.load() ? sleepsOf(tid) - before : kRequests;
        if (sleeps < kRequests / 4) break;
    }
    EXPECT_LT(sleeps, kRequests / 4) << "the loop's thread slept " << sleeps << " times in " << kRequests
                                     << " requests of a busy connection";

    // Once the requests stop, so does the looking.
    std::this_thread::sleep_for(50ms);
    auto cpu = processCPU();
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(processCPU() - cpu, 100ms) << "an idle server kept a CPU busy";
}

// Pins thread `tid` (0: the calling one) to one CPU.
bool pinTo(pid_t tid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return ::sched_setaffinity(tid, sizeof set, &set) == 0;
}

std::vector<int> allowedCPUs() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return cpus;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &allowed)) cpus.push_back(i);
    return cpus;
}

// Threads that keep wanting CPUs until they go: one on each CPU listed (a CPU
// may be listed more than once), each running `burst` over and over.
class CPUWanters {
public:
    CPUWanters(const std::vector<int>& cpus, std::function<void()> burst) {
        for (int cpu : cpus)
            threads_.emplace_back([this, cpu, burst] {
                if (!pinTo(0, cpu)) return;
                while (!stop_.load()) burst();
            });
    }
    ~CPUWanters() {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }
    CPUWanters(const CPUWanters&) = delete;
    CPUWanters& operator=(const CPUWanters&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

void spinFor(std::chrono::microseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {}
}

// The loop's side of giving way: once a look was told that another thread
// wants a CPU, the loop stops looking until its waits have been short again
// for a while, however busy it is.
TEST(Server, ALoopThatHadToGiveWayLooksAgainOnlyOnceItHasBeenBusyAWhile) {
    std::atomic<int> asked{0};
    Running srv([](Request&, Response& res) { res.setBody("ok"); },
                [&](ServerOptions& o) {
                    oneLoop(o);
                    o.giveWay = [&] {
                        ++asked;
                        ::sched_yield();
                        return true;
                    };
                });
    Client c(srv.port());
    ASSERT_TRUE(askInTurn(c, 200));  // warm: the loop learns that it is busy
    asked = 0;
    constexpr int kRequests = 400;
    ASSERT_TRUE(askInTurn(c, kRequests));
    EXPECT_LT(asked.load(), kRequests / 4) << "the loop asked to give way " << asked.load() << " times in " << kRequests
                                           << " requests: it went on looking after it had been told to stop";
}

// How many of `n` calls of giveWayToOthers, from a thread pinned to `cpu`,
// said that another thread wanted a CPU; `between` runs before each.
int toldToGiveWay(int cpu, int n, const std::function<void()>& between) {
    int told = -1;
    std::thread probe([&] {
        if (!pinTo(0, cpu)) return;
        told = 0;
        for (int i = 0; i < n; ++i) {
            between();
            told += giveWayToOthers() ? 1 : 0;
        }
    });
    probe.join();
    return told;
}

TEST(GiveWayToOthers, SaysSoWhenAThreadWantsThisCPUOrWaitsForAny) {
    auto cpus = allowedCPUs();
    ASSERT_FALSE(cpus.empty());
    // The asking thread sleeps between its calls, as a loop's thread does
    // between answers, so that each call finds the other threads runnable.
    auto pause = [] { std::this_thread::sleep_for(100us); };
    constexpr int kCalls = 40;
    {
        // A thread that always wants the same CPU.
        CPUWanters neighbour({cpus[0]}, [] { spinFor(1ms); });
        int told = toldToGiveWay(cpus[0], kCalls, pause);
        // Now and then the scheduler lets a yielding thread run on, while the
        // other has had more than its share.
        EXPECT_GT(told, kCalls / 2) << "told to give way " << told << " times in " << kCalls
                                    << " yields to a thread that wanted the CPU";
    }
    if (cpus.size() < 2) GTEST_SKIP() << "needs a CPU for the waiting threads beside the asking one";
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    ASSERT_GT(online, 0);
    // More threads than the machine has CPUs, none on the asking thread's:
    // its own CPU is free, and threads wait for the others.
    std::vector<int> crowded;
    for (long i = 0; i <= online; ++i) crowded.push_back(cpus[1 + i % (cpus.size() - 1)]);
    CPUWanters crowd(crowded, [] { spinFor(1ms); });
    std::this_thread::sleep_for(20ms);  // all of them started
    int told = toldToGiveWay(cpus[0], kCalls, pause);
    EXPECT_GT(told, kCalls * 3 / 4) << "told to give way " << told << " times in " << kCalls
                                    << " while more threads were runnable than there are CPUs";
}

}  // namespace
}  // namespace tamsel::platform::http
