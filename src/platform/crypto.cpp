/*
 * Wraps OpenSSL for random bytes, digests and MACs, and carries its own hex and Base64 coding.
 * Binary results travel as std::string, so the raw digest feeds the hex form and random bytes feed
 * the URL-safe identifiers. The four Base64 functions share one encoder and one decoder, which
 * differ by alphabet and padding. Keyed hashing reuses a context per thread and falls back to a
 * one-shot call.
 */
#include "platform/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

namespace tamsel::platform {

std::string randomBytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
        // Without a working random source no identifier or secret is safe to hand out.
        std::abort();
    }
    return out;
}

std::string randomID(std::size_t n) { return base64URLEncode(randomBytes(n)); }

std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string hexEncode(std::string_view data) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    // The unsigned type matters: a negative char would index before the table. Byte 0x4F gives 4
    // and then f.
    for (unsigned char c : data) {
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    return out;
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

namespace {

// Fetching an algorithm goes through OpenSSL's provider store, under its
// locks, and costs more than the MAC of a short text: the algorithm is
// fetched once for the process and each thread keeps a context set to SHA-256,
// which takes each call's key anew.
struct MacContextFree {
    void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

EVP_MAC_CTX* threadHMACContext() {
    // If the fetch or the setup fails, the thread's context stays null for good and each MAC takes
    // the fallback in hmacSHA256.
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    thread_local std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx = [] {
        std::unique_ptr<EVP_MAC_CTX, MacContextFree> c(hmac ? EVP_MAC_CTX_new(hmac) : nullptr);
        char digest[] = "SHA256";
        // The length 0 tells OpenSSL to measure the string itself.
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
        if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
        return c;
    }();
    return ctx.get();
}

}  // namespace

std::string hmacSHA256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    // An empty key still has to be a key: a null pointer would mean "the previous one".
    static const unsigned char kNoKey = 0;
    const auto* k = key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
    EVP_MAC_CTX* ctx = threadHMACContext();
    // Initialising with a key starts a fresh MAC, dropping whatever an earlier failed call left in
    // the context; the null parameters keep the digest chosen at creation.
    if (ctx && EVP_MAC_init(ctx, k, key.size(), nullptr) == 1 &&
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
        EVP_MAC_final(ctx, out, &len, sizeof out) == 1)
        return std::string(reinterpret_cast<char*>(out), len);
    // The one-shot form builds its own context, so it does not depend on the thread's one; the
    // length is reset in case the failed attempt set it.
    len = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out, &len);
    return std::string(reinterpret_cast<char*>(out), len);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    // The comparison below reads the same number of bytes from both sides, so the sizes must agree
    // first.
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* alphabet, bool pad) {
    std::string out;
    // Rounds up to whole groups of four: 32 bytes reserve 44 characters, one more than the
    // unpadded form uses.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    // Three bytes make 24 bits, cut into four 6-bit indexes from the top down.
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        // The missing bytes count as zero bits: "A" (0x41) becomes 0x410000, whose top two indexes
        // are both 16, giving "QQ" and, when padded, "QQ==".
        unsigned v = byte(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Strict decoding: canonical trailing bits, padding exactly as the variant demands.
std::optional<std::string> decode(std::string_view text, const char* alphabet, bool padded) {
    int rev[256];
    for (int& r : rev) r = -1;
    // Characters outside the alphabet keep -1, which also rejects an '=' left in the middle or a
    // third one at the end.
    for (int k = 0; k < 64; ++k) rev[static_cast<unsigned char>(alphabet[k])] = k;
    std::size_t padCount = 0;
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        while (!text.empty() && text.back() == '=' && padCount < 2) {
            text.remove_suffix(1);
            ++padCount;
        }
    }
    // One leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    // Three characters in the last group need one '=', two need two, and a full group needs none.
    if (padded && padCount != (4 - text.size() % 4) % 4) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v = rev[static_cast<unsigned char>(ch)];
        if (v < 0) return std::nullopt;
        // Old high bits may shift out of the unsigned value unharmed, since no more than the
        // lowest 12 bits are ever pending.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // "QQ" leaves four zero bits and decodes to "A"; "QR" leaves 0001 and is refused, so each byte
    // string has a single accepted spelling per variant.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-canonical
    return out;
}

}  // namespace

std::string base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string base64URLEncode(std::string_view data) { return encode(data, kURL, false); }
std::optional<std::string> base64Decode(std::string_view text) { return decode(text, kStd, true); }
std::optional<std::string> base64URLDecode(std::string_view text) { return decode(text, kURL, false); }

}  // namespace tamsel::platform
