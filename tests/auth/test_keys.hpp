/*
 * Makes key pairs at run time, publishes the public half as a JWK object and signs JSON claims
 * into compact tokens with the private half. The algorithm name set by the factory functions
 * steers the rest: it decides which key fields the JWK carries and whether a signature must be
 * converted before use. Key numbers and signatures stay raw byte strings until the last step,
 * where they are base64url-encoded. A separate function builds an RS256-shaped token without
 * holding a key.
 */
#pragma once
// Signing keys made by the tests themselves (OpenSSL), their public JWKs, and
// tokens signed with them, so verification is checked against real signatures.

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/crypto.hpp"

namespace tamsel::testing {

class SigningKey {
public:
    static SigningKey rsa(std::string kid) { return SigningKey(EVP_RSA_gen(2048), "RS256", std::move(kid)); }
    static SigningKey ec(std::string kid) { return SigningKey(EVP_EC_gen("P-256"), "ES256", std::move(kid)); }

    [[nodiscard]] const std::string& alg() const { return alg_; }
    [[nodiscard]] const std::string& kid() const { return kid_; }

    [[nodiscard]] boost::json::object jwk() const {
        boost::json::object o;
        if (alg_ == "RS256") {
            o["kty"] = "RSA";
            // RSA numbers go out at their natural length, without leading zero bytes: an exponent
            // of 65537 becomes the three bytes 01 00 01.
            o["n"] = platform::base64URLEncode(bn(OSSL_PKEY_PARAM_RSA_N, 0));
            o["e"] = platform::base64URLEncode(bn(OSSL_PKEY_PARAM_RSA_E, 0));
        } else {
            o["kty"] = "EC";
            o["crv"] = "P-256";
            // P-256 coordinates have a fixed width of 32 bytes. Without the padding, a coordinate
            // whose top byte is zero would come out as 31 bytes or fewer.
            o["x"] = platform::base64URLEncode(bn(OSSL_PKEY_PARAM_EC_PUB_X, 32));
            o["y"] = platform::base64URLEncode(bn(OSSL_PKEY_PARAM_EC_PUB_Y, 32));
        }
        o["kid"] = kid_;
        o["use"] = "sig";
        o["alg"] = alg_;
        return o;
    }

    // A compact token over `claims`; `headerAlg` overrides the header's "alg",
    // `moreHeader` adds to the header.
    [[nodiscard]] std::string sign(const boost::json::object& claims, std::string headerAlg = "",
                                   const boost::json::object& moreHeader = {}) const {
        // headerAlg changes only the text of the header. The signature is still made with the
        // key's own algorithm, so a token can claim one algorithm and carry another.
        boost::json::object header{{"alg", headerAlg.empty() ? alg_ : headerAlg}, {"typ", "JWT"}};
        // An empty kid leaves the member out of the header, while jwk() still writes it as an
        // empty string.
        if (!kid_.empty()) header["kid"] = kid_;
        // Merged last, so an entry named alg, typ or kid replaces the value set above.
        for (const auto& [k, v] : moreHeader) header[k] = v;
        std::string input = platform::base64URLEncode(boost::json::serialize(header)) + "." +
                            platform::base64URLEncode(boost::json::serialize(claims));
        return input + "." + platform::base64URLEncode(signature(input));
    }

private:
    // Takes ownership of `key`. The OpenSSL generators return null on failure, which turns into an
    // exception here, so a constructed object holds a key.
    SigningKey(EVP_PKEY* key, std::string alg, std::string kid)
        : key_(key, EVP_PKEY_free), alg_(std::move(alg)), kid_(std::move(kid)) {
        if (!key_) throw std::runtime_error("key generation failed");
    }

    // Reads one number of the key as big-endian bytes. A positive pad fixes the length and fills
    // with zeros on the left; 0 takes as many bytes as the number needs. OpenSSL allocates the
    // BIGNUM because b starts as null, so it is freed here.
    [[nodiscard]] std::string bn(const char* name, int pad) const {
        BIGNUM* b = nullptr;
        EVP_PKEY_get_bn_param(key_.get(), name, &b);
        std::string out(pad > 0 ? static_cast<std::size_t>(pad) : static_cast<std::size_t>(BN_num_bytes(b)), '\0');
        BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
        BN_free(b);
        return out;
    }

    [[nodiscard]] std::string signature(const std::string& input) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t len = 0;
        EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_.get());
        // With a null buffer this only reports the largest size the signature can have. The second
        // call signs and sets len to the real size, which for DER-encoded ECDSA may be smaller,
        // hence the resize.
        EVP_DigestSign(md.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size());
        std::string sig(len, '\0');
        EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
        sig.resize(len);
        if (alg_ == "RS256") return sig;
        // DER to the r||s form that JWS uses.
        const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
        ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
        // r and s each fill exactly 32 bytes, zero-padded on the left, so the result is 64 bytes
        // however long the DER form was.
        std::string raw(64, '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
        BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
        ECDSA_SIG_free(es);
        return raw;
    }

    // Copies of a SigningKey share one key, which is freed with the last of them.
    std::shared_ptr<EVP_PKEY> key_;
    std::string alg_;
    std::string kid_;
};

// An RS256 token whose "signature" is the PKCS #1 v1.5 block of its SHA-256
// hash, as long as a 2048-bit modulus: what a key of public exponent 1 takes
// for a signature, made without any private key.
inline std::string forgedForExponentOne(const boost::json::object& claims, std::string_view kid) {
    constexpr std::size_t kModulusBytes = 256;
    // The length is given because the bytes contain a zero, where construction from a plain C
    // string would stop.
    const std::string digestInfo("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
    boost::json::object header{{"alg", "RS256"}, {"kid", kid}};
    std::string input = platform::base64URLEncode(boost::json::serialize(header)) + "." +
                        platform::base64URLEncode(boost::json::serialize(claims));
    std::string t = digestInfo + platform::sha256(input);
    // With a 32-byte hash, t is 19 + 32 = 51 bytes, so the run of ff is 256 - 51 - 3 = 202 bytes
    // and the block is 2 + 202 + 1 + 51 = 256. The 3 covers the two leading bytes and the zero
    // before t.
    std::string block = std::string("\x00\x01", 2) + std::string(kModulusBytes - t.size() - 3, '\xff') + '\0' + t;
    return input + "." + platform::base64URLEncode(block);
}

}  // namespace tamsel::testing
