/*
 * Creates, reads and deletes sessions through the service and looks at the stored rows beside it.
 * Some rows are inserted directly, to get contents that Create would not write.
 */
#include "fixture.hpp"

namespace tamsel::services::testing {
namespace {

using SessionServiceTest = ServiceTest;

TEST_F(SessionServiceTest, CreateSnapshotsGroupsForThirtyDays) {
    std::vector<std::string> groups{"tamsel_admin", "staff"};
    auto s = sessions.Create("u1", groups);
    ASSERT_TRUE(s) << s.error().message();
    // 43 characters of the URL-safe Base64 alphabet are what 32 bytes take without padding.
    EXPECT_EQ(s->ID.size(), 43u);
    EXPECT_EQ(s->ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(s->UserID, "u1");
    EXPECT_EQ(s->Groups, groups);
    // 30 days of 86,400 seconds, which takes 1 May to 31 May in the row below.
    EXPECT_EQ(s->ExpiresAt, *now + std::chrono::seconds(2'592'000));
    auto row = q.GetSession(s->ID);
    EXPECT_EQ(row->CreatedAt, "2024-05-01T09:30:00Z");
    EXPECT_EQ(row->ExpiresAt, "2024-05-31T09:30:00Z");
    EXPECT_EQ(row->Groups, R"(["tamsel_admin","staff"])");

    auto none = sessions.Create("u1", {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->Groups.empty());
    // There is no user row for "nobody", so storing the session fails.
    EXPECT_TRUE(sessions.Create("nobody", groups).error().message().starts_with("create session: "));
}

TEST_F(SessionServiceTest, ASessionHoldsAtItsExpiryInstantAndNotASecondLater) {
    auto s = sessions.Create("u1", {});
    ASSERT_TRUE(s);
    // 720 hours are the full 30 days, so the clock stands exactly on the expiry, which still
    // counts as valid.
    advance(std::chrono::hours(720));
    EXPECT_TRUE(sessions.Get(s->ID));
    advance(std::chrono::seconds(1));
    EXPECT_TRUE(is(sessions.Get(s->ID).error(), ErrNotFound));
    EXPECT_TRUE(q.GetSession(s->ID)) << "an expired session stays stored";
}

TEST_F(SessionServiceTest, DamagedRowsAreRefused) {
    // An expiry that cannot be parsed is treated like a missing session.
    ASSERT_TRUE(q.CreateSession(
        {.ID = "bad-time", .UserID = "u1", .Groups = "[]", .CreatedAt = "x", .ExpiresAt = "not a time"}));
    EXPECT_TRUE(is(sessions.Get("bad-time").error(), ErrNotFound));

    ASSERT_TRUE(q.CreateSession(
        {.ID = "bad-groups", .UserID = "u1", .Groups = "[1]", .CreatedAt = "x", .ExpiresAt = "2099-01-01T00:00:00Z"}));
    // The expiry lies far ahead, so the read gets as far as the groups, where a number in place of
    // a string is reported as a decoding error.
    auto g = sessions.Get("bad-groups");
    ASSERT_FALSE(g);
    EXPECT_FALSE(is(g.error(), ErrNotFound));
    EXPECT_TRUE(g.error().message().starts_with("decode session groups: ")) << g.error().message();
}

TEST_F(SessionServiceTest, DeleteIsIdempotent) {
    auto s = sessions.Create("u1", {});
    ASSERT_TRUE(s);
    EXPECT_TRUE(sessions.Delete(s->ID));
    EXPECT_TRUE(sessions.Delete(s->ID));
    EXPECT_TRUE(sessions.Delete("never-existed"));
    EXPECT_TRUE(is(sessions.Get(s->ID).error(), ErrNotFound));
}

}  // namespace
}  // namespace tamsel::services::testing
