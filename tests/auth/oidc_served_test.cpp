// The real server signing people in through a provider on loopback that is
// slow, or that anyone can make the server ask again and again: the server's
// own pages keep answering at once, a sign-in is answered within its deadline
// whatever the provider does, and what the server keeps of user-info answers
// stays within its budget.

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "app/served.hpp"
#include "auth/fake_provider.hpp"
#include "auth/oidc_http.hpp"
#include "auth/userinfo_cache.hpp"
#include "support/testdb.hpp"

namespace tamsel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::http::ClientResponse;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// How long a page of the server's own may take while sign-ins wait: a few
// milliseconds, more where a sanitizer slows every step.
constexpr auto kPrompt = kSanitized ? 250ms : 50ms;

// The state and verifier cookies of one GET /login, which a client may send
// with as many callbacks as it likes while they last.
struct Pending {
    std::string state, cookies;
};

class ServedSignIn : public ::testing::Test {
protected:
    void start() {
        server_.emplace(data_, std::map<std::string, std::string>{
                                   {"TAMSEL_AUTH_MODE", "oidc"},
                                   {"TAMSEL_OIDC_ISSUER_URL", provider_.issuer()},
                                   {"TAMSEL_OIDC_CLIENT_ID", std::string(FakeProvider::kClientID)},
                                   {"TAMSEL_OIDC_CLIENT_SECRET", "secret"},
                                   {"TAMSEL_OIDC_REDIRECT_URL", "http://127.0.0.1/oidc/callback"},
                               });
        ASSERT_TRUE(server_->ready()) << server_->output();
    }

    Pending begin() const {
        Pending p;
        auto login = server_->get("/login");
        EXPECT_EQ(login.status, 303);
        for (const auto& [name, value] : login.headers) {
            if (strcasecmp(name.c_str(), "Set-Cookie") != 0) continue;
            std::string pair = value.substr(0, value.find(';'));
            if (pair.starts_with("tamsel_oidc_state=")) p.state = pair.substr(pair.find('=') + 1);
            p.cookies += (p.cookies.empty() ? "" : "; ") + pair;
        }
        return p;
    }

    // A transport failure gives status 0.
    ClientResponse get(std::string_view path, platform::http::HeaderList headers = {},
                       std::chrono::milliseconds timeout = 60s) const {
        auto res = platform::http::send(platform::http::ClientRequest{.method = "GET",
                                                                      .url = server_->base() + std::string(path),
                                                                      .headers = std::move(headers),
                                                                      .timeout = timeout});
        return res ? std::move(*res) : ClientResponse{};
    }

    ClientResponse callback(const Pending& p, std::string_view code) const {
        return get("/oidc/callback?code=" + std::string(code) + "&state=" + p.state, {{"Cookie", p.cookies}});
    }

    // How long `path` takes to answer, and that it answered.
    Clock::duration timed(std::string_view path) const {
        auto t0 = Clock::now();
        auto res = get(path, {}, 20s);
        EXPECT_NE(res.status, 0) << path;
        return Clock::now() - t0;
    }

    static std::chrono::milliseconds ms(Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d);
    }

    static std::chrono::milliseconds p99(std::vector<Clock::duration> v) {
        std::ranges::sort(v);
        return ms(v[v.size() * 99 / 100]);
    }

    FakeProvider provider_;
    std::string data_ = makeTempDir();
    std::optional<Server> server_;
};

// Two hundred sign-ins at once whose provider takes its time: each waits on
// it (or is turned away at once), while /healthz and the catalog, which need
// a thread of the server's and the database, answer as if nothing waited.
TEST_F(ServedSignIn, SignInsWaitingOnTheProviderHoldUpNoPage) {
    start();
    auto pending = begin();
    provider_.tokenDelay = 4s;
    std::vector<int> statuses(200);
    std::vector<Clock::duration> took(200);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < statuses.size(); ++i)
        clients.emplace_back([&, i] {
            auto t0 = Clock::now();
            statuses[i] = callback(pending, FakeProvider::kGoodCode).status;
            took[i] = Clock::now() - t0;
        });
    std::this_thread::sleep_for(1s);  // every callback has arrived and waits
    for (int round = 0; round < 5; ++round) {
        EXPECT_LT(timed("/healthz"), kPrompt) << "round " << round;
        EXPECT_LT(timed("/"), kPrompt) << "round " << round;
        std::this_thread::sleep_for(300ms);
    }
    for (auto& c : clients) c.join();

    // Every callback was answered within the sign-in's deadline: signed in,
    // or, beyond the sign-ins the provider is given at once, turned away at
    // once as a failed sign-in.
    int signedIn = 0, turnedAway = 0;
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_TRUE(statuses[i] == 303 || statuses[i] == 502) << i << ": " << statuses[i];
        EXPECT_LT(took[i], auth::kProviderDeadline + 2s) << i;
        signedIn += statuses[i] == 303 ? 1 : 0;
        turnedAway += statuses[i] == 502 && took[i] < 1s ? 1 : 0;
    }
    EXPECT_GT(signedIn, 0);
    EXPECT_GT(turnedAway, 0);
    const auto log = server_->output();
    EXPECT_NE(log.find(R"("msg":"login succeeded")"), std::string::npos);
    EXPECT_NE(log.find(R"("msg":"oidc login: failed","error":"too many sign-ins under way")"), std::string::npos);
}

// A hundred and fifty clients that call back with made-up codes as fast as
// they are answered, the provider taking 0.2 s to refuse each: /healthz stays
// as quick as on an idle server.
TEST_F(ServedSignIn, ClientsLoopingOnBogusCodesLeaveHealthzAsQuickAsIdle) {
    start();
    auto pending = begin();
    provider_.tokenDelay = 200ms;
    std::vector<Clock::duration> idle, loaded;
    for (int i = 0; i < 200; ++i) idle.push_back(timed("/healthz"));

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 150; ++i)
        clients.emplace_back([&] {
            while (!stop) {
                auto status = callback(pending, "bogus").status;
                ++answered;
                refused += status == 502 ? 1 : 0;
                // A client turned away at once comes back a moment later.
                std::this_thread::sleep_for(50ms);
            }
        });
    std::this_thread::sleep_for(500ms);
    // 200 samples, or what 4 s give when /healthz is slow.
    for (auto end = Clock::now() + 4s; loaded.size() < 200 && Clock::now() < end;) {
        loaded.push_back(timed("/healthz"));
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    for (auto& c : clients) c.join();

    EXPECT_LT(p99(loaded), p99(idle) + kPrompt) << "idle p99 " << p99(idle).count() << " ms";
    EXPECT_EQ(refused.load(), answered.load());
    const auto log = server_->output();
    EXPECT_NE(log.find(R"("msg":"oidc login: failed")"), std::string::npos);
}

// Keys, token and user-info each answer in 11 s, within any one request's
// reach but 33 s for a whole sign-in: the callback is answered as a failed
// sign-in once the sign-in's time is up.
TEST_F(ServedSignIn, ProviderSlowAtEveryStepIsAnsweredWithinTheDeadline) {
    start();
    auto pending = begin();
    provider_.tokenDelay = 11s;
    provider_.keysDelay = 11s;
    provider_.userInfoDelay = 11s;
    auto t0 = Clock::now();
    auto res = callback(pending, FakeProvider::kGoodCode);
    auto took = Clock::now() - t0;
    EXPECT_EQ(res.status, 502);
    EXPECT_EQ(res.body, "failed to complete oidc login\n");
    EXPECT_LT(took, auth::kProviderDeadline + 1s);
    EXPECT_GT(took, auth::kProviderDeadline - 1s);
    const auto log = server_->output();
    EXPECT_NE(log.find(R"("msg":"oidc login: failed","error":")"), std::string::npos) << log;
    EXPECT_NE(log.find("context deadline exceeded"), std::string::npos) << log;
}

// A field of /proc/PID/status in bytes.
std::int64_t residentBytes(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Four hundred sign-ins of someone in no Tamsel group, with a name of 900 KB
// and tokens of ten years: the server keeps no more of them than the
// user-info cache's budget.
TEST_F(ServedSignIn, UserInfoAnswersKeptStayWithinTheCacheBudget) {
    if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator keeps freed memory by design";
    provider_.nameBytes = 900 << 10;
    provider_.setGroups({});
    provider_.expiresIn = 10 * 365 * 24 * 3600;
    start();
    auto pending = begin();
    auto signIns = [&](int n, int clientCount) {
        std::vector<std::thread> clients;
        for (int c = 0; c < clientCount; ++c)
            clients.emplace_back([&] {
                for (int i = 0; i < n / clientCount; ++i)
                    EXPECT_EQ(callback(pending, FakeProvider::kGoodCode).status, 403);
            });
        for (auto& c : clients) c.join();
    };
    // The cache fills its budget, and the threads at work get the
    // allocator's arenas that these answers pass through on their way.
    signIns(64, 16);
    const auto before = residentBytes(server_->pid());
    signIns(400, 4);
    std::this_thread::sleep_for(1500ms);  // what the server gives back, it gives a moment later
    const auto grown = residentBytes(server_->pid()) - before;
    // Each arena may keep a few MiB free of what passed through it, and a
    // thread that had no work in the warm-up may get its share only now: that
    // does not grow with the sign-ins, while 400 names kept would be 350 MiB.
    constexpr std::int64_t kArenasShare = 64 << 20;
    EXPECT_LT(grown, static_cast<std::int64_t>(auth::UserInfoCache::kBudget.bytes) + kArenasShare)
        << "grew by " << (grown >> 20) << " MiB";
    EXPECT_EQ(provider_.userInfoReads.load(), 464);
}

}  // namespace
}  // namespace tamsel::testing
