#pragma once
// The administrator's user pages: everybody who has signed in, and the form
// that corrects one person's display name and e-mail address. Roles are not
// shown or edited: they come from the identity provider at each sign-in.

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "services/records.hpp"
#include "web/html.hpp"
#include "web/layout.hpp"
#include "web/page_pieces.hpp"

namespace tamsel::web {

// The users in the order given (by display name), each with an Edit link;
// the rows go through `sink` when one is given (web/page_pieces.hpp).
void AdminUsersPage(html::Writer& w, std::span<const services::User> users, std::string_view csrfToken,
                    const std::optional<NavUser>& nav, const PageSink& sink = {});

// Hands every user, in order, to `take` as they are read (services::UserService::Each).
using UserSource = std::function<platform::Result<void>(const std::function<void(services::User)>& take)>;

// The same page, each user written as `users` hands it over, so that no list
// of every user is held. A failed read is returned; what was written of the
// page until then is not an answer.
[[nodiscard]] platform::Result<void> AdminUsersPageFrom(html::Writer& w, const UserSource& users,
                                                        std::string_view csrfToken, const std::optional<NavUser>& nav,
                                                        const PageSink& sink = {});

// One user's form, saving itself through PATCH /admin/users/{id}.
void AdminUserEditPage(html::Writer& w, const services::User& user, std::string_view csrfToken,
                       const std::optional<NavUser>& nav);

}  // namespace tamsel::web
