/*
 * Exercises personal access tokens from minting through authentication, listing, revocation and
 * clean-up, on the database, clock and users that the shared fixture supplies. Create returns the
 * raw text next to the stored record; the tests hand the raw text to Authenticate and the record's
 * ID to Revoke. Time moves when a test calls advance, so expiry limits and stamps can be compared
 * exactly. Where audit lines are compared, the log capture is opened after the set-up calls, whose
 * own lines would otherwise join the comparison.
 */
#include "services/token.hpp"

#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "services/errors.hpp"
#include "fixture.hpp"
#include "must.hpp"

namespace tamsel::services {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::linesWithoutTime;

using testing::must;

class TokenTest : public testing::ServiceTest {
protected:
    // u1 (Ann) already comes from the base fixture. The display names matter because audit lines
    // print them, for example "actor_name":"Ada".
    TokenTest() {
        must(users.Upsert("u2", "ulf@example.com", "Ulf"));
        must(users.Upsert("admin", "ada@example.com", "Ada"));
    }
    // Initialised after the base class, so db and clock already exist. Sharing the fixture's clock
    // lets advance move the time used for expiry checks and revocation stamps.
    TokenService tokens = NewTokenService(db.queries(), clock);
};

TEST_F(TokenTest, CreateStoresOnlyTheHashAndAuthenticatesTheRawText) {
    platform::log::Capture cap;
    auto minted = must(tokens.Create("u1", *now + 24h));

    EXPECT_EQ(minted.raw.size(), 43u);
    // This is the URL-safe base64 alphabet without '=', so padding would fail here.
    EXPECT_EQ(minted.raw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // Finding the row by a digest computed here proves that the stored hash is the SHA-256 of the
    // raw text. In hex it has 64 characters, two for each of its 32 bytes.
    auto row = must(q.GetTokenByHash(platform::sha256Hex(minted.raw)));
    EXPECT_EQ(row.TokenHash.size(), 64u);
    EXPECT_NE(row.TokenHash, minted.raw);
    EXPECT_EQ(row.UserID, "u1");
    EXPECT_EQ(row.CreatedAt, "2024-05-01T09:30:00Z");
    EXPECT_EQ(row.ExpiresAt, "2024-05-02T09:30:00Z");
    EXPECT_FALSE(row.RevokedAt);

    EXPECT_EQ(minted.token.ID, row.ID);
    EXPECT_EQ(minted.token.ExpiresAt, *now + 24h);
    EXPECT_FALSE(minted.token.RevokedAt);
    EXPECT_EQ(must(tokens.Authenticate(minted.raw)), "u1");

    EXPECT_EQ(linesWithoutTime(cap),
              std::vector<std::string>{R"({"level":"INFO","msg":"personal access token created","user_id":"u1",)"
                                       R"("user_name":"Ann","token_id":)" +
                                       std::to_string(row.ID) + R"(,"expires_at":"2024-05-02T09:30:00Z"})"});
    EXPECT_EQ(linesWithoutTime(cap)[0].find(minted.raw), std::string::npos) << "the raw token must never be logged";
}

TEST_F(TokenTest, AuthenticateRefusesAnyOtherText) {
    auto raw = must(tokens.Create("u1", *now + 24h)).raw;
    std::string changed = raw;
    // 'A' becomes 'B' and any other character becomes 'A', so exactly one position differs and the
    // length stays the same.
    changed[10] = changed[10] == 'A' ? 'B' : 'A';
    std::string recased = raw;
    for (auto& c : recased)
        c = std::isupper(static_cast<unsigned char>(c)) ? char(std::tolower(c)) : char(std::toupper(c));

    platform::log::Capture cap;
    // A match must be exact: surrounding spaces are not trimmed, case is not folded, and a valid
    // token written twice is refused too.
    for (const std::string& presented : {changed, " " + raw, raw + " ", recased, std::string(), raw + raw}) {
        auto r = tokens.Authenticate(presented);
        ASSERT_FALSE(r) << presented;
        EXPECT_TRUE(is(r.error(), ErrNotFound)) << r.error().message();
    }
    EXPECT_TRUE(linesWithoutTime(cap).empty());
}

TEST_F(TokenTest, TokenStillCountsAtItsExpiryAndNotASecondLater) {
    auto raw = must(tokens.Create("u1", *now + 1h)).raw;
    // The expiry instant itself still counts. A token made at 09:30:00 for one hour works at
    // 10:30:00 and is refused at 10:30:01.
    advance(1h);
    EXPECT_EQ(must(tokens.Authenticate(raw)), "u1");
    advance(1s);
    auto r = tokens.Authenticate(raw);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNotFound));
}

TEST_F(TokenTest, TokenMintedAlreadyExpiredIsStoredListedAndRefused) {
    // Create accepts an expiry in the past; the refusal comes later, from Authenticate.
    auto minted = must(tokens.Create("u1", *now - 1s));
    auto listed = must(tokens.List("u1"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].ID, minted.token.ID);
    auto r = tokens.Authenticate(minted.raw);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNotFound));
}

TEST_F(TokenTest, RevokedTokenIsRefusedAndRevokingAgainMovesTheStamp) {
    auto minted = must(tokens.Create("u1", *now + 24h));
    must(tokens.Revoke(minted.token.ID, "u1"));
    auto r = tokens.Authenticate(minted.raw);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNotFound));
    EXPECT_EQ(must(tokens.List("u1"))[0].RevokedAt, *now);

    // A second revocation overwrites the stamp, here from 09:30:00 to 09:31:30, so RevokedAt holds
    // the latest revocation and not the first.
    advance(90s);
    must(tokens.Revoke(minted.token.ID, "u1"));
    EXPECT_EQ(must(tokens.List("u1"))[0].RevokedAt, *now);
}

TEST_F(TokenTest, RevokingAnotherUsersOrAnUnknownTokenSucceedsChangesNothingAndIsLogged) {
    auto theirs = must(tokens.Create("u2", *now + 24h));
    platform::log::Capture cap;
    // Revoke needs both the ID and the owner to match. A mismatch still returns success and writes
    // the audit line, so that line does not prove that a row changed.
    must(tokens.Revoke(theirs.token.ID, "u1"));
    must(tokens.Revoke(9999, "u1"));

    EXPECT_EQ(must(tokens.Authenticate(theirs.raw)), "u2");
    EXPECT_FALSE(must(tokens.List("u2"))[0].RevokedAt);
    EXPECT_EQ(linesWithoutTime(cap),
              (std::vector<std::string>{
                  R"({"level":"INFO","msg":"personal access token revoked","user_id":"u1","user_name":"Ann",)"
                  R"("token_id":)" +
                      std::to_string(theirs.token.ID) + "}",
                  R"({"level":"INFO","msg":"personal access token revoked","user_id":"u1","user_name":"Ann",)"
                  R"("token_id":9999})"}));
}

TEST_F(TokenTest, ListShowsOnlyTheOwnersTokensNewestFirst) {
    EXPECT_TRUE(must(tokens.List("u1")).empty());
    auto first = must(tokens.Create("u1", *now + 24h));
    // The gap gives the two tokens different creation times, so newest first has one possible
    // order. One ends up revoked and the other starts expired, and both must stay listed.
    advance(1s);
    auto second = must(tokens.Create("u1", *now - 1s));
    must(tokens.Create("u2", *now + 24h));
    must(tokens.Revoke(first.token.ID, "u1"));

    auto listed = must(tokens.List("u1"));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].ID, second.token.ID);
    EXPECT_EQ(listed[1].ID, first.token.ID);
    EXPECT_TRUE(listed[1].RevokedAt);
}

TEST_F(TokenTest, CleanUpCountsAndDeletesRevokedTokensOfAllUsersOnly) {
    auto revoked1 = must(tokens.Create("u1", *now + 24h));
    auto revoked2 = must(tokens.Create("u2", *now + 24h));
    // Expired but not revoked, so it is neither counted nor deleted and is the one token u1 keeps.
    auto expired = must(tokens.Create("u1", *now - 1h));
    must(tokens.Revoke(revoked1.token.ID, "u1"));
    must(tokens.Revoke(revoked2.token.ID, "u2"));

    EXPECT_EQ(must(tokens.CountRevoked()), 2);
    platform::log::Capture cap;
    EXPECT_EQ(must(tokens.DeleteRevoked("admin")), 2);
    // With nothing left to delete the call still succeeds and logs a line with count 0.
    EXPECT_EQ(must(tokens.DeleteRevoked("admin")), 0);
    EXPECT_EQ(must(tokens.CountRevoked()), 0);
    ASSERT_EQ(must(tokens.List("u1")).size(), 1u);
    EXPECT_EQ(must(tokens.List("u1"))[0].ID, expired.token.ID);
    EXPECT_EQ(
        linesWithoutTime(cap),
        (std::vector<std::string>{
            R"({"level":"INFO","msg":"revoked personal access tokens deleted","count":2,"actor":"admin","actor_name":"Ada"})",
            R"({"level":"INFO","msg":"revoked personal access tokens deleted","count":0,"actor":"admin","actor_name":"Ada"})"}));
}

TEST_F(TokenTest, CreateForUnknownUserFailsWithoutAuditLine) {
    platform::log::Capture cap;
    auto r = tokens.Create("ghost", *now + 24h);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("create token: ")) << r.error().message();
    EXPECT_TRUE(linesWithoutTime(cap).empty());
}

}  // namespace
}  // namespace tamsel::services
