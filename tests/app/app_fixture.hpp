/*
 * SetUp() writes the mock users to a file, builds the App on a new directory and keeps it in app_;
 * TearDown() undoes this. Requests go through send(), which fills an Exchange and hands it to the
 * router on the calling thread. The other helpers build on it in a chain: signIn() yields a
 * session and CSRF token, mintThroughTheForm() turns these into a bearer token, and createdID()
 * uses that token to create records. Derived fixtures change the setup by overriding mockUsers()
 * or maxAttachmentBytes().
 */
#pragma once
// The whole application over a fresh data directory in mock sign-in mode,
// driven through its real route table without sockets: what a browser or an
// API client meets, minus the network.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unistd.h>
#include <variant>
#include <vector>

#include "app/app.hpp"
#include "platform/deflate.hpp"
#include "platform/http.hpp"
#include "platform/strings.hpp"

namespace tamsel::app::test {

namespace http = platform::http;

// Used for both the Host header and the Origin sent with a CSRF token, so the two agree and the
// request counts as same-origin.
inline constexpr std::string_view kHost = "tamsel.test";
inline const std::string kForm = "application/x-www-form-urlencoded";
inline const std::string kJSON = "application/json";

struct MockUser {
    std::string sub;
    std::string displayName;
    // Decides which of the two groups SetUp() writes for the user.
    bool admin = false;
};

// One request and its answer.
struct Exchange {
    // The request holds a plain pointer to the body below, so both live in one Exchange and must
    // be kept together.
    http::Request req;
    http::Response res;
    std::unique_ptr<http::StringBody> body;

    // Joins the segments of the answer. Shared text with an inflatedSize of 0 is stored plain and
    // copied; otherwise it is compressed and inflated to that size first. Segments of another kind
    // are left out.
    [[nodiscard]] std::string text() const {
        std::string out;
        for (const auto& seg : res.body)
            if (const auto* s = std::get_if<std::string>(&seg))
                out += *s;
            else if (const auto* t = std::get_if<platform::http::SharedText>(&seg))
                out += t->inflatedSize == 0 ? *t->bytes : platform::inflateBytes(*t->bytes, t->inflatedSize).value();
        return out;
    }
    [[nodiscard]] std::string header(std::string_view name) const { return res.headers.value(name); }
};

// Request options beyond method and target.
struct Send {
    // A field left empty leaves out its header. Designated initialisers must name the fields in
    // the order declared here.
    std::string body{};
    std::string contentType{};
    std::string session{};  // the session cookie
    std::string csrf{};     // X-CSRF-Token, with a same-origin Origin header
    std::string bearer{};   // Authorization: Bearer ...
};

class AppTest : public ::testing::Test {
public:
    // The first group of the first match of `pattern`, "" when none.
    static std::string firstMatch(const std::string& text, const std::string& pattern) {
        // The pattern must contain a group, since m[1] is what is returned. The match only points
        // into the text, so the result is copied into a new string.
        std::smatch m;
        return std::regex_search(text, m, std::regex(pattern)) ? std::string(m[1]) : std::string();
    }

protected:
    // Administrators and members the mock provider knows; every one of them
    // can sign in.
    virtual std::vector<MockUser> mockUsers() const { return {{"admin-1", "Ada Admin", true}}; }
    virtual std::int64_t maxAttachmentBytes() const { return 1 << 20; }

    // Runs after the object is fully constructed, so the calls to the virtual functions reach the
    // overrides; from a constructor they would not.
    void SetUp() override {
        // The process id keeps parallel test processes apart, the counter the tests within one
        // process.
        static std::atomic<int> seq{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("tamsel-app-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
        std::filesystem::create_directories(dir_);
        {
            // The inner block closes the stream, and so flushes the file, before the App is given
            // its path.
            std::ofstream f(dir_ / "users.json");
            f << "[";
            bool first = true;
            for (const auto& u : mockUsers()) {
                // A comma goes before each entry but the first. Names are quoted by the helper, so
                // they may hold quotes or backslashes.
                f << (first ? "" : ",") << R"({"sub":)" << platform::quote(u.sub) << R"(,"email":"u@example.org",)"
                  << R"("displayName":)" << platform::quote(u.displayName) << R"(,"groups":[")"
                  << (u.admin ? "tamsel_admin" : "tamsel_member") << R"("]})";
                first = false;
            }
            f << "]";
        }
        Config cfg;
        cfg.DataDir = (dir_ / "data").string();
        cfg.ListenAddr = "127.0.0.1:0";
        cfg.AuthMode = std::string(AuthModeMock);
        cfg.MaxAttachmentBytes = maxAttachmentBytes();
        cfg.MockAuthFile = (dir_ / "users.json").string();
        auto made = App::New(std::stop_token{}, cfg);
        // A failure here leaves app_ empty, and TearDown() still runs, which is why it tests the
        // pointer.
        ASSERT_TRUE(made) << made.error().message();
        app_ = std::move(*made);
    }

    // The App is closed and destroyed before its directory is removed, so it cannot write there
    // afterwards. The error_code overload keeps a failed removal from throwing.
    void TearDown() override {
        if (app_) (void)app_->Close();
        app_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Returns the Exchange by pointer so that its address, and the body pointer inside, stay fixed
    // when the result is handed on.
    std::unique_ptr<Exchange> send(std::string_view method, std::string_view target, Send opt = {}) const {
        auto x = std::make_unique<Exchange>();
        x->req.method = std::string(method);
        EXPECT_TRUE(x->req.setTarget(target)) << target;
        x->req.host = std::string(kHost);
        x->req.headers.set("Host", kHost);
        x->req.remoteAddr = "192.0.2.7:4711";
        if (!opt.contentType.empty()) x->req.headers.set("Content-Type", opt.contentType);
        if (!opt.session.empty()) x->req.headers.set("Cookie", "tamsel_session=" + opt.session);
        if (!opt.csrf.empty()) {
            x->req.headers.set("X-CSRF-Token", opt.csrf);
            x->req.headers.set("Origin", "https://" + std::string(kHost));
        }
        if (!opt.bearer.empty()) x->req.headers.set("Authorization", "Bearer " + opt.bearer);
        // Must come before the next line, which moves the body out of opt and leaves its size
        // unspecified.
        x->req.contentLength = static_cast<std::int64_t>(opt.body.size());
        x->body = std::make_unique<http::StringBody>(std::move(opt.body));
        x->req.body = x->body.get();
        app_->router().serve(x->req, x->res);
        return x;
    }

    // A browser session of `sub` through the development sign-in form.
    struct Browser {
        std::string session;
        std::string csrf;
    };
    Browser signIn(std::string_view sub) const {
        auto login = send("POST", "/login/mock",
                          {.body = "sub=" + platform::queryEscape(sub) + "&next=%2Fprofile", .contentType = kForm});
        // send() does not follow the redirect, so the profile page is fetched below in a request
        // of its own.
        EXPECT_EQ(login->res.status, 303) << login->text();
        Browser b;
        std::smatch m;
        // Kept in a named string because the match holds iterators into it; the same goes for the
        // html below.
        std::string cookies = login->header("Set-Cookie");
        if (std::regex_search(cookies, m, std::regex("tamsel_session=([^;]+)"))) b.session = m[1];
        // EXPECT rather than ASSERT, which works only in functions returning void. After a failure
        // the session is empty and later requests go out without the cookie.
        EXPECT_FALSE(b.session.empty()) << cookies;
        auto page = send("GET", "/profile", {.session = b.session});
        auto html = page->text();
        // The CSRF token is read from the page's meta tag, so this needs a session the page
        // accepts.
        if (std::regex_search(html, m, std::regex(R"re(<meta name="csrf-token" content="([^"]*)")re"))) b.csrf = m[1];
        EXPECT_FALSE(b.csrf.empty());
        return b;
    }

    // The raw token of the token-created panel, minted through the profile
    // form with an expiry at the end of `date`.
    std::string mintThroughTheForm(const Browser& admin, std::string_view date) const {
        // The date goes into the form unescaped, which suits the plain "2999-01-01" shape.
        auto minted = send("POST", "/profile/tokens",
                           {.body = "expiresAt=" + std::string(date),
                            .contentType = kForm,
                            .session = admin.session,
                            .csrf = admin.csrf});
        EXPECT_EQ(minted->res.status, 200) << minted->text();
        // Finds the token by the styling of its paragraph, so a change to that markup makes this
        // return "".
        return firstMatch(minted->text(), R"(word-break:break-all">([A-Za-z0-9_-]{43})</p>)");
    }

    // The id of the record a creating API call answered.
    std::string createdID(std::string_view target, std::string json, const std::string& bearer) const {
        auto made = send("POST", target, {.body = std::move(json), .contentType = kJSON, .bearer = bearer});
        EXPECT_EQ(made->res.status, 201) << made->text();
        // Takes the first numeric "id" in the answer and keeps it as text, ready to be put into a
        // path.
        return firstMatch(made->text(), R"("id":(\d+))");
    }

    std::filesystem::path dir_;
    std::unique_ptr<App> app_;
};

// An attribute value as the HTML writer escaped it, read back.
inline std::string unescapeAttribute(std::string s) {
    // Covers both spellings of the double quote, numeric and named.
    const std::pair<std::string_view, std::string_view> refs[] = {{"&lt;", "<"},    {"&gt;", ">"},  {"&#34;", "\""},
                                                                  {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    std::string out;
    // One pass from left to right that never rereads its output. "&amp;lt;" therefore becomes
    // "&lt;" and not "<": the first five characters give "&", and "lt;" is then copied as it is.
    for (std::size_t i = 0; i < s.size();) {
        bool replaced = false;
        for (auto [ref, ch] : refs)
            if (s.compare(i, ref.size(), ref) == 0) {
                out += ch;
                i += ref.size();
                replaced = true;
                break;
            }
        if (!replaced) out += s[i++];
    }
    return out;
}

}  // namespace tamsel::app::test
