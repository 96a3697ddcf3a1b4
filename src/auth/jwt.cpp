/*
 * Splits compact tokens, signs and checks them, and turns JWK documents into OpenSSL keys. A
 * caller runs parse first, which decodes but verifies nothing, then verifyHS256 or
 * PublicKey::verify on the resulting Token, and checkTimeClaims separately, since neither verify
 * function looks at the claims. Both verify functions work on signingInput, the token's original
 * text, and compare the token's alg with what the key permits before doing any cryptography.
 * Provider keys come from parseKeySet, which builds them through fromJWK and then rsaKey or ecKey.
 */
#include "auth/jwt.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <boost/json/serialize.hpp>

#include <cmath>
#include <optional>

#include "platform/json_read.hpp"
#include "platform/crypto.hpp"
#include "platform/strings.hpp"

namespace tamsel::auth::jwt {
namespace {

using platform::Error;
using platform::fail;
using platform::Result;

namespace json = boost::json;

Error malformed(std::string_view why) {
    return Error::withKind(ErrMalformed, std::string(ErrMalformed.text) + ": " + std::string(why));
}

Result<json::object> decodeObject(std::string_view part, std::string_view what) {
    auto raw = platform::base64URLDecode(part);
    if (!raw) return fail(malformed(std::string(what) + " is not base64url"));
    boost::system::error_code ec;
    json::value v = platform::parseOutsideJSON(*raw, ec);
    if (ec || !v.is_object()) return fail(malformed(std::string(what) + " is not a JSON object"));
    return std::move(v.as_object());
}

// A missing key and a value of another type both read as an empty string, so a token with "alg": 5
// is handled like one with no alg and matches no algorithm.
std::string stringField(const json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return {};
    return std::string(v->as_string());
}

struct PkeyDeleter {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct ParamBldDeleter {
    void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct BnDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
struct EcdsaSigDeleter {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Bignum = std::unique_ptr<BIGNUM, BnDeleter>;

// The shortest RSA modulus a signing key may have.
constexpr int kMinRSABits = 2048;

// Reads the bytes as an unsigned big-endian number, so 01 00 01 gives 65537. The result is null
// when OpenSSL cannot allocate it.
Bignum bignum(std::string_view bytes) {
    return Bignum(
        BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

// Builds a public key of `type` ("RSA" or "EC") from OpenSSL parameters.
Result<std::shared_ptr<EVP_PKEY>> publicKeyFrom(const char* type, OSSL_PARAM_BLD* bld) {
    std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
        return fail("invalid " + std::string(type) + " key");
    return std::shared_ptr<EVP_PKEY>(key, PkeyDeleter{});
}

Result<std::shared_ptr<EVP_PKEY>> rsaKey(const json::object& jwk) {
    auto n = platform::base64URLDecode(stringField(jwk, "n"));
    auto e = platform::base64URLDecode(stringField(jwk, "e"));
    if (!n || !e || n->empty() || e->empty()) return fail("RSA key without valid \"n\" and \"e\"");
    auto bn = bignum(*n);
    auto be = bignum(*e);
    if (!bn || !be) return fail("invalid RSA key");
    // With exponent 1 the "signature" is the padded hash itself, which anyone
    // can make; short moduli can be factored. Such keys are never used.
    if (BN_num_bits(bn.get()) < kMinRSABits)
        return fail("RSA key of " + std::to_string(BN_num_bits(bn.get())) + " bits is too short");
    // An even exponent, or one below 3 (0 and 1 being the only ones left once even ones are out).
    if (!BN_is_odd(be.get()) || BN_is_one(be.get())) return fail("RSA key with a weak public exponent");
    // The builder keeps references to bn and be, not copies, until publicKeyFrom converts it to
    // parameters, so both must stay alive across that call.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1)
        return fail("invalid RSA key");
    return publicKeyFrom("RSA", bld.get());
}

Result<std::shared_ptr<EVP_PKEY>> ecKey(const json::object& jwk) {
    if (stringField(jwk, "crv") != "P-256")
        return fail("unsupported curve " + platform::quote(stringField(jwk, "crv")));
    auto x = platform::base64URLDecode(stringField(jwk, "x"));
    auto y = platform::base64URLDecode(stringField(jwk, "y"));
    if (!x || !y || x->size() != 32 || y->size() != 32) return fail("P-256 key without 32-byte \"x\" and \"y\"");
    // An uncompressed point: the byte 04, then x and y, 65 bytes in all. The fixed 32-byte sizes
    // checked above are what lets the two halves be told apart.
    std::string point = "\x04" + *x + *y;
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
    if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
        return fail("invalid EC key");
    // fromdata refuses a point that is not on the curve.
    return publicKeyFrom("EC", bld.get());
}

// JWS carries ECDSA signatures as r||s; OpenSSL verifies DER.
std::optional<std::string> ecdsaRawToDER(std::string_view raw) {
    if (raw.size() != 64) return std::nullopt;
    std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter> sig(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On failure they still have
    // to be freed here, and BN_free accepts null; after success sig frees them.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return std::nullopt;
    }
    // A null pointer makes i2d_ECDSA_SIG allocate the buffer itself, which is why OPENSSL_free
    // follows the copy.
    unsigned char* der = nullptr;
    int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) return std::nullopt;
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// Hashes input with SHA-256 and checks the signature under key; for an RSA key OpenSSL's default
// padding is PKCS #1 v1.5, which RS256 requires. A mismatch and an OpenSSL error both give false,
// as only a return of 1 counts.
bool digestVerify(EVP_PKEY* key, std::string_view input, std::string_view signature) {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> md(EVP_MD_CTX_new());
    return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

Error unexpectedAlgorithm(std::string_view alg) {
    return Error::withKind(ErrUnexpectedAlgorithm,
                           std::string(ErrUnexpectedAlgorithm.text) + " " + platform::quote(alg));
}

// A NumericDate claim in whole seconds; nullopt when absent.
Result<std::optional<std::int64_t>> numericDate(const json::object& claims, std::string_view key) {
    auto* v = claims.if_contains(key);
    if (v == nullptr) return std::optional<std::int64_t>{};
    if (v->is_int64()) return std::optional<std::int64_t>(v->as_int64());
    if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX))
        return std::optional<std::int64_t>(static_cast<std::int64_t>(v->as_uint64()));
    // Fractions round down: 1700000000.9 becomes 1700000000 and -1.5 becomes -2. The bound stays
    // below 2^63, about 9.223e18, because converting a double beyond the int64 range is undefined.
    if (v->is_double() && std::isfinite(v->as_double()) && std::abs(v->as_double()) < 9.2e18)
        return std::optional<std::int64_t>(static_cast<std::int64_t>(std::floor(v->as_double())));
    return fail(malformed("claim " + platform::quote(key) + " is not a number"));
}

}  // namespace

Result<Token> parse(std::string_view compact) {
    auto first = compact.find('.');
    // Without a first dot, second is npos too, so the next test covers both cases. For "aa.bb.cc"
    // first is 2 and second is 5, giving the payload substr(3, 2).
    auto second = first == std::string_view::npos ? first : compact.find('.', first + 1);
    if (second == std::string_view::npos || compact.find('.', second + 1) != std::string_view::npos)
        return fail(malformed("not three dot-separated parts"));
    Token t;
    auto header = TRY(decodeObject(compact.substr(0, first), "header"));
    auto claims = TRY(decodeObject(compact.substr(first + 1, second - first - 1), "payload"));
    auto sig = platform::base64URLDecode(compact.substr(second + 1));
    if (!sig) return fail(malformed("signature is not base64url"));
    // RFC 7515 4.1.11: a token that names extensions it must be understood
    // with is refused, and this verifier understands none.
    if (header.contains("crit")) return fail(R"(header "crit" names extensions this verifier does not understand)");
    t.header = std::move(header);
    t.claims = std::move(claims);
    t.alg = stringField(t.header, "alg");
    t.kid = stringField(t.header, "kid");
    // The text is kept as received, because re-serialising the JSON could change its bytes and
    // with them the signature.
    t.signingInput = std::string(compact.substr(0, second));
    t.signature = std::move(*sig);
    return t;
}

// The MAC covers both encoded parts and the dot between them, the same bytes parse keeps as
// signingInput, so verifyHS256 with the same key accepts the result.
std::string signHS256(std::string_view key, const json::object& claims) {
    std::string input = platform::base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                        platform::base64URLEncode(json::serialize(claims));
    return input + "." + platform::base64URLEncode(platform::hmacSHA256(key, input));
}

Result<void> verifyHS256(std::string_view key, const Token& token) {
    if (token.alg != "HS256") return fail(unexpectedAlgorithm(token.alg));
    // An ordinary comparison could reveal through its timing how many leading bytes match.
    if (!platform::constantTimeEqual(platform::hmacSHA256(key, token.signingInput), token.signature))
        return fail(ErrSignatureInvalid);
    return platform::ok();
}

Result<void> checkTimeClaims(const json::object& claims, platform::Instant now) {
    const std::int64_t t = now.time_since_epoch().count();
    auto exp = TRY(numericDate(claims, "exp"));
    // With exp 100 a token is refused at t = 100 and accepted at 99; with nbf 100 it is accepted
    // from t = 100. No leeway is added for clocks that differ.
    if (exp && t >= *exp) return fail(ErrExpired);
    auto nbf = TRY(numericDate(claims, "nbf"));
    if (nbf && t < *nbf) return fail(ErrNotValidYet);
    return platform::ok();
}

// Kept out of the header so that its users need no OpenSSL types; kty and alg are stored because
// verify matches them against the token.
struct PublicKey::Impl {
    std::shared_ptr<EVP_PKEY> key;
    std::string kty;  // "RSA" or "EC"
    std::string alg;  // the JWK's "alg", empty when it names none
};

Result<PublicKey> PublicKey::fromJWK(const json::object& jwk) {
    std::string kty = stringField(jwk, "kty");
    auto key = TRY(kty == "RSA"  ? rsaKey(jwk)
                   : kty == "EC" ? ecKey(jwk)
                                 : fail("unsupported key type " + platform::quote(kty)));
    PublicKey k;
    k.impl_ = std::make_shared<const Impl>(Impl{std::move(key), kty, stringField(jwk, "alg")});
    k.kid_ = stringField(jwk, "kid");
    return k;
}

Result<void> PublicKey::verify(const Token& token) const {
    // The key type settles which algorithm is acceptable, not the token alone. A JWK with "alg"
    // "RS384" builds fine but refuses every token here, since RS256 differs from its alg and RS384
    // fits no key type.
    const bool fits = (token.alg == "RS256" && impl_->kty == "RSA") || (token.alg == "ES256" && impl_->kty == "EC");
    if (!fits || (!impl_->alg.empty() && impl_->alg != token.alg)) return fail(unexpectedAlgorithm(token.alg));
    if (impl_->kty == "RSA") {
        if (!digestVerify(impl_->key.get(), token.signingInput, token.signature)) return fail(ErrSignatureInvalid);
        return platform::ok();
    }
    // The RSA branch passes the signature on unchanged; only ECDSA needs the conversion. One of
    // the wrong length yields no DER and counts as an invalid signature, not a malformed token.
    auto der = ecdsaRawToDER(token.signature);
    if (!der || !digestVerify(impl_->key.get(), token.signingInput, *der)) return fail(ErrSignatureInvalid);
    return platform::ok();
}

// Fails only when the document or its keys array has the wrong shape. Entries that cannot be used
// are dropped, so the result may be empty, and usable entries sharing a kid are all kept in
// document order.
Result<std::vector<PublicKey>> parseKeySet(std::string_view text) {
    boost::system::error_code ec;
    json::value doc = platform::parseOutsideJSON(text, ec);
    if (ec || !doc.is_object()) return fail("key set is not a JSON object");
    auto* keys = doc.as_object().if_contains("keys");
    if (keys == nullptr || !keys->is_array()) return fail("key set has no \"keys\" array");
    std::vector<PublicKey> out;
    for (const auto& entry : keys->as_array()) {
        if (!entry.is_object()) continue;
        const auto& jwk = entry.as_object();
        if (auto use = stringField(jwk, "use"); !use.empty() && use != "sig") continue;
        // The error of a key that cannot be built is discarded, so one unsupported key does not
        // cost the provider its others.
        if (auto key = PublicKey::fromJWK(jwk)) out.push_back(std::move(*key));
    }
    return out;
}

}  // namespace tamsel::auth::jwt
