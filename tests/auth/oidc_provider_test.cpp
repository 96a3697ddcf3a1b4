/*
 * Runs the provider against an issuer on loopback through a whole sign-in: discovery when the
 * provider is built, then for each login the code exchange, the check of the ID token against the
 * published keys, and user info. FakeIssuer shapes the answers and records what arrived, so the
 * tests can count requests as well as read results. Time for expiry and caching comes from a clock
 * the fixture sets, while the deadline of a sign-in runs on the real steady clock. Answers have to
 * be set before the request that reads them.
 */
#include "auth/oidc_provider.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "auth/test_keys.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/loopback_server.hpp"
#include "platform/strings.hpp"

namespace tamsel::auth {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tamsel::testing::httpResponse;
using tamsel::testing::LoopbackServer;
using tamsel::testing::RawRequest;
using tamsel::testing::SigningKey;

constexpr std::string_view kClientID = "tamsel-app";
constexpr std::string_view kClientSecret = "s3cr3t-client-secret";
constexpr std::string_view kRedirect = "https://tamsel.example/oidc/callback";
constexpr std::string_view kCode = "the-authorization-code";
constexpr std::string_view kAccessToken = "the-access-token";
constexpr std::int64_t kStart = 1'700'000'000;

// Decodes names and values. It is meant for well-formed bodies, since the results of unescaping
// are dereferenced unchecked; when a name occurs twice, the later value wins.
std::map<std::string, std::string> parseForm(std::string_view body) {
    std::map<std::string, std::string> out;
    for (const auto& pair : platform::splitString(body, '&')) {
        auto eq = pair.find('=');
        out[*platform::queryUnescape(pair.substr(0, eq))] = *platform::queryUnescape(pair.substr(eq + 1));
    }
    return out;
}

// An identity provider on loopback: discovery, token, key set and user-info
// endpoints whose answers each test shapes.
class FakeIssuer {
public:
    // How the client proves itself at the token endpoint: in the Authorization header, or by
    // fields in the form body.
    enum class ClientAuth { Basic, Form };

    FakeIssuer() : server_([this](const RawRequest& r) { return handle(r); }) {}

    [[nodiscard]] std::string issuer() const { return server_.url(); }

    // Answers, set before the calls that read them.
    std::mutex mu;
    std::string discoveredIssuer;  // empty: the real one
    // An empty list refuses every client, whatever its credentials.
    std::vector<ClientAuth> accepted{ClientAuth::Basic, ClientAuth::Form};
    // Without a value the field is left out of the token answer altogether; the same goes for
    // expiresIn.
    std::optional<std::string> idToken;
    std::optional<std::int64_t> expiresIn;
    // Pointers, not copies: a key must stay alive as long as the key set may be requested.
    std::vector<const SigningKey*> published;
    // Raw JWKs for keys that a SigningKey would not publish itself, such as one with an altered
    // exponent.
    std::vector<json::object> publishedJWKs;  // beside those of `published`
    json::object userinfo;
    std::atomic<std::chrono::milliseconds> delay{};  // before every answer

    // What arrived.
    std::vector<RawRequest> tokenRequests;
    // Both counters are changed under `mu`, like the answers.
    int jwksFetches = 0;
    int userinfoFetches = 0;

private:
    std::string handle(const RawRequest& r) {
        // Sleeps before taking the lock, so a test can still change answers while a slow request
        // is waiting, and that request then sees the change.
        std::this_thread::sleep_for(delay.load());
        std::lock_guard lock(mu);
        if (r.target == "/.well-known/openid-configuration") {
            std::string base = issuer();
            // Only the "issuer" member can be made to differ; the endpoints still lead to this
            // server.
            return httpResponse(200, json::serialize(json::object{
                                         {"issuer", discoveredIssuer.empty() ? base : discoveredIssuer},
                                         {"authorization_endpoint", base + "/auth"},
                                         {"token_endpoint", base + "/token"},
                                         {"userinfo_endpoint", base + "/me"},
                                         {"jwks_uri", base + "/jwks"},
                                         {"code_challenge_methods_supported", json::array{"S256"}},
                                     }));
        }
        if (r.target == "/token") return token(r);
        if (r.target == "/jwks") {
            ++jwksFetches;
            json::array keys;
            for (const auto* k : published) keys.push_back(k->jwk());
            for (const auto& k : publishedJWKs) keys.push_back(k);
            return httpResponse(200, json::serialize(json::object{{"keys", keys}}));
        }
        if (r.target == "/me") {
            // Counted before the access token is checked, so a refused read shows in the count
            // too.
            ++userinfoFetches;
            if (r.header("Authorization") != "Bearer " + std::string(kAccessToken)) return httpResponse(401, "");
            return httpResponse(200, json::serialize(userinfo), {{"Content-Type", "application/json"}});
        }
        return httpResponse(404, "not found");
    }

    // Called by handle() with `mu` held, so it must not lock again. Every request is recorded
    // before any check, which lets tests count refused attempts.
    std::string token(const RawRequest& r) {
        tokenRequests.push_back(r);
        auto form = parseForm(r.body);
        const std::string basic =
            "Basic " + platform::base64Encode(std::string(kClientID) + ":" + std::string(kClientSecret));
        bool viaBasic = r.header("Authorization") == basic;
        // Reading a missing field through operator[] yields an empty string, which does not equal
        // the id or the secret, so no separate test for presence is needed.
        bool viaForm = form["client_id"] == kClientID && form["client_secret"] == kClientSecret;
        // Right credentials are not enough: the style they came in must be accepted as well.
        bool ok = (viaBasic && std::ranges::count(accepted, ClientAuth::Basic) > 0) ||
                  (viaForm && std::ranges::count(accepted, ClientAuth::Form) > 0);
        if (!ok) return httpResponse(401, R"({"error":"invalid_client"})", {{"Content-Type", "application/json"}});
        // Checked after the client, so a refused client gets "invalid_client" even when its code
        // is wrong too.
        if (form["grant_type"] != "authorization_code" || form["code"] != kCode)
            return httpResponse(400, R"({"error":"invalid_grant"})", {{"Content-Type", "application/json"}});
        json::object answer{{"access_token", kAccessToken}, {"token_type", "Bearer"}};
        if (expiresIn) answer["expires_in"] = *expiresIn;
        if (idToken) answer["id_token"] = *idToken;
        return httpResponse(200, json::serialize(answer), {{"Content-Type", "application/json"}});
    }

    LoopbackServer server_;
};

// Starts each test with a provider that would let "user-1" in: two published keys, matching user
// info and a valid ID token. A test then changes the one thing it is about.
class OIDCProviderTest : public ::testing::Test {
protected:
    OIDCProviderTest()
        : rsa_(SigningKey::rsa("rsa-1")),
          ec_(SigningKey::ec("ec-1")),
          clock_([this] { return platform::Instant{std::chrono::seconds(now_.load())}; }) {
        fake_.published = {&rsa_, &ec_};
        fake_.userinfo = {
            {"sub", "user-1"}, {"email", "ada@example.org"}, {"name", "Ada"}, {"groups", json::array{"tamsel_member"}}};
        // Signed in the constructor body, where every member exists: the claims need the address
        // of the running issuer and the time in now_.
        fake_.idToken = rsa_.sign(idClaims());
    }

    // Claims of an acceptable token, valid for an hour from the current value of now_. A test that
    // moves the clock far has to sign anew.
    json::object idClaims() const {
        return {{"iss", fake_.issuer()},
                {"aud", kClientID},
                {"sub", "user-1"},
                {"iat", now_.load()},
                {"exp", now_.load() + 3600}};
    }

    // Runs discovery each time and returns a provider that has read no user info and learnt no
    // client-authentication style yet.
    platform::Result<OIDCProvider> provider() {
        return NewOIDCProvider({}, fake_.issuer(), kClientID, kClientSecret, kRedirect, clock_);
    }

    // Code and verifier are the same on every call, and the issuer always hands out the same
    // access token. A second login can therefore be served from the user-info cache unless now_
    // has moved past its expiry.
    platform::Result<User> login(const OIDCProvider& p) { return p.Login({}, kCode, "the-verifier"); }

    void setIDToken(std::string token) {
        std::lock_guard lock(fake_.mu);
        fake_.idToken = std::move(token);
    }

    FakeIssuer fake_;
    SigningKey rsa_;
    SigningKey ec_;
    // Atomic because the test thread sets it while the clock callback may read it elsewhere.
    std::atomic<std::int64_t> now_{kStart};
    platform::Clock clock_;
};

TEST_F(OIDCProviderTest, DiscoveryLogsSuccessAndBuildsThePKCEAuthorizationURL) {
    platform::log::Capture logs;
    auto p = provider();
    ASSERT_TRUE(p) << p.error().message();
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                HasSubstr(R"("level":"INFO","msg":"oidc discovery succeeded","issuer":")" + fake_.issuer() + "\"}"));

    auto verifier = NewPKCEVerifier();
    // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 per
    // character, rounded up.
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_NE(verifier, NewPKCEVerifier());
    // The S256 method: the URL carries the hash of the verifier, and the verifier itself is sent
    // only with the exchange.
    auto challenge = platform::base64URLEncode(platform::sha256(verifier));
    // The whole URL is compared, so the order of the parameters is fixed here too. The space in
    // "st ate" has to arrive as a plus sign.
    EXPECT_EQ(p->AuthCodeURL("st ate", verifier),
              fake_.issuer() + "/auth?client_id=tamsel-app&code_challenge=" + challenge +
                  "&code_challenge_method=S256&redirect_uri=" + platform::queryEscape(kRedirect) +
                  "&response_type=code&scope=openid+profile+email+groups&state=st+ate");
}

TEST_F(OIDCProviderTest, FailedDiscoveryStopsWithAnErrorLine) {
    struct Case {
        std::string name, issuer, discovered, wantInError;
    };
    // A second server that answers 500 to everything, discovery included; its body must show up in
    // the error.
    LoopbackServer down([](const RawRequest&) { return httpResponse(500, "broken"); });
    // In the first case the issuers differ by a trailing slash only, so the comparison has to be
    // exact, without normalizing. The last case relies on nothing listening on port 1.
    const Case cases[] = {
        {"issuer differs", fake_.issuer(), fake_.issuer() + "/", "issuer did not match"},
        {"not found", fake_.issuer() + "/realms/x", "", "unexpected status 404"},
        {"server error", down.url(), "", "unexpected status 500: broken"},
        {"unreachable", "http://127.0.0.1:1", "", "connect: connection refused"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(fake_.mu);
            fake_.discoveredIssuer = c.discovered;
        }
        // A new capture for each case, so that "exactly one line" is counted afresh.
        platform::log::Capture logs;
        auto p = NewOIDCProvider({}, c.issuer, kClientID, kClientSecret, kRedirect, clock_);
        ASSERT_FALSE(p) << c.name;
        EXPECT_THAT(p.error().message(), StartsWith("discover oidc provider: ")) << c.name;
        EXPECT_THAT(p.error().message(), HasSubstr(c.wantInError)) << c.name;
        auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u) << c.name;
        EXPECT_THAT(lines[0], HasSubstr(R"("level":"ERROR","msg":"oidc discovery failed","issuer":)")) << c.name;
        EXPECT_THAT(lines[0], HasSubstr(R"("error":")")) << c.name;
    }
}

TEST_F(OIDCProviderTest, LoginExchangesTheCodeWithBasicCredentialsAndReadsUserInfo) {
    auto p = provider();
    ASSERT_TRUE(p);
    for (const auto* key : {&rsa_, &ec_}) {
        // Signed before the clock moves on: "exp" is 3600 seconds ahead, so the token is still
        // valid 1000 seconds later.
        setIDToken(key->sign(idClaims()));
        now_ += 1000;  // a fresh cache miss each round
        auto u = login(*p);
        ASSERT_TRUE(u) << key->alg() << ": " << u.error().message();
        EXPECT_EQ(u->Sub, "user-1");
        EXPECT_EQ(u->Email, "ada@example.org");
        EXPECT_EQ(u->DisplayName, "Ada");
        EXPECT_EQ(u->Groups, std::vector<std::string>{"tamsel_member"});
    }
    auto first = fake_.tokenRequests.at(0);
    EXPECT_EQ(first.method, "POST");
    EXPECT_EQ(first.header("Content-Type"), "application/x-www-form-urlencoded");
    auto form = parseForm(first.body);
    // The whole form is compared, which also shows that neither client id nor secret is repeated
    // in the body when they go in the header.
    EXPECT_EQ(form, (std::map<std::string, std::string>{{"code", std::string(kCode)},
                                                        {"code_verifier", "the-verifier"},
                                                        {"grant_type", "authorization_code"},
                                                        {"redirect_uri", std::string(kRedirect)}}));
    // One exchange per login: with Basic accepted, the form style is never tried.
    EXPECT_EQ(fake_.tokenRequests.size(), 2u);
}

TEST_F(OIDCProviderTest, TokenEndpointFallsBackToFormCredentialsOnceAndRemembers) {
    // Refuses the style the provider tries first.
    fake_.accepted = {FakeIssuer::ClientAuth::Form};
    auto p = provider();
    ASSERT_TRUE(p);
    ASSERT_TRUE(login(*p));
    // One login, two requests: Basic is refused, then the same code is sent again with the
    // credentials in the form.
    ASSERT_EQ(fake_.tokenRequests.size(), 2u);
    EXPECT_TRUE(fake_.tokenRequests[0].hasHeader("Authorization"));
    EXPECT_FALSE(fake_.tokenRequests[1].hasHeader("Authorization"));
    EXPECT_EQ(parseForm(fake_.tokenRequests[1].body)["client_secret"], kClientSecret);

    now_ += 1000;
    ASSERT_TRUE(login(*p));
    // Only one request more: the provider goes straight to the form style that worked before.
    ASSERT_EQ(fake_.tokenRequests.size(), 3u);
    EXPECT_FALSE(fake_.tokenRequests[2].hasHeader("Authorization"));
}

TEST_F(OIDCProviderTest, RefusedExchangeIsTriedTwiceThenReported) {
    // Refuses both styles, so each login costs two requests and ends with the issuer's error code:
    // 2 after the first login, 4 after the second.
    fake_.accepted = {};
    auto p = provider();
    ASSERT_TRUE(p);
    auto u = login(*p);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "exchange oidc code: oauth2: \"invalid_client\"");
    EXPECT_EQ(fake_.tokenRequests.size(), 2u);
    // Nothing was learnt from the failure: the next sign-in probes again.
    ASSERT_FALSE(login(*p));
    EXPECT_EQ(fake_.tokenRequests.size(), 4u);
}

TEST_F(OIDCProviderTest, TokenResponseWithoutIDToken) {
    // Takes away the token the fixture set; the exchange itself still succeeds, so the error must
    // come from the missing field.
    fake_.idToken.reset();
    auto p = provider();
    ASSERT_TRUE(p);
    EXPECT_EQ(login(*p).error().message(), "token response has no id_token");
}

// Every case starts from valid claims and spoils one thing, and the error text shows that this
// very thing was the ground for the refusal.
TEST_F(OIDCProviderTest, IDTokenRefusals) {
    // Its key id leads to the published key of the same name, so the lookup succeeds and the
    // signature check has to refuse it.
    auto stranger = SigningKey::rsa("rsa-1");  // claims a published key id
    struct Case {
        std::string name;
        std::function<std::string(json::object)> token;
        std::string wantInError;
    };
    const Case cases[] = {
        {"wrong issuer",
         [&](json::object c) {
             // A trailing slash is enough to make it another issuer.
             c["iss"] = fake_.issuer() + "/";
             return rsa_.sign(c);
         },
         "id token issued by a different provider"},
        {"audience without the client",
         [&](json::object c) {
             // The audience may be a list, but the client has to be in it.
             c["aud"] = json::array{"someone-else"};
             return rsa_.sign(c);
         },
         "expected audience \"tamsel-app\""},
        {"expired",
         [&](json::object c) {
             // Equal to the current time: a token is already expired in the second its "exp"
             // names.
             c["exp"] = kStart;
             return rsa_.sign(c);
         },
         "token is expired"},
        {"no expiry",
         [&](json::object c) {
             // A missing expiry is refused, not read as "valid for ever".
             c.erase("exp");
             return rsa_.sign(c);
         },
         "id token has no expiry"},
        {"no subject",
         [&](json::object c) {
             c.erase("sub");
             return rsa_.sign(c);
         },
         "id token has no subject"},
        {"alg none",
         [&](json::object c) {
             // Names a published key, so that a missing key cannot be the reason for the refusal.
             return platform::base64URLEncode(R"({"alg":"none","kid":"rsa-1"})") + "." +
                    platform::base64URLEncode(json::serialize(c)) + ".";
         },
         "unexpected signing algorithm \"none\""},
        {"HS256 keyed with the client secret",
         [&](json::object c) {
             // The MAC is correct for the client secret, so only the rule on algorithms stands in
             // its way.
             std::string input = platform::base64URLEncode(R"({"alg":"HS256","kid":"rsa-1"})") + "." +
                                 platform::base64URLEncode(json::serialize(c));
             return input + "." + platform::base64URLEncode(platform::hmacSHA256(kClientSecret, input));
         },
         "unexpected signing algorithm \"HS256\""},
        {"signed by an unpublished key", [&](json::object c) { return stranger.sign(c); }, "signature is invalid"},
        {"a critical header extension",
         [&](json::object c) {
             return rsa_.sign(c, "", {{"crit", json::array{"urn:x"}}, {"urn:x", true}});
         },
         "\"crit\""},
        {"a published key of exponent 1",
         [&](json::object c) { return tamsel::testing::forgedForExponentOne(c, "weak-e1"); },
         "no published key matches key id \"weak-e1\""},
    };
    {
        std::lock_guard lock(fake_.mu);
        // Publishes the good key's modulus a second time with exponent 1 and an id of its own. The
        // key is dropped when the set is read, which is why the case above expects "no published
        // key" and not a bad signature.
        auto weak = rsa_.jwk();
        weak["e"] = "AQ";
        weak["kid"] = "weak-e1";
        fake_.publishedJWKs.push_back(weak);
    }
    auto p = provider();
    ASSERT_TRUE(p);
    for (const auto& c : cases) {
        // Every case gets its own copy of fresh claims; the lambdas change that copy only.
        setIDToken(c.token(idClaims()));
        auto u = login(*p);
        // Records the failure and goes on, since an accepted login has no error to read and the
        // other cases should still run.
        if (u) {
            ADD_FAILURE() << c.name << ": accepted";
            continue;
        }
        EXPECT_THAT(u.error().message(), StartsWith("verify oidc token: ")) << c.name;
        EXPECT_THAT(u.error().message(), HasSubstr(c.wantInError)) << c.name;
    }
    // No refused token led to a user-info request: the ID token is checked first.
    EXPECT_EQ(fake_.userinfoFetches, 0);

    // An accepted audience list and the exact expiry boundary.
    auto claims = idClaims();
    // The client needs to be only one of several audiences, and an expiry one second ahead of the
    // clock is still good.
    claims["aud"] = json::array{"other", kClientID};
    claims["exp"] = kStart + 1;
    setIDToken(rsa_.sign(claims));
    EXPECT_TRUE(login(*p));
}

// Key sets are kept between logins and fetched again when a token names an id they do not hold,
// but just once for each such login. The running count of fetches shows it: 1, 2, 3.
TEST_F(OIDCProviderTest, UnknownKeyIDRefreshesTheKeySetOnce) {
    auto rotated = SigningKey::ec("ec-2");
    auto p = provider();
    ASSERT_TRUE(p);
    ASSERT_TRUE(login(*p));
    EXPECT_EQ(fake_.jwksFetches, 1);

    // A key the provider publishes only now is found by one refresh.
    {
        std::lock_guard lock(fake_.mu);
        fake_.published.push_back(&rotated);
    }
    setIDToken(rotated.sign(idClaims()));
    // The token was signed at kStart and expires at kStart + 3600, so it is still valid after this
    // step, and the key id is the only thing the provider does not know.
    now_ += 1000;
    ASSERT_TRUE(login(*p));
    EXPECT_EQ(fake_.jwksFetches, 2);

    // A key id that is never published: one refresh, then refused.
    auto unknown = SigningKey::rsa("never-published");
    setIDToken(unknown.sign(idClaims()));
    now_ += 1000;
    auto u = login(*p);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), "verify oidc token: no published key matches key id \"never-published\"");
    // One fetch more, not a loop: after the refresh the id is still missing and the login is
    // refused.
    EXPECT_EQ(fake_.jwksFetches, 3);
}

// Each answer of a slow provider comes well within any one request's limit,
// but a sign-in has one deadline for all of them, the exchange's second try
// in the other client-authentication style included.
TEST_F(OIDCProviderTest, OneDeadlineCoversTheWholeSignIn) {
    using namespace std::chrono_literals;
    // Forces the second try at the token endpoint, which makes the sign-in four requests long: two
    // exchanges, the key set and user info.
    fake_.accepted = {FakeIssuer::ClientAuth::Form};
    auto p = provider();
    ASSERT_TRUE(p);
    // Set after discovery, so building the provider is not slowed down.
    fake_.delay = 150ms;  // four requests: 600 ms
    const auto start = std::chrono::steady_clock::now();
    // Each answer takes 150 ms, so three of them alone use up the 450 ms; a limit counted anew for
    // each request would let this login through.
    auto late = p->Login(ProviderCall{.deadline = start + 450ms}, kCode, "the-verifier");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(late);
    EXPECT_TRUE(is(late.error(), platform::ErrDeadlineExceeded)) << late.error().message();
    // Less than the 600 ms all four answers need, so the login was cut off and did not merely
    // notice at the end that it was late.
    EXPECT_LT(took, 590ms);

    // With the same delay and a wide limit the login succeeds, so the deadline alone caused the
    // failure above.
    auto inTime = p->Login(ProviderCall{.deadline = std::chrono::steady_clock::now() + 20s}, kCode, "the-verifier");
    EXPECT_TRUE(inTime) << inTime.error().message();

    // An errand already over ends at once.
    now_ += 1000;
    const auto again = std::chrono::steady_clock::now();
    auto over = p->Login(ProviderCall{.deadline = again}, kCode, "the-verifier");
    ASSERT_FALSE(over);
    EXPECT_TRUE(is(over.error(), platform::ErrDeadlineExceeded)) << over.error().message();
    // Shorter than a single delayed answer, so the provider cannot have waited for one.
    EXPECT_LT(std::chrono::steady_clock::now() - again, 100ms);
}

TEST_F(OIDCProviderTest, UserInfoSubjectMustMatchByteForByte) {
    // Differs from the ID token's subject by case only. User info of another subject must not be
    // joined to this login.
    fake_.userinfo["sub"] = "User-1";
    auto p = provider();
    ASSERT_TRUE(p);
    EXPECT_EQ(login(*p).error().message(), "userinfo subject \"User-1\" does not match id token subject \"user-1\"");
    EXPECT_FALSE(login(*p));
    EXPECT_EQ(fake_.userinfoFetches, 2);  // nothing was cached
}

TEST_F(OIDCProviderTest, UserInfoGroupsMustBeAList) {
    auto p = provider();
    ASSERT_TRUE(p);
    {
        std::lock_guard lock(fake_.mu);
        // A plain string, even one that names a real group, must fail and not be read as a list of
        // one.
        fake_.userinfo["groups"] = "tamsel_admin";
    }
    auto u = login(*p);
    ASSERT_FALSE(u);
    EXPECT_THAT(u.error().message(), StartsWith("parse oidc userinfo claims: "));

    {
        std::lock_guard lock(fake_.mu);
        // Missing members, unlike members of the wrong type, are fine and leave their fields
        // empty. Such a user signs in, but without any group is not authorized.
        fake_.userinfo.erase("groups");
        fake_.userinfo.erase("name");
    }
    auto none = login(*p);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->Groups.empty());
    EXPECT_TRUE(none->DisplayName.empty());
    EXPECT_FALSE(none->Authorized());
}

TEST_F(OIDCProviderTest, UserInfoIsCachedUntilTheAccessTokenExpires) {
    struct Case {
        std::optional<std::int64_t> expiresIn;
        std::int64_t lifetime;
    };
    // With "expires_in" of 120 the user info is kept for 120 seconds; without it, for 300. The
    // boundary is tested one second to either side of the change, at 120 and 121, then at 300 and
    // 301.
    for (const auto& c : {Case{120, 120}, Case{std::nullopt, 300}}) {
        fake_.expiresIn = c.expiresIn;
        fake_.userinfoFetches = 0;
        // The round before left the clock past kStart, so clock and ID token are both set anew.
        now_ = kStart;
        setIDToken(rsa_.sign(idClaims()));
        // A new provider for each round, so no user info is left over from the one before.
        auto p = provider();
        ASSERT_TRUE(p);
        ASSERT_TRUE(login(*p));
        {
            std::lock_guard lock(fake_.mu);
            // The change at the issuer makes the source of the next answer visible: "Ada" can come
            // only from the cache, "Renamed" only from a new request.
            fake_.userinfo["name"] = "Renamed";
        }
        now_ = kStart + c.lifetime;  // at the expiry instant: still cached
        auto cached = login(*p);
        ASSERT_TRUE(cached);
        EXPECT_EQ(cached->DisplayName, "Ada") << c.lifetime;
        EXPECT_EQ(fake_.userinfoFetches, 1) << c.lifetime;

        now_ = kStart + c.lifetime + 1;
        auto fresh = login(*p);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(fresh->DisplayName, "Renamed") << c.lifetime;
        EXPECT_EQ(fake_.userinfoFetches, 2) << c.lifetime;
        std::lock_guard lock(fake_.mu);
        // The next round expects "Ada" from its first login again.
        fake_.userinfo["name"] = "Ada";
    }
}

// Passes through a successful login, a refused exchange and a refused ID token, and gathers both
// error texts and all log lines in one string, which must hold none of the four secrets.
TEST_F(OIDCProviderTest, SecretsNeverReachLogLinesOrErrors) {
    platform::log::Capture logs;
    std::string texts;
    auto p = provider();
    ASSERT_TRUE(p);
    ASSERT_TRUE(login(*p));
    // From here the exchange fails, so the error is made by code that has just handled the secret
    // and the authorization code.
    fake_.accepted = {};
    now_ += 1000;
    texts += login(*p).error().message();
    fake_.accepted = {FakeIssuer::ClientAuth::Basic};
    // An RSA signature under an ES256 header: the exchange succeeds and the failure comes later,
    // once the access token is known.
    setIDToken(rsa_.sign(idClaims(), "ES256"));
    texts += login(*p).error().message();
    // Read last, so that the lines of all three logins are included.
    texts += logs.text();
    for (std::string_view secret : {kClientSecret, kCode, kAccessToken, std::string_view("the-verifier")})
        EXPECT_THAT(texts, Not(HasSubstr(std::string(secret))));
}

}  // namespace
}  // namespace tamsel::auth
