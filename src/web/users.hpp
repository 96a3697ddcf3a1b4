#pragma once
// The administrator's user pages: everybody who has signed in, and the form
// that corrects one person's display name and e-mail address. Roles are not
// shown or edited: they come from the identity provider at each sign-in.

#include <optional>
#include <span>
#include <string_view>

#include "services/records.hpp"
#include "web/html.hpp"
#include "web/layout.hpp"

namespace tamsel::web {

// The users in the order given (by display name), each with an Edit link.
void AdminUsersPage(html::Writer& w, std::span<const services::User> users, std::string_view csrfToken,
                    const std::optional<NavUser>& nav);

// One user's form, saving itself through PATCH /admin/users/{id}.
void AdminUserEditPage(html::Writer& w, const services::User& user, std::string_view csrfToken,
                       const std::optional<NavUser>& nav);

}  // namespace tamsel::web
