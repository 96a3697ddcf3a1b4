/*
 * Runs the session statements: each method binds its arguments in placeholder order and passes the
 * SQL to a runner in detail. The insert and the lookup name the same five columns in the same
 * order, because readSession takes them by position.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

constexpr std::string_view createSession = R"(-- name: CreateSession :one
INSERT INTO sessions (id, user_id, groups, created_at, expires_at)
VALUES (?, ?, ?, ?, ?)
RETURNING id, user_id, "groups", created_at, expires_at
)";

constexpr std::string_view getSession = R"(-- name: GetSession :one
SELECT id, user_id, "groups", created_at, expires_at FROM sessions WHERE id = ?
)";

constexpr std::string_view deleteSession = R"(-- name: DeleteSession :exec
DELETE FROM sessions WHERE id = ?
)";

Session readSession(const Rows& r) { return Session{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)}; }

}  // namespace

Result<Session> Queries::CreateSession(const CreateSessionParams& a) const {
    return detail::one(*db_, createSession, {a.ID, a.UserID, a.Groups, a.CreatedAt, a.ExpiresAt}, readSession);
}

Result<Session> Queries::GetSession(std::string_view id) const {
    return detail::one(*db_, getSession, {id}, readSession);
}

// Deleting an id that has no row still succeeds, since exec drops the affected-row count.
Result<void> Queries::DeleteSession(std::string_view id) const { return detail::exec(*db_, deleteSession, {id}); }

}  // namespace tamsel::services::dbgen
