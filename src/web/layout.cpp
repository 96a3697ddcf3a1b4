/*
 * Writes the shell around a full page, from head and app bar to the notice region, with the
 * content of the main element supplied by a callback. navUserFrom first reduces a signed-in user
 * to the few values the app bar shows, and an empty optional stands for an anonymous visitor. That
 * optional decides between avatar with logout and the redeem and login buttons, and whether the
 * voucher dialog and its script are written. Output goes to the writer in document order, so the
 * order of the calls is the order of the tags.
 */
#include "web/layout.hpp"

#include <utf8proc.h>

#include "auth/user.hpp"
#include "web/vouchers.hpp"

namespace tamsel::web {

namespace {

constexpr html::Literal kHead =
    R"(<meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1">)";
// Browsers fetch fonts in anonymous CORS mode, so a preload without crossorigin would not match
// that request and the font would be downloaded twice.
constexpr html::Literal kAssets =
    R"(<link rel="preload" as="font" type="font/woff2" crossorigin="anonymous" href="/static/fonts/cantarell/Cantarell-Regular.woff2">)"
    R"(<link rel="preload" as="font" type="font/woff2" crossorigin="anonymous" href="/static/fonts/cantarell/Cantarell-Bold.woff2">)"
    R"(<link rel="stylesheet" href="/static/css/app.css"><link rel="stylesheet" href="/static/css/highlight.css">)";
// htmx's response handling: 204 leaves the page alone, and error statuses are
// swapped like successes so that plain-text errors and refusal notices appear
// where the result would have gone.
constexpr html::Literal kScripts =
    R"(<script src="/static/htmx.js"></script>)"
    R"(<script>htmx.config.responseHandling=[{code:"204",swap:false},{code:"[23]..",swap:true},{code:"[45]..",swap:true}];</script>)"
    R"(<script src="/static/js/toast.js" defer></script><script src="/static/js/chapter-list.js" defer></script>)"
    R"(<script src="/static/js/swap-focus.js" defer></script><script src="/static/js/csrf-refresh.js" defer></script>)";

void navLink(html::Writer& w, html::Literal href, std::string_view key, std::string_view active,
             std::string_view label) {
    w.el("a", {{"href", href.text}, {"class", key == active ? "current" : ""}}, label);
}

// The first code point, upper-cased by the simple case mapping; an invalid
// first byte shows as U+FFFD.
std::string initialOf(std::string_view name) {
    if (name.empty()) return "?";
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
                              static_cast<utf8proc_ssize_t>(name.size()), &cp);
    // A negative n means the bytes did not decode. Otherwise "élise" yields U+00E9, which becomes
    // U+00C9 and is encoded below as two bytes; a character without an upper case stays as it is.
    cp = n < 0 ? 0xFFFD : utf8proc_toupper(cp);
    // Four bytes hold any code point in UTF-8. No terminator is written, so len has to bound the
    // string.
    utf8proc_uint8_t buf[4];
    auto len = utf8proc_encode_char(cp, buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
}

}  // namespace

std::optional<NavUser> navUserFrom(const auth::User* user) {
    if (!user) return std::nullopt;
    return NavUser{initialOf(user->DisplayName), user->DisplayName, user->IsAdmin()};
}

void Layout(html::Writer& w, std::string_view title, std::string_view active, std::string_view csrfToken,
            const std::optional<NavUser>& user, html::ChildrenRef body) {
    w.raw(R"(<!doctype html><html lang="en"><head>)").raw(kHead);
    w.open("title").text(title).raw(" · Tamsel").close("title");
    w.raw(kAssets);
    w.empty("meta", {{"name", "csrf-token"}, {"content", csrfToken}});
    w.raw(kScripts);
    // Deferred, so it runs only after the dialog at the end of the body has been parsed.
    if (!user) w.raw(R"(<script src="/static/js/voucher-dialog.js" defer></script>)");
    w.raw("</head>");

    // htmx elements inherit hx-headers from their ancestors, so requests made inside the body
    // carry the token. For the token abc the value is {"X-CSRF-Token":"abc"}.
    std::string headers = R"({"X-CSRF-Token":")" + std::string(csrfToken) + R"("})";
    w.open("body", {{"hx-headers", headers}});
    w.raw(R"(<header class="appbar"><div class="appbar-inner"><a class="brand" href="/">Orvelle | Tamsel</a>)"
          R"(<div class="spacer"></div><nav>)");
    navLink(w, "/", "lessons", active, "Lessons");
    if (user && user->IsAdmin) {
        navLink(w, "/admin/lessons", "admin", active, "Admin");
        navLink(w, "/admin/users", "admin-users", active, "Users");
    }
    w.raw("</nav>");
    if (user) {
        w.el("a", {{"class", "avatar"}, {"href", "/profile"}, {"title", user->DisplayName}}, user->Initial);
        w.raw(R"(<form method="post" action="/logout" style="display:flex">)");
        // The browser submits this form itself and ignores hx-headers, so the token has to travel
        // as a field.
        w.empty("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", csrfToken}});
        w.raw(R"(<button type="submit" class="btn secondary">Log out</button></form>)");
    } else {
        w.raw(R"(<button type="button" id="voucher-dialog-open" class="btn primary">Redeem code</button>)"
              R"(<a class="btn secondary" href="/login">Log in</a>)");
    }
    w.raw("</div></header>");
    w.el("main", {}, body);
    // Notices are announced as they arrive; a refusal interrupts (Toast marks it an alert).
    w.raw(R"(<div id="toast-region" role="status" aria-live="polite"></div>)");
    if (!user) VoucherDialog(w);
    w.raw("</body></html>");
}

}  // namespace tamsel::web
