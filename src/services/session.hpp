#pragma once
// Login sessions: a random id (the session cookie's only content), the user and
// a snapshot of the user's groups taken at sign-in, valid for 30 days. Expired
// sessions are refused when presented and stay stored.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/dbgen/queries.hpp"
#include "services/records.hpp"

namespace tamsel::services {

inline constexpr std::chrono::seconds sessionLifetime = std::chrono::hours(24 * 30);

class SessionService {
public:
    explicit SessionService(dbgen::Queries q, platform::Clock clock = {});

    [[nodiscard]] platform::Result<Session> Create(std::string_view userID, std::span<const std::string> groups) const;
    // ErrNotFound when there is no such session or its expiry lies before now
    // (the very instant of expiry still counts; an unparsable expiry is past).
    [[nodiscard]] platform::Result<Session> Get(std::string_view id) const;
    // An id without a session is no error.
    [[nodiscard]] platform::Result<void> Delete(std::string_view id) const;

private:
    dbgen::Queries q_;
    platform::Clock clock_;
};

[[nodiscard]] SessionService NewSessionService(dbgen::Queries q, platform::Clock clock = {});

[[nodiscard]] platform::Result<Session> toSession(const dbgen::Session& row);

}  // namespace tamsel::services
