#pragma once
// The local copy of everyone who has signed in: the identity provider's subject
// as id, an email address and a display name. Values are stored as given:
// nothing is trimmed or validated here.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/dbgen/queries.hpp"
#include "services/records.hpp"

namespace tamsel::services {

class UserService {
public:
    explicit UserService(dbgen::Queries q, platform::Clock clock = {});

    // At every sign-in: inserts the user, or overwrites email, display name and
    // update time of a known one (its creation time stays).
    [[nodiscard]] platform::Result<User> Upsert(std::string_view id, std::string_view email,
                                                std::string_view displayName) const;
    [[nodiscard]] platform::Result<User> Get(std::string_view id) const;  // ErrNotFound when unknown
    // Ordered by display name, byte by byte.
    [[nodiscard]] platform::Result<std::vector<User>> List() const;
    // The same users in the same order, handed to `take` one at a time as
    // they are read, so that a list of every user is never held.
    [[nodiscard]] platform::Result<void> Each(const std::function<void(User)>& take) const;
    // Absent values keep the stored ones; nothing is written when both equal
    // the stored values.
    [[nodiscard]] platform::Result<Updated<User>> UpdateProfile(std::string_view id,
                                                                std::optional<std::string_view> email,
                                                                std::optional<std::string_view> displayName) const;

private:
    dbgen::Queries q_;
    platform::Clock clock_;
};

[[nodiscard]] UserService NewUserService(dbgen::Queries q, platform::Clock clock = {});

[[nodiscard]] User toUser(const dbgen::User& row);

}  // namespace tamsel::services
