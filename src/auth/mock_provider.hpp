#pragma once
// Development sign-in without an outside identity provider: a JSON file names
// fixed users, and a sign-in issues and at once verifies an HS256 token for the
// chosen one. The token never leaves the server.

#include <string>
#include <string_view>
#include <vector>

#include "auth/user.hpp"
#include "platform/error.hpp"
#include "platform/time.hpp"

namespace tamsel::auth {

// One entry of the users file: keys "sub", "email", "displayName", "groups".
struct MockUser {
    std::string Sub;
    std::string Email;
    std::string DisplayName;
    std::vector<std::string> Groups;
};

class MockProvider {
public:
    // The users as the file listed them, in file order.
    [[nodiscard]] const std::vector<MockUser>& Users() const { return users_; }

    // A token for the first listed user whose Sub equals `sub` byte for byte,
    // valid for one hour; "unknown mock user \"<sub>\"" (quoted as platform::quote does) when none is listed.
    [[nodiscard]] platform::Result<std::string> IssueToken(std::string_view sub) const;

    // The identity in a token this provider issued; failures read
    // "verify mock token: ...".
    [[nodiscard]] platform::Result<User> Verify(std::string_view token) const;

private:
    friend platform::Result<MockProvider> NewMockProvider(std::string_view path, platform::Clock clock);
    MockProvider(std::vector<MockUser> users, platform::Clock clock);

    std::vector<MockUser> users_;
    std::string key_;  // drawn at random per process
    platform::Clock clock_;
};

// Reads the users file ("read mock auth file: ..." / "parse mock auth file: ...")
// and logs "loaded mock auth fixture" with "path" and "users".
platform::Result<MockProvider> NewMockProvider(std::string_view path, platform::Clock clock = {});

}  // namespace tamsel::auth
