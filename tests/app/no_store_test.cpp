// Answers that show a new token or voucher codes in clear tell every cache,
// the browser's and a proxy's, not to keep them.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.hpp"

namespace tamsel::app {
namespace {

using test::kForm;
using test::kJSON;

// Takes one administrator through minting a token on the profile page and creating a lesson with
// it, then sends a table of requests to both the JSON API and the HTML pages. Form requests carry
// the session and its CSRF token, API requests the bearer token read out of the first page. The
// set-up steps are asserted because the table is built from their results.
class NoStoreTest : public test::AppTest {};

TEST_F(NoStoreTest, EveryAnswerCarryingASecretInClearIsNotStored) {
    auto admin = signIn("admin-1");
    auto minted =
        send("POST", "/profile/tokens",
             {.body = "expiresAt=2999-01-01", .contentType = kForm, .session = admin.session, .csrf = admin.csrf});
    ASSERT_EQ(minted->res.status, 200);
    EXPECT_EQ(minted->header("Cache-Control"), "no-store");
    const auto bearer = firstMatch(minted->text(), R"(break-all">([A-Za-z0-9_-]{43})</p>)");
    ASSERT_FALSE(bearer.empty());
    const auto lesson = createdID("/api/lessons", R"({"title":"Knots"})", bearer);
    ASSERT_FALSE(lesson.empty());
    const auto vouchers = "/lessons/" + lesson + "/vouchers";

    struct Case {
        std::string method, target;
        test::Send opt;
        std::string secret;  // what the answer shows
    };
    // Order matters: the API list can show a code because the POST before it made one, and the
    // pages after it show the same lesson's codes.
    const Case cases[] = {
        {"POST",
         "/api/tokens",
         {.body = R"({"expiresAt":"2999-01-01T00:00:00Z"})", .contentType = kJSON, .bearer = bearer},
         R"("token":")"},
        {"POST", "/api" + vouchers, {.body = "{}", .contentType = kJSON, .bearer = bearer}, R"("code":")"},
        {"GET", "/api" + vouchers, {.bearer = bearer}, R"("code":")"},
        {"POST",
         vouchers,
         {.body = "neverExpires=on", .contentType = kForm, .session = admin.session, .csrf = admin.csrf},
         "data-copy-text="},
        {"GET", vouchers, {.session = admin.session}, "data-copy-text="},
        {"POST",
         vouchers + "/999/revoke",
         {.contentType = kForm, .session = admin.session, .csrf = admin.csrf},
         "data-copy-text="},
        {"GET", "/lessons/" + lesson + "/edit", {.session = admin.session}, "data-copy-text="},
        {"POST",
         "/profile/tokens",
         {.body = "expiresAt=2999-01-02", .contentType = kForm, .session = admin.session, .csrf = admin.csrf},
         "Copy this token now"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        auto x = send(c.method, c.target, c.opt);
        // A redirect fails here too, so a form post has to answer with the page that shows the
        // secret.
        EXPECT_LT(x->res.status, 300) << x->text();
        // Without this check, an answer that shows no secret could pass on its header alone.
        EXPECT_NE(x->text().find(c.secret), std::string::npos) << x->text();
        EXPECT_EQ(x->header("Cache-Control"), "no-store");
    }
}

}  // namespace
}  // namespace tamsel::app
