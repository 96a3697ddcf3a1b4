/*
 * Checks the token code from three sides: published vectors, tokens signed here by generated keys,
 * and hand-made bad input. Parsing, signature verification and time checks are separate steps, and
 * each test pins which step refuses and with which sentinel error. Key loading is tested apart
 * from verification, since an unfit key has to be refused before any signature is looked at.
 */
#include "auth/jwt.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth/test_keys.hpp"
#include "platform/crypto.hpp"

namespace tamsel::auth::jwt {
namespace {

namespace json = boost::json;
using platform::Instant;

// RFC 7515 appendix A: the shared payload, and one token per algorithm.
constexpr std::string_view kPayload =
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
const std::string kA1 = "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9." + std::string(kPayload) +
                        ".dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const std::string kA1Key = "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";
const std::string kA2 =
    "eyJhbGciOiJSUzI1NiJ9." + std::string(kPayload) +
    ".cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1"
    "dnZcAcQjbKBYNX4BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K0GarZRmB_eSN9383LcOLn6_dO--xi12jz"
    "DwusC-eOkHWEsqtFZESc6BfI7noOPqvhJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrBp0igcN_IoypGlUPQGe"
    "77Rw";
const json::object kA2Key{
    {"kty", "RSA"},
    {"n",
     "ofgWCuLjybRlzo0tZWJjNiuSfb4p4fAkd_wWJcyQoTbji9k0l8W26mPddxHmfHQp-Vaw-4qPCJrcS2mJPMEzP1Pt0Bm4d4QlL-yRT-SFd2lZS-"
     "pCgNMsD1W_YpRPEwOWvG6b32690r2jZ47soMZo9wGzjb_7OMg0LOL-bSf63kpaSHSXndS5z5rexMdbBYUsLA9e-KXBdQOS-UTo7WTBEMa2R2Cap"
     "Hg665xsmtdVMTBQY4uDZlxvb3qCo5ZwKh9kG4LT6_I5IhlJH7aGhyxXFvUK-DWNmoudF8NAco9_h9iaGNj8q2ethFkMLs91kzk2PAcDTW9gb54h"
     "4FRWyuXpoQ"},
    {"e", "AQAB"}};
const std::string kA3 = "eyJhbGciOiJFUzI1NiJ9." + std::string(kPayload) +
                        ".DtEhU3ljbEg8L38VWAfUAqOyKAM6-Xx-F4GawxaepmXFCgfTjDxw5djxLa8ISlSApmWQxfKTUJqPP3-Kg6NU1Q";
const json::object kA3Key{{"kty", "EC"},
                          {"crv", "P-256"},
                          {"x", "f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU"},
                          {"y", "x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"}};

// Changes real signature bits in the vectors used here, not just base64 padding bits. The HS256
// signature ends in 'k' (36, binary 100100), and of its 32 bytes the last character carries the
// upper four bits, so 'A' turns 1001 into 0000. A token already ending in 'A' gets 'B', so the
// text differs in either case.
std::string flipLastSignatureChar(std::string token) {
    token.back() = token.back() == 'A' ? 'B' : 'A';
    return token;
}

TEST(Jwt, Rfc7515HS256Vector) {
    auto token = parse(kA1);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(token->claims.at("iss"), "joe");
    auto key = *platform::base64URLDecode(kA1Key);
    EXPECT_TRUE(verifyHS256(key, *token));
    // One byte more on the key must already fail, and with the same error as a damaged signature.
    EXPECT_TRUE(is(verifyHS256(key + "x", *token).error(), ErrSignatureInvalid));
    EXPECT_TRUE(is(verifyHS256(key, *parse(flipLastSignatureChar(kA1))).error(), ErrSignatureInvalid));
}

TEST(Jwt, Rfc7515RS256AndES256VectorsVerifyWithTheirJWKs) {
    struct Case {
        std::string name, token;
        json::object jwk;
    };
    for (const auto& c : {Case{"A.2", kA2, kA2Key}, Case{"A.3", kA3, kA3Key}}) {
        // The key is built from the JWK alone; which algorithm it verifies follows from its type,
        // as neither vector's JWK has an "alg" member.
        auto key = PublicKey::fromJWK(c.jwk);
        ASSERT_TRUE(key) << c.name << ": " << key.error().message();
        EXPECT_TRUE(key->verify(*parse(c.token))) << c.name;
        EXPECT_TRUE(is(key->verify(*parse(flipLastSignatureChar(c.token))).error(), ErrSignatureInvalid)) << c.name;
        // The same signature over another payload.
        auto dot1 = c.token.find('.');
        // The last dot starts the tail that is kept, so header and signature stay as they were and
        // only the middle segment is swapped.
        auto dot2 = c.token.rfind('.');
        auto forged =
            c.token.substr(0, dot1 + 1) + platform::base64URLEncode(R"({"iss":"eve"})") + c.token.substr(dot2);
        EXPECT_TRUE(is(key->verify(*parse(forged)).error(), ErrSignatureInvalid)) << c.name;
    }
}

// A public key decides from the token's header whether it may verify at all. The error has to be
// ErrUnexpectedAlgorithm and not ErrSignatureInvalid: that shows the refusal rests on the
// algorithm and not on a signature that happened not to match.
TEST(Jwt, PublicKeysRefuseAlgorithmsTheyAreNotFor) {
    auto rsa = testing::SigningKey::rsa("r1");
    auto ec = testing::SigningKey::ec("e1");
    json::object claims{{"sub", "u"}};
    auto rsaKey = PublicKey::fromJWK(rsa.jwk());
    auto ecKey = PublicKey::fromJWK(ec.jwk());
    ASSERT_TRUE(rsaKey && ecKey);
    // Control: both keys accept their own tokens, so the refusals below are not down to the keys.
    EXPECT_TRUE(rsaKey->verify(*parse(rsa.sign(claims))));
    EXPECT_TRUE(ecKey->verify(*parse(ec.sign(claims))));

    // "none", HMAC and cross-type algorithms never pass, whatever the signature.
    const std::string none =
        platform::base64URLEncode(R"({"alg":"none"})") + "." + platform::base64URLEncode(R"({"sub":"u"})") + ".";
    const std::string hs = signHS256("secret", claims);
    // The list covers an unsigned token, a MAC shown to both key types, each key type under the
    // other's algorithm, and RS384, which is the right family for an RSA key but still not the one
    // it takes.
    for (const auto& [label, token, key] :
         {std::tuple{"none", none, *rsaKey}, std::tuple{"HS256 with RSA", hs, *rsaKey},
          std::tuple{"HS256 with EC", hs, *ecKey},
          std::tuple{"RS256 header on EC key", ec.sign(claims, "RS256"), *ecKey},
          std::tuple{"ES256 header on RSA key", rsa.sign(claims, "ES256"), *rsaKey},
          std::tuple{"RS384", rsa.sign(claims, "RS384"), *rsaKey}}) {
        auto t = parse(token);
        ASSERT_TRUE(t) << label;
        auto r = key.verify(*t);
        ASSERT_FALSE(r) << label;
        EXPECT_TRUE(is(r.error(), ErrUnexpectedAlgorithm)) << label << ": " << r.error().message();
    }
    // The same rule from the other side: the HMAC check refuses RS256 and "none" by name, before
    // comparing any MAC.
    EXPECT_TRUE(is(verifyHS256("secret", *parse(rsa.sign(claims))).error(), ErrUnexpectedAlgorithm));
    EXPECT_EQ(verifyHS256("secret", *parse(none)).error().message(), "unexpected signing algorithm \"none\"");
}

// The key loads although its "alg" differs from the tokens it will see; the refusal comes at
// verification. Without that member the same kind of key accepts RS256, as the test above shows.
TEST(Jwt, JwkThatNamesItsAlgorithmAcceptsOnlyThatOne) {
    auto rsa = testing::SigningKey::rsa("r1");
    auto jwk = rsa.jwk();
    jwk["alg"] = "PS256";
    auto key = PublicKey::fromJWK(jwk);
    ASSERT_TRUE(key);
    EXPECT_TRUE(is(key->verify(*parse(rsa.sign({{"sub", "u"}}))).error(), ErrUnexpectedAlgorithm));
}

TEST(Jwt, MalformedTokensAreRefused) {
    // The list has too few and too many segments, then characters outside the base64url alphabet
    // in each of the three places, then segments that decode but do not hold a JSON object.
    for (std::string_view bad : {"", "a.b", "a.b.c.d", "e30.e30", "!!.e30.", "e30.!!.", "e30.e30.!!",
                                 "WzFd.e30.",  // header is an array
                                 "e30.bnVsbA."}) {
        auto t = parse(bad);
        ASSERT_FALSE(t) << bad;
        EXPECT_TRUE(is(t.error(), ErrMalformed)) << bad;
    }
    // An empty signature segment is well formed: parsing checks shape only, so a parsed token is
    // not yet a verified one.
    EXPECT_TRUE(parse("e30.e30."));
}

// Both limits are checked at t = 1'700'000'000. A token is expired from the second "exp" names, so
// t + 1 passes and t does not; "nbf" includes its own second, so t passes and t + 1 does not.
// Missing claims are accepted, fractions are allowed, and a claim that is not a number is
// malformed, not ignored.
TEST(Jwt, TimeClaims) {
    const Instant t{std::chrono::seconds(1'700'000'000)};
    struct Case {
        json::object claims;
        const platform::Sentinel* want;  // nullptr: accepted
    };
    const Case cases[] = {
        {{}, nullptr},
        {{{"exp", 1'700'000'001}}, nullptr},
        {{{"exp", 1'700'000'000}}, &ErrExpired},
        {{{"exp", 1'699'999'999.5}}, &ErrExpired},
        {{{"nbf", 1'700'000'000}}, nullptr},
        {{{"nbf", 1'700'000'001}}, &ErrNotValidYet},
        {{{"exp", "tomorrow"}}, &ErrMalformed},
    };
    for (const auto& c : cases) {
        auto r = checkTimeClaims(c.claims, t);
        // GoogleTest evaluates the streamed message only on failure, so error() is not called on a
        // result that holds success.
        if (c.want == nullptr)
            EXPECT_TRUE(r) << json::serialize(c.claims) << ": " << r.error().message();
        else
            EXPECT_TRUE(!r && is(r.error(), *c.want)) << json::serialize(c.claims);
    }
}

// Entries of no use for verifying are skipped without failing the set: of the five, the encryption
// key, the symmetric key and the P-384 key go, and the other two stay in their published order.
TEST(Jwt, KeySetKeepsSignatureKeysItCanUse) {
    auto rsa = testing::SigningKey::rsa("r1");
    auto ec = testing::SigningKey::ec("e1");
    // A copy of the good RSA key, so nothing but its "use" can be the ground for leaving it out.
    auto enc = rsa.jwk();
    enc["use"] = "enc";
    enc["kid"] = "enc1";
    json::object set{{"keys", json::array{rsa.jwk(), enc, ec.jwk(), json::object{{"kty", "oct"}, {"k", "AAAA"}},
                                          json::object{{"kty", "EC"}, {"crv", "P-384"}, {"x", "AA"}, {"y", "AA"}}}}};
    auto keys = parseKeySet(json::serialize(set));
    ASSERT_TRUE(keys) << keys.error().message();
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[0].kid(), "r1");
    EXPECT_EQ((*keys)[1].kid(), "e1");
    // A document of the wrong shape is an error, unlike an unusable entry in a well-shaped one.
    EXPECT_FALSE(parseKeySet("[]"));
    EXPECT_FALSE(parseKeySet(R"({"keys":{}})"));
}

TEST(Jwt, WeakRSAKeysAreNeverUsed) {
    const std::string n = *platform::base64URLDecode(std::string(kA2Key.at("n").as_string()));
    ASSERT_EQ(n.size(), 256u);
    std::string n2047 = n;
    // Clearing the top bit leaves 256 bytes but fewer than 2048 bits, so a check that counted
    // bytes would let this key through.
    n2047[0] = static_cast<char>(n2047[0] & 0x7f);
    // The length is given because the literal contains a zero byte, at which the constructor from
    // a plain C string would stop.
    const std::string f4("\x01\x00\x01", 3);
    struct Case {
        std::string name, n, e;
        bool used;
    };
    // An RSA signature is checked by raising it to the exponent, so with exponent 1 the signature
    // comes back unchanged and proves nothing. Even exponents and zero are no valid RSA exponents;
    // 3 is small but allowed.
    const Case cases[] = {
        {"2048 bits, exponent 65537", n, f4, true},
        {"2048 bits, exponent 3", n, "\x03", true},
        {"2048 bits, exponent 1", n, "\x01", false},
        {"2048 bits, exponent 2", n, "\x02", false},
        {"2048 bits, exponent 65536", n, std::string("\x01\x00\x00", 3), false},
        {"2048 bits, exponent 0", n, std::string("\x00", 1), false},
        {"2047 bits", n2047, f4, false},
        {"1024 bits", n.substr(0, 128), f4, false},
        {"512 bits", n.substr(0, 64), f4, false},
    };
    for (const auto& c : cases) {
        json::object jwk{
            {"kty", "RSA"}, {"kid", "k"}, {"n", platform::base64URLEncode(c.n)}, {"e", platform::base64URLEncode(c.e)}};
        // Each key takes both ways in: alone it must fail to load, while in a set it is dropped
        // and the set itself still parses.
        EXPECT_EQ(PublicKey::fromJWK(jwk).has_value(), c.used) << c.name;
        auto set = parseKeySet(json::serialize(json::object{{"keys", json::array{jwk}}}));
        ASSERT_TRUE(set) << c.name;
        EXPECT_EQ(set->size(), c.used ? 1u : 0u) << c.name;
    }
}

TEST(Jwt, TokensNamingCriticalExtensionsAreRefused) {
    auto rsa = testing::SigningKey::rsa("r1");
    const json::object claims{{"sub", "u"}};
    // The mere presence of "crit" is refused, whatever its value: a list, an empty list, a string
    // or null. Each is wrapped in json::value so that the list has one element type.
    for (const json::value& crit :
         {json::value(json::array{"exp"}), json::value(json::array{}), json::value("b64"), json::value(nullptr)}) {
        // The header also holds the "exp" that the first case names, so that extension is present
        // and the token is still refused.
        auto token = parse(rsa.sign(claims, "", {{"crit", crit}, {"exp", 1}}));
        ASSERT_FALSE(token) << json::serialize(crit);
        EXPECT_NE(token.error().message().find("\"crit\""), std::string::npos) << token.error().message();
    }
    // Only the exact name counts; another unknown header member does no harm.
    EXPECT_TRUE(parse(rsa.sign(claims, "", {{"critical", json::array{"exp"}}})));
}

// One changed character in "y" moves the point off P-256. The key must fail at loading, so
// verification never works with such a point.
TEST(Jwt, OffCurvePointIsRefused) {
    auto jwk = kA3Key;
    jwk["y"] = "y_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0";
    EXPECT_FALSE(PublicKey::fromJWK(jwk));
}

}  // namespace
}  // namespace tamsel::auth::jwt
