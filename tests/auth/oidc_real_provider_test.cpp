// The whole sign-in flow against a real OpenID provider (the npm package
// oidc-provider, run by Node.js on loopback), driven through its development
// login and consent pages the way a browser would.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>

#include "auth/oidc_provider.hpp"
#include "platform/http_client.hpp"
#include "platform/strings.hpp"

// Runs a Node.js issuer as a child process, takes its port from the first line it prints, and
// gives the resulting address to both the provider object under test and a small cookie-keeping
// client. That client starts at the authorization URL, follows redirects and submits forms until
// it is sent to the callback address. The test then reads state and code from that address and
// exchanges the code, first with a wrong verifier and then with the right one. The issuer object
// has to outlive all of these requests, since its destructor ends the process.
extern char** environ;

namespace tamsel::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClientID = "tamsel-test";
constexpr std::string_view kClientSecret = "tamsel-test-secret";
// Nothing needs to listen here: signInAt stops as soon as a Location header starts with this
// address and does not request it.
constexpr std::string_view kRedirect = "http://127.0.0.1:1/oidc/callback";

const fs::path kScript = fs::path(TAMSEL_SOURCE_DIR) / "tests/auth/oidc_issuer.mjs";
const fs::path kModule = fs::path(TAMSEL_SOURCE_DIR) / "node_modules/oidc-provider/package.json";

bool nodeAvailable() {
    for (const auto& dir : platform::splitString(std::getenv("PATH") ? std::getenv("PATH") : "", ':'))
        if (!dir.empty() && ::access((fs::path(dir) / "node").c_str(), X_OK) == 0) return true;
    return false;
}

// The Node.js issuer process, stopped when the object goes.
class NodeIssuer {
public:
    NodeIssuer() {
        int out[2];
        // Returning here leaves pid_ and out_ at -1 and port_ empty, so running() is false and the
        // destructor has nothing to do.
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends are close-on-exec, but the duplicate made on stdout is not, so the child
        // keeps just that copy.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        // argv needs writable char pointers, so these copies must live until posix_spawnp returns.
        std::string script = kScript.string(), id(kClientID), secret(kClientSecret), redirect(kRedirect);
        char* argv[] = {const_cast<char*>("node"), script.data(), id.data(), secret.data(), redirect.data(), nullptr};
        // posix_spawnp reports failure through its return value and may leave pid_ unspecified; -1
        // keeps stop() from signalling an unrelated process.
        if (posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // Kept open while the issuer runs: Node.js dies of EPIPE on a closed stdout.
        out_ = out[0];
        // The parent's write end must be closed by now: a child that dies early then shows up as
        // end of file, instead of leaving readPort to wait out its poll.
        port_ = readPort(out_);
    }
    ~NodeIssuer() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    NodeIssuer(const NodeIssuer&) = delete;
    NodeIssuer& operator=(const NodeIssuer&) = delete;

    [[nodiscard]] bool running() const { return pid_ > 0 && !port_.empty(); }
    [[nodiscard]] std::string issuer() const { return "http://127.0.0.1:" + port_; }

private:
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Up to 50 checks 100 ms apart give the process about 5 s to end by itself. waitpid
        // returns 0 while it still runs and the pid once it is reaped; after that SIGKILL makes
        // the blocking wait short.
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            ::usleep(100'000);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    // The first line, "listening <port>", within 20 seconds.
    static std::string readPort(int fd) {
        std::string line;
        pollfd p{fd, POLLIN, 0};
        // The line may arrive in pieces, so bytes are gathered until a newline. Timeout, end of
        // file or a read error ends the loop, and whatever came so far is still searched.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 20'000) > 0) {
            char buf[64];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        std::smatch m;
        // "listening 40123" gives "40123"; without a match the port stays empty, which running()
        // reports as a failed start.
        if (!std::regex_search(line, m, std::regex("listening (\\d+)"))) return {};
        return m[1];
    }

    pid_t pid_ = -1;
    int out_ = -1;
    std::string port_;
};

// Just enough of a browser: path-scoped cookies and manual redirects.
class Browser {
public:
    explicit Browser(std::string origin) : origin_(std::move(origin)) {}

    platform::Result<platform::http::ClientResponse> request(std::string method, std::string url, std::string form) {
        if (url.starts_with("/")) url = origin_ + url;
        platform::http::ClientRequest req{.method = std::move(method), .url = url, .body = std::move(form)};
        if (req.method == "POST") req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
        std::string path = url.substr(std::min(url.size(), url.find('/', url.find("//") + 2)));
        std::string cookies;
        for (const auto& [key, value] : jar_)
            if (path.starts_with(key.second)) cookies += (cookies.empty() ? "" : "; ") + key.first + "=" + value;
        if (!cookies.empty()) req.headers.emplace_back("Cookie", cookies);
        auto res = platform::http::send(req);
        // Redirect responses pass through here too, so cookies set on one hop are in the jar
        // before the next.
        if (res) remember(*res);
        return res;
    }

private:
    void remember(const platform::http::ClientResponse& res) {
        for (const auto& [name, value] : res.headers) {
            if (!platform::equalFoldASCII(name, "Set-Cookie")) continue;
            auto parts = platform::splitString(value, ';');
            auto eq = parts[0].find('=');
            std::string cookie = platform::trimSpace(parts[0].substr(0, eq));
            std::string content = parts[0].substr(eq + 1);
            std::string path = "/";
            bool expired = content.empty();
            for (std::size_t i = 1; i < parts.size(); ++i) {
                std::string attr = platform::toLowerASCII(platform::trimSpace(parts[i]));
                // The value is cut from the part as sent, not from the lowercased copy, because
                // cookie paths are case-sensitive; 5 is the length of "path=".
                if (attr.starts_with("path=")) path = platform::trimSpace(parts[i]).substr(5);
                // Servers delete a cookie by dating it at the Unix epoch, as in "expires=Thu, 01
                // Jan 1970 00:00:00 GMT".
                if (attr.find("1970") != std::string::npos) expired = true;
            }
            if (expired)
                jar_.erase({cookie, path});
            else
                jar_[{cookie, path}] = content;
        }
    }

    std::string origin_;
    // Keyed by name and path, so cookies of one name under different paths coexist and are deleted
    // separately.
    std::map<std::pair<std::string, std::string>, std::string> jar_;
};

// Gives the unescaped value of the first match, or an empty string if the query or name is absent
// or unescaping fails.
std::string queryParam(std::string_view url, std::string_view name) {
    auto q = url.find('?');
    if (q == std::string_view::npos) return {};
    for (const auto& pair : platform::splitString(url.substr(q + 1), '&')) {
        auto eq = pair.find('=');
        if (pair.substr(0, eq) == name) return platform::queryUnescape(pair.substr(eq + 1)).value_or("");
    }
    return {};
}

// Signs in as `login` on the provider's development pages and returns the
// URL the provider finally sends the browser to (our callback).
std::string signInAt(Browser& browser, const std::string& authURL, std::string_view login) {
    // Failures come back as plain text in place of a URL, so the caller must check for the
    // kRedirect prefix.
    std::string method = "GET", url = authURL, form;
    for (int step = 0; step < 12; ++step) {
        auto res = browser.request(method, url, form);
        if (!res) return "request failed: " + res.error().message();
        // Reset after each response, so a redirect that answers a POST is followed by a GET with
        // no body.
        method = "GET";
        form.clear();
        if (auto location = res->header("Location")) {
            url = std::string(*location);
            if (url.starts_with(kRedirect)) return url;
            continue;
        }
        std::smatch action;
        if (res->status != 200 || !std::regex_search(res->body, action, std::regex("action=\"([^\"]+)\"")))
            return "unexpected page " + std::to_string(res->status) + ": " + res->body.substr(0, 300);
        method = "POST";
        url = action[1];
        // Matches just this attribute order. The hidden fields are sent back as the page gave
        // them.
        static const std::regex hidden("<input type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\"");
        for (std::sregex_iterator it(res->body.begin(), res->body.end(), hidden), end; it != end; ++it)
            form += (form.empty() ? "" : "&") + platform::queryEscape((*it)[1].str()) + "=" +
                    platform::queryEscape((*it)[2].str());
        // A page without a login field, such as consent, is submitted with its hidden fields
        // alone.
        if (res->body.find("name=\"login\"") != std::string::npos)
            form += "&login=" + platform::queryEscape(login) + "&password=any";
    }
    return "too many steps";
}

TEST(OIDCRealProvider, FullAuthorizationCodeFlowWithPKCEYieldsTheIdentity) {
    if (!nodeAvailable() || !fs::exists(kModule))
        GTEST_SKIP() << "needs node and node_modules/oidc-provider (scripts/install-deps)";
    NodeIssuer issuer;
    ASSERT_TRUE(issuer.running()) << "the oidc-provider issuer did not start";

    auto provider = NewOIDCProvider({}, issuer.issuer(), kClientID, kClientSecret, kRedirect);
    ASSERT_TRUE(provider) << provider.error().message();

    Browser browser(issuer.issuer());
    // The same verifier must go into the authorization URL and the final Login, or the exchange is
    // refused.
    auto verifier = NewPKCEVerifier();
    auto callback = signInAt(browser, provider->AuthCodeURL("state-123", verifier), "ada");
    ASSERT_TRUE(callback.starts_with(kRedirect)) << callback;
    EXPECT_EQ(queryParam(callback, "state"), "state-123");
    auto code = queryParam(callback, "code");
    ASSERT_FALSE(code.empty()) << callback;

    // A wrong verifier is refused by the provider and leaves the code usable.
    auto wrong = provider->Login({}, code, NewPKCEVerifier());
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().message().starts_with("exchange oidc code: ")) << wrong.error().message();

    auto user = provider->Login({}, code, verifier);
    ASSERT_TRUE(user) << user.error().message();
    EXPECT_EQ(user->Sub, "ada");
    EXPECT_EQ(user->Email, "ada@example.org");
    EXPECT_EQ(user->DisplayName, "Person ada");
    // Vector equality checks the order of the groups as well.
    EXPECT_EQ(user->Groups, (std::vector<std::string>{"tamsel_member", "readers"}));
    EXPECT_TRUE(user->Authorized());
    EXPECT_FALSE(user->IsAdmin());
}

}  // namespace
}  // namespace tamsel::auth
