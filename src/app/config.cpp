/*
 * Turns environment variables into a validated Config. LoadConfig takes its variable source and
 * its storage probe as functions, so both can be replaced, and returns at the first rule that
 * fails. fileSystemLimit is the default probe and supplies the upper bound for the attachment
 * size.
 */
#include "app/config.hpp"

#include <sys/resource.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "platform/strings.hpp"

namespace tamsel::app {

using platform::fail;
using platform::quote;

std::string environmentLookup(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    // getenv returns null for an unset variable, which must not reach std::string; unset and empty
    // look the same to callers.
    return v ? v : "";
}

std::optional<std::int64_t> fileSystemLimit(std::string_view dataDir) {
    std::error_code ec;
    // Made absolute so that the walk upwards has parents to visit; it ends at the root at the
    // latest.
    auto dir = std::filesystem::absolute(std::filesystem::path(dataDir), ec);
    if (ec) return std::nullopt;
    while (!std::filesystem::exists(dir, ec) && dir.has_relative_path()) dir = dir.parent_path();
    struct statvfs fs {};
    if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
    // statvfs counts f_blocks in units of f_frsize; f_bsize stands in when that is zero.
    const auto blockSize = static_cast<std::int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    const auto blocks = static_cast<std::int64_t>(fs.f_blocks);
    std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    // Dividing first avoids overflow in the product. 1000 blocks of 4096 bytes give 4096000; a
    // product too large for 64 bits leaves the maximum in place.
    if (blockSize > 0 && blocks <= limit / blockSize) limit = blocks * blockSize;
    struct rlimit fileSize {};
    // The process's own file size limit can only lower the result.
    if (::getrlimit(RLIMIT_FSIZE, &fileSize) == 0 && fileSize.rlim_cur != RLIM_INFINITY &&
        fileSize.rlim_cur < static_cast<rlim_t>(limit))
        limit = static_cast<std::int64_t>(fileSize.rlim_cur);
    return limit;
}

platform::Result<Config> LoadConfig(const Lookup& lookup, const StorageLimit& storage) {
    Config cfg;
    cfg.DataDir = lookup("TAMSEL_DATA_DIR");
    cfg.ListenAddr = lookup("TAMSEL_LISTEN_ADDR");
    cfg.AuthMode = lookup("TAMSEL_AUTH_MODE");

    if (cfg.DataDir.empty()) return fail("TAMSEL_DATA_DIR is required");
    if (cfg.ListenAddr.empty()) cfg.ListenAddr = ":8080";

    cfg.MaxAttachmentBytes = 52428800;
    if (std::string raw = lookup("TAMSEL_MAX_ATTACHMENT_BYTES"); !raw.empty()) {
        auto n = platform::parseInt64(raw);
        if (!n || *n < 1)
            return fail("TAMSEL_MAX_ATTACHMENT_BYTES must be a positive number of bytes, got " + quote(raw));
        cfg.MaxAttachmentBytes = *n;
        // Only a value set explicitly is compared with the storage limit. An empty storage
        // function or an unknown limit skips the comparison, and a value equal to the limit
        // passes.
        if (auto most = storage ? storage(cfg.DataDir) : std::nullopt; most && *n > *most)
            return fail("TAMSEL_MAX_ATTACHMENT_BYTES is more than the file system of TAMSEL_DATA_DIR can hold (" +
                        std::to_string(*most) + " bytes), got " + quote(raw));
    }

    if (std::string raw = lookup("TAMSEL_MIRROR_ALLOW_PRIVATE"); !raw.empty()) {
        auto b = platform::parseBool(raw);
        if (!b) return fail("TAMSEL_MIRROR_ALLOW_PRIVATE must be a boolean, got " + quote(raw));
        cfg.MirrorAllowPrivate = *b;
    }

    // Only the chosen mode's variables are read, so settings left over for the other mode cannot
    // stop the start.
    if (cfg.AuthMode == AuthModeMock) {
        cfg.MockAuthFile = lookup("TAMSEL_MOCK_AUTH_FILE");
        if (cfg.MockAuthFile.empty()) return fail("TAMSEL_MOCK_AUTH_FILE is required when TAMSEL_AUTH_MODE=mock");
    } else if (cfg.AuthMode == AuthModeOIDC) {
        cfg.OIDCIssuerURL = lookup("TAMSEL_OIDC_ISSUER_URL");
        cfg.OIDCClientID = lookup("TAMSEL_OIDC_CLIENT_ID");
        cfg.OIDCClientSecret = lookup("TAMSEL_OIDC_CLIENT_SECRET");
        cfg.OIDCRedirectURL = lookup("TAMSEL_OIDC_REDIRECT_URL");
        if (cfg.OIDCIssuerURL.empty() || cfg.OIDCClientID.empty() || cfg.OIDCClientSecret.empty() ||
            cfg.OIDCRedirectURL.empty())
            return fail(
                "TAMSEL_OIDC_ISSUER_URL, TAMSEL_OIDC_CLIENT_ID, TAMSEL_OIDC_CLIENT_SECRET and "
                "TAMSEL_OIDC_REDIRECT_URL are all required when TAMSEL_AUTH_MODE=oidc");
    } else {
        return fail("TAMSEL_AUTH_MODE must be " + quote(AuthModeOIDC) + " or " + quote(AuthModeMock) + ", got " +
                    quote(cfg.AuthMode));
    }
    return cfg;
}

}  // namespace tamsel::app
