/*
 * Checks an ID token and returns its subject: first the form, then the signature, then issuer,
 * audience, times and subject. Signatures are tried against the cached keys, and the published set
 * is fetched when none of them verifies, which picks up replaced keys without a timer. The cached
 * list is shared between threads under keysMu_, held just long enough to copy or replace it and
 * not during a request.
 */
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
    // Entries that are not text are passed over, so ["a", 7, "web"] contains "web".
    return std::ranges::any_of(aud->as_array(),
                               [&](const json::value& v) { return v.is_string() && v.as_string() == clientID; });
}

std::string claimText(const json::object& claims, std::string_view key) {
    auto* v = claims.if_contains(key);
    // A missing claim and one that is not text both come out empty; Verify then refuses them as a
    // wrong issuer or a missing subject.
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Tries the keys that may have signed the token: those with its key id, or all
// when it names none. nullopt when no key was even a candidate.
std::optional<Result<void>> tryKeys(const std::vector<jwt::PublicKey>& keys, const jwt::Token& token) {
    std::optional<Result<void>> last;
    for (const auto& key : keys) {
        if (!token.kid.empty() && key.kid() != token.kid) continue;
        last = key.verify(token);
        // The first success ends the search. A failure does not, as another candidate may still
        // fit, so the caller sees the last candidate's error.
        if (*last) return last;
    }
    return last;
}

}  // namespace

Result<std::vector<jwt::PublicKey>> IDTokenVerifier::fetchKeys(const ProviderCall& call) const {
    auto res = TRY(platform::http::send(providerRequest(call, "GET", jwksURI_)));
    if (res.status != 200) return fail("get keys failed: " + unexpectedAnswer(res));
    auto keys = TRY_WRAP("failed to decode keys", jwt::parseKeySet(res.body));
    return keys;
}

Result<void> IDTokenVerifier::verifySignature(const ProviderCall& call, const jwt::Token& token) const {
    std::vector<jwt::PublicKey> cached;
    {
        std::lock_guard lock(keysMu_);
        cached = keys_;
    }
    auto outcome = tryKeys(cached, token);
    // No candidate and a failed candidate both go on to the fetch: the provider may have added a
    // key or replaced one under the same id. An empty cache gets there too.
    if (outcome && *outcome) return platform::ok();

    auto fresh = TRY_WRAP("fetch keys", fetchKeys(call));
    {
        std::lock_guard lock(keysMu_);
        // The list is replaced, not merged, so a key the provider has withdrawn drops out of the
        // cache.
        keys_ = fresh;
    }
    outcome = tryKeys(fresh, token);
    // Has to come before the dereference below: outcome is empty when no key was a candidate.
    if (!outcome) return fail("no published key matches key id " + platform::quote(token.kid));
    TRY_WRAP("failed to verify signature", std::move(*outcome));
    return platform::ok();
}

Result<IDToken> IDTokenVerifier::Verify(const ProviderCall& call, std::string_view raw) const {
    auto token = TRY_WRAP("malformed jwt", jwt::parse(raw));
    // Comes before any claim is read, so the checks below work on signed content.
    TRY(verifySignature(call, token));

    const auto& claims = token.claims;
    std::string iss = claimText(claims, "iss");
    if (iss != issuer_)
        return fail("id token issued by a different provider, expected " + platform::quote(issuer_) + " got " +
                    platform::quote(iss));
    if (!audienceContains(claims.if_contains("aud"), clientID_))
        return fail("expected audience " + platform::quote(clientID_) + " not in the token's audience");
    if (!claims.contains("exp")) return fail("id token has no expiry");
    TRY(jwt::checkTimeClaims(claims, clock_.now()));
    IDToken id{claimText(claims, "sub")};
    // userInfo compares this subject with its own answer, and an empty one would match an answer
    // that names nobody.
    if (id.subject.empty()) return fail("id token has no subject");
    return id;
}

}  // namespace tamsel::auth
