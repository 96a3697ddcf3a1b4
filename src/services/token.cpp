/*
 * Mints, lists, revokes and checks personal access tokens, which are stored and found by hash.
 * Create stores the hash of a random text and returns the text itself in MintedToken; Authenticate
 * hashes what it is given and looks the row up by the result, so both must go on using hashToken.
 * Revoke only stamps a row, which Authenticate then refuses and DeleteRevoked can later remove.
 * The log entries carry neither the raw token nor its hash.
 */
#include "services/token.hpp"

#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "services/audit.hpp"
#include "services/conventions.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

using platform::Result;

TokenService::TokenService(dbgen::Queries q, platform::Clock clock) : q_(q), clock_(std::move(clock)) {}

TokenService NewTokenService(dbgen::Queries q, platform::Clock clock) { return TokenService(q, std::move(clock)); }

// The rows keep nothing else of the raw text, so a change of algorithm or encoding here would make
// every token already issued impossible to find.
std::string hashToken(std::string_view raw) { return platform::sha256Hex(raw); }

Token toToken(const dbgen::PersonalAccessToken& row) {
    Token t{
        .ID = row.ID,
        .CreatedAt = mustParseTime(row.CreatedAt),
        .ExpiresAt = mustParseTime(row.ExpiresAt),
        .RevokedAt = std::nullopt,
    };
    if (row.RevokedAt) t.RevokedAt = mustParseTime(*row.RevokedAt);
    return t;
}

Result<MintedToken> TokenService::Create(std::string_view userID, platform::Instant expiresAt) const {
    std::string raw = randomID(32);
    auto row = TRY_WRAP("create token", q_.CreateToken({
                                            .UserID = std::string(userID),
                                            .TokenHash = hashToken(raw),
                                            .CreatedAt = nowString(clock_),
                                            .ExpiresAt = platform::formatRFC3339(expiresAt),
                                        }));
    platform::log::info("personal access token created", {
                                                             {"user_id", userID},
                                                             {"user_name", userNameOrEmpty(q_, userID)},
                                                             {"token_id", row.ID},
                                                             {"expires_at", platform::formatRFC3339(expiresAt)},
                                                         });
    // Built from the stored row, so the ID is the database's and the expiry is the one kept in
    // whole seconds, which can differ slightly from `expiresAt`. `raw` is moved out last, after
    // its hash has been stored.
    return MintedToken{.token = toToken(row), .raw = std::move(raw)};
}

Result<std::vector<Token>> TokenService::List(std::string_view userID) const {
    // Row by row: a token's row (its hash among it) is several times its record.
    std::vector<Token> out;
    TRY_WRAP("list tokens", q_.EachTokenByUser(userID, [&](const dbgen::PersonalAccessToken& row) -> Result<void> {
        out.push_back(toToken(row));
        return platform::ok();
    }));
    return out;
}

Result<void> TokenService::Revoke(std::int64_t tokenID, std::string_view userID) const {
    // The owner is part of the statement, which spares a separate lookup to check whose token it
    // is.
    TRY_WRAP("revoke token",
             q_.RevokeToken({.RevokedAt = nowString(clock_), .ID = tokenID, .UserID = std::string(userID)}));
    platform::log::info("personal access token revoked", {
                                                             {"user_id", userID},
                                                             {"user_name", userNameOrEmpty(q_, userID)},
                                                             {"token_id", tokenID},
                                                         });
    return platform::ok();
}

Result<std::string> TokenService::Authenticate(std::string_view raw) const {
    auto row = TRY(subjectRow(q_.GetTokenByHash(hashToken(raw)), "get token"));
    if (row.RevokedAt) return platform::fail(ErrNotFound);
    // With an expiry of 12:00:00, a clock at exactly 12:00:00 passes and one at 12:00:01 is
    // refused. An expiry that does not parse counts as past and is refused too.
    if (mustParseTime(row.ExpiresAt) < clock_.now()) return platform::fail(ErrNotFound);
    return row.UserID;
}

Result<std::int64_t> TokenService::CountRevoked() const {
    auto n = TRY_WRAP("count revoked tokens", q_.CountRevokedTokens());
    return n;
}

Result<std::int64_t> TokenService::DeleteRevoked(std::string_view actor) const {
    // The count comes from the delete itself, not from an earlier CountRevoked, whose number may
    // have changed in between.
    auto n = TRY_WRAP("delete revoked tokens", q_.DeleteRevokedTokens());
    platform::log::info("revoked personal access tokens deleted", {
                                                                      {"count", n},
                                                                      {"actor", actor},
                                                                      {"actor_name", userNameOrEmpty(q_, actor)},
                                                                  });
    return n;
}

}  // namespace tamsel::services
