/*
 * Creates, reads and deletes stored login sessions, with the user's groups kept in the row as one
 * JSON array of strings. Create and Get both pass their row through toSession, which decodes that
 * text and parses the expiry, so damaged group text gives an error and not a session with fewer
 * groups. Get alone compares the expiry with the clock.
 */
#include "services/session.hpp"

#include <boost/json.hpp>

#include "services/conventions.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

using platform::Result;

SessionService::SessionService(dbgen::Queries q, platform::Clock clock) : q_(q), clock_(std::move(clock)) {}

SessionService NewSessionService(dbgen::Queries q, platform::Clock clock) {
    return SessionService(q, std::move(clock));
}

namespace {

std::string encodeGroups(std::span<const std::string> groups) {
    boost::json::array a;
    a.reserve(groups.size());
    for (const auto& g : groups) a.emplace_back(g);
    return boost::json::serialize(a);
}

Result<std::vector<std::string>> decodeGroups(std::string_view text) {
    auto failure = [](std::string_view why) { return platform::fail("decode session groups: " + std::string(why)); };
    boost::system::error_code ec;
    // Given an error_code, the parser reports malformed text through `ec` and does not throw, so a
    // bad row stays an ordinary failed Result.
    auto value = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
    if (ec) return failure(ec.message());
    if (!value.is_array()) return failure("not a JSON array");
    std::vector<std::string> groups;
    for (const auto& g : value.as_array()) {
        if (!g.is_string()) return failure("not a list of group names");
        groups.emplace_back(g.as_string());
    }
    return groups;
}

}  // namespace

Result<Session> toSession(const dbgen::Session& row) {
    auto groups = TRY(decodeGroups(row.Groups));
    return Session{
        .ID = row.ID,
        .UserID = row.UserID,
        .Groups = std::move(groups),
        .ExpiresAt = mustParseTime(row.ExpiresAt),
    };
}

Result<Session> SessionService::Create(std::string_view userID, std::span<const std::string> groups) const {
    std::string id = randomID(32);
    // One clock reading serves both stamps, which keeps them exactly sessionLifetime apart.
    auto now = clock_.now();
    auto row = TRY_WRAP("create session", q_.CreateSession({
                                              .ID = id,
                                              .UserID = std::string(userID),
                                              .Groups = encodeGroups(groups),
                                              .CreatedAt = platform::formatRFC3339(now),
                                              .ExpiresAt = platform::formatRFC3339(now + sessionLifetime),
                                          }));
    // Built from the returned row, not from the arguments, so the caller gets the expiry as it was
    // stored.
    return toSession(row);
}

Result<Session> SessionService::Get(std::string_view id) const {
    auto row = TRY(subjectRow(q_.GetSession(id), "get session"));
    // Decoding comes before the expiry test, so an expired session with undecodable groups gives
    // the decoding error, not ErrNotFound.
    auto session = TRY(toSession(row));
    if (session.ExpiresAt < clock_.now()) return platform::fail(ErrNotFound);
    return session;
}

Result<void> SessionService::Delete(std::string_view id) const {
    TRY_WRAP("delete session", q_.DeleteSession(id));
    return platform::ok();
}

}  // namespace tamsel::services
