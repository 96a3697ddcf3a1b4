/*
 * Fetches a provider's configuration document and decodes its issuer and endpoints through a field
 * table. Anything but status 200 with a JSON object is refused, and the issuer is compared last,
 * so a caller gets a result only from a document that names the issuer it asked for.
 */
#include "auth/oidc_discovery.hpp"

#include <boost/json/value.hpp>

#include "auth/json_fields.hpp"
#include "auth/oidc_http.hpp"
#include "platform/json_read.hpp"
#include "platform/strings.hpp"

namespace tamsel::auth {

using platform::fail;
using platform::Result;

Result<DiscoveredProvider> discover(const ProviderCall& call, std::string_view issuer) {
    std::string url(issuer);
    // Keeps the path from starting with two slashes. Only url is shortened; issuer keeps its slash
    // for the comparison below.
    if (url.ends_with('/')) url.pop_back();
    url += "/.well-known/openid-configuration";
    auto res = TRY(platform::http::send(providerRequest(call, "GET", url)));
    if (res.status != 200) return fail(unexpectedAnswer(res));

    boost::system::error_code ec;
    boost::json::value doc = platform::parseOutsideJSON(res.body, ec);
    if (ec || !doc.is_object()) return fail("failed to decode provider discovery object: not a JSON object");
    DiscoveredProvider p;
    platform::Error err;
    const platform::JSONField fields[] = {
        stringField("issuer", p.issuer, err),
        stringField("authorization_endpoint", p.authorizationEndpoint, err),
        stringField("device_authorization_endpoint", p.deviceAuthorizationEndpoint, err),
        stringField("token_endpoint", p.tokenEndpoint, err),
        stringField("userinfo_endpoint", p.userInfoEndpoint, err),
        stringField("jwks_uri", p.jwksURI, err),
    };
    auto decoded = decodeFields(doc.as_object(), fields, err);
    if (!decoded) return fail(decoded.error().wrap("failed to decode provider discovery object"));
    // Compared byte for byte with the issuer as given, so one configured with a final '/' does not
    // match a document that names it without.
    if (p.issuer != issuer)
        return fail("issuer did not match the issuer returned by provider, expected " + platform::quote(issuer) +
                    " got " + platform::quote(p.issuer));
    return p;
}

}  // namespace tamsel::auth
