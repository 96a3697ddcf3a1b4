#pragma once
// The development sign-in page: a document of its own (no page shell, no
// scripts, no CSRF token) listing the users of the development users file.

#include <span>
#include <string_view>

#include "web/html.hpp"

namespace tamsel::auth {
struct MockUser;
}

namespace tamsel::web {

// `next` is the already-safe path to return to after signing in.
void LoginPage(html::Writer& w, std::span<const auth::MockUser> users, std::string_view next);

}  // namespace tamsel::web
