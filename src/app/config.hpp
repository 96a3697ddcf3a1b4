#pragma once
#include <cstdint>
#include <functional>
#include <optional>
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

// The most bytes one file under the data directory can ever hold: the size of
// the file system it lies on (or, while it does not exist yet, the one of the
// nearest existing folder above it), and no more than the process may write
// into one file. nullopt when that cannot be told.
using StorageLimit = std::function<std::optional<std::int64_t>(std::string_view dataDir)>;
std::optional<std::int64_t> fileSystemLimit(std::string_view dataDir);

// Reads and validates the TAMSEL_* variables; the first failing rule's
// message. An attachment limit beyond what `storage` says the data directory
// can hold could never be served, so it stops the start too.
platform::Result<Config> LoadConfig(const Lookup& lookup, const StorageLimit& storage = fileSystemLimit);

// The process environment as a Lookup.
std::string environmentLookup(std::string_view name);

}  // namespace tamsel::app
