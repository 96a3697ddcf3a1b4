#include "auth/oidc_verifier.hpp"

#include <boost/json/value.hpp>

#include <algorithm>

#include "auth/oidc_http.hpp"
#include "platform/http_client.hpp"
#include "platform/strings.hpp"

namespace tamsel::auth {

using platform::fail;
using platform::Result;
namespace json = boost::json;

namespace {

// "aud" is one text or a list of them.
bool audienceContains(const json::value* aud, std::string_view clientID) {
    if (aud == nullptr) return false;
    if (aud->is_string()) return aud->as_string() == clientID;
    if (!aud->is_array()) return false;
    return std::ranges::any_of(aud->as_array(),
                               [&](const json::value& v) { return v.is_string() && v.as_string() == clientID; });
}

std::string claimText(const json::object& claims, std::string_view key) {
    auto* v = claims.if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Tries the keys that may have signed the token: those with its key id, or all
// when it names none. nullopt when no key was even a candidate.
std::optional<Result<void>> tryKeys(const std::vector<jwt::PublicKey>& keys, const jwt::Token& token) {
    std::optional<Result<void>> last;
    for (const auto& key : keys) {
        if (!token.kid.empty() && key.kid() != token.kid) continue;
        last = key.verify(token);
        if (*last) return last;
    }
    return last;
}

}  // namespace

Result<std::vector<jwt::PublicKey>> IDTokenVerifier::fetchKeys(const std::stop_token& stop) const {
    auto res = platform::http::send(providerRequest(stop, "GET", jwksURI_));
    if (!res) return std::unexpected(res.error());
    if (res->status != 200) return fail("get keys failed: " + unexpectedAnswer(*res));
    auto keys = jwt::parseKeySet(res->body);
    if (!keys) return platform::wrapErr("failed to decode keys", keys);
    return keys;
}

Result<void> IDTokenVerifier::verifySignature(const std::stop_token& stop, const jwt::Token& token) const {
    std::vector<jwt::PublicKey> cached;
    {
        std::lock_guard lock(keysMu_);
        cached = keys_;
    }
    auto outcome = tryKeys(cached, token);
    if (outcome && *outcome) return platform::ok();

    auto fresh = fetchKeys(stop);
    if (!fresh) return platform::wrapErr("fetch keys", fresh);
    {
        std::lock_guard lock(keysMu_);
        keys_ = *fresh;
    }
    outcome = tryKeys(*fresh, token);
    if (!outcome) return fail("no published key matches key id " + platform::quote(token.kid));
    if (!*outcome) return platform::wrapErr("failed to verify signature", *outcome);
    return platform::ok();
}

Result<IDToken> IDTokenVerifier::Verify(const std::stop_token& stop, std::string_view raw) const {
    auto token = jwt::parse(raw);
    if (!token) return platform::wrapErr("malformed jwt", token);
    if (auto r = verifySignature(stop, *token); !r) return std::unexpected(r.error());

    const auto& claims = token->claims;
    std::string iss = claimText(claims, "iss");
    if (iss != issuer_)
        return fail("id token issued by a different provider, expected " + platform::quote(issuer_) + " got " +
                    platform::quote(iss));
    if (!audienceContains(claims.if_contains("aud"), clientID_))
        return fail("expected audience " + platform::quote(clientID_) + " not in the token's audience");
    if (!claims.contains("exp")) return fail("id token has no expiry");
    if (auto r = jwt::checkTimeClaims(claims, clock_.now()); !r) return std::unexpected(r.error());
    IDToken id{claimText(claims, "sub")};
    if (id.subject.empty()) return fail("id token has no subject");
    return id;
}

}  // namespace tamsel::auth
