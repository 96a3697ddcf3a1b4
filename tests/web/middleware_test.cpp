/*
 * Sends requests through the session and CSRF handling that sits in front of the page handlers,
 * and checks what the handler gets to see or how the request is turned away. A test signs a user
 * in, puts the session id into the tamsel_session cookie of a Call and runs it with serve, where a
 * lambda plays the handler. CSRF tokens depend on that session id and on a secret of the handlers
 * object, so both must match. Refusals are checked twice, in the response and in the JSON log
 * lines that parseLines reads back.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/log.hpp"
#include "web/csrf.hpp"

namespace tamsel::web {
namespace {

using test::Call;

// The keys of a log line after time, level and msg, and the line itself.
struct LogLine {
    std::string level;
    std::string msg;
    std::vector<std::string> keys;
    boost::json::object obj;
};

std::vector<LogLine> parseLines(const platform::log::Capture& logs) {
    std::vector<LogLine> out;
    for (const auto& text : logs.lines()) {
        auto obj = boost::json::parse(text).as_object();
        LogLine l{std::string(obj.at("level").as_string()), std::string(obj.at("msg").as_string()), {}, obj};
        for (const auto& kv : obj)
            if (kv.key() != "time" && kv.key() != "level" && kv.key() != "msg") l.keys.emplace_back(kv.key());
        out.push_back(std::move(l));
    }
    return out;
}

// A missing key throws instead of passing for an empty string, so a check against "" proves that
// the field was logged.
std::string str(const boost::json::object& o, std::string_view key) { return std::string(o.at(key).as_string()); }

class CSRFTest : public test::WebTest {};

TEST_F(CSRFTest, TokenIsStableLowerHexPerSessionAndProcess) {
    // 64 lower-case hex digits, the length of 32 bytes. Nothing random goes in per call, so asking
    // again for the same session gives the same token.
    auto t = h_->CSRFToken("session-a");
    EXPECT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    EXPECT_EQ(h_->CSRFToken("session-a"), t);
    EXPECT_NE(h_->CSRFToken("session-b"), t);
    // A restart draws a new secret: the old token no longer passes.
    auto restarted = makeHandlers(mock_.get(), nullptr);
    // The session id is the same on both sides, so only the secret can be what makes the token
    // fail.
    EXPECT_FALSE(restarted->validCSRFToken("session-a", t));
}

TEST_F(CSRFTest, ValidTokenNeedsExactLengthAndBytes) {
    auto t = h_->CSRFToken("s1");
    auto upper = t;
    // The cast to unsigned char is required: toupper has undefined behaviour for negative char
    // values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto changed = t;
    // Picks a digit certain to differ from the one in place, so the length and the alphabet stay
    // right and a single character in the middle is wrong.
    changed[40] = changed[40] == '0' ? '1' : '0';
    struct Case {
        std::string presented;
        bool ok;
    };
    // Upper case must fail, unless the token happens to consist of digits only; then upper equals
    // t and is valid, which is why that row computes its expectation.
    const Case cases[] = {
        {t, true},        {t.substr(0, 63), false},     {t + "0", false}, {upper, upper == t},
        {changed, false}, {h_->CSRFToken("s2"), false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(h_->validCSRFToken("s1", c.presented), c.ok) << c.presented;
}

TEST_F(CSRFTest, OriginMustNameTheRequestHostExactly) {
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> referer;
        bool ok;
    };
    // The host is compared as plain text. A different case fails, and so does :443, although it is
    // the default port for https. Absent and empty headers are separate rows: an empty Origin lets
    // the Referer decide, while a foreign one settles the matter even if the Referer would pass.
    const Case cases[] = {
        {"https://tamsel.test", std::nullopt, true},
        {"http://tamsel.test", std::nullopt, true},  // the scheme is not compared
        {"https://tamsel.test:443", std::nullopt, false},
        {"https://TAMSEL.test", std::nullopt, false},
        {"https://other.test", std::nullopt, false},
        {"null", std::nullopt, false},
        {"::not a url", std::nullopt, false},
        {std::nullopt, "https://tamsel.test/lessons/3?x=1", true},
        {"", "https://tamsel.test/lessons/3", true},  // an empty Origin falls back
        {std::nullopt, std::nullopt, false},
        {"https://evil.test", "https://tamsel.test/", false},  // Referer only without Origin
        {std::nullopt, "https://tamsel.test.evil.test/", false},
    };
    for (const auto& c : cases) {
        Call call("POST", "/x");
        if (c.origin) call.header("Origin", *c.origin);
        if (c.referer) call.header("Referer", *c.referer);
        EXPECT_EQ(originAllowed(call.req), c.ok) << c.origin.value_or("-") << " / " << c.referer.value_or("-");
    }

    Call withPort("POST", "/x");
    // A port in the Host is part of the comparison, so the origin has to carry it as well.
    withPort.req.host = "tamsel.test:8080";
    withPort.header("Origin", "http://tamsel.test:8080");
    EXPECT_TRUE(originAllowed(withPort.req));
    withPort.header("Origin", "http://tamsel.test");
    EXPECT_FALSE(originAllowed(withPort.req));

    // Without a Host header nothing matches, not even an Origin without a host.
    Call noHost("POST", "/x");
    noHost.req.host.clear();
    noHost.header("Origin", "null");
    EXPECT_FALSE(originAllowed(noHost.req));
}

// How the CSRF middleware refuses: status, body and WARN line.
struct Refusal {
    std::string text;
    std::string warn;
};
// These stand in the order of the checks. A request that fails more than one gets the first: with
// a foreign origin and no session the answer is kOrigin.
const Refusal kOrigin{"origin not allowed\n", "csrf: origin/referer not allowed"};
const Refusal kNoSession{"no session\n", "csrf: no session for mutating request"};
const Refusal kBadToken{"invalid csrf token\n", "csrf: invalid or missing token"};

// One row of the middleware table: what the request carries and how the
// CSRF middleware must answer (no refusal: the handler runs).
struct MiddlewareCase {
    // The defaults describe a request that passes: POST, the right origin, a session and its token
    // in the header. A row names only what it changes. Designated initialisers must follow the
    // order of declaration, so moving a field here can break the rows.
    std::string name;
    std::string method = "POST";
    std::string origin = "https://tamsel.test";
    bool session = true;
    enum class Token { None, Header, Form, Query, WrongHeaderRightForm, OtherSession, Multipart } token = Token::Header;
    std::optional<Refusal> refusal = std::nullopt;
};

TEST_F(CSRFTest, MiddlewareChecksOriginThenSessionThenTokenWithExactAnswers) {
    using T = MiddlewareCase::Token;
    // Method names are compared with their case, so GET is exempt but get is checked like a POST.
    const std::vector<MiddlewareCase> cases = {
        {.name = "GET passes unchecked", .method = "GET", .origin = "", .session = false, .token = T::None},
        {.name = "HEAD passes unchecked", .method = "HEAD", .origin = "", .session = false, .token = T::None},
        {.name = "OPTIONS passes unchecked", .method = "OPTIONS", .origin = "", .session = false, .token = T::None},
        {.name = "lower-case get is checked", .method = "get", .origin = "", .refusal = kOrigin},
        {.name = "foreign origin", .origin = "https://evil.test", .refusal = kOrigin},
        {.name = "no origin, right token", .origin = "", .refusal = kOrigin},
        {.name = "foreign origin, no session", .origin = "https://evil.test", .session = false, .refusal = kOrigin},
        {.name = "no session", .session = false, .refusal = kNoSession},
        {.name = "missing token", .token = T::None, .refusal = kBadToken},
        {.name = "another session's token", .token = T::OtherSession, .refusal = kBadToken},
        {.name = "wrong header beats right form field", .token = T::WrongHeaderRightForm, .refusal = kBadToken},
        {.name = "multipart body is not read for the token", .token = T::Multipart, .refusal = kBadToken},
        {.name = "header token passes", .token = T::Header},
        {.name = "form field passes", .token = T::Form},
        {.name = "DELETE with the token in the query passes", .method = "DELETE", .token = T::Query},
        {.name = "PATCH with header passes", .method = "PATCH", .token = T::Header},
    };

    auto sid = signIn("member-1", {"tamsel_member"});
    // The second session supplies a token that is genuine but belongs to someone else, which shows
    // that tokens are tied to their session.
    auto other = signIn("admin-1", {"tamsel_admin"});
    auto token = h_->CSRFToken(sid);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string target = "/lessons/1";
        std::string body;
        if (c.token == T::Query) target += "?csrf_token=" + token;
        // WrongHeaderRightForm sends the valid token in the body together with a header value of
        // the right length that is not the token. The refusal shows that the form field is not
        // tried once a header is present.
        if (c.token == T::Form || c.token == T::WrongHeaderRightForm) body = "title=x&csrf_token=" + token;
        if (c.token == T::Multipart)
            body = "--B\r\nContent-Disposition: form-data; name=\"csrf_token\"\r\n\r\n" + token + "\r\n--B--\r\n";
        Call call(c.method, target, body);
        if (!c.origin.empty()) call.header("Origin", c.origin);
        if (c.session) call.cookie("tamsel_session", sid);
        if (c.token == T::Header) call.header("X-CSRF-Token", token);
        if (c.token == T::WrongHeaderRightForm) call.header("X-CSRF-Token", std::string(64, '0'));
        if (c.token == T::OtherSession) call.header("X-CSRF-Token", h_->CSRFToken(other));
        if (c.token == T::Multipart) {
            call.header("Content-Type", "multipart/form-data; boundary=B");
        }

        // Opened after the sign-ins and anew for each row, so it holds only what this one request
        // logs.
        platform::log::Capture logs;
        bool reached = false;
        std::string formTitle;
        serve(call, [&](http::Request& req, http::Response&) {
            reached = true;
            formTitle = req.formValue("title");
        });

        EXPECT_EQ(reached, !c.refusal);
        EXPECT_EQ(call.res.status, c.refusal ? 403 : 200);
        auto lines = parseLines(logs);
        if (!c.refusal) {
            // A request that passes leaves no trace in the log.
            EXPECT_TRUE(lines.empty());
            if (c.token == T::Form) {
                EXPECT_EQ(formTitle, "x");  // the body was parsed once and kept
            }
            continue;
        }
        EXPECT_EQ(call.text(), c.refusal->text);
        EXPECT_EQ(call.res.headers.value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(call.res.headers.value("X-Content-Type-Options"), "nosniff");
        // Has to be an ASSERT, because the lines below read lines[0].
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, "WARN");
        EXPECT_EQ(lines[0].msg, c.refusal->warn);
        if (c.refusal->warn == kOrigin.warn) {
            // The origin refusal alone also logs both headers. No row sends a Referer, yet its key
            // must be there with an empty value.
            EXPECT_EQ(lines[0].keys, (std::vector<std::string>{"method", "path", "origin", "referer", "remote_addr"}));
            EXPECT_EQ(str(lines[0].obj, "origin"), c.origin);
            EXPECT_EQ(str(lines[0].obj, "referer"), "");
        } else {
            EXPECT_EQ(lines[0].keys, (std::vector<std::string>{"method", "path", "remote_addr"}));
        }
        EXPECT_EQ(str(lines[0].obj, "method"), c.method);
        EXPECT_EQ(str(lines[0].obj, "path"), "/lessons/1");
        EXPECT_EQ(str(lines[0].obj, "remote_addr"), "192.0.2.7:4711");
    }
}

class SessionTest : public test::WebTest {};

TEST_F(SessionTest, ValidSessionPutsStoredUserAndGroupSnapshotIntoTheRequest) {
    auto sid = signIn("admin-1", {"tamsel_admin", "extra"}, "Ada");
    Call call("GET", "/");
    call.cookie("tamsel_session", sid);
    // The user is copied while the handler runs, and after serve the pointer is only compared with
    // null, so the test does not depend on how long the user object lives.
    const auth::User* seen = nullptr;
    auth::User copy;
    std::optional<std::string> seenSession;
    serve(call, [&](http::Request& req, http::Response&) {
        seen = UserFromContext(req);
        if (seen) copy = *seen;
        seenSession = sessionIDFromContext(req);
    });
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(copy.Sub, "admin-1");
    EXPECT_EQ(copy.Email, "admin-1@example.org");
    EXPECT_EQ(copy.DisplayName, "Ada");
    EXPECT_EQ(copy.Groups, (std::vector<std::string>{"tamsel_admin", "extra"}));
    EXPECT_EQ(seenSession, sid);
}

TEST_F(SessionTest, EmptyGroupListStillSignsTheRequestIn) {
    // Being signed in and having groups are separate things: a user without groups still has a
    // user and a session id in the request.
    auto sid = signIn("member-1", {});
    Call call("GET", "/");
    call.cookie("tamsel_session", sid);
    bool signedIn = false;
    serve(call,
          [&](http::Request& req, http::Response&) { signedIn = UserFromContext(req) && sessionIDFromContext(req); });
    EXPECT_TRUE(signedIn);
}

TEST_F(SessionTest, UnknownOrExpiredSessionIsAnonymousAndTouchesNothing) {
    auto sid = signIn("member-1", {"tamsel_member"});
    struct Case {
        std::string name;
        std::string cookie;
        std::chrono::seconds later;
    };
    const Case cases[] = {
        {"no cookie", "", std::chrono::seconds(0)},
        {"unknown id", "not-a-session", std::chrono::seconds(0)},
        {"expired", sid, services::sessionLifetime + std::chrono::seconds(1)},
    };
    // The times are counted from this fixed start, so the shifts of earlier rows do not add up.
    auto start = now_;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        now_ = start + c.later;
        Call call("GET", "/");
        if (!c.cookie.empty()) call.cookie("tamsel_session", c.cookie);
        platform::log::Capture logs;
        bool anonymous = false;
        serve(call, [&](http::Request& req, http::Response&) {
            anonymous = !UserFromContext(req) && !sessionIDFromContext(req);
        });
        EXPECT_TRUE(anonymous);
        // A stale or unknown cookie is simply ignored: the response does not clear it and nothing
        // is logged.
        EXPECT_TRUE(call.setCookies().empty());
        EXPECT_TRUE(logs.lines().empty());
    }
    // The expired row is still stored: at its expiry instant it counts again.
    now_ = start + services::sessionLifetime;
    // Marks the exact limit. At start plus sessionLifetime the session is still valid; one second
    // later, as in the expired row above, the request is anonymous.
    EXPECT_TRUE(sessions_->Get(sid));
}

TEST_F(SessionTest, RequireLoginAndRequireAdminRedirectWithoutAnswering403) {
    auto member = signIn("member-1", {"tamsel_member"});
    auto admin = signIn("admin-1", {"tamsel_admin"});
    struct Case {
        std::string name;
        std::string session;
        int status;
        std::string location;
    };
    // The sign-in link carries only the path, with its slashes encoded, so ?sort=name is lost on
    // the way. A signed-in member without the admin group is sent home rather than to the login
    // page.
    const Case cases[] = {
        {"anonymous goes to sign-in with the path only", "", 303, "/login?next=%2Fadmin%2Fusers"},
        {"member goes home", member, 303, "/"},
        {"administrator passes", admin, 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Call call("GET", "/admin/users?sort=name");
        if (!c.session.empty()) call.cookie("tamsel_session", c.session);
        bool passed = false;
        // A null result means that requireAdmin has already written the redirect, so a handler
        // must return without adding to the response.
        serve(call, [&](http::Request& req, http::Response& res) { passed = requireAdmin(req, res) != nullptr; });
        EXPECT_EQ(passed, c.status == 200);
        EXPECT_EQ(call.res.status, c.status);
        EXPECT_EQ(call.location(), c.location);
    }
}

TEST_F(SessionTest, CSRFTokenForAnonymousRequestIsEmpty) {
    Call anon("GET", "/");
    EXPECT_EQ(h_->csrfTokenFor(anon.req), "");
    auto sid = signIn("member-1", {"tamsel_member"});
    Call signedIn("GET", "/");
    // Puts the id straight into the request, as no session handling runs here; the token must
    // equal the one made for that id directly.
    withSessionID(signedIn.req, sid);
    EXPECT_EQ(h_->csrfTokenFor(signedIn.req), h_->CSRFToken(sid));
}

}  // namespace
}  // namespace tamsel::web
