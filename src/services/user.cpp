/*
 * Reads and writes user rows through the query object and hands them out as User records,
 * converted by toUser. Upsert stores what a sign-in brings, while UpdateProfile reads the row
 * first to tell whether an edit changes it. List is built on Each, so both give the same users in
 * the same order. The service holds only the query object and the clock that stamps its writes.
 */
#include "services/user.hpp"

#include "platform/log.hpp"
#include "services/conventions.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

using platform::Result;

UserService::UserService(dbgen::Queries q, platform::Clock clock) : q_(q), clock_(std::move(clock)) {}

UserService NewUserService(dbgen::Queries q, platform::Clock clock) { return UserService(q, std::move(clock)); }

User toUser(const dbgen::User& row) {
    return User{
        .ID = row.ID,
        .Email = row.Email,
        .DisplayName = row.DisplayName,
        .CreatedAt = mustParseTime(row.CreatedAt),
        .UpdatedAt = mustParseTime(row.UpdatedAt),
    };
}

Result<User> UserService::Upsert(std::string_view id, std::string_view email, std::string_view displayName) const {
    // One reading of the clock serves both columns, so a newly inserted user has equal creation
    // and update times.
    std::string now = nowString(clock_);
    auto row = TRY_WRAP("upsert user", q_.UpsertUser({
                                           .ID = std::string(id),
                                           .Email = std::string(email),
                                           .DisplayName = std::string(displayName),
                                           .CreatedAt = now,
                                           .UpdatedAt = now,
                                       }));
    return toUser(row);
}

Result<User> UserService::Get(std::string_view id) const {
    // A missing row leaves here as ErrNotFound, so toUser is reached only with a row in hand.
    auto row = TRY(subjectRow(q_.GetUser(id), "get user"));
    return toUser(row);
}

Result<std::vector<User>> UserService::List() const {
    // Row by row, so that the rows and the records are never both held whole.
    std::vector<User> out;
    TRY(Each([&](User user) { out.push_back(std::move(user)); }));
    return out;
}

Result<void> UserService::Each(const std::function<void(User)>& take) const {
    TRY_WRAP("list users", q_.EachUser([&](const dbgen::User& row) -> Result<void> {
        // take has no result to report, so the callback answers ok for each row and an error can
        // come only from the query.
        take(toUser(row));
        return platform::ok();
    }));
    return platform::ok();
}

Result<Updated<User>> UserService::UpdateProfile(std::string_view id, std::optional<std::string_view> email,
                                                 std::optional<std::string_view> displayName) const {
    auto stored = TRY(subjectRow(q_.GetUser(id), "get user"));
    // An absent value falls back to the stored one, but a present empty string counts as a value
    // and replaces it. With the stored name "Ann" and only an email given, newName is "Ann" again.
    std::string newEmail(email.value_or(stored.Email));
    std::string newName(displayName.value_or(stored.DisplayName));
    // The false tells the caller that nothing was written: the update time stays as it was and no
    // log line appears.
    if (newEmail == stored.Email && newName == stored.DisplayName) return Updated<User>{toUser(stored), false};

    auto row = TRY_WRAP("update user profile", q_.UpdateUserProfile({
                                                   .Email = newEmail,
                                                   .DisplayName = newName,
                                                   .UpdatedAt = nowString(clock_),
                                                   .ID = std::string(id),
                                               }));
    platform::log::info("user profile updated", {
                                                    {"user_id", row.ID},
                                                    {"user_name", row.DisplayName},
                                                });
    return Updated<User>{toUser(row), true};
}

}  // namespace tamsel::services
