/*
 * Tests signing in through the mock login form and signing out again, from the login page to the
 * session and user records behind it. A sign-in is followed through all its traces: the redirect,
 * the cookie, the stored session and user, and the single log line. Refused requests are checked
 * for the traces they must not leave. Most requests run through serve, while a few call a handler
 * directly to see what it does on its own.
 */
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/errors.hpp"

namespace tamsel::web {
namespace {

using test::Call;
using test::contains;

class LoginTest : public test::WebTest {
protected:
    // Both values are escaped, so slashes, tabs and line breaks in a test's next value reach the
    // handler unchanged instead of breaking the form.
    Call postMock(std::string_view sub, std::string_view next) {
        Call call("POST", "/login/mock", "sub=" + platform::queryEscape(sub) + "&next=" + platform::queryEscape(next));
        serve(
            call, [this](http::Request& req, http::Response& res) { h_->HandlePostMockLogin(req, res); }, false);
        return call;
    }

    // Returns the session id from the response's cookie, or an empty string when no such cookie
    // was set.
    static std::string sessionFrom(const Call& call) {
        for (const auto& c : call.setCookies()) {
            if (!c.starts_with("tamsel_session=")) continue;
            // The prefix "tamsel_session=" is 15 characters long, so the value starts there and
            // runs up to the first semicolon.
            return c.substr(15, c.find(';') - 15);
        }
        return "";
    }
};

TEST_F(LoginTest, LoginPageListsUsersWithSafeNext) {
    struct Case {
        std::string query;
        std::string next;
    };
    // Only the first target is a path on this site. "//host" names another host, and browsers read
    // the backslash in "/\host" as a slash, so both fall back to "/".
    const Case cases[] = {
        {"?next=%2Flessons%2F3", "/lessons/3"},
        {"?next=%2F%2Fevil.test", "/"},
        {"?next=https://evil.test", "/"},
        {"?next=%2F%5Cevil.test", "/"},
        {"?next=", "/"},
        {"", "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Call call("GET", "/login" + c.query);
        serve(call, [this](http::Request& req, http::Response& res) { h_->HandleLoginPage(req, res); });
        EXPECT_EQ(call.res.status, 200);
        EXPECT_EQ(call.res.headers.value("Content-Type"), "text/html; charset=utf-8");
        auto html = call.text();
        EXPECT_TRUE(contains(html, R"(name="sub" value="admin-1">)"));
        EXPECT_TRUE(contains(html, R"(name="sub" value="member-1">)"));
        std::string field = R"(<input type="hidden" name="next" value=")" + c.next + R"(">)";
        std::size_t n = 0;
        // Counts the complete hidden field, value included, so a single form with a different
        // target would lower the number.
        for (auto at = html.find(field); at != std::string::npos; at = html.find(field, at + 1)) ++n;
        EXPECT_EQ(n, 3u);  // one per listed user
    }
}

TEST_F(LoginTest, SignedInVisitorOfLoginPageGoesHome) {
    auto sid = signIn("member-1", {"tamsel_member"});
    Call call("GET", "/login?next=%2Flessons%2F3");
    call.cookie("tamsel_session", sid);
    serve(call, [this](http::Request& req, http::Response& res) { h_->HandleLoginPage(req, res); });
    EXPECT_EQ(call.res.status, 303);
    // The next value is a valid local path here, yet a visitor with a session is sent home
    // regardless.
    EXPECT_EQ(call.location(), "/");
}

TEST_F(LoginTest, MockSignInStoresUserOpensSessionAndSetsCookie) {
    // Has to exist before the request, so that the line written during sign-in is captured.
    platform::log::Capture logs;
    auto call = postMock("member-1", "/lessons/4");
    ASSERT_EQ(call.res.status, 303) << call.text();
    EXPECT_EQ(call.location(), "/lessons/4");

    auto sid = sessionFrom(call);
    ASSERT_EQ(sid.size(), 43u);
    // Looks up the session with the very value from the cookie, which proves that the browser got
    // a usable id.
    auto session = sessions_->Get(sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->UserID, "member-1");
    EXPECT_EQ(session->Groups, (std::vector<std::string>{"tamsel_member"}));
    auto user = users_->Get("member-1");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Email, "mo@example.org");
    EXPECT_EQ(user->DisplayName, "Mo Member");

    auto cookies = call.setCookies();
    ASSERT_EQ(cookies.size(), 1u);
    // The expiry is taken from the stored session, so cookie and session must end at the same
    // moment.
    EXPECT_EQ(cookies[0], "tamsel_session=" + sid + "; Path=/; Expires=" + http::formatHTTPDate(session->ExpiresAt) +
                              "; HttpOnly; Secure; SameSite=Lax");

    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    // Parsed as JSON so that each field is compared by value, whatever its position in the line.
    auto line = boost::json::parse(lines[0]).as_object();
    EXPECT_EQ(line.at("msg"), "login succeeded");
    EXPECT_EQ(line.at("sub"), "member-1");
    EXPECT_EQ(line.at("name"), "Mo Member");
    EXPECT_EQ(line.at("email"), "mo@example.org");
    EXPECT_EQ(line.at("groups"), boost::json::array{"tamsel_member"});
}

TEST_F(LoginTest, MockSignInSendsUnsafeNextHome) {
    // Browsers drop tabs from addresses, so "/<tab>/host" turns into "//host". The entry with a
    // line break tries to add a header of its own, and the last one lacks the leading slash.
    for (std::string next : {"", "https://evil.test/", "//evil.test", "/\\evil.test", "/\t/evil.test",
                             "/x\r\nSet-Cookie: a=b", "lessons/4"}) {
        SCOPED_TRACE(next);
        auto call = postMock("admin-1", next);
        EXPECT_EQ(call.res.status, 303);
        EXPECT_EQ(call.location(), "/");
        // Looks through all headers, since a line break in any value could start a new header.
        for (const auto& [name, value] : call.res.headers.all())
            EXPECT_EQ(value.find_first_of("\r\n"), std::string::npos) << name;
    }
}

// Each block has its own scope, so one log capture ends before the next begins and the line counts
// stay separate.
TEST_F(LoginTest, MockSignInRefusals) {
    {
        platform::log::Capture logs;
        // Differs from a listed user only in its capital letter, so ids are compared with case.
        auto call = postMock("Member-1", "/");
        EXPECT_EQ(call.res.status, 400);
        EXPECT_EQ(call.text(), "unknown mock user\n");
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(contains(
            lines[0],
            R"("level":"WARN","msg":"mock login: unknown user","sub":"Member-1","remote_addr":"192.0.2.7:4711")"))
            << lines[0];
    }
    {
        platform::log::Capture logs;
        // This user is known but belongs to no recognized group. The refusal comes before anything
        // is stored, so there is neither a cookie nor a user record.
        auto call = postMock("outsider-1", "/");
        EXPECT_EQ(call.res.status, 403);
        EXPECT_EQ(call.text(), "your account isn't a member of any recognized group\n");
        EXPECT_TRUE(call.setCookies().empty());
        EXPECT_TRUE(is(users_->Get("outsider-1").error(), services::ErrNotFound));
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(contains(
            lines[0],
            R"("level":"WARN","msg":"login denied: user not in any recognized group","sub":"outsider-1","name":"Oz Outsider","groups":["Tamsel_Admin"]})"))
            << lines[0];
    }
    {
        // The body is valid, but "%zz" in the query isn't a percent escape, so a bad query alone
        // is enough to reject the form.
        Call bad("POST", "/login/mock?x=%zz", "sub=member-1");
        serve(
            bad, [this](http::Request& req, http::Response& res) { h_->HandlePostMockLogin(req, res); }, false);
        EXPECT_EQ(bad.res.status, 400);
        EXPECT_EQ(bad.text(), "bad form\n");
    }
    {
        // Handlers built without these two arguments don't offer mock sign-in and answer as if the
        // route didn't exist.
        auto oidcMode = makeHandlers(nullptr, nullptr);
        Call call("POST", "/login/mock", "sub=member-1");
        oidcMode->HandlePostMockLogin(call.req, call.res);
        EXPECT_EQ(call.res.status, 404);
        EXPECT_EQ(call.text(), "404 page not found\n");
        Call callback("GET", "/oidc/callback?code=x&state=y");
        h_->HandleOIDCCallback(callback.req, callback.res);  // mock mode: no provider
        EXPECT_EQ(callback.res.status, 404);
    }
}

TEST_F(LoginTest, SignInAgainOverwritesEditedProfile) {
    ASSERT_TRUE(postMock("member-1", "/").res.status == 303);
    // Changes both fields, so the second sign-in has something to overwrite. Edits to a profile
    // last only until the user signs in again.
    ASSERT_TRUE(users_->UpdateProfile("member-1", "new@example.org", "Renamed"));
    ASSERT_TRUE(postMock("member-1", "/").res.status == 303);
    auto user = users_->Get("member-1");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->Email, "mo@example.org");
    EXPECT_EQ(user->DisplayName, "Mo Member");
}

TEST_F(LoginTest, LogoutDeletesSessionAndClearsCookie) {
    auto signin = postMock("admin-1", "/");
    auto sid = sessionFrom(signin);
    ASSERT_FALSE(sid.empty());

    // Started after the sign-in, so its log line isn't counted with the one from logout.
    platform::log::Capture logs;
    // The token is derived from the session id and must go with the matching cookie; serve checks
    // the request before the handler runs.
    Call call("POST", "/logout", "csrf_token=" + h_->CSRFToken(sid));
    call.sameOrigin().cookie("tamsel_session", sid);
    serve(call, [this](http::Request& req, http::Response& res) { h_->HandleLogout(req, res); });
    EXPECT_EQ(call.res.status, 303);
    EXPECT_EQ(call.location(), "/");
    // Comparing the whole list shows that exactly one cookie is sent. Its empty value and
    // Max-Age=0 make the browser drop it.
    EXPECT_EQ(call.setCookies(),
              (std::vector<std::string>{"tamsel_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"}));
    EXPECT_TRUE(is(sessions_->Get(sid).error(), services::ErrNotFound));
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], R"("msg":"logout","sub":"admin-1","name":"Ada Admin"})")) << lines[0];
}

TEST_F(LoginTest, LogoutWithoutSessionNeverReachesTheHandler) {
    Call call("POST", "/logout", "csrf_token=x");
    // The cookie names a session that was never created, so the token can't belong to one either.
    call.sameOrigin().cookie("tamsel_session", "gone");
    serve(call, [this](http::Request& req, http::Response& res) { h_->HandleLogout(req, res); });
    EXPECT_EQ(call.res.status, 403);
    EXPECT_EQ(call.text(), "no session\n");
    // The handler clears the cookie even without a session, so the lack of any cookie here shows
    // that it didn't run.
    EXPECT_TRUE(call.setCookies().empty());
}

TEST_F(LoginTest, LogoutHandlerAloneClearsTheCookieWithoutASession) {
    Call call("POST", "/logout");
    // Called directly, past the check that stopped the request in the previous test. With no
    // session to delete, it still redirects and clears the cookie.
    h_->HandleLogout(call.req, call.res);
    EXPECT_EQ(call.res.status, 303);
    EXPECT_EQ(call.setCookies().size(), 1u);
}

}  // namespace
}  // namespace tamsel::web
