#pragma once
// Personal access tokens, the REST API's bearer credentials. The raw token is
// handed out once, when it is minted; only its SHA-256 hash is stored, so a lost
// token can be revoked but never shown again.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/dbgen/queries.hpp"
#include "services/records.hpp"

namespace tamsel::services {

// A freshly minted token and its raw text, which nothing keeps.
struct MintedToken {
    Token token;
    std::string raw;
};

class TokenService {
public:
    explicit TokenService(dbgen::Queries q, platform::Clock clock = {});

    // Any expiry is accepted, a past one too; it is stored in UTC with whole seconds.
    [[nodiscard]] platform::Result<MintedToken> Create(std::string_view userID, platform::Instant expiresAt) const;

    // The owner's tokens, newest first, revoked and expired ones included.
    [[nodiscard]] platform::Result<std::vector<Token>> List(std::string_view userID) const;

    // Stamps the owner's token as revoked now (again when it already was). An id
    // that names no token of this owner changes nothing and is no error.
    [[nodiscard]] platform::Result<void> Revoke(std::int64_t tokenID, std::string_view userID) const;

    // The owner of the presented token. Unknown, revoked and expired tokens are
    // all the same ErrNotFound; a token still counts at the instant of its expiry.
    [[nodiscard]] platform::Result<std::string> Authenticate(std::string_view raw) const;

    // Revoked tokens of every user; expired but unrevoked ones are not counted.
    [[nodiscard]] platform::Result<std::int64_t> CountRevoked() const;
    [[nodiscard]] platform::Result<std::int64_t> DeleteRevoked(std::string_view actor) const;

private:
    dbgen::Queries q_;
    platform::Clock clock_;
};

// Made once at start.
[[nodiscard]] TokenService NewTokenService(dbgen::Queries q, platform::Clock clock = {});

// The stored lookup key: SHA-256 of the raw text exactly as given, lower-case hex.
[[nodiscard]] std::string hashToken(std::string_view raw);

[[nodiscard]] Token toToken(const dbgen::PersonalAccessToken& row);

}  // namespace tamsel::services
