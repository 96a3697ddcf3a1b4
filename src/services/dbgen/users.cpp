/*
 * Reads and writes user rows, keyed by id. UpsertUser creates a missing user or refreshes a known
 * one, while UpdateUserProfile changes only a user that exists. Each statement returns the same
 * five columns in the order readUser takes them.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

// A later sign-in overwrites what the identity provider owns and keeps created_at.
constexpr std::string_view upsertUser = R"(-- name: UpsertUser :one
INSERT INTO users (id, email, display_name, created_at, updated_at)
VALUES (?, ?, ?, ?, ?)
ON CONFLICT (id) DO UPDATE SET
    email        = excluded.email,
    display_name = excluded.display_name,
    updated_at   = excluded.updated_at
RETURNING id, email, display_name, created_at, updated_at
)";

constexpr std::string_view getUser = R"(-- name: GetUser :one
SELECT id, email, display_name, created_at, updated_at FROM users WHERE id = ?
)";

constexpr std::string_view listUsers = R"(-- name: ListUsers :many
SELECT id, email, display_name, created_at, updated_at FROM users ORDER BY display_name
)";

// Selects and sorts as listUsers does, so keep the two alike. Users who share a display_name come
// in no fixed order.
constexpr std::string_view eachUser = R"(-- name: EachUser :each
SELECT id, email, display_name, created_at, updated_at FROM users ORDER BY display_name
)";

constexpr std::string_view updateUserProfile = R"(-- name: UpdateUserProfile :one
UPDATE users
SET email = ?, display_name = ?, updated_at = ?
WHERE id = ?
RETURNING id, email, display_name, created_at, updated_at
)";

User readUser(const Rows& r) { return User{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4)}; }

}  // namespace

// For a known id a.CreatedAt goes unused, and the returned User carries the stored created_at.
Result<User> Queries::UpsertUser(const UpsertUserParams& a) const {
    return detail::one(*db_, upsertUser, {a.ID, a.Email, a.DisplayName, a.CreatedAt, a.UpdatedAt}, readUser);
}

Result<User> Queries::GetUser(std::string_view id) const { return detail::one(*db_, getUser, {id}, readUser); }

Result<std::vector<User>> Queries::ListUsers() const { return detail::many(*db_, listUsers, {}, readUser); }

Result<void> Queries::EachUser(const RowTaker<User>& take) const {
    return detail::each(*db_, eachUser, {}, readUser, take);
}

// a.ID is bound last because WHERE follows SET. For an unknown id RETURNING yields no row, so the
// caller gets ErrNoRows.
Result<User> Queries::UpdateUserProfile(const UpdateUserProfileParams& a) const {
    return detail::one(*db_, updateUserProfile, {a.Email, a.DisplayName, a.UpdatedAt, a.ID}, readUser);
}

}  // namespace tamsel::services::dbgen
