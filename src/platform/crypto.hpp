#pragma once
// Thin wrappers over OpenSSL 3 for the primitives the system needs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tamsel::platform {

// n bytes from the system's cryptographic random source.
std::string randomBytes(std::size_t n);
// n random bytes as unpadded URL-safe Base64 (32 -> 43 chars, 16 -> 22 chars).
std::string randomID(std::size_t n);

std::string sha256(std::string_view data);                            // raw 32 bytes
std::string sha256Hex(std::string_view data);                         // lower-case hex
std::string hmacSHA256(std::string_view key, std::string_view data);  // raw 32 bytes
// Constant-time comparison of equal-length secrets.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string base64Encode(std::string_view data);                    // standard, padded
std::string base64URLEncode(std::string_view data);                 // URL-safe, unpadded
std::optional<std::string> base64Decode(std::string_view text);     // standard, padded; strict
std::optional<std::string> base64URLDecode(std::string_view text);  // URL-safe, unpadded; strict

std::string hexEncode(std::string_view data);

}  // namespace tamsel::platform
