// The own profile (every signed-in user) and the personal access tokens of an
// administrator. Tokens are the REST API's credentials, and every accepted
// token acts with administrator authority, so only administrators mint them.

#include <chrono>
#include <cstdint>
#include <string>

#include "auth/user.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "services/token.hpp"
#include "services/user.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/layout.hpp"
#include "web/lesson_admin.hpp"
#include "web/profile.hpp"

namespace tamsel::web {

namespace {

platform::Instant now() { return platform::Clock{}.now(); }

}  // namespace

void Handlers::HandleProfilePage(http::Request& req, http::Response& res) const {
    const auto* user = requireLogin(req, res);
    if (!user) return;
    auto stored = Users.Get(user->Sub);
    if (!stored) return serverError(res, req, "failed to load profile", stored.error());
    bool admin = user->IsAdmin();
    std::vector<services::Token> tokens;
    if (admin) {
        auto listed = Tokens.List(user->Sub);
        if (!listed) return serverError(res, req, "failed to load tokens", listed.error());
        tokens = std::move(*listed);
    }
    render(res, [&](html::Writer& w) {
        // A list of every token goes into the body a piece at a time.
        ProfilePage(w, *stored, admin, tokens, now(), csrfTokenFor(req), navUserFrom(user), intoBody(res));
    });
}

void Handlers::HandleProfileUpdate(http::Request& req, http::Response& res) const {
    const auto* user = requireLogin(req, res);
    if (!user) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    // The form always sends both fields; whatever is missing is saved as empty.
    auto displayName = req.formValue("displayName");
    auto email = req.formValue("email");
    auto updated = Users.UpdateProfile(user->Sub, email, displayName);
    if (!updated) return serverError(res, req, "failed to save profile", updated.error());
    answerAutosave(res, updated->changed);
}

void Handlers::HandleProfileTokensList(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    auto tokens = Tokens.List(user->Sub);
    if (!tokens) return serverError(res, req, "failed to load tokens", tokens.error());
    render(res, [&](html::Writer& w) { TokensSection(w, *tokens, now(), intoBody(res)); });
}

void Handlers::HandleProfileTokenCreate(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    auto day = platform::parseDate(req.formValue("expiresAt"));
    if (!day) return res.error(400, "invalid expiration date");
    // The token lasts to the end of the chosen day in UTC, so today still counts.
    auto expiresAt = platform::endOfDay(*day);
    if (expiresAt <= now()) return res.error(400, "expiration date must be in the future");
    auto minted = Tokens.Create(user->Sub, expiresAt);
    if (!minted) return serverError(res, req, "failed to create token", minted.error());
    render(res, [&](html::Writer& w) { TokenCreatedPanel(w, minted->raw); });
}

void Handlers::HandleProfileTokenRevoke(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    auto id = platform::parseInt64(req.pathValue("id"));
    if (!id) return notFound(res);
    if (auto r = Tokens.Revoke(*id, user->Sub); !r) return serverError(res, req, "failed to revoke token", r.error());
    auto tokens = Tokens.List(user->Sub);
    if (!tokens) return serverError(res, req, "failed to load tokens", tokens.error());
    render(res, [&](html::Writer& w) { TokensSection(w, *tokens, now(), intoBody(res)); });
}

}  // namespace tamsel::web
