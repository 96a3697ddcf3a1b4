// User administration: the list of everybody who has signed in and the
// autosaving correction of one person's name and address. A sign-in writes
// the identity provider's values over such an edit.

#include <string>

#include "auth/user.hpp"
#include "services/user.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/layout.hpp"
#include "web/lesson_admin.hpp"
#include "web/users.hpp"

namespace tamsel::web {

void Handlers::HandleAdminUsers(http::Request& req, http::Response& res) const {
    const auto* admin = requireAdmin(req, res);
    if (!admin) return;
    // The users go from the database into the body a piece at a time.
    auto each = [this](const std::function<void(services::User)>& take) { return Users.Each(take); };
    renderStreamed(res, req, "failed to list users", [&](html::Writer& w) {
        return AdminUsersPageFrom(w, each, csrfTokenFor(req), navUserFrom(admin), intoBody(res));
    });
}

void Handlers::HandleAdminUserEditPage(http::Request& req, http::Response& res) const {
    const auto* admin = requireAdmin(req, res);
    if (!admin) return;
    auto user = Users.Get(req.pathValue("id"));
    if (!user) return answerError(res, req, "failed to load user", user.error());
    render(res, [&](html::Writer& w) { AdminUserEditPage(w, *user, csrfTokenFor(req), navUserFrom(admin)); });
}

void Handlers::HandleAdminUserUpdate(http::Request& req, http::Response& res) const {
    if (!requireAdmin(req, res)) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    // The form always sends both fields; whatever is missing is saved as empty.
    auto displayName = req.formValue("displayName");
    auto email = req.formValue("email");
    auto updated = Users.UpdateProfile(req.pathValue("id"), email, displayName);
    if (!updated) return answerError(res, req, "failed to save user", updated.error());
    answerAutosave(res, updated->changed);
}

}  // namespace tamsel::web
