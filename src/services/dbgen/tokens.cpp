/*
 * Stores personal access tokens and finds them by the hash the caller passes in. Revoking only
 * sets revoked_at, and the row stays until DeleteRevokedTokens removes it. Rows that come back
 * pass through readToken, which takes the six columns by position.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

constexpr std::string_view createToken = R"(-- name: CreateToken :one
INSERT INTO personal_access_tokens (user_id, token_hash, created_at, expires_at)
VALUES (?, ?, ?, ?)
RETURNING id, user_id, token_hash, created_at, expires_at, revoked_at
)";

// Does not filter on expires_at or revoked_at, so a revoked or expired token is returned too and
// the caller has to look at those fields.
constexpr std::string_view getTokenByHash = R"(-- name: GetTokenByHash :one
SELECT id, user_id, token_hash, created_at, expires_at, revoked_at FROM personal_access_tokens WHERE token_hash = ?
)";

// Newest first, with id settling the order of tokens that share a created_at.
constexpr std::string_view listTokensByUser = R"(-- name: ListTokensByUser :many
SELECT id, user_id, token_hash, created_at, expires_at, revoked_at FROM personal_access_tokens WHERE user_id = ? ORDER BY created_at DESC, id DESC
)";

// The same rows, handed over one at a time as they are read.
constexpr std::string_view eachTokenByUser = R"(-- name: EachTokenByUser :each
SELECT id, user_id, token_hash, created_at, expires_at, revoked_at FROM personal_access_tokens WHERE user_id = ? ORDER BY created_at DESC, id DESC
)";

constexpr std::string_view revokeToken = R"(-- name: RevokeToken :exec
UPDATE personal_access_tokens SET revoked_at = ? WHERE id = ? AND user_id = ?
)";

constexpr std::string_view countRevokedTokens = R"(-- name: CountRevokedTokens :one
SELECT COUNT(*) FROM personal_access_tokens WHERE revoked_at IS NOT NULL
)";

constexpr std::string_view deleteRevokedTokens = R"(-- name: DeleteRevokedTokens :execrows
DELETE FROM personal_access_tokens WHERE revoked_at IS NOT NULL
)";

PersonalAccessToken readToken(const Rows& r) {
    return PersonalAccessToken{r.int64(0), r.text(1), r.text(2), r.text(3), r.text(4), r.nullableText(5)};
}

}  // namespace

Result<PersonalAccessToken> Queries::CreateToken(const CreateTokenParams& a) const {
    return detail::one(*db_, createToken, {a.UserID, a.TokenHash, a.CreatedAt, a.ExpiresAt}, readToken);
}

Result<PersonalAccessToken> Queries::GetTokenByHash(std::string_view tokenHash) const {
    return detail::one(*db_, getTokenByHash, {tokenHash}, readToken);
}

Result<std::vector<PersonalAccessToken>> Queries::ListTokensByUser(std::string_view userID) const {
    return detail::many(*db_, listTokensByUser, {userID}, readToken);
}

// take runs while the query's rows are still open. If a later row fails, the earlier ones have
// already been handed over, whereas ListTokensByUser returns no list at all on an error.
Result<void> Queries::EachTokenByUser(std::string_view userID, const RowTaker<PersonalAccessToken>& take) const {
    return detail::each(*db_, eachTokenByUser, {userID}, readToken, take);
}

// Both id and user must match, so another user's token is left alone and the call still returns
// success. Revoking again overwrites the earlier time.
Result<void> Queries::RevokeToken(const RevokeTokenParams& a) const {
    return detail::exec(*db_, revokeToken, {nullable(a.RevokedAt), a.ID, a.UserID});
}

Result<std::int64_t> Queries::CountRevokedTokens() const {
    return detail::one(*db_, countRevokedTokens, {}, detail::readInt64);
}

Result<std::int64_t> Queries::DeleteRevokedTokens() const { return detail::execRows(*db_, deleteRevokedTokens, {}); }

}  // namespace tamsel::services::dbgen
