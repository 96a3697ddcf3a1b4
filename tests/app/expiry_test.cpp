// Far expiry dates of tokens and vouchers, from the date forms of the pages
// and from the REST API, read back as the instant that was meant.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.hpp"

namespace tamsel::app {
namespace {

using test::kForm;
using test::kJSON;

class ExpiryTest : public test::AppTest {
protected:
    // Each step needs the one before: the session mints the token, and the token creates the
    // lesson. A failed mint therefore also ends at the assertion on the lesson's ID, and a fatal
    // failure in SetUp keeps the test body from running.
    void SetUp() override {
        AppTest::SetUp();
        admin_ = signIn("admin-1");
        bearer_ = mintThroughTheForm(admin_, "2999-01-01");
        lessonID_ = createdID("/api/lessons", R"({"title":"Knots"})", bearer_);
        ASSERT_FALSE(lessonID_.empty());
    }

    test::AppTest::Browser admin_;
    std::string bearer_;
    std::string lessonID_;
};

// The date forms give a day without a time, and the stored instant is that day's last second,
// 23:59:59 UTC. For 9999-12-31 this is also the last second a four-digit year can write.
TEST_F(ExpiryTest, TheLastDayOfYear9999EndsAtItsLastSecondOnBothDateForms) {
    auto raw = mintThroughTheForm(admin_, "9999-12-31");
    ASSERT_FALSE(raw.empty());
    // The token works at once, and lists with the instant it was given.
    auto listed = send("GET", "/api/tokens", {.bearer = raw});
    // The new token authenticates the very request that lists it, so a far date that wrapped round
    // into the past would fail here with another status.
    ASSERT_EQ(listed->res.status, 200) << listed->text();
    EXPECT_NE(listed->text().find(R"("expiresAt":"9999-12-31T23:59:59Z")"), std::string::npos) << listed->text();
    auto panel = send("GET", "/profile/tokens", {.session = admin_.session});
    // The page shows minutes and drops the seconds, so the exact second is checked through the
    // API.
    EXPECT_NE(panel->text().find(R"(<td class="mono">9999-12-31 23:59</td><td><span>Active</span>)"), std::string::npos)
        << panel->text();

    auto voucher =
        send("POST", "/lessons/" + lessonID_ + "/vouchers",
             {.body = "expiresAt=9999-12-31", .contentType = kForm, .session = admin_.session, .csrf = admin_.csrf});
    ASSERT_EQ(voucher->res.status, 200) << voucher->text();
    EXPECT_NE(voucher->text().find(R"(<td class="mono">9999-12-31 23:59</td><td><span>Active</span>)"),
              std::string::npos)
        << voucher->text();
    auto vouchers = send("GET", "/api/lessons/" + lessonID_ + "/vouchers", {.bearer = bearer_});
    EXPECT_NE(vouchers->text().find(R"("expiresAt":"9999-12-31T23:59:59Z")"), std::string::npos) << vouchers->text();
}

TEST_F(ExpiryTest, TheAPIAcceptsEveryInstantUpToTheEndOfYear9999) {
    struct Case {
        std::string given;
        int status;
        std::string stored;  // "expiresAt" of the answer, or the problem's detail
    };
    // The first two rows lie on either side of the last whole second that a signed 64-bit count of
    // nanoseconds since 1970 can hold. Offsets are applied and fractions cut, not rounded:
    // 12:00:00.999+02:00 is stored as 10:00:00Z. A past date parses and gets its own message,
    // while 23:59:59-00:01 would be 00:00:59Z in year 10000 and fails as a malformed body.
    const Case cases[] = {
        {"2262-04-11T23:47:16Z", 201, "2262-04-11T23:47:16Z"},
        {"2262-04-11T23:47:17Z", 201, "2262-04-11T23:47:17Z"},
        {"2300-06-01T12:00:00.999+02:00", 201, "2300-06-01T10:00:00Z"},
        {"5000-01-01T00:00:00Z", 201, "5000-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", 201, "9999-12-31T23:59:59Z"},
        {"9999-12-31T23:59:59.999999999Z", 201, "9999-12-31T23:59:59Z"},
        {"9999-12-31T22:59:59-01:00", 201, "9999-12-31T23:59:59Z"},
        // Past the last second of 9999 once the offset is applied: no instant
        // the store can hold.
        {"9999-12-31T23:59:59-00:01", 400, "invalid JSON body"},
        {"2020-01-01T00:00:00Z", 400, "expiresAt must be in the future"},
        {"0001-01-01T00:00:00Z", 400, "expiresAt must be in the future"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        const std::string body = R"({"expiresAt":")" + c.given + R"("})";
        // Tokens and vouchers must follow the same rules. The first element is spelled as
        // std::string because the list's type is deduced and needs equal element types.
        for (const std::string& target : {std::string("/api/tokens"), "/api/lessons/" + lessonID_ + "/vouchers"}) {
            SCOPED_TRACE(target);
            auto made = send("POST", target, {.body = body, .contentType = kJSON, .bearer = bearer_});
            ASSERT_EQ(made->res.status, c.status) << made->text();
            // For a 201 the third column is the expiry in the answer, for a 400 the detail of the
            // problem.
            auto want = c.status == 201 ? R"("expiresAt":")" + c.stored + "\"" : R"("detail":")" + c.stored + "\"";
            EXPECT_NE(made->text().find(want), std::string::npos) << made->text();
        }
    }
}

}  // namespace
}  // namespace tamsel::app
