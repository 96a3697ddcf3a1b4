#pragma once
// The OAuth 2.0 side of sign-in: the authorization request URL and the code
// exchange at the token endpoint (RFC 6749, with PKCE of RFC 7636).

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/oidc_http.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tamsel::auth {

struct OAuth2Config {
    std::string clientID;
    std::string clientSecret;  // sent only to the token endpoint
    std::string redirectURL;
    std::string authURL;
    std::string deviceAuthURL;
    std::string tokenURL;
    std::vector<std::string> scopes;
};

struct TokenResponse {
    std::string accessToken;
    std::string tokenType;
    platform::Instant expiry{};          // the zero instant when the answer gave none
    std::optional<std::string> idToken;  // the extra field "id_token" when it is text
};

// Query-string encoding with the keys in byte order.
std::string encodeForm(std::vector<std::pair<std::string, std::string>> values);

class OAuth2Client {
public:
    OAuth2Client(OAuth2Config config, platform::Clock clock) : config_(std::move(config)), clock_(std::move(clock)) {}

    // The authorization endpoint with the request's parameters and `extra` ones.
    [[nodiscard]] std::string AuthCodeURL(std::string_view state,
                                          std::vector<std::pair<std::string, std::string>> extra) const;

    // Exchanges an authorization code. The client credentials go first in a
    // Basic header; when that fails the exchange is made once more with them
    // as form fields, and the style that worked is kept for later exchanges.
    [[nodiscard]] platform::Result<TokenResponse> Exchange(const ProviderCall& call, std::string_view code,
                                                           std::string_view verifier) const;

private:
    enum class AuthStyle { Unknown, InHeader, InParams };
    [[nodiscard]] platform::Result<TokenResponse> exchangeWith(AuthStyle style, const ProviderCall& call,
                                                               std::string_view code, std::string_view verifier) const;

    OAuth2Config config_;
    platform::Clock clock_;
    mutable std::atomic<AuthStyle> style_{AuthStyle::Unknown};
};

}  // namespace tamsel::auth
