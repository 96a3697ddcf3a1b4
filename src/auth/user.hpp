#pragma once
// The identity record a sign-in yields, and the role rules read from its groups.

#include <string>
#include <string_view>
#include <vector>

namespace tamsel::auth {

inline constexpr std::string_view AdminGroup = "tamsel_admin";
inline constexpr std::string_view MemberGroup = "tamsel_member";

struct User {
    std::string Sub;  // subject at the identity provider; also the stored user's id
    std::string Email;
    std::string DisplayName;
    std::vector<std::string> Groups;  // in the provider's order

    // Group names compare byte for byte: "Tamsel_Admin" is not an administrator.
    [[nodiscard]] bool IsAdmin() const;
    [[nodiscard]] bool IsMember() const;
    // Admitted to sign in at all.
    [[nodiscard]] bool Authorized() const;
};

}  // namespace tamsel::auth
