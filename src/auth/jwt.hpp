#pragma once
// JSON Web Tokens in compact form: HS256 signing and verification with a
// shared secret, and RS256/ES256 verification with public keys taken from a
// JSON Web Key Set. "none" and every other algorithm are refused.

#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tamsel::auth::jwt {

inline constexpr platform::Sentinel ErrMalformed{"token is malformed"};
inline constexpr platform::Sentinel ErrSignatureInvalid{"signature is invalid"};
inline constexpr platform::Sentinel ErrUnexpectedAlgorithm{"unexpected signing algorithm"};
inline constexpr platform::Sentinel ErrExpired{"token is expired"};
inline constexpr platform::Sentinel ErrNotValidYet{"token is not valid yet"};

// A compact token split into its parts; nothing about it is trusted yet.
struct Token {
    boost::json::object header;
    boost::json::object claims;
    std::string alg;           // header "alg"
    std::string kid;           // header "kid", empty when absent
    std::string signingInput;  // the first two parts with their dot
    std::string signature;     // raw signature bytes
};

// Splits and decodes a compact token whose header and payload are JSON objects.
platform::Result<Token> parse(std::string_view compact);

// The compact token for `claims` (serialised in their order) under the header
// {"alg":"HS256","typ":"JWT"}.
std::string signHS256(std::string_view key, const boost::json::object& claims);

// The token must name "HS256" and carry the HMAC-SHA256 of its signing input.
platform::Result<void> verifyHS256(std::string_view key, const Token& token);

// The registered time claims: "exp" must lie after `now`, "nbf" not after it.
// Absent claims impose nothing; a claim that is not a number is malformed.
platform::Result<void> checkTimeClaims(const boost::json::object& claims, platform::Instant now);

// A public signing key of a provider: RSA (RS256) or EC P-256 (ES256).
class PublicKey {
public:
    // From one JWK object ("kty" "RSA" with "n"/"e", or "EC" with "crv" "P-256", "x", "y").
    static platform::Result<PublicKey> fromJWK(const boost::json::object& jwk);

    [[nodiscard]] const std::string& kid() const { return kid_; }
    // Verifies the token's signature with this key. RS256 needs an RSA key,
    // ES256 an EC key; a JWK that names its "alg" accepts only that one.
    [[nodiscard]] platform::Result<void> verify(const Token& token) const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
    std::string kid_;
};

// The signature keys of a JWK Set document ({"keys": [...]}); keys of other
// types, curves or uses are skipped.
platform::Result<std::vector<PublicKey>> parseKeySet(std::string_view json);

}  // namespace tamsel::auth::jwt
