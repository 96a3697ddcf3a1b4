/*
 * Renders the page frame, the toast and the voucher dialog to strings and looks for pieces of
 * markup in them. Most checks only ask whether a fragment is present, which says nothing about its
 * place, so order is tested separately by comparing positions. What the frame contains depends on
 * the user, the active key and the token: anonymous pages get the redeem dialog, signed-in pages
 * get the logout form. The toast and dialog are also rendered alone, where their own markup can be
 * pinned more closely.
 */
#include "web/layout.hpp"

#include <gtest/gtest.h>

#include "auth/user.hpp"
#include "support.hpp"
#include "web/toast.hpp"
#include "web/vouchers.hpp"

namespace tamsel::web {
namespace {

using test::contains;

// Renders a whole page around a fixed body, so tests vary only the arguments that shape the frame.
// An empty optional stands for an anonymous visitor.
std::string page(std::string_view title, std::string_view active, std::string_view token,
                 const std::optional<NavUser>& user) {
    return test::renderToString([&](html::Writer& w) {
        Layout(w, title, active, token, user, [](html::Writer& b) { b.el("p", {}, "BODY"); });
    });
}

// Made of letters only, so it reads the same in every place it is written and the expected strings
// need no escaping of the token itself.
const std::string kToken(64, 'a');

TEST(Layout, AnonymousPageCarriesEmptyTokenRedeemButtonAndDialog) {
    auto html = page("Lessons", "lessons", "", std::nullopt);
    EXPECT_TRUE(html.starts_with(R"(<!doctype html><html lang="en"><head>)"));
    EXPECT_TRUE(contains(html, R"(<meta name="csrf-token" content="">)"));
    // The header value is JSON inside a double-quoted attribute, so its quotes must appear as
    // references. The browser turns them back before htmx parses the JSON.
    EXPECT_TRUE(contains(html, R"(<body hx-headers="{&#34;X-CSRF-Token&#34;:&#34;&#34;}">)"));
    EXPECT_TRUE(contains(html, R"(id="voucher-dialog-open" class="btn primary">Redeem code</button>)"));
    EXPECT_TRUE(contains(html, R"(<a class="btn secondary" href="/login">Log in</a>)"));
    EXPECT_TRUE(contains(html, R"(<script src="/static/js/voucher-dialog.js" defer></script>)"));
    EXPECT_FALSE(contains(html, "/logout"));
    // The dialog comes last, after the notice region.
    auto region = html.find(R"(<div id="toast-region" role="status" aria-live="polite"></div>)");
    auto dialog = html.find(R"(<dialog id="voucher-dialog")");
    // These checks must come before the comparisons: npos is the largest size_t, so a missing
    // dialog would otherwise satisfy region < dialog.
    ASSERT_NE(region, std::string::npos);
    ASSERT_NE(dialog, std::string::npos);
    EXPECT_LT(html.find("<main><p>BODY</p></main>"), region);
    EXPECT_LT(region, dialog);
    EXPECT_TRUE(html.ends_with("</dialog></body></html>"));
}

TEST(Layout, SignedInPageCarriesTheTokenInAllThreePlaces) {
    auto html = page("Profile", "profile", kToken, NavUser{"A", "Ada", false});
    EXPECT_TRUE(contains(html, R"(<meta name="csrf-token" content=")" + kToken + R"(">)"));
    EXPECT_TRUE(contains(html, R"(hx-headers="{&#34;X-CSRF-Token&#34;:&#34;)" + kToken + R"(&#34;}")"));
    // Logging out is an ordinary form post, which does not carry the htmx headers, so the token
    // has to travel in a hidden field as well.
    EXPECT_TRUE(contains(html, R"(<form method="post" action="/logout" style="display:flex">)"
                               R"(<input type="hidden" name="csrf_token" value=")" +
                                   kToken + R"(">)"));
    EXPECT_TRUE(contains(html, R"(<a class="avatar" href="/profile" title="Ada">A</a>)"));
    // The bare name also covers the script path, so this shows that neither the dialog nor its
    // script is sent to a signed-in user.
    EXPECT_FALSE(contains(html, "voucher-dialog"));
    EXPECT_FALSE(contains(html, "Redeem code"));
}

TEST(Layout, HeadLoadsAssetsAndSetsResponseHandling) {
    auto html = page("Lessons", "lessons", "", std::nullopt);
    // Order matters here. The htmx script has no defer, so it has run by the time the next
    // statement sets htmx.config. Within that setting, 204 comes before the wider 2xx and 3xx
    // pattern because htmx uses the first entry that matches. Error responses are swapped in too,
    // which htmx does not do by default.
    const char* inOrder[] = {
        R"(<meta charset="utf-8">)",
        R"(<title>Lessons · Tamsel</title>)",
        R"(href="/static/fonts/cantarell/Cantarell-Regular.woff2">)",
        R"(href="/static/fonts/cantarell/Cantarell-Bold.woff2">)",
        R"(<link rel="stylesheet" href="/static/css/app.css">)",
        R"(<link rel="stylesheet" href="/static/css/highlight.css">)",
        R"(<meta name="csrf-token")",
        R"(<script src="/static/htmx.js"></script>)",
        R"(htmx.config.responseHandling=[{code:"204",swap:false},{code:"[23]..",swap:true},{code:"[45]..",swap:true}];)",
        R"(<script src="/static/js/toast.js" defer></script>)",
        R"(<script src="/static/js/chapter-list.js" defer></script>)",
        R"(<script src="/static/js/voucher-dialog.js" defer></script>)",
        "</head>",
    };
    std::size_t at = 0;
    for (const char* piece : inOrder) {
        // Each search starts where the previous piece began, so a piece that appears only earlier
        // in the page counts as missing.
        auto found = html.find(piece, at);
        ASSERT_NE(found, std::string::npos) << piece;
        at = found;
    }
}

TEST(Layout, NavigationFollowsRoleAndActiveKey) {
    // One page is rendered per row; every string in present must occur in it and none in absent
    // may.
    struct Case {
        std::optional<NavUser> user;
        std::string_view active;
        std::vector<std::string_view> present;
        std::vector<std::string_view> absent;
    };
    const NavUser member{"M", "Mo", false};
    const NavUser admin{"A", "Al", true};
    // Admin links depend on the role alone: an anonymous visitor with the key "admin" gets neither
    // the links nor a highlighted entry. A key without a navigation entry, such as "profile" or
    // "nonsense", highlights nothing. Entries that are not current keep an empty class attribute,
    // which the expected strings include.
    const Case cases[] = {
        {member, "lessons", {R"(<a href="/" class="current">Lessons</a>)"}, {"/admin/lessons", "/admin/users"}},
        {admin,
         "admin",
         {R"(<a href="/" class="">Lessons</a>)", R"(<a href="/admin/lessons" class="current">Admin</a>)",
          R"(<a href="/admin/users" class="">Users</a>)"},
         {}},
        {admin, "admin-users", {R"(<a href="/admin/users" class="current">Users</a>)"}, {}},
        {admin, "profile", {}, {R"(class="current")"}},
        {admin, "nonsense", {}, {R"(class="current")"}},
        {std::nullopt, "admin", {R"(<a href="/" class="">Lessons</a>)"}, {"/admin/lessons", R"(class="current")"}},
    };
    for (const auto& c : cases) {
        auto html = page("T", c.active, "", c.user);
        for (auto p : c.present) EXPECT_TRUE(contains(html, p)) << c.active << ": " << p;
        for (auto a : c.absent) EXPECT_FALSE(contains(html, a)) << c.active << ": " << a;
    }
}

TEST(Layout, EscapesTitleAndDisplayName) {
    // The user is built by hand, so the initial can be a lone quote. That shows the avatar text is
    // escaped in its own right, separately from the display name in the title attribute.
    auto html = page("a<b & c", "lessons", "", NavUser{"\"", R"(Bob "the" <Builder>)", false});
    EXPECT_TRUE(contains(html, "<title>a&lt;b &amp; c · Tamsel</title>"));
    EXPECT_TRUE(contains(html, R"(title="Bob &#34;the&#34; &lt;Builder&gt;">&#34;</a>)"));
}

TEST(NavUserFrom, UpperCasesTheFirstCharacterAndCopiesTheRest) {
    // A null user gives an empty optional, the same value that makes Layout render an anonymous
    // page.
    EXPECT_FALSE(navUserFrom(nullptr));
    struct Case {
        std::string name;
        std::vector<std::string> groups;
        std::string initial;
        bool admin;
    };
    // The initial is a whole character, not a byte: the two bytes of é become É. An empty name
    // gives a question mark, and invalid UTF-8 gives the replacement character, three bytes long.
    // Only the initial is repaired; the display name keeps its original bytes. The admin group
    // counts wherever it stands in the list.
    const Case cases[] = {
        {"élodie", {"tamsel_member"}, "É", false},
        {"", {"tamsel_admin"}, "?", true},
        {"ada", {"tamsel_member", "tamsel_admin"}, "A", true},
        {"zoë", {"Tamsel_Admin"}, "Z", false},  // group names compare exactly
        {"\xff\xfe", {}, "\xef\xbf\xbd", false},
    };
    for (const auto& c : cases) {
        auth::User u{.Sub = "s", .Email = "", .DisplayName = c.name, .Groups = c.groups};
        auto nav = navUserFrom(&u);
        // Stops here if the result is empty, since the lines below dereference it.
        ASSERT_TRUE(nav);
        EXPECT_EQ(nav->Initial, c.initial) << c.name;
        EXPECT_EQ(nav->DisplayName, c.name);
        EXPECT_EQ(nav->IsAdmin, c.admin) << c.name;
    }
}

TEST(Toast, WritesTheExactOutOfBandMarkup) {
    // The id has to equal that of the notice region in Layout: htmx finds the target of an
    // out-of-band swap by id, and beforeend appends the toast after any already shown there.
    auto html = test::renderToString([](html::Writer& w) { Toast(w, "danger", "a <b> & c"); });
    EXPECT_EQ(html, R"(<div id="toast-region" hx-swap-oob="beforeend"><div class="toast danger" role="alert">)"
                    R"(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke-width="2">)"
                    R"(<circle cx="12" cy="12" r="9"></circle><path d="M9.5 9.5 14.5 14.5M14.5 9.5 9.5 14.5"></path>)"
                    R"(</svg>a &lt;b&gt; &amp; c</div></div>)");
}

TEST(Toast, IconFollowsTheKindExactly) {
    auto icon = [](std::string_view kind) {
        return test::renderToString([&](html::Writer& w) { toastIcon(w, kind); });
    };
    EXPECT_TRUE(contains(icon("warning"), R"(stroke-width="2"><path d="M12 3 2 21h20L12 3z">)"));
    EXPECT_TRUE(contains(icon("info"), R"(stroke-width="2.5"><path d="M20 6 9 17l-5-5">)"));
    // A kind with no icon of its own falls back to the check mark that info uses. The kind is
    // still written into the class attribute as given, so it has to be escaped, as the quote in
    // the next case shows.
    EXPECT_EQ(icon("Danger"), icon("info"));  // letter case counts
    auto odd = test::renderToString([](html::Writer& w) { Toast(w, "x\"y", "m"); });
    EXPECT_TRUE(contains(odd, R"(<div class="toast x&#34;y"><svg)"));
    // Only a refusal interrupts a screen reader; the region announces the rest.
    auto info = test::renderToString([](html::Writer& w) { Toast(w, "info", "m"); });
    // The svg follows directly after the class attribute, which proves that no role is written for
    // this kind; the danger toast above carries role="alert".
    EXPECT_TRUE(contains(info, R"(<div class="toast info"><svg)"));
    EXPECT_TRUE(contains(odd, R"(M20 6 9 17l-5-5)"));
}

TEST(VoucherDialog, HoldsThePlainRedeemFormWithTheHooksTheScriptUses) {
    auto html = test::renderToString([](html::Writer& w) { VoucherDialog(w); });
    EXPECT_TRUE(
        html.starts_with(R"(<dialog id="voucher-dialog" class="voucher-dialog" aria-labelledby="voucher-dialog-title">)"
                         R"(<form method="post" action="/vouchers/redeem">)"));
    EXPECT_TRUE(contains(html, R"(<h2 id="voucher-dialog-title">Redeem a voucher code</h2>)"));
    // The longer raw-string delimiter is needed because the style value ends in a parenthesis
    // followed by a quote, which would close a plain raw string early.
    EXPECT_TRUE(contains(html, R"~(<p id="voucher-dialog-error" style="color:var(--status-danger)" hidden>)~"));
    EXPECT_TRUE(contains(
        html, R"(<input type="text" name="code" required placeholder="XXXXX-XXXXX-XXXXX-XXXXX" class="mono">)"));
    EXPECT_TRUE(contains(html, R"(id="voucher-dialog-cancel")"));
    EXPECT_TRUE(contains(html, ">Unlock lesson</button>"));
    // VoucherDialog receives only the writer, so it has no token to put in a hidden field, unlike
    // the logout form in Layout.
    EXPECT_FALSE(contains(html, "csrf_token"));
}

}  // namespace
}  // namespace tamsel::web
