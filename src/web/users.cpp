/*
 * Writes the administrator's user list and the edit form for one user. The two list functions
 * share one path: the span version wraps its users in a source and hands over to
 * AdminUsersPageFrom, which writes a row as the source delivers a user. The table head waits for
 * the first user, so an empty source gets a sentence and no table. The list's Edit link and the
 * form's save address both come from userPath, so they escape the id alike.
 */
#include "web/users.hpp"

#include <optional>
#include <string>

#include "platform/links.hpp"
#include "platform/time.hpp"
#include "web/lesson_admin.hpp"

namespace tamsel::web {

namespace {

// Subjects are opaque texts of the identity provider: '/', '?', '#' and '%'
// included, so the id is escaped as one path segment.
std::string userPath(const services::User& user) { return platform::linkPath("/admin/users/", user.ID); }

// Four cells, matching the four headings that AdminUsersPageFrom writes; a column added here needs
// a heading there.
void userRow(html::Writer& w, const services::User& user) {
    w.raw("<tr>");
    w.el("td", {}, user.DisplayName);
    w.el("td", {{"class", "mono"}}, user.Email);
    w.el("td", {{"class", "mono"}}, platform::formatDate(user.CreatedAt));
    w.raw(R"(<td class="actions-cell">)");
    w.el("a", {{"href", userPath(user) + "/edit"}, {"class", "btn warning"}}, "Edit");
    w.raw("</td></tr>");
}

}  // namespace

void AdminUsersPage(html::Writer& w, std::span<const services::User> users, std::string_view csrfToken,
                    const std::optional<NavUser>& nav, const PageSink& sink) {
    // Captures only the view; the users stay with the caller, which is enough because the source
    // is used up before this function returns.
    auto each = [users](const std::function<void(services::User)>& take) -> platform::Result<void> {
        for (const auto& user : users) take(user);
        return {};
    };
    (void)AdminUsersPageFrom(w, each, csrfToken, nav, sink);  // a span is never short of a user
}

platform::Result<void> AdminUsersPageFrom(html::Writer& w, const UserSource& users, std::string_view csrfToken,
                                          const std::optional<NavUser>& nav, const PageSink& sink) {
    // Declared outside the callback so that the source's result survives it and can be returned
    // once Layout has closed the page.
    platform::Result<void> read;
    Layout(w, "Manage users", "admin-users", csrfToken, nav, [&](html::Writer& w) {
        w.raw(R"(<div class="window"><div class="window-title"><h1>Manage users</h1></div>)");
        // Whether there is anyone to show is known at the first user.
        std::optional<RowPieces> rows;
        read = users([&](services::User user) {
            if (!rows) {
                w.raw(R"(<div class="window-body flush" style="overflow-x:auto"><table class="admin-table"><thead><tr>)"
                      R"(<th>Display name</th><th>Email</th><th>Joined</th><th></th></tr></thead><tbody>)");
                // Created only after the table head is written, since the rows have to follow it.
                // From here on, a filled `rows` also means that the table is open.
                rows.emplace(w, sink);
            }
            userRow(rows->out(), user);
            rows->next();
        });
        // A read that fails before its first user ends up here too and gets the same sentence as
        // an empty list; only the returned result tells the two apart.
        if (!rows) {
            w.raw(
                R"~(<div class="window-body"><p style="color:var(--text-secondary)">No users have logged in yet.</p></div>)~");
        } else {
            // The rows must be finished before the closing tags are written, or the tags could not
            // follow the last row.
            rows->finish();
            w.raw("</tbody></table></div>");
        }
        w.raw("</div>");
    });
    return read;
}

void AdminUserEditPage(html::Writer& w, const services::User& user, std::string_view csrfToken,
                       const std::optional<NavUser>& nav) {
    Layout(w, "Edit " + user.DisplayName, "admin-users", csrfToken, nav, [&](html::Writer& w) {
        w.raw(R"(<div class="window"><div class="window-title" style="justify-content:space-between">)"
              R"(<h1>Edit user</h1><a href="/admin/users" class="btn secondary">Back to users</a></div>)"
              R"(<div class="window-body">)");
        // Saves one second after typing stops, or at once on a change event. The answer replaces
        // the element form-save-status whole, so it has to bring an element with that id again, or
        // the next save finds no target.
        w.open("form", {{"id", "admin-user-form"},
                        {"hx-patch", userPath(user)},
                        {"hx-target", "#form-save-status"},
                        {"hx-swap", "outerHTML"},
                        {"hx-trigger", "keyup changed delay:1s, change"}});
        SettingsStatus(w, std::nullopt);
        w.raw("<label>Display name ");
        w.empty("input", {{"type", "text"}, {"name", "displayName"}, {"value", user.DisplayName}});
        w.raw("</label> <label>Email ");
        w.empty("input", {{"type", "email"}, {"name", "email"}, {"value", user.Email}});
        w.raw("</label></form>");
        w.raw(R"(<p style="color:var(--text-secondary);font-size:0.85rem">Role/group membership isn't editable)"
              R"( here — it comes entirely from the identity provider's group membership.</p></div></div>)");
    });
}

}  // namespace tamsel::web
