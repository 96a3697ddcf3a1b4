// User, session, personal access token and voucher statements.

#include <functional>
#include <tuple>

#include "dbgen/fixture.hpp"

namespace tamsel::services::dbgen {
namespace {

// u1 already exists from SetUp with kT0. The upsert passes kT2 for both times, but only UpdatedAt
// takes it, and the count stays at 2 because the row is updated, not added.
TEST_F(DbgenTest, UpsertUserOverwritesProviderFieldsAndKeepsCreatedAt) {
    auto u = q.UpsertUser(
        {.ID = "u1", .Email = "new@example.org", .DisplayName = "Ada L", .CreatedAt = kT2, .UpdatedAt = kT2});
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Email, "new@example.org");
    EXPECT_EQ(u->DisplayName, "Ada L");
    EXPECT_EQ(u->CreatedAt, kT0);
    EXPECT_EQ(u->UpdatedAt, kT2);
    EXPECT_EQ(count("users"), 2);
}

TEST_F(DbgenTest, UpdateUserProfileAndListUsersByDisplayName) {
    auto up = q.UpdateUserProfile({.Email = "e@x", .DisplayName = "Zoe", .UpdatedAt = kT1, .ID = "u2"});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->DisplayName, "Zoe");
    EXPECT_EQ(up->CreatedAt, kT0);
    // The update returns the changed row, so an unknown id shows up as the no-rows error instead
    // of a silent success.
    auto missing = q.UpdateUserProfile({.Email = "e", .DisplayName = "d", .UpdatedAt = kT1, .ID = "ghost"});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(platform::is(missing.error(), ErrNoRows));

    // u2 was renamed to Zoe above, so the list holds Ada, Zoe and alice. The order compares bytes,
    // which puts Zoe before alice.
    user("u3", "alice");
    auto list = q.ListUsers();
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& u : *list) names.push_back(u.DisplayName);
    EXPECT_EQ(names, (std::vector<std::string>{"Ada", "Zoe", "alice"}));  // capitals first
}

// The row-by-row form must agree with the list form on content and order. A taker that returns an
// error ends the walk, and the caller gets that same error back.
TEST_F(DbgenTest, EachUserHandsOverTheListedRowsInOrderAndStopsAtTheTakersError) {
    user("u3", "alice");
    user("u4", "Bob");
    auto list = q.ListUsers();
    ASSERT_TRUE(list);
    std::vector<std::string> listed, handed;
    for (const auto& u : *list) listed.push_back(u.ID + " " + u.Email + " " + u.DisplayName + " " + u.UpdatedAt);
    auto all = q.EachUser([&](User u) -> platform::Result<void> {
        handed.push_back(u.ID + " " + u.Email + " " + u.DisplayName + " " + u.UpdatedAt);
        return platform::ok();
    });
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(handed, listed);

    // Four users exist, and the taker fails on the second. The counter staying at 2 shows that no
    // further row was handed over after the error.
    int taken = 0;
    auto stopped = q.EachUser([&](const User&) -> platform::Result<void> {
        if (++taken == 2) return platform::fail("enough");
        return platform::ok();
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "enough");
    EXPECT_EQ(taken, 2);
    EXPECT_TRUE(q.GetUser("u1")) << "the pool's connection is usable after a stopped list";
}

// Groups are kept as the JSON text given, and a session that ended in 2000 is still returned by
// GetSession. Code that cares about expiry has to compare ExpiresAt itself.
TEST_F(DbgenTest, SessionsRoundTripTheirGroupsAndIgnoreExpiry) {
    auto s = q.CreateSession({.ID = "s1",
                              .UserID = "u1",
                              .Groups = R"(["tamsel_admin"])",
                              .CreatedAt = kT0,
                              .ExpiresAt = "2000-01-01T00:00:00Z"});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Groups, R"(["tamsel_admin"])");
    auto got = q.GetSession("s1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->UserID, "u1");
    EXPECT_EQ(got->ExpiresAt, "2000-01-01T00:00:00Z");

    // The id is unique across users, so a second s1 is refused even for u2. The s2 case below has
    // a free id and fails because its user does not exist.
    auto dup = q.CreateSession({.ID = "s1", .UserID = "u2", .Groups = "[]", .CreatedAt = kT0, .ExpiresAt = kT1});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: sessions.id");
    EXPECT_FALSE(q.CreateSession({.ID = "s2", .UserID = "ghost", .Groups = "[]", .CreatedAt = kT0, .ExpiresAt = kT1}));

    ASSERT_TRUE(q.DeleteSession("s1"));
    // Deleting an id that is already gone succeeds too; only reading it gives the no-rows error.
    ASSERT_TRUE(q.DeleteSession("s1"));
    auto gone = q.GetSession("s1");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(platform::is(gone.error(), ErrNoRows));
}

// Covers the life of a token: hashes are unique across users, revoking marks the row and leaves it
// readable, and only the cleanup removes it.
TEST_F(DbgenTest, TokensRevokeOnlyTheOwnersAndCleanUpOnlyRevoked) {
    auto t1 = q.CreateToken({.UserID = "u1", .TokenHash = "h1", .CreatedAt = kT0, .ExpiresAt = kT2});
    auto t2 = q.CreateToken({.UserID = "u1", .TokenHash = "h2", .CreatedAt = kT1, .ExpiresAt = "2000-01-01T00:00:00Z"});
    ASSERT_TRUE(t1 && t2);
    EXPECT_FALSE(t1->RevokedAt.has_value());
    EXPECT_GT(t2->ID, t1->ID);

    auto dup = q.CreateToken({.UserID = "u2", .TokenHash = "h1", .CreatedAt = kT0, .ExpiresAt = kT2});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: personal_access_tokens.token_hash");

    // Revoking matches on id and user together. With u2 no row matches and the call still
    // succeeds, so success alone does not tell a caller that a token was revoked.
    ASSERT_TRUE(q.RevokeToken({.RevokedAt = kT1, .ID = t1->ID, .UserID = "u2"}));  // not u2's token
    EXPECT_FALSE(q.GetTokenByHash("h1")->RevokedAt.has_value());
    ASSERT_TRUE(q.RevokeToken({.RevokedAt = kT1, .ID = t1->ID, .UserID = "u1"}));
    // An id that does not exist is accepted in the same way.
    ASSERT_TRUE(q.RevokeToken({.RevokedAt = kT1, .ID = 999, .UserID = "u1"}));
    auto revoked = q.GetTokenByHash("h1");
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->RevokedAt, kT1);

    auto list = q.ListTokensByUser("u1");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].TokenHash, "h2");  // newest first
    EXPECT_EQ((*list)[1].TokenHash, "h1");

    // t2 is expired but not revoked: neither counted nor deleted.
    EXPECT_EQ(q.CountRevokedTokens().value_or(-1), 1);
    // The result is the number of rows removed: 1 for h1, then 0 on the second run. The fallback
    // of -1 marks a failed statement, since it can never equal a real count.
    EXPECT_EQ(q.DeleteRevokedTokens().value_or(-1), 1);
    EXPECT_EQ(q.CountRevokedTokens().value_or(-1), 0);
    EXPECT_EQ(q.DeleteRevokedTokens().value_or(-1), 0);
    EXPECT_TRUE(q.GetTokenByHash("h2"));
    auto gone = q.GetTokenByHash("h1");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(platform::is(gone.error(), ErrNoRows));
}

// Each of a user's tokens as its row is read: the rows the list gives, in its
// order (newest first, the later id first within one instant), and no one else's.
TEST_F(DbgenTest, EachTokenByUserHandsOverTheListedRowsInOrder) {
    // The inserts take the ids 1 to 5 in this order, a to e. Two users and two instants are mixed
    // so that owner filter, time order and tie-break all matter.
    for (const auto& [user, hash, at] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"u1", "a", kT0}, {"u2", "b", kT1}, {"u1", "c", kT1}, {"u1", "d", kT0}, {"u2", "e", kT0}})
        ASSERT_TRUE(q.CreateToken({.UserID = user, .TokenHash = hash, .CreatedAt = at, .ExpiresAt = kT2}));
    // Id 1 is token a. Revoking it gives the comparison one row with a RevokedAt value beside the
    // ones without.
    ASSERT_TRUE(q.RevokeToken({.RevokedAt = kT1, .ID = 1, .UserID = "u1"}));
    // Joins the fields into one string, so comparing two vectors checks content and order at once.
    // "-" stands for a token that is not revoked.
    auto text = [](const PersonalAccessToken& t) {
        return std::to_string(t.ID) + " " + t.UserID + " " + t.TokenHash + " " + t.CreatedAt + " " + t.ExpiresAt + " " +
               t.RevokedAt.value_or("-");
    };
    // "nobody" owns no tokens, which must give an empty list and a successful walk, not an error.
    for (const char* owner : {"u1", "u2", "nobody"}) {
        auto list = q.ListTokensByUser(owner);
        ASSERT_TRUE(list);
        std::vector<std::string> listed, handed;
        for (const auto& t : *list) listed.push_back(text(t));
        auto all = q.EachTokenByUser(owner, [&](PersonalAccessToken t) -> platform::Result<void> {
            handed.push_back(text(t));
            return platform::ok();
        });
        ASSERT_TRUE(all) << all.error().message();
        EXPECT_EQ(handed, listed) << owner;
    }
    std::vector<std::string> hashes;
    ASSERT_TRUE(q.EachTokenByUser("u1", [&](const PersonalAccessToken& t) -> platform::Result<void> {
        hashes.push_back(t.TokenHash);
        return platform::ok();
    }));
    // c is newest with kT1. a and d share kT0, so the higher id decides: d (4) comes before a (1).
    // The revoked token a is still listed.
    EXPECT_EQ(hashes, (std::vector<std::string>{"c", "d", "a"}));
}

// A voucher can live without an expiry, is found by its hash or id, and is revoked only through
// the lesson it belongs to.
TEST_F(DbgenTest, VouchersStoreNullExpiryAndRevokeWithinTheirLesson) {
    auto forever = q.CreateVoucher({.LessonID = lessonID,
                                    .Code = "ABCD-EFGH",
                                    .CodeHash = "hash1",
                                    .CreatedBy = "u1",
                                    .CreatedAt = kT0,
                                    .ExpiresAt = std::nullopt});
    ASSERT_TRUE(forever) << forever.error().message();
    EXPECT_EQ(forever->Code, "ABCD-EFGH");
    EXPECT_EQ(forever->CodeHash, "hash1");
    EXPECT_FALSE(forever->ExpiresAt.has_value());
    EXPECT_FALSE(forever->RevokedAt.has_value());
    // Asks the database itself whether the column is NULL, which the returned optional alone does
    // not prove.
    auto raw = db.pool().QueryRow("SELECT expires_at IS NULL FROM voucher_codes WHERE id = ?",
                                  std::vector<Value>{forever->ID});
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->int64(0), 1);
    ASSERT_TRUE(raw->close());

    auto dated = q.CreateVoucher({.LessonID = lessonID,
                                  .Code = "X",
                                  .CodeHash = "hash2",
                                  .CreatedBy = "u1",
                                  .CreatedAt = kT1,
                                  .ExpiresAt = kT2});
    ASSERT_TRUE(dated);
    EXPECT_EQ(dated->ExpiresAt, kT2);

    // Each row breaks a single constraint and is otherwise acceptable, so a refusal can be traced
    // to the hash, the lesson or the user. Leaving out ExpiresAt is allowed, as the first voucher
    // showed.
    const std::vector<std::pair<const char*, CreateVoucherParams>> refused = {
        {"same hash", {.LessonID = lessonID, .Code = "Y", .CodeHash = "hash1", .CreatedBy = "u1", .CreatedAt = kT0}},
        {"unknown lesson", {.LessonID = 999, .Code = "Y", .CodeHash = "h9", .CreatedBy = "u1", .CreatedAt = kT0}},
        {"unknown user", {.LessonID = lessonID, .Code = "Y", .CodeHash = "h8", .CreatedBy = "ghost", .CreatedAt = kT0}},
    };
    for (const auto& [name, p] : refused) EXPECT_FALSE(q.CreateVoucher(p)) << name;

    auto byHash = q.GetVoucherByCodeHash("hash2");
    ASSERT_TRUE(byHash);
    EXPECT_EQ(byHash->ID, dated->ID);
    EXPECT_TRUE(platform::is(q.GetVoucherByCodeHash("nope").error(), ErrNoRows));
    EXPECT_TRUE(platform::is(q.GetVoucherByID(999).error(), ErrNoRows));

    auto other = lesson("Other", 0, 0, kT1);
    // Id and lesson must both match. Here the id is right but the lesson is not: the call succeeds
    // and the voucher stays valid.
    ASSERT_TRUE(q.RevokeVoucher({.RevokedAt = kT1, .ID = forever->ID, .LessonID = other.ID}));
    EXPECT_FALSE(q.GetVoucherByID(forever->ID)->RevokedAt.has_value());
    ASSERT_TRUE(q.RevokeVoucher({.RevokedAt = kT1, .ID = forever->ID, .LessonID = lessonID}));
    // Revoking again overwrites the time, so RevokedAt ends as kT2 and the moment of the first
    // revocation is lost.
    ASSERT_TRUE(q.RevokeVoucher({.RevokedAt = kT2, .ID = forever->ID, .LessonID = lessonID}));
    EXPECT_EQ(q.GetVoucherByID(forever->ID)->RevokedAt, kT2);

    auto list = q.ListVouchersByLesson(lessonID);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].ID, dated->ID);  // newest first

    // Only the first voucher was revoked, so the cleanup takes one row and leaves the dated one.
    EXPECT_EQ(q.CountRevokedVouchers().value_or(-1), 1);
    EXPECT_EQ(q.DeleteRevokedVouchers().value_or(-1), 1);
    EXPECT_EQ(q.CountRevokedVouchers().value_or(-1), 0);
    EXPECT_EQ(q.DeleteRevokedVouchers().value_or(-1), 0);
}

// Raw SQL leaves out the code column, so the row holds only the hash. Reading such a row must
// succeed with an empty Code, which means that callers have to check the optional before using it.
TEST_F(DbgenTest, VoucherWithoutStoredCodeReadsAsNotValid) {
    ASSERT_TRUE(
        db.pool().Exec("INSERT INTO voucher_codes (lesson_id, code_hash, created_by, created_at, expires_at) "
                       "VALUES (?, 'old', 'u1', ?, ?)",
                       std::vector<Value>{lessonID, std::string_view(kT0), std::string_view(kT2)}));
    auto v = q.GetVoucherByCodeHash("old");
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE(v->Code.has_value());
    EXPECT_EQ(v->ExpiresAt, kT2);
}

}  // namespace
}  // namespace tamsel::services::dbgen
