/*
 * Exercises the user and token endpoints over HTTP, with users stored directly through the fixture
 * where a second account is needed. The user tests compare what was stored with what is answered,
 * and what a PATCH changes with what it leaves alone. The token test follows one token from
 * minting through listing and use to revocation, proving by real requests whether a token still
 * works.
 */
#include "api_fixture.hpp"

namespace tamsel::testing {
namespace {

class UsersTest : public APITest {};

TEST_F(UsersTest, ListAndGetAnswerStoredUsers) {
    platform::log::Capture quiet;
    ASSERT_TRUE(users.Upsert("m-2", "Bob <bob@example.org>", "Bob"));
    // Ada Admin is not added here: the list already holds the administrator who makes the calls.
    EXPECT_EQ(column(admin("GET", "/api/users"), "displayName"), (std::vector<std::string>{"Ada Admin", "Bob"}));
    auto bob = admin("GET", "/api/users/m-2");
    ASSERT_EQ(bob.status, 200);
    EXPECT_EQ(text(bob.json().at("email")), "bob@example.org");
    EXPECT_EQ(text(admin("GET", "/api/users/nobody").json().at("code")), "not-found");
    EXPECT_EQ(call("GET", "/api/users").status, 401);
    EXPECT_EQ(call("GET", "/api/users/m-2").status, 401);
}

// Text that cannot be read as an address must not make the user, or the whole list, unreadable: it
// is passed through unchanged.
TEST_F(UsersTest, AStoredTextThatIsNoAddressIsAnsweredAsStored) {
    platform::log::Capture quiet;
    ASSERT_TRUE(users.Upsert("m-3", "not an address", "Carl"));
    auto a = admin("GET", "/api/users/m-3");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(text(a.json().at("email")), "not an address");
    EXPECT_EQ(admin("GET", "/api/users").json().as_array().size(), 2u);
}

TEST_F(UsersTest, UpdateChangesGivenKeysAndRefusesNonAddresses) {
    platform::log::Capture cap;
    // An empty object names no key to change, so the user comes back as it was and nothing is
    // logged.
    auto same = admin("PATCH", "/api/users/admin-1", "{}");
    ASSERT_EQ(same.status, 200);
    EXPECT_EQ(text(same.json().at("displayName")), "Ada Admin");
    EXPECT_TRUE(cap.lines().empty()) << cap.text();

    // An empty name that is given differs from an absent one: it replaces the old name, while the
    // email, which is absent, stays.
    auto renamed = admin("PATCH", "/api/users/admin-1", R"({"displayName":""})");
    EXPECT_EQ(text(renamed.json().at("displayName")), "");
    EXPECT_EQ(text(renamed.json().at("email")), "admin@example.org");

    auto moved = admin("PATCH", "/api/users/admin-1", R"({"email":"Ada <ada@new.example>"})");
    EXPECT_EQ(text(moved.json().at("email")), "ada@new.example");

    // An empty email, a text that is no address and a number for a name all fail as a bad body.
    // The GET after the loop shows that none of them overwrote the address set before.
    for (const std::string body : {R"({"email":""})", R"({"email":"no address"})", R"({"displayName":5})"}) {
        auto a = admin("PATCH", "/api/users/admin-1", body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(text(a.json().at("detail")), "invalid JSON body");
    }
    EXPECT_EQ(text(admin("GET", "/api/users/admin-1").json().at("email")), "ada@new.example");
    EXPECT_EQ(text(admin("PATCH", "/api/users/nobody", "{}").json().at("code")), "not-found");
}

TEST_F(UsersTest, TokensAreMintedShownOnceListedAndRevokedForTheCallerOnly) {
    // A missing expiry gets the same answer as one in the past, whereas one of the wrong type
    // fails earlier, as a bad body.
    auto missing = admin("POST", "/api/tokens", "{}");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(text(missing.json().at("detail")), "expiresAt must be in the future");
    EXPECT_EQ(text(admin("POST", "/api/tokens", R"({"expiresAt":")" + inSeconds(-5) + R"("})").json().at("detail")),
              "expiresAt must be in the future");
    EXPECT_EQ(text(admin("POST", "/api/tokens", R"({"expiresAt":5})").json().at("detail")), "invalid JSON body");

    auto minted = admin("POST", "/api/tokens", R"({"expiresAt":")" + inSeconds(3600) + R"("})");
    ASSERT_EQ(minted.status, 201) << minted.body;
    auto v = minted.json();
    EXPECT_EQ(text(v.at("token")).size(), 43u);
    EXPECT_TRUE(v.at("revokedAt").is_null());
    // Fixes the key order of the answer: token comes after revokedAt.
    EXPECT_TRUE(minted.body.find("\"token\":") > minted.body.find("\"revokedAt\":"));

    auto list = admin("GET", "/api/tokens");
    // One is the token just minted, the other was there before; the refused requests above left
    // none behind.
    ASSERT_EQ(list.json().as_array().size(), 2u);
    auto ids = column(list, "id");
    EXPECT_NE(std::ranges::find(ids, text(v.at("id"))), ids.end());
    // The search includes the quotes, so it looks for the key itself: the raw token appears in the
    // minting answer but not in the list.
    EXPECT_EQ(list.body.find("\"token\""), std::string::npos);
    EXPECT_EQ(call("GET", "/api/tokens", "", {{"Authorization", "Bearer " + text(v.at("token"))}}).status, 200);

    // Another user's token is out of reach.
    platform::log::Capture quiet;
    ASSERT_TRUE(users.Upsert("m-2", "bob@example.org", "Bob"));
    auto bobs = mint("m-2");
    auto bobsId =
        call("GET", "/api/tokens", "", {{"Authorization", "Bearer " + bobs}}).json().as_array().at(0).at("id");
    // Deleting another user's token answers 204 as if it had worked, so the status reveals
    // nothing. Only the next request, made with that token, shows it was left alone.
    EXPECT_EQ(admin("DELETE", "/api/tokens/" + std::to_string(bobsId.as_int64())).status, 204);
    EXPECT_EQ(call("GET", "/api/tokens", "", {{"Authorization", "Bearer " + bobs}}).status, 200);

    EXPECT_EQ(admin("DELETE", "/api/tokens/" + std::to_string(v.at("id").as_int64())).status, 204);
    // The same token answered 200 above, so the 401 here comes from the revocation.
    EXPECT_EQ(call("GET", "/api/tokens", "", {{"Authorization", "Bearer " + text(v.at("token"))}}).status, 401);
    EXPECT_EQ(call("POST", "/api/tokens", "{}").status, 401);
}

}  // namespace
}  // namespace tamsel::testing
