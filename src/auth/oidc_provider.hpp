#pragma once
// OpenID Connect relying party: discovery once at start, the authorization
// code flow with PKCE (S256), ID-token verification against the provider's
// published keys, and the person's e-mail, name and groups from the user-info
// endpoint, cached per access token (auth/userinfo_cache.hpp).
//
// Secrets (client secret, codes, verifiers, access and ID tokens) never reach
// a log line or an error text.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oidc_http.hpp"
#include "auth/user.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tamsel::auth {

// A sign-in turned away because as many as the provider is given at once are
// already under way or waiting.
inline constexpr platform::Sentinel ErrTooManySignIns{"too many sign-ins under way"};

// A fresh PKCE code verifier: 32 random bytes, unpadded URL-safe Base64.
std::string NewPKCEVerifier();

class OIDCProvider {
public:
    OIDCProvider(OIDCProvider&&) noexcept;
    OIDCProvider& operator=(OIDCProvider&&) noexcept;
    ~OIDCProvider();

    // Where the browser goes to sign in: the authorization endpoint with
    // response_type, client_id, redirect_uri, scope "openid profile email
    // groups", state and the S256 challenge of `verifier`.
    [[nodiscard]] std::string AuthCodeURL(std::string_view state, std::string_view verifier) const;

    // Runs `job` (a sign-in) on threads of the provider's own, so that the
    // wait on the provider holds none of the server's; a fixed number run at
    // once and a few more wait. false, with `job` destroyed unrun, when that
    // many are already under way and waiting.
    [[nodiscard]] bool offload(std::move_only_function<void()> job) const;

    // Completes a sign-in from the callback's code and the verifier kept for
    // it, every request to the provider within `call`'s deadline. Safe to
    // call from many requests at once.
    [[nodiscard]] platform::Result<User> Login(const ProviderCall& call, std::string_view code,
                                               std::string_view verifier) const;

private:
    struct State;
    friend platform::Result<OIDCProvider> NewOIDCProvider(std::stop_token, std::string_view, std::string_view,
                                                          std::string_view, std::string_view, platform::Clock);
    explicit OIDCProvider(std::unique_ptr<State> state);

    [[nodiscard]] platform::Result<User> userInfo(const ProviderCall& call, const std::string& accessToken,
                                                  platform::Instant expiry, std::string_view subject) const;

    std::unique_ptr<State> s_;
};

// Discovers the issuer (logging "oidc discovery succeeded" or, at ERROR,
// "oidc discovery failed") and builds the provider; a failure reads
// "discover oidc provider: ...". The discovery is one errand of at most
// kProviderDeadline.
platform::Result<OIDCProvider> NewOIDCProvider(std::stop_token stop, std::string_view issuerURL,
                                               std::string_view clientID, std::string_view clientSecret,
                                               std::string_view redirectURL, platform::Clock clock = {});

}  // namespace tamsel::auth
