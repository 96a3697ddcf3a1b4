#pragma once
// The page shell every full page is written inside.

#include <optional>
#include <string>
#include <string_view>

#include "web/html.hpp"

namespace tamsel::auth {
struct User;
}

namespace tamsel::web {

// What the app bar shows of the signed-in user.
struct NavUser {
    std::string Initial;  // first character of the display name, upper-cased; "?" when empty
    std::string DisplayName;
    bool IsAdmin = false;
};

// None for an anonymous request.
std::optional<NavUser> navUserFrom(const auth::User* user);

// One whole HTML document around `body`. `active` names the navigation link
// marked current ("lessons", "admin", "admin-users"; any other key marks none);
// `csrfToken` is "" and `user` none for anonymous visitors, who also get the
// voucher dialog.
void Layout(html::Writer& w, std::string_view title, std::string_view active, std::string_view csrfToken,
            const std::optional<NavUser>& user, html::ChildrenRef body);

}  // namespace tamsel::web
