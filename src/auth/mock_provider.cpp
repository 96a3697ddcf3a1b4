/*
 * Loads a fixed list of users from a JSON file, then signs and checks HS256 tokens for them. The
 * factory reads and decodes the whole file before it constructs a provider, so a bad file yields
 * an error and no provider. IssueToken turns a listed user into claims and signs them; Verify
 * undoes this with the same key and clock. File entries and token claims are decoded through one
 * shared field table, so the claim names written here must stay equal to the keys in that table.
 */
#include "auth/mock_provider.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "auth/json_fields.hpp"
#include "auth/jwt.hpp"
#include "platform/json_read.hpp"
#include "platform/crypto.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"

namespace tamsel::auth {
namespace {

using platform::Error;
using platform::fail;
using platform::Result;
namespace json = boost::json;

constexpr std::size_t kKeyBytes = 29;
constexpr std::chrono::seconds kTokenLifetime{3600};

std::string osError(std::string_view op, std::string_view path, int err) {
    return std::string(op) + " " + std::string(path) + ": " + platform::toLowerASCII(std::strerror(err));
}

Result<std::string> readFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(osError("open", path, errno));
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal arrived before any byte was read, so nothing is lost by asking again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno before the message is built.
            int err = errno;
            ::close(fd);
            return fail(osError("read", path, err));
        }
        // Zero bytes mean end of file. An empty file therefore leaves here as empty text, and what
        // becomes of it is up to the JSON parser.
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The four identity keys, shared by the users file and the token claims.
template <class Record>
Result<void> decodeIdentity(const json::object& o, Record& u) {
    Error err;
    // Each entry ties a key to a member of u, so Record needs Sub, Email, DisplayName and Groups
    // under these names; MockUser and User both fit.
    const platform::JSONField fields[] = {stringField("sub", u.Sub, err), stringField("email", u.Email, err),
                                          stringField("displayName", u.DisplayName, err),
                                          stringListField("groups", u.Groups, err)};
    return decodeFields(o, fields, err);
}

Result<MockUser> decodeUser(const json::value& v) {
    MockUser u;
    // A null entry is no error: it becomes a user with empty fields and keeps its place in the
    // list.
    if (v.is_null()) return u;
    if (!v.is_object()) return fail("cannot decode a user from " + std::string(jsonKind(v)));
    TRY(decodeIdentity(v.as_object(), u));
    return u;
}

Result<std::vector<MockUser>> decodeUsers(std::string_view text) {
    boost::system::error_code ec;
    json::value doc = platform::parseOutsideJSON(text, ec);
    if (ec) return fail("invalid JSON: " + platform::jsonErrorText(ec));
    std::vector<MockUser> users;
    if (doc.is_null()) return users;
    if (!doc.is_array()) return fail("cannot decode a list of users from " + std::string(jsonKind(doc)));
    for (const auto& entry : doc.as_array()) {
        // The first entry that fails to decode fails the whole list.
        auto u = TRY(decodeUser(entry));
        users.push_back(std::move(u));
    }
    return users;
}

// The claims in the order the token carries them.
json::object mockClaims(const MockUser& u, platform::Instant now) {
    json::object claims;
    claims["email"] = u.Email;
    claims["displayName"] = u.DisplayName;
    if (u.Groups.empty()) {
        claims["groups"] = nullptr;
    } else {
        json::array groups;
        for (const auto& g : u.Groups) groups.emplace_back(g);
        claims["groups"] = std::move(groups);
    }
    if (!u.Sub.empty()) claims["sub"] = u.Sub;
    // Both times come from the one now passed in, so they lie exactly kTokenLifetime apart.
    claims["exp"] = (now + kTokenLifetime).time_since_epoch().count();
    claims["iat"] = now.time_since_epoch().count();
    return claims;
}

}  // namespace

// The key is drawn here, so a token verifies only with the provider that issued it, not with
// another one or after a restart.
MockProvider::MockProvider(std::vector<MockUser> users, platform::Clock clock)
    : users_(std::move(users)), key_(platform::randomBytes(kKeyBytes)), clock_(std::move(clock)) {}

Result<MockProvider> NewMockProvider(std::string_view path, platform::Clock clock) {
    auto text = TRY_WRAP("read mock auth file", readFile(std::string(path)));
    auto users = TRY_WRAP("parse mock auth file", decodeUsers(text));
    platform::log::info("loaded mock auth fixture", {{"path", path}, {"users", users.size()}});
    return MockProvider(std::move(users), std::move(clock));
}

Result<std::string> MockProvider::IssueToken(std::string_view sub) const {
    auto it = std::ranges::find(users_, sub, &MockUser::Sub);
    if (it == users_.end()) return fail("unknown mock user " + platform::quote(sub));
    return jwt::signHS256(key_, mockClaims(*it, clock_.now()));
}

Result<User> MockProvider::Verify(std::string_view token) const {
    // The lambda is called on the spot: each TRY inside returns from it, and the one wrap around
    // it gives all of them the same prefix.
    auto verified = TRY_WRAP("verify mock token", [&]() -> Result<User> {
        auto t = TRY(jwt::parse(token));
        TRY(jwt::verifyHS256(key_, t));
        TRY(jwt::checkTimeClaims(t.claims, clock_.now()));
        User u;
        TRY(decodeIdentity(t.claims, u));
        return u;
    }());
    return verified;
}

}  // namespace tamsel::auth
