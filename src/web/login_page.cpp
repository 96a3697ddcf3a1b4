/*
 * Writes the whole sign-in document in one pass, from doctype to closing tags, with one small form
 * for each user. A form carries the user's Sub and the return path as hidden fields and posts them
 * to /login/mock, so pressing its button is all the input needed.
 */
#include "web/login_page.hpp"

#include "auth/mock_provider.hpp"

namespace tamsel::web {

void LoginPage(html::Writer& w, std::span<const auth::MockUser> users, std::string_view next) {
    w.raw(R"(<!doctype html><html lang="en"><head><meta charset="utf-8">)"
          R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"
          R"(<title>Log in · Tamsel</title><link rel="stylesheet" href="/static/css/app.css"></head>)"
          R"(<body><main><div class="login-card window"><div class="window-title"><h1>Log in</h1></div>)"
          R"~(<div class="window-body"><p style="color:var(--text-secondary)">)~"
          R"(Development mock login — pick a fixture user to sign in as.</p><div class="mock-user-list">)");
    // An empty span leaves an empty list, and the page is still complete.
    for (const auto& user : users) {
        w.raw(R"(<form method="post" action="/login/mock">)");
        w.empty("input", {{"type", "hidden"}, {"name", "sub"}, {"value", user.Sub}});
        w.empty("input", {{"type", "hidden"}, {"name", "next"}, {"value", next}});
        w.raw(R"(<div class="mock-user-row"><div>)");
        w.el("strong", {}, user.DisplayName);
        w.el("div", {{"class", "mono"}, {"style", "font-size:0.78rem;color:var(--text-secondary)"}}, user.Email);
        w.raw("</div>");
        // Every row's button reads "Log in"; its name says whom it signs in as.
        w.el("button", {{"type", "submit"}, {"class", "btn primary"}, {"aria-label", "Log in as " + user.DisplayName}},
             "Log in");
        // Closes the row and the form opened by raw calls above; the tags are balanced by hand, so
        // a change to one end needs the other.
        w.raw("</div></form>");
    }
    w.raw("</div></div></div></main></body></html>");
}

}  // namespace tamsel::web
