#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamsel::app {

// The identity provider chosen at start: "mock" or "oidc", compared exactly.
using AuthMode = std::string;
inline constexpr std::string_view AuthModeMock = "mock";
inline constexpr std::string_view AuthModeOIDC = "oidc";

struct Config {
    std::string DataDir;
    std::string ListenAddr;
    app::AuthMode AuthMode;
    std::int64_t MaxAttachmentBytes = 0;
    bool MirrorAllowPrivate = false;
    std::string MockAuthFile;
    std::string OIDCIssuerURL;
    std::string OIDCClientID;
    std::string OIDCClientSecret;
    std::string OIDCRedirectURL;
};

// Maps a variable name to its value; "" when unset or empty.
using Lookup = std::function<std::string(std::string_view name)>;

// Reads and validates the TAMSEL_* variables; the first failing rule's message.
platform::Result<Config> LoadConfig(const Lookup& lookup);

// The process environment as a Lookup.
std::string environmentLookup(std::string_view name);

}  // namespace tamsel::app
