#pragma once
// ID-token verification (OpenID Connect Core 3.1.3.7) against the provider's
// published key set, which is fetched on first use and fetched again once
// when no cached key verifies a token (the provider may have rotated keys).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "auth/jwt.hpp"
#include "auth/oidc_http.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tamsel::auth {

struct IDToken {
    std::string subject;
};

class IDTokenVerifier {
public:
    IDTokenVerifier(std::string issuer, std::string clientID, std::string jwksURI, platform::Clock clock)
        : issuer_(std::move(issuer)),
          clientID_(std::move(clientID)),
          jwksURI_(std::move(jwksURI)),
          clock_(std::move(clock)) {}

    // Signature (RS256 or ES256) by a published key, "iss" equal to the
    // issuer, "aud" naming the client id, "exp" in the future and a subject.
    [[nodiscard]] platform::Result<IDToken> Verify(const ProviderCall& call, std::string_view raw) const;

private:
    [[nodiscard]] platform::Result<void> verifySignature(const ProviderCall& call, const jwt::Token& token) const;
    [[nodiscard]] platform::Result<std::vector<jwt::PublicKey>> fetchKeys(const ProviderCall& call) const;

    std::string issuer_;
    std::string clientID_;
    std::string jwksURI_;
    platform::Clock clock_;
    // The key set is replaced while sign-ins read it; the lock is never held
    // across the fetch.
    mutable std::mutex keysMu_;
    mutable std::vector<jwt::PublicKey> keys_;
};

}  // namespace tamsel::auth
