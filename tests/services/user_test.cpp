/*
 * Checks how user records are created, edited, listed and read back, starting from the fixture's
 * user u1. Upsert and UpdateProfile write through the service, and the returned records, the moved
 * clock and the captured log show what changed. One test writes a row directly through the queries
 * to reach a state that it then reads through the service.
 */
#include <boost/json.hpp>

#include "fixture.hpp"
#include "support/record_json.hpp"

namespace tamsel::services::testing {
namespace {

using UserServiceTest = ServiceTest;

TEST_F(UserServiceTest, UpsertKeepsCreationTimeAndOverwritesProfileEdits) {
    auto created = users.Get("u1");
    ASSERT_TRUE(created);
    // Edits the profile first, so that the later Upsert has something to overwrite. A day passes
    // in between, which separates the kept CreatedAt from the renewed UpdatedAt.
    ASSERT_TRUE(users.UpdateProfile("u1", "edited@example.com", "Edited"));
    advance(std::chrono::hours(24));
    auto again = users.Upsert("u1", "idp@example.com", "From IdP");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->CreatedAt, created->CreatedAt);
    EXPECT_EQ(again->UpdatedAt, *now);
    EXPECT_EQ(again->Email, "idp@example.com");
    EXPECT_EQ(again->DisplayName, "From IdP");
    EXPECT_TRUE(is(users.Get("nobody").error(), ErrNotFound));
}

TEST_F(UserServiceTest, UpdateProfileWritesAndLogsOnlyRealChanges) {
    advance(std::chrono::minutes(1));
    platform::log::Capture cap;
    // Passing no fields and passing the values already stored both count as no change.
    for (auto [email, name] : std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string_view>>>{
             {std::nullopt, std::nullopt}, {"ann@example.com", "Ann"}}) {
        auto u = users.UpdateProfile("u1", email, name);
        ASSERT_TRUE(u);
        EXPECT_FALSE(u->changed);
    }
    EXPECT_TRUE(cap.lines().empty());

    // nullopt keeps the stored name, and the email is accepted without a check of its form.
    auto u = users.UpdateProfile("u1", "no-at-sign", std::nullopt);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->changed);
    EXPECT_EQ(u->value.Email, "no-at-sign");
    EXPECT_EQ(u->value.DisplayName, "Ann");
    EXPECT_EQ(u->value.UpdatedAt, *now);
    // Unlike nullopt, an empty string is a new value: it clears the name, and the log line shows
    // the name after the change.
    auto empty = users.UpdateProfile("u1", std::nullopt, "");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->value.DisplayName, "");
    EXPECT_EQ(
        linesWithoutTime(cap),
        (std::vector<std::string>{R"({"level":"INFO","msg":"user profile updated","user_id":"u1","user_name":"Ann"})",
                                  R"({"level":"INFO","msg":"user profile updated","user_id":"u1","user_name":""})"}));
    EXPECT_TRUE(is(users.UpdateProfile("nobody", "x", "y").error(), ErrNotFound));
}

TEST_F(UserServiceTest, ListSortsByDisplayNameBytes) {
    ASSERT_TRUE(users.Upsert("u2", "b@example.com", "zed"));
    ASSERT_TRUE(users.Upsert("u3", "c@example.com", "Zed"));
    ASSERT_TRUE(users.Upsert("u4", "d@example.com", "alice"));
    auto list = users.List();
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& u : *list) names.push_back(u.DisplayName);
    // Order is by byte value: 'Z' (0x5A) comes before 'a' (0x61), so "Zed" precedes "alice".
    EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Zed", "alice", "zed"}));
}

TEST_F(UserServiceTest, AnUnparsableStoredTimeReadsAsTheZeroInstant) {
    // Written through the queries, so that text which is not a time reaches the columns. Reading
    // must not fail on it.
    ASSERT_TRUE(
        q.UpsertUser({.ID = "u9", .Email = "e", .DisplayName = "N", .CreatedAt = "", .UpdatedAt = "yesterday"}));
    auto u = users.Get("u9");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->CreatedAt, platform::zeroInstant());
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(*u)),
              R"({"id":"u9","email":"e","displayName":"N","createdAt":"0001-01-01T00:00:00Z",)"
              R"("updatedAt":"0001-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace tamsel::services::testing
