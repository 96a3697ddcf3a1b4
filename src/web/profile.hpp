#pragma once
// The signed-in user's own page: the autosaving profile form and, for
// administrators, the panel of their personal access tokens.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/time.hpp"
#include "services/records.hpp"
#include "web/html.hpp"
#include "web/layout.hpp"
#include "web/page_pieces.hpp"

namespace tamsel::web {

// The profile form above, for administrators the token panel below; `now` is
// the time the token statuses are judged at. The token rows go through `sink`
// when one is given (web/page_pieces.hpp).
void ProfilePage(html::Writer& w, const services::User& user, bool isAdmin, std::span<const services::Token> tokens,
                 platform::Instant now, std::string_view csrfToken, const std::optional<NavUser>& nav,
                 const PageSink& sink = {});

// The "Profile" window with the role badge and the form that saves itself a
// second after the last key release (PATCH /profile).
void ProfileFormFragment(html::Writer& w, bool isAdmin, const services::User& user);

// "⛨ Admin" for administrators, "Student" for everyone else.
void RoleBadge(html::Writer& w, bool isAdmin);

// The token panel (id "token-section"): the tokens newest first, a revoke
// button for each one still usable at `now`, and the form that mints a token
// with an expiry date from tomorrow (server's local date) on. The rows go
// through `sink` when one is given.
void TokensSection(html::Writer& w, std::span<const services::Token> tokens, platform::Instant now,
                   const PageSink& sink = {});

// Revoked, else expired when its expiry lies before `now`, else active.
void TokenStatusBadge(html::Writer& w, const services::Token& token, platform::Instant now);

// What replaces the token panel right after a mint: the raw token, shown this
// once, and "Done", which asks for the panel again.
void TokenCreatedPanel(html::Writer& w, std::string_view rawToken);

// "2006-01-02 15:04" in UTC.
std::string minuteTime(platform::Instant t);

// The server's local calendar date after the one `now` falls on, "2006-01-02".
std::string localTomorrow(platform::Instant now);

}  // namespace tamsel::web
