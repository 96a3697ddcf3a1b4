/*
 * Runs the HTTP client against small servers on the loopback interface and checks both what the
 * server saw and what the caller got back. An answer with any status is a response; errors are
 * kept for connections, limits, time, cancellation and refusals by the caller's own hooks. Those
 * hooks decide whether an address may be dialled and whether a redirect is followed. The time
 * tests compare measured durations with bounds that leave room for a slow machine.
 */
#include "platform/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/loopback_server.hpp"

namespace tamsel::platform::http {
namespace {

using namespace std::chrono_literals;
using tamsel::testing::httpResponse;
using tamsel::testing::LoopbackServer;
using tamsel::testing::RawRequest;

// Returned by the hooks below, so that a test can tell its own refusal from the client's errors
// after it has been wrapped.
inline constexpr Sentinel ErrTestRefused{"address refused by test"};

// A port on which nothing listens: bound once, then released.
std::uint16_t closedPort() {
    // The port in the address stays 0, so the kernel picks a free one, and getsockname tells
    // which.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
    LoopbackServer server([](const RawRequest& r) {
        // The answer repeats what arrived, so one comparison of the body covers method, target and
        // payload.
        return httpResponse(201, "got " + r.method + " " + r.target + " " + r.body, {{"X-Reply", "yes"}});
    });
    ClientRequest req;
    req.method = "POST";
    req.url = server.url("/things?a=1");
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}};
    req.body = R"({"x":1})";
    auto res = send(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"(got POST /things?a=1 {"x":1})");
    // Asked for in lower case although the server sent X-Reply: header names ignore case.
    EXPECT_EQ(res->header("x-reply"), "yes");
    auto seen = server.requests().at(0);
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.header("Authorization"), "Bearer t");
    // With an Expect header the client would hold the body back until the server sent an interim
    // answer.
    EXPECT_FALSE(seen.hasHeader("Expect"));
}

TEST(HttpClient, BodiesGetNoContentTypeTheCallerDidNotSet) {
    LoopbackServer server([](const RawRequest& r) { return httpResponse(200, r.method + ":" + r.body); });
    auto post = send({.method = "POST", .url = server.url("/p"), .body = "{}"});
    auto del = send({.method = "DELETE", .url = server.url("/d")});
    ASSERT_TRUE(post && del);
    EXPECT_EQ(post->body, "POST:{}");
    EXPECT_EQ(del->body, "DELETE:");
    auto seen = server.requests();
    // Requests are listed in the order they came, the POST first and the DELETE second.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
    EXPECT_FALSE(seen[1].hasHeader("Content-Type"));
    // A request without a body must not announce one, not even with length 0.
    EXPECT_FALSE(seen[1].hasHeader("Content-Length"));
}

TEST(HttpClient, ErrorStatusesAreResponsesNotErrors) {
    LoopbackServer server([](const RawRequest&) { return httpResponse(503, "down"); });
    auto res = send({.url = server.url("/healthz")});
    ASSERT_TRUE(res) << res.error().message();
    // A 503 is for the caller to judge, so `res` holds a response with its status and body.
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(res->body, "down");
}

TEST(HttpClient, RefusedConnectionReadsLikeADialError) {
    auto port = std::to_string(closedPort());
    std::string url = "http://127.0.0.1:" + port + "/healthz";
    auto res = send({.url = url});
    ASSERT_FALSE(res);
    // The whole text is compared: the method and URL, then the address that was tried, then the
    // system's reason.
    EXPECT_EQ(res.error().message(),
              "Get \"" + url + "\": dial tcp 127.0.0.1:" + port + ": connect: connection refused");
}

TEST(HttpClient, AddressCheckRefusesBeforeAnyConnection) {
    LoopbackServer server([](const RawRequest&) { return httpResponse(200, "reached"); });
    std::vector<std::string> checked;
    ClientRequest req{.url = server.url("/x")};
    // Called with the numeric address and port about to be dialled, not with the text of the URL,
    // so a check sees where the connection would really go.
    req.checkAddress = [&](std::string_view ip, std::uint16_t port) -> Result<void> {
        checked.push_back(std::string(ip) + " " + std::to_string(port));
        return fail(ErrTestRefused);
    };
    auto res = send(req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrTestRefused));
    EXPECT_EQ(res.error().message(), "Get \"" + server.url("/x") + "\": dial tcp 127.0.0.1:" +
                                         std::to_string(server.port()) + ": address refused by test");
    // Exactly one entry: a refused address is not tried again.
    EXPECT_EQ(checked, std::vector<std::string>{"127.0.0.1 " + std::to_string(server.port())});
    // No request reached the server, so the refusal came before anything was sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, AddressCheckThatAllowsLetsTheRequestThrough) {
    LoopbackServer server([](const RawRequest&) { return httpResponse(200, "reached"); });
    ClientRequest req{.url = server.url("/x")};
    req.checkAddress = [](std::string_view, std::uint16_t) -> Result<void> { return ok(); };
    auto res = send(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "reached");
}

TEST(HttpClient, RedirectsAreReturnedUnlessTheCallerApproves) {
    LoopbackServer server([](const RawRequest& r) {
        if (r.target == "/from") return httpResponse(302, "moved", {{"Location", "/to"}});
        return httpResponse(200, "arrived");
    });
    auto plain = send({.url = server.url("/from")});
    ASSERT_TRUE(plain) << plain.error().message();
    // Without a checkRedirect hook the 302 itself is the result, with its Location untouched and
    // its body readable.
    EXPECT_EQ(plain->status, 302);
    EXPECT_EQ(plain->header("Location"), "/to");
    EXPECT_EQ(plain->body, "moved");

    std::vector<std::string> seenLocations;
    std::vector<std::string> seenVia;
    ClientRequest req{.url = server.url("/from")};
    // `location` is the next URL, already made absolute from \"/to\", and `via` holds the URLs
    // requested so far, oldest first. Returning ok lets the client go on.
    req.checkRedirect = [&](std::string_view location, std::span<const std::string> via) -> Result<void> {
        seenLocations.emplace_back(location);
        seenVia.assign(via.begin(), via.end());
        return ok();
    };
    auto followed = send(req);
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    // The response names the URL that finally answered, not the one first asked for.
    EXPECT_EQ(followed->url, server.url("/to"));
    EXPECT_EQ(seenLocations, std::vector<std::string>{server.url("/to")});
    EXPECT_EQ(seenVia, std::vector<std::string>{server.url("/from")});
}

TEST(HttpClient, RefusedRedirectFailsNamingTheTarget) {
    LoopbackServer server([](const RawRequest&) { return httpResponse(301, "", {{"Location", "/next"}}); });
    ClientRequest req{.url = server.url("/start")};
    req.checkRedirect = [](std::string_view, std::span<const std::string> via) -> Result<void> {
        // The server redirects without end, and `via` grows by one each time. It holds 1 entry
        // after /start, 2 after the first /next and 3 after the second, where the hook refuses.
        // That makes the three requests counted below.
        if (via.size() >= 3) return fail(ErrTestRefused);
        return ok();
    };
    auto res = send(req);
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrTestRefused));
    // The message names the refused target, /next, although the call began at /start.
    EXPECT_EQ(res.error().message(), "Get \"" + server.url("/next") + "\": address refused by test");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST(HttpClient, RedirectMethodRules) {
    struct Case {
        int status;
        std::string wantMethod;
        std::string wantBody;
    };
    // 303 and 302 turn the POST into a GET without a body; 307 and 308 repeat the method and the
    // payload.
    for (const auto& c :
         {Case{303, "GET", ""}, Case{302, "GET", ""}, Case{307, "POST", "payload"}, Case{308, "POST", "payload"}}) {
        LoopbackServer server([&](const RawRequest& r) {
            if (r.target == "/form") return httpResponse(c.status, "", {{"Location", "/done"}});
            return httpResponse(200, r.method + ":" + r.body);
        });
        ClientRequest req{.method = "POST", .url = server.url("/form"), .body = "payload"};
        req.checkRedirect = [](std::string_view, std::span<const std::string>) -> Result<void> { return ok(); };
        auto res = send(req);
        ASSERT_TRUE(res) << res.error().message();
        EXPECT_EQ(res->body, c.wantMethod + ":" + c.wantBody) << "status " << c.status;
    }
}

TEST(HttpClient, CredentialsAreNotCarriedToAnotherHost) {
    // Declared before `first`, whose handler refers to it, so it also outlives that server. It
    // sends back the Authorization header it receives, so an empty body means that none came.
    LoopbackServer other([](const RawRequest& r) { return httpResponse(200, r.header("Authorization")); });
    LoopbackServer first([&](const RawRequest& r) {
        if (r.target == "/same") return httpResponse(302, "", {{"Location", "/again"}});
        // The second hop leads to the same address but another port, which is enough to make it a
        // different origin.
        if (r.target == "/again") return httpResponse(302, "", {{"Location", other.url("/x")}});
        return httpResponse(404, "");
    });
    ClientRequest req{.url = first.url("/same"), .headers = {{"Authorization", "Bearer secret"}}};
    req.checkRedirect = [](std::string_view, std::span<const std::string>) -> Result<void> { return ok(); };
    auto res = send(req);
    ASSERT_TRUE(res) << res.error().message();
    // Request 1 is /again on the first server: within one origin the credentials are kept.
    EXPECT_EQ(first.requests().at(1).header("Authorization"), "Bearer secret");
    EXPECT_EQ(res->body, "");
}

TEST(HttpClient, BodyLimit) {
    std::string big(1000, 'x');
    LoopbackServer server([&](const RawRequest& r) {
        // The chunk size 3e8 is hexadecimal for 1000, the length of `big`. A chunked answer states
        // no total, so the limit can only be noticed while the body comes in.
        if (r.target == "/chunked")
            return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3e8\r\n" + big +
                   "\r\n0\r\n\r\n";
        return httpResponse(200, big);
    });
    struct Case {
        std::string path;
        std::size_t max;
        bool fits;
    };
    // The limit is inclusive: 1000 bytes fit a limit of 1000 and fail one of 999.
    for (const auto& c : {Case{"/length", 1000, true}, Case{"/length", 999, false}, Case{"/chunked", 1000, true},
                          Case{"/chunked", 999, false}}) {
        auto res = send({.url = server.url(c.path), .maxResponseBytes = c.max});
        if (c.fits) {
            ASSERT_TRUE(res) << c.path << ": " << res.error().message();
            EXPECT_EQ(res->body, big);
        } else {
            ASSERT_FALSE(res) << c.path << " with limit " << c.max;
            EXPECT_TRUE(is(res.error(), ErrResponseTooLarge)) << res.error().message();
        }
    }
}

TEST(HttpClient, StreamsTheBodyToADescriptor) {
    std::string big(300'000, 'y');
    LoopbackServer server([&](const RawRequest&) { return httpResponse(200, big); });
    std::FILE* tmp = std::tmpfile();
    ASSERT_NE(tmp, nullptr);
    // With bodyFd set the bytes go straight to the descriptor, and the body in the response stays
    // empty.
    auto res = send({.url = server.url("/file"), .bodyFd = ::fileno(tmp)});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_TRUE(res->body.empty());
    // The client's writes left the shared file position at the end.
    std::rewind(tmp);
    // One byte more than expected, so that surplus output would show as well.
    std::string written(big.size() + 1, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), tmp));
    std::fclose(tmp);
    EXPECT_EQ(written, big);
}

// Credentials may follow a redirect only within one origin.
TEST(HttpClient, OriginsNameSchemeHostAndPort) {
    // An origin is comparable as plain text: scheme and host in lower case, the port always
    // written out, 443 or 80 if the URL has none, and nothing after it. A URL without a scheme and
    // host has no origin and gives the empty string.
    EXPECT_EQ(originOf("https://A.Example/x?y#z"), "https://a.example:443");
    EXPECT_EQ(originOf("https://a.example:443/"), "https://a.example:443");
    EXPECT_EQ(originOf("HTTP://a.example/"), "http://a.example:80");
    EXPECT_EQ(originOf("http://a.example:443/"), "http://a.example:443");  // not the https origin
    EXPECT_EQ(originOf("http://[::1]:8080/"), "http://[::1]:8080");
    EXPECT_EQ(originOf("/relative"), "");
    EXPECT_EQ(originOf(""), "");
}

// A peer that takes the connection and never answers the TLS handshake. The
// kernel completes the TCP handshake from the backlog; nothing accepts.
class SilentListener {
public:
    SilentListener() {
        // Binding to port 0 lets the kernel choose, and getsockname below reads the choice back
        // for url().
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener() { ::close(fd_); }
    // The https scheme makes the client start a handshake as soon as the connection stands.
    [[nodiscard]] std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// The handshake gets its own limit, not the connect limit and its own added up.
TEST(HttpClient, AStalledTLSHandshakeEndsWithinItsLimit) {
    SilentListener peer;
    auto started = std::chrono::steady_clock::now();
    // The connect limit far above the handshake's: the client's own set-up
    // (its CA store, loaded as the handshake begins) may take a second or more
    // on a loaded machine or under a sanitizer, and must not read as the
    // wrong limit.
    auto res = send({.url = peer.url(), .timeout = 20s, .connectTimeout = 6000ms, .tlsHandshakeTimeout = 1000ms});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrDeadlineExceeded)) << res.error().message();
    // Shows that the client waited for its limit and did not fail at once for another reason; 50
    // ms are allowed for clocks that differ a little.
    EXPECT_GE(took, 950ms);
    EXPECT_LT(took, 4000ms);  // the connect limit alone would be 6 s, the two added up 7 s
}

TEST(HttpClient, OverallTimeoutIsADeadlineError) {
    LoopbackServer server([](const RawRequest&) {
        // Far longer than the client's 200 ms, so the answer cannot arrive in time.
        std::this_thread::sleep_for(1000ms);
        return httpResponse(200, "late");
    });
    auto started = std::chrono::steady_clock::now();
    auto res = send({.url = server.url("/slow"), .timeout = 200ms});
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrDeadlineExceeded)) << res.error().message();
    // Below the server's 1000 ms, so the call must have ended by its own limit and not by the late
    // answer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 800ms);
}

TEST(HttpClient, StopRequestCancels) {
    std::atomic<bool> release{false};
    LoopbackServer server([&](const RawRequest&) {
        // Holds the answer back for up to 100 * 50 ms = 5 s, or until the test sets `release`.
        for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(50ms);
        return httpResponse(200, "late");
    });
    std::stop_source stop;
    // Asks for the stop after 100 ms, while send is waiting for the answer. The thread joins when
    // it is destroyed, before `stop`, which it uses, goes away.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    auto res = send({.url = server.url("/slow"), .stop = stop.get_token()});
    // Lets the handler return at its next check instead of sleeping out the five seconds.
    release = true;
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrCanceled)) << res.error().message();
    // Less than the 5 s for which the handler could wait, so the stop must have cut the wait
    // short.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
    auto res = send({.url = "file:///etc/hostname"});
    ASSERT_FALSE(res);
    // Only the start is compared: the method and URL come first as in the other errors, and the
    // reason after them is left open.
    EXPECT_TRUE(res.error().message().starts_with("Get \"file:///etc/hostname\": ")) << res.error().message();
}

}  // namespace
}  // namespace tamsel::platform::http
