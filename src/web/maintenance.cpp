/*
 * Draws the maintenance page and its cards from counts handed in; nothing is counted or deleted
 * here. Each public card function fills a Card with fixed texts and passes it to card, which
 * writes the shared markup. The page places both cards in the layout, and a card drawn alone can
 * take the place of the one already on the page.
 */
#include "web/maintenance.hpp"

#include <string>

#include "web/frame.hpp"

namespace tamsel::web {

namespace {

// Filled by position, so swapping two fields still compiles. target must be "#" followed by id, as
// in "#maintenance-tags" for "maintenance-tags".
struct Card {
    html::Literal id;
    html::Literal heading;
    html::Literal explanation;
    html::Literal route;
    html::Literal target;
    html::Literal button;
};

void card(html::Writer& w, const Card& c, std::int64_t count, const std::string& question) {
    w.open("div", {{"class", "window"}, {"id", c.id.text}});
    w.raw(R"(<div class="window-title"><h2>)").raw(c.heading).raw(R"(</h2></div><div class="window-body"><p>)");
    w.raw(c.explanation).raw(" <strong>").text(count).raw(" to remove.</strong></p><div class=\"row\">");
    // The outerHTML swap replaces the whole card, button included, so the answer must bring an
    // element with the same id or the next click finds no target.
    w.el("button",
         {{"type", "button"},
          {"class", "btn destructive"},
          {"hx-post", c.route.text},
          {"hx-target", c.target.text},
          {"hx-swap", "outerHTML"},
          {"hx-confirm", question},
          html::flag("disabled", count == 0)},
         c.button.text);
    w.raw("</div></div></div>");
}

}  // namespace

void MaintenancePage(html::Writer& w, std::int64_t unusedTags, std::int64_t revoked, std::string_view csrfToken,
                     const std::optional<NavUser>& nav) {
    Layout(w, "Maintenance", "admin", csrfToken, nav, [&](html::Writer& w) {
        w.raw(R"(<div class="window"><div class="window-title"><h1>Maintenance</h1></div><div class="window-body">)"
              R"~(<p style="color:var(--text-secondary)">Ad-hoc cleanup functions. Each one shows how many rows it)~"
              R"( would remove and asks for confirmation first.</p></div></div>)");
        UnusedTagsCard(w, unusedTags);
        w.raw(" ");
        RevokedCard(w, revoked);
    });
}

// The question keeps the count from the time of drawing: 3 gives "Remove 3 unused tag(s)?" even if
// the number changes before the click.
void UnusedTagsCard(html::Writer& w, std::int64_t count) {
    card(w,
         {"maintenance-tags", "Unused tags", "Tags that no lesson uses any more.", "/admin/maintenance/tags",
          "#maintenance-tags", "Remove unused tags"},
         count, "Remove " + itoa(count) + " unused tag(s)?");
}

void RevokedCard(html::Writer& w, std::int64_t count) {
    card(w,
         {"maintenance-revoked", "Revoked tokens and vouchers",
          "Revoked personal access tokens (of every admin) and revoked voucher codes. They can no longer be used, so "
          "removing them only tidies the lists. Expired ones that were never revoked are kept.",
          "/admin/maintenance/revoked", "#maintenance-revoked", "Remove revoked tokens and vouchers"},
         count, "Permanently remove " + itoa(count) + " revoked token(s) and voucher(s)?");
}

}  // namespace tamsel::web
