/*
 * Joins discovery, the OAuth client, the ID-token verifier and the user-info cache into one
 * sign-in. The factory runs discovery first, because the other parts are built from the endpoints
 * it returns. Login then works in a fixed order: code for tokens, check of the ID token, user-info
 * by access token. The subject of the checked ID token is carried into the last step, which
 * refuses an answer about anyone else. The parts live in one heap-allocated State that concurrent
 * sign-ins share.
 */
#include "auth/oidc_provider.hpp"

#include <boost/json/value.hpp>

#include "auth/json_fields.hpp"
#include "auth/oauth2_client.hpp"
#include "auth/oidc_discovery.hpp"
#include "auth/oidc_http.hpp"
#include "auth/oidc_verifier.hpp"
#include "auth/userinfo_cache.hpp"
#include "platform/json_read.hpp"
#include "platform/crypto.hpp"
#include "platform/lane.hpp"
#include "platform/log.hpp"
#include "platform/memory_return.hpp"
#include "platform/strings.hpp"

namespace tamsel::auth {

using platform::fail;
using platform::Instant;
using platform::Result;
namespace json = boost::json;

namespace {

// How long a user-info answer is cached when the token answer gave no expiry.
constexpr std::chrono::seconds kUntimedTokenLifetime{300};

// A user-info answer is held some four times over while a sign-in reads it
// (its body, the parsed document, the record, the sign-in's log line): from
// this size on, that is large work, whose memory goes back once it is over.
constexpr std::size_t kLargeUserInfoBytes = platform::kLargeWorkBytes / 4;

// Sign-ins under way at once, and waiting beyond them, against the provider.
// Each mostly waits (at most kProviderDeadline), so the bound is on what a
// flood of callbacks may make the server ask of the provider, not on CPU.
constexpr std::size_t kSignInThreads = 16;
// With 16 sign-ins running and these 48 waiting, 64 are held; the next one is refused and offload
// returns false.
constexpr std::size_t kSignInsWaiting = 48;

// The claims read from the user-info answer.
Result<void> decodeUserInfoClaims(const json::object& o, User& u) {
    platform::Error err;
    // The name is read from "name" here, not "displayName". "sub" is missing on purpose: userInfo
    // decodes and compares it before it calls this.
    const platform::JSONField fields[] = {stringField("email", u.Email, err), stringField("name", u.DisplayName, err),
                                          stringListField("groups", u.Groups, err)};
    return decodeFields(o, fields, err);
}

}  // namespace

// Moving an OIDCProvider moves just the pointer to this, so the parts keep their addresses and
// need not be movable themselves.
struct OIDCProvider::State {
    DiscoveredProvider provider;
    IDTokenVerifier verifier;
    OAuth2Client oauth2;
    platform::Clock clock;
    UserInfoCache cache;
    // Last, so that it goes first: its running sign-ins use all of the above.
    platform::Lane signIns{"oidc sign-in", kSignInThreads, kSignInsWaiting};
};

std::string NewPKCEVerifier() { return platform::randomID(32); }

OIDCProvider::OIDCProvider(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defaulted here and not in the header, because unique_ptr can destroy a State only where the type
// is complete. A moved-from provider holds null, so its other methods must not be called.
OIDCProvider::OIDCProvider(OIDCProvider&&) noexcept = default;
OIDCProvider& OIDCProvider::operator=(OIDCProvider&&) noexcept = default;
OIDCProvider::~OIDCProvider() = default;

Result<OIDCProvider> NewOIDCProvider(std::stop_token stop, std::string_view issuerURL, std::string_view clientID,
                                     std::string_view clientSecret, std::string_view redirectURL,
                                     platform::Clock clock) {
    // The deadline is left to its default, which starts counting as this ProviderCall is made.
    auto provider = discover(ProviderCall{.stop = std::move(stop)}, issuerURL);
    if (!provider) {
        platform::log::error("oidc discovery failed", {{"issuer", issuerURL}, {"error", provider.error()}});
        return platform::wrapErr("discover oidc provider", provider);
    }
    platform::log::info("oidc discovery succeeded", {{"issuer", issuerURL}});

    // The scope "openid" makes this an OpenID Connect request, the kind answered with an ID token;
    // Login fails without one.
    OAuth2Config config{.clientID = std::string(clientID),
                        .clientSecret = std::string(clientSecret),
                        .redirectURL = std::string(redirectURL),
                        .authURL = provider->authorizationEndpoint,
                        .deviceAuthURL = provider->deviceAuthorizationEndpoint,
                        .tokenURL = provider->tokenEndpoint,
                        .scopes = {"openid", "profile", "email", "groups"}};
    // Each part is built in place from a temporary. OAuth2Client holds an atomic and can be
    // neither copied nor moved, so make_unique, which would have to move a finished State, does
    // not work here.
    std::unique_ptr<OIDCProvider::State> state(new OIDCProvider::State{
        .provider = *provider,
        .verifier = IDTokenVerifier(provider->issuer, std::string(clientID), provider->jwksURI, clock),
        .oauth2 = OAuth2Client(std::move(config), clock),
        .clock = clock,
        .cache = UserInfoCache(),
    });
    return OIDCProvider(std::move(state));
}

std::string OIDCProvider::AuthCodeURL(std::string_view state, std::string_view verifier) const {
    // The hash is taken over the verifier's text, not the bytes it encodes. The verifier itself
    // goes out later, in the code exchange, so the caller must keep it and pass the same text to
    // Login.
    return s_->oauth2.AuthCodeURL(state, {{"code_challenge", platform::base64URLEncode(platform::sha256(verifier))},
                                          {"code_challenge_method", "S256"}});
}

bool OIDCProvider::offload(std::move_only_function<void()> job) const { return s_->signIns.submit(std::move(job)); }

Result<User> OIDCProvider::Login(const ProviderCall& call, std::string_view code, std::string_view verifier) const {
    auto token = TRY_WRAP("exchange oidc code", s_->oauth2.Exchange(call, code, verifier));
    if (!token.idToken) return fail("token response has no id_token");
    // Must come before userInfo, which relies on a subject that is verified and not empty.
    auto id = TRY_WRAP("verify oidc token", s_->verifier.Verify(call, *token.idToken));
    return userInfo(call, token.accessToken, token.expiry, id.subject);
}

Result<User> OIDCProvider::userInfo(const ProviderCall& call, const std::string& accessToken, Instant expiry,
                                    std::string_view subject) const {
    // A hit saves the request. Entries are stored at the end of this method, so a cached user had
    // passed the subject check and both decodes by then.
    if (auto hit = s_->cache.find(accessToken, s_->clock.now())) return *hit;

    auto fetched = TRY_WRAP("fetch oidc userinfo", [&]() -> Result<json::object> {
        if (s_->provider.userInfoEndpoint.empty()) return fail("user info endpoint is not supported by this provider");
        auto req = providerRequest(call, "GET", s_->provider.userInfoEndpoint);
        req.headers.emplace_back("Authorization", "Bearer " + accessToken);
        auto res = TRY(platform::http::send(req));
        if (res.status != 200) return fail(unexpectedAnswer(res));
        // Asked for before parsing, so a large body counts even if it turns out not to be a JSON
        // object.
        if (res.body.size() >= kLargeUserInfoBytes) platform::giveMemoryBackSoon();
        boost::system::error_code ec;
        json::value doc = platform::parseOutsideJSON(res.body, ec);
        if (ec || !doc.is_object()) return fail("failed to decode userinfo: not a JSON object");
        return std::move(doc.as_object());
    }());

    User u;
    platform::Error subErr;
    // "sub" is decoded alone first, so the subjects are compared before the other claims are read.
    const platform::JSONField subField[] = {stringField("sub", u.Sub, subErr)};
    auto sub = decodeFields(fetched, subField, subErr);
    if (!sub) return fail(sub.error().wrap("fetch oidc userinfo: failed to decode userinfo"));
    // The ID token's subject is never empty, so an answer that leaves u.Sub empty cannot match.
    if (u.Sub != subject)
        return fail("userinfo subject " + platform::quote(u.Sub) + " does not match id token subject " +
                    platform::quote(subject));
    TRY_WRAP("parse oidc userinfo claims", decodeUserInfoClaims(fetched, u));

    // Read again, since the request took time: an untimed token stored at second 1000 is kept
    // until second 1300, counted from the answer and not from the start of the sign-in.
    const Instant now = s_->clock.now();
    s_->cache.store(accessToken, expiry == Instant{} ? now + kUntimedTokenLifetime : expiry, u, now);
    return u;
}

}  // namespace tamsel::auth
