/*
 * Walks the OpenID Connect login through the handlers against a fake provider, from the redirect
 * sent by the login page to the callback that opens a session. State and verifier travel in two
 * short-lived cookies, so the callback tests supply them by hand beside the query instead of
 * visiting the login page first. Refusals over a provider error, the state or a missing verifier
 * leave those cookies alone; once the code exchange has been tried and failed, they are removed.
 */
#include <gtest/gtest.h>

#include "auth/fake_provider.hpp"
#include "auth/oidc_provider.hpp"
#include "fixture.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace tamsel::web {
namespace {

using test::Call;
using test::contains;

class OIDCLoginTest : public test::WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        auto provider =
            auth::NewOIDCProvider({}, issuer_.issuer(), "tamsel", "secret", "https://tamsel.test/oidc/callback");
        ASSERT_TRUE(provider) << provider.error().message();
        // The provider moves to the heap so that the address given to the handlers on the next
        // line stays valid for the whole test.
        oidc_ = std::make_unique<auth::OIDCProvider>(std::move(*provider));
        h_ = makeHandlers(nullptr, oidc_.get());
    }

    // The query includes its question mark. An empty optional sends no cookie at all, which is a
    // different case from a cookie with a wrong value.
    Call callback(std::string_view query, std::optional<std::string> state, std::optional<std::string> verifier) {
        Call call("GET", "/oidc/callback" + std::string(query));
        if (state) call.cookie("tamsel_oidc_state", *state);
        if (verifier) call.cookie("tamsel_oidc_verifier", *verifier);
        serve(call, [this](http::Request& req, http::Response& res) { h_->HandleOIDCCallback(req, res); });
        return call;
    }

    static std::string cookieValue(const std::vector<std::string>& cookies, std::string_view name) {
        // The equals sign in the prefix keeps a name from matching a longer one. For
        // "tamsel_session=abc; Path=/" the name has 14 characters and the semicolon is at 18, so
        // the value starts at 15 and has 18 - 14 - 1 = 3 characters. A cookie that was not set
        // gives an empty string.
        for (const auto& c : cookies)
            if (c.starts_with(std::string(name) + "=")) return c.substr(name.size() + 1, c.find(';') - name.size() - 1);
        return "";
    }

    // Declared before oidc_, so it is destroyed after the provider that was built from its
    // address.
    tamsel::testing::FakeProvider issuer_;
    std::unique_ptr<auth::OIDCProvider> oidc_;
};

TEST_F(OIDCLoginTest, LoginPageSendsTheBrowserToTheProviderWithStateAndVerifierCookies) {
    platform::log::Capture logs;
    Call call("GET", "/login?next=%2Flessons%2F4");
    serve(call, [this](http::Request& req, http::Response& res) { h_->HandleLoginPage(req, res); });
    EXPECT_EQ(call.res.status, 303);
    auto cookies = call.setCookies();
    ASSERT_EQ(cookies.size(), 2u);
    auto state = cookieValue(cookies, "tamsel_oidc_state");
    auto verifier = cookieValue(cookies, "tamsel_oidc_verifier");
    // SameSite=Lax still lets the browser send the cookies on the top-level redirect back from the
    // provider, where Strict would withhold them. Max-Age gives the user five minutes to sign in
    // there.
    EXPECT_EQ(cookies[0], "tamsel_oidc_state=" + state + "; Path=/; Max-Age=300; HttpOnly; Secure; SameSite=Lax");
    EXPECT_EQ(cookies[1], "tamsel_oidc_verifier=" + verifier + "; Path=/; Max-Age=300; HttpOnly; Secure; SameSite=Lax");
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos);
    // 43 characters is the shortest verifier that PKCE permits.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_TRUE(call.location().starts_with(issuer_.issuer() + "/auth?")) << call.location();
    // The provider returns this value to the callback, which compares it with the cookie, so both
    // must come from the same login attempt.
    EXPECT_TRUE(contains(call.location(), "state=" + state));
    EXPECT_FALSE(contains(call.location(), "lessons"));  // next is not carried
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(
        lines[0], R"("msg":"oidc login: redirecting to authorization endpoint","remote_addr":"192.0.2.7:4711"})"));
}

TEST_F(OIDCLoginTest, CallbackRefusalsKeepTheCookies) {
    const std::string state(32, 'a');
    struct Case {
        std::string name;
        std::string query;
        std::optional<std::string> stateCookie;
        std::optional<std::string> verifierCookie;
        int status;
        std::string text;
        std::string log;
    };
    // The first case has no cookies and a wrong state, yet reports the provider's error, so that
    // check comes first. In the third case the query holds 31 times a and then b: the length is
    // equal and only the last character differs, so the comparison has to reach the end.
    const Case cases[] = {
        {"provider error wins over a bad state", "?error=access_denied&error_description=no&state=x", std::nullopt,
         std::nullopt, 502, "oidc login failed\n",
         R"("level":"WARN","msg":"oidc login: provider returned an error","error":"access_denied","description":"no","remote_addr":"192.0.2.7:4711"})"},
        {"no state cookie", "?code=good-code&state=" + state, std::nullopt, "v", 400, "invalid state\n",
         R"("msg":"oidc login: state mismatch")"},
        {"state differs in one character", "?code=good-code&state=" + state.substr(1) + "b", state, "v", 400,
         "invalid state\n", R"("msg":"oidc login: state mismatch")"},
        {"no verifier cookie", "?code=good-code&state=" + state, state, std::nullopt, 400, "invalid state\n",
         R"("msg":"oidc login: missing pkce verifier cookie")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture per case makes the count of one line below hold for that case alone.
        platform::log::Capture logs;
        auto call = callback(c.query, c.stateCookie, c.verifierCookie);
        EXPECT_EQ(call.res.status, c.status);
        EXPECT_EQ(call.text(), c.text);
        // No cookie is set or cleared, so a stray callback does not break a login that is still
        // under way in the same browser.
        EXPECT_TRUE(call.setCookies().empty());
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(contains(lines[0], c.log)) << lines[0];
    }
}

TEST_F(OIDCLoginTest, FailedExchangeAnswers502AfterRemovingTheCookies) {
    const std::string state(32, 'c');
    platform::log::Capture logs;
    // State and verifier are in order, so the request gets as far as the exchange, and only the
    // code makes it fail.
    auto call = callback("?code=bad-code&state=" + state, state, "verifier");
    EXPECT_EQ(call.res.status, 502);
    EXPECT_EQ(call.text(), "failed to complete oidc login\n");
    // Max-Age=0 makes the browser drop a cookie, and Path has to repeat the original value for the
    // removal to hit the same one.
    EXPECT_EQ(call.setCookies(),
              (std::vector<std::string>{"tamsel_oidc_state=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax",
                                        "tamsel_oidc_verifier=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax"}));
    EXPECT_TRUE(contains(logs.text(), R"("level":"ERROR","msg":"oidc login: failed")"));
}

TEST_F(OIDCLoginTest, SuccessfulCallbackSignsInAndLandsOnTheCatalog) {
    const std::string state(32, 'd');
    auto call = callback("?code=good-code&state=" + state, state, "verifier-text");
    ASSERT_EQ(call.res.status, 303) << call.text();
    EXPECT_EQ(call.location(), "/");
    auto sid = cookieValue(call.setCookies(), "tamsel_session");
    // Looking the cookie's value up in the store proves that it names a real session and is not
    // merely present.
    auto session = sessions_->Get(sid);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->UserID, "oidc-user");
    auto user = users_->Get("oidc-user");
    ASSERT_TRUE(user);
    EXPECT_EQ(user->DisplayName, "Iris");
}

TEST_F(OIDCLoginTest, ProviderUserOutsideTheGroupsIsRefusedAndNothingIsStored) {
    // Set before the callback, which asks the provider about the user. Code, state and verifier
    // are all good, so the group is the only ground for refusal.
    issuer_.setGroups({"staff"});
    const std::string state(32, 'e');
    auto call = callback("?code=good-code&state=" + state, state, "verifier-text");
    EXPECT_EQ(call.res.status, 403);
    EXPECT_EQ(call.text(), "your account isn't a member of any recognized group\n");
    // The groups must be judged before the user is written, or a refused account would remain in
    // the store.
    EXPECT_FALSE(users_->Get("oidc-user"));
}

TEST_F(OIDCLoginTest, MockRoutesAnswer404InOIDCMode) {
    // The body names a user as a mock login would, so the 404 comes from the login mode and not
    // from a missing field.
    Call call("POST", "/login/mock", "sub=member-1");
    h_->HandlePostMockLogin(call.req, call.res);
    EXPECT_EQ(call.res.status, 404);
}

}  // namespace
}  // namespace tamsel::web
