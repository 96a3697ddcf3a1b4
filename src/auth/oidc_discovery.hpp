#pragma once
// OpenID Connect Discovery: the provider's endpoints from its configuration document.

#include <string>
#include <string_view>

#include "auth/oidc_http.hpp"
#include "platform/error.hpp"

namespace tamsel::auth {

struct DiscoveredProvider {
    std::string issuer;
    std::string authorizationEndpoint;
    std::string deviceAuthorizationEndpoint;
    std::string tokenEndpoint;
    std::string userInfoEndpoint;
    std::string jwksURI;
};

// Reads <issuer>/.well-known/openid-configuration; the document must name
// exactly `issuer` as its issuer.
platform::Result<DiscoveredProvider> discover(const ProviderCall& call, std::string_view issuer);

}  // namespace tamsel::auth
