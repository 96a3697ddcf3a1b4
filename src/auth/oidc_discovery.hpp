#pragma once
// OpenID Connect Discovery: the provider's endpoints from its configuration document.

#include <stop_token>
#include <string>
#include <string_view>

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
platform::Result<DiscoveredProvider> discover(std::stop_token stop, std::string_view issuer);

}  // namespace tamsel::auth
