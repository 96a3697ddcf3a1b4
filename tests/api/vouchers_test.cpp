/*
 * Covers vouchers of a lesson: creating, listing and revoking them, and the redeem link that goes
 * with each code. Expiry times are made relative to the current time by the fixture, so the tests
 * do not age. Where a DELETE answers 204 whatever it did, the list is read again to see the real
 * effect.
 */
#include "api_fixture.hpp"

namespace tamsel::testing {
namespace {

class VouchersTest : public APITest {
protected:
    // The rest is appended as it stands, so it must bring its own slash: "/1" gives
    // ".../vouchers/1".
    static std::string vouchersOf(std::int64_t lessonId, std::string_view rest = "") {
        return "/api/lessons/" + std::to_string(lessonId) + "/vouchers" + std::string(rest);
    }
};

TEST_F(VouchersTest, CreateWithoutExpiryAnswersTheCodeAndItsRedeemLink) {
    auto l = lesson("L", true, true);
    // A missing expiry and an explicit null mean the same: a voucher that does not expire.
    for (const std::string body : {"{}", R"({"expiresAt":null})"}) {
        auto a = admin("POST", vouchersOf(l.ID), body);
        ASSERT_EQ(a.status, 201) << a.body;
        auto v = a.json();
        std::string code = text(v.at("code"));
        // Four groups of five digits or capitals. regex_match needs the whole code to fit, so
        // extra characters at either end fail too.
        EXPECT_TRUE(std::regex_match(code, std::regex("[0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5}-[0-9A-Z]{5}"))) << code;
        EXPECT_EQ(text(v.at("redeemUrl")), "http://example.test/vouchers/redeem?code=" + code);
        EXPECT_TRUE(v.at("expiresAt").is_null());
        EXPECT_TRUE(v.at("revokedAt").is_null());
        EXPECT_EQ(text(v.at("createdBy")), "admin-1");
    }
}

TEST_F(VouchersTest, TheRedeemLinkFollowsTheForwardedScheme) {
    auto l = lesson("L", true, true);
    auto headers = bearer();
    // The header alone turns the link from http to https; the host stays the same. The list is
    // asked with the same header, since it carries links as well.
    headers.emplace_back("X-Forwarded-Proto", "https");
    auto a = call("POST", vouchersOf(l.ID), "{}", headers);
    EXPECT_TRUE(text(a.json().at("redeemUrl")).starts_with("https://example.test/vouchers/redeem?code="));
    auto listed = call("GET", vouchersOf(l.ID), "", headers);
    EXPECT_TRUE(text(listed.json().as_array().at(0).at("redeemUrl")).starts_with("https://"));
}

TEST_F(VouchersTest, CreateTakesOnlyAFutureExpiryCutToWholeSeconds) {
    auto l = lesson("L", true, true);
    auto past = admin("POST", vouchersOf(l.ID), R"({"expiresAt":")" + inSeconds(-1) + R"("})");
    EXPECT_EQ(past.status, 400);
    EXPECT_EQ(text(past.json().at("detail")), "expiresAt must be in the future");

    std::string future = inSeconds(3600);
    // Swaps the last character, the zone mark, for a fraction and a numeric offset: a time ending
    // in "10:00:00Z" becomes "10:00:00.75+00:00". The answer must equal the original text, so the
    // fraction is dropped, not rounded up, and the offset is written back in the short form.
    std::string withFraction = future.substr(0, future.size() - 1) + ".75+00:00";
    auto a = admin("POST", vouchersOf(l.ID), R"({"expiresAt":")" + withFraction + R"("})");
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(text(a.json().at("expiresAt")), future);

    EXPECT_EQ(text(admin("POST", vouchersOf(l.ID), R"({"expiresAt":"tomorrow"})").json().at("detail")),
              "invalid JSON body");
    platform::log::Capture quiet;
    EXPECT_EQ(text(admin("POST", vouchersOf(l.ID + 50), "{}").json().at("code")), "internal-error");
}

TEST_F(VouchersTest, ListAndRevoke) {
    auto l = lesson("L", true, true);
    auto other = lesson("O", true, true);
    EXPECT_EQ(admin("GET", vouchersOf(l.ID)).body, "[]\n");
    // Listing for an id with no lesson gives an empty list, whereas creating a voucher there is an
    // error.
    EXPECT_EQ(admin("GET", vouchersOf(l.ID + 50)).body, "[]\n");
    auto id = admin("POST", vouchersOf(l.ID), "{}").json().at("id").as_int64();

    // The voucher exists but belongs to the first lesson. Naming it under the other one answers
    // 204 and must leave it unrevoked.
    EXPECT_EQ(admin("DELETE", vouchersOf(other.ID, "/" + std::to_string(id))).status, 204);
    EXPECT_TRUE(admin("GET", vouchersOf(l.ID)).json().as_array().at(0).at("revokedAt").is_null());
    EXPECT_EQ(admin("DELETE", vouchersOf(l.ID, "/" + std::to_string(id))).status, 204);
    EXPECT_FALSE(admin("GET", vouchersOf(l.ID)).json().as_array().at(0).at("revokedAt").is_null());
    // An id that no voucher has is answered with 204 too.
    EXPECT_EQ(admin("DELETE", vouchersOf(l.ID, "/999")).status, 204);

    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", vouchersOf(l.ID)}, {"POST", vouchersOf(l.ID)}, {"DELETE", vouchersOf(l.ID, "/1")}}) {
        EXPECT_EQ(call(method, target, "{}").status, 401) << method;
    }
}

}  // namespace
}  // namespace tamsel::testing
