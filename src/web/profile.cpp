/*
 * Writes the profile page: a form that saves itself and, for administrators, a panel of access
 * tokens. The panel is replaced as a whole: minting swaps in the panel with the raw token, its
 * "Done" button fetches the list again, and revoking answers with a fresh list. Each of these
 * therefore has to carry the id "token-section", or the next swap would find no target. Token rows
 * may leave through a sink while the page is still being written, so markup has to be written
 * strictly in page order. The caller passes in the current time, which keeps the statuses and
 * buttons of one page judged at the same moment.
 */
#include "web/profile.hpp"

#include <chrono>
#include <ctime>

#include "web/frame.hpp"
#include "web/lesson_admin.hpp"

namespace tamsel::web {

namespace {

// Usable: neither revoked nor past its expiry.
bool revocable(const services::Token& token, platform::Instant now) {
    // The comparison is strict, so a token whose expiry equals `now` gets no revoke button.
    return !token.RevokedAt && token.ExpiresAt > now;
}

void tokenRow(html::Writer& w, const services::Token& token, platform::Instant now) {
    w.raw("<tr>");
    w.el("td", {{"class", "mono"}}, minuteTime(token.CreatedAt));
    w.el("td", {{"class", "mono"}}, minuteTime(token.ExpiresAt));
    w.raw("<td>");
    TokenStatusBadge(w, token, now);
    w.raw(R"(</td><td class="actions-cell">)");
    // Only the button is conditional. The cell around it is written for every token, so each row
    // keeps the four columns of the table head.
    if (revocable(token, now)) {
        w.el("button",
             {{"type", "button"},
              {"class", "btn destructive"},
              {"hx-post", platform::linkPath("/profile/tokens/", token.ID, "/revoke")},
              {"hx-confirm", "Revoke this token? This is immediate and can't be undone."},
              {"hx-target", "#token-section"},
              {"hx-swap", "outerHTML"}},
             "Revoke");
    }
    w.raw("</td></tr>");
}

}  // namespace

std::string minuteTime(platform::Instant t) {
    auto text = platform::formatRFC3339(t);  // 2006-01-02T15:04:05Z
    // Cuts the fixed-width text by position: characters 0 to 9 are the date, 10 is the "T", and 11
    // to 15 are hours and minutes. "2006-01-02T15:04:05Z" becomes "2006-01-02 15:04", dropping the
    // seconds and the zone mark.
    return text.substr(0, 10) + " " + text.substr(11, 5);
}

std::string localTomorrow(platform::Instant now) {
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    // Fills the caller's own struct, unlike localtime, whose shared result another thread could
    // overwrite.
    localtime_r(&secs, &local);
    // tm counts years from 1900 and months from 0, while chrono uses the calendar's own numbers:
    // 124 and 11 become 2024 and December.
    std::chrono::year_month_day today{std::chrono::year{local.tm_year + 1900},
                                      std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                      std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
    // The day is added to a count of days rather than to the day field, so month and year ends
    // carry over: local 2024-12-31 gives 2025-01-01. Adding 24 hours to `now` instead could miss
    // the next local date when the clocks change.
    return platform::formatDate(platform::Instant(std::chrono::sys_days(today) + std::chrono::days(1)));
}

// `tokens` and `sink` matter only when `isAdmin` is true; for anyone else the whole page stays in
// the writer. With a sink, the first thing handed over is all that the writer holds by then, the
// profile form included.
void ProfilePage(html::Writer& w, const services::User& user, bool isAdmin, std::span<const services::Token> tokens,
                 platform::Instant now, std::string_view csrfToken, const std::optional<NavUser>& nav,
                 const PageSink& sink) {
    Layout(w, "Profile", "profile", csrfToken, nav, [&](html::Writer& w) {
        ProfileFormFragment(w, isAdmin, user);
        w.raw(" ");
        if (isAdmin) TokensSection(w, tokens, now, sink);
    });
}

void ProfileFormFragment(html::Writer& w, bool isAdmin, const services::User& user) {
    w.raw(R"(<div class="window"><div class="window-title" style="justify-content:space-between"><h1>Profile</h1>)");
    RoleBadge(w, isAdmin);
    w.raw(R"(</div><div class="window-body">)");
    // The update handler saves a field missing from the request as empty, so both inputs must stay
    // in this form under these names; removing one would wipe the stored value on the next save.
    w.raw(R"(<form id="profile-form" hx-patch="/profile" hx-target="#form-save-status" hx-swap="outerHTML")"
          R"( hx-trigger="keyup changed delay:1s">)");
    SettingsStatus(w, std::nullopt);
    w.raw("<label>Display name ");
    w.empty("input", {{"type", "text"}, {"name", "displayName"}, {"value", user.DisplayName}});
    w.raw("</label><label>Email ");
    w.empty("input", {{"type", "email"}, {"name", "email"}, {"value", user.Email}});
    w.raw("</label></form></div></div>");
}

void RoleBadge(html::Writer& w, bool isAdmin) {
    if (isAdmin) {
        w.raw(R"(<span class="badge admin">⛨ Admin</span>)");
    } else {
        w.raw(R"(<span class="badge untracked">Student</span>)");
    }
}

void TokensSection(html::Writer& w, std::span<const services::Token> tokens, platform::Instant now,
                   const PageSink& sink) {
    w.raw(R"(<div class="form-panel" id="token-section"><h2>Personal Access Tokens</h2>)"
          R"~(<p style="color:var(--text-secondary)">Grants the same authority as your own account when calling the)~"
          R"( REST API — see the hosted Swagger UI at <span class="mono">/api/docs</span>.</p>)");
    // Without tokens the sink is never called and the panel stays in the writer, so callers cannot
    // count on it receiving anything.
    if (tokens.empty()) {
        w.raw(R"~(<p style="color:var(--text-secondary)">No tokens yet.</p>)~");
    } else {
        w.raw(R"(<div style="overflow-x:auto"><table class="admin-table"><thead><tr>)"
              R"(<th>Created</th><th>Expires</th><th>Status</th><th></th></tr></thead><tbody>)");
        // With a sink, everything written so far goes out first and then the rows in pieces. The
        // closing tags and the mint form below stay in the writer, so the caller has to place its
        // remaining content after those pieces.
        writeRows(
            w, tokens, [now](html::Writer& out, const services::Token& token) { tokenRow(out, token, now); }, sink);
        w.raw("</tbody></table></div>");
    }
    w.raw(R"(<form hx-post="/profile/tokens" hx-target="#token-section" hx-swap="outerHTML" class="row")"
          R"~( style="align-items:flex-end;margin-top:var(--sp-3)"><label>Expires on )~");
    // `min` only guides the browser's date picker. HandleProfileTokenCreate judges the posted day
    // by its end in UTC, so it can also accept today.
    w.empty("input", {{"type", "date"}, {"name", "expiresAt"}, html::flag("required"), {"min", localTomorrow(now)}});
    w.raw(R"(</label><button type="submit" class="btn primary">Mint new token</button></form></div>)");
}

void TokenStatusBadge(html::Writer& w, const services::Token& token, platform::Instant now) {
    // Revocation is tested first, so a token that was revoked and has since expired still shows as
    // revoked.
    if (token.RevokedAt) {
        w.raw(R"(<span class="badge danger">⊘ Revoked</span>)");
    } else if (token.ExpiresAt < now) {
        w.raw(R"(<span class="badge warning">⏳ Expired</span>)");
    } else {
        w.raw("<span>Active</span>");
    }
}

// Takes the place of the token list under the same id, so "Done" can swap the list back in. The
// rows of that list show only times and status, which makes this panel the one place on the page
// where the raw token appears.
void TokenCreatedPanel(html::Writer& w, std::string_view rawToken) {
    w.raw(R"(<div class="form-panel" id="token-section"><h2>Personal Access Token created</h2>)"
          R"~(<div class="row" style="align-items:center;gap:var(--sp-2);color:var(--status-warning)">)~"
          R"(<strong>Copy this token now — it won't be shown again.</strong></div>)"
          R"(<p class="mono" style="background:var(--bg-surface-alt);padding:var(--sp-3);)"
          R"(border-radius:var(--radius-control);word-break:break-all">)");
    w.secretText(rawToken);
    w.raw(R"(</p><div class="row"><button type="button" class="btn secondary" hx-get="/profile/tokens")"
          R"( hx-target="#token-section" hx-swap="outerHTML">Done</button></div></div>)");
}

}  // namespace tamsel::web
