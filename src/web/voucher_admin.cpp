/*
 * Writes the voucher panel as one block with the id voucher-section: an explanation, the table or
 * an empty-state line, then the generate form. VouchersSection reads the clock once and passes
 * that instant down to the action cells and the form. The revoke buttons and the form target the
 * block by its id and swap it whole, so their answer must be the complete panel again. What a row
 * offers depends on whether its voucher is active and whether its code is stored.
 */
#include "web/voucher_admin.hpp"

#include "requrl/requrl.hpp"
#include "web/frame.hpp"
#include "web/profile.hpp"

namespace tamsel::web {

namespace {

constexpr std::string_view kPanelExplanation =
    "Anyone who redeems one of these codes can read this lesson without logging in, even though it isn't "
    "marked Public — either by entering the code in the \"Redeem code\" dialog, or by simply opening its "
    "shareable link (\"Copy link\"). The same code (or link) can be redeemed by everyone it's sent to; "
    "revoking it is the only way to cut off access again.";

// A voucher may exist without its code, because the code is optional in the record. Such a row
// shows a placeholder here and gets no copy button in actionsCell.
void codeCell(html::Writer& w, const services::Voucher& voucher) {
    w.raw(R"(<td class="mono">)");
    if (voucher.Code) {
        w.secretText(*voucher.Code);
    } else {
        w.el("span",
             {{"style", "color:var(--text-secondary)"},
              {"title", "Minted before voucher codes were stored — only its hash was kept"}},
             "Not stored");
    }
    w.raw("</td>");
}

// An absent expiry means the voucher has no end date, so this cell must test for it before reading
// the time.
void expiryCell(html::Writer& w, const services::Voucher& voucher) {
    w.raw(R"(<td class="mono">)");
    if (voucher.ExpiresAt) {
        w.text(minuteTime(*voucher.ExpiresAt));
    } else {
        w.el("span", {{"title", "Only revoking it ends access"}}, "∞ Never");
    }
    w.raw("</td>");
}

// The cell itself is written for inactive vouchers too, only without buttons, so that the row
// keeps its five columns.
void actionsCell(html::Writer& w, std::int64_t lessonID, const services::Voucher& voucher, std::string_view origin,
                 platform::Instant now) {
    w.raw(R"(<td class="actions-cell">)");
    if (voucher.Active(now)) {
        w.raw(R"(<div class="row">)");
        if (voucher.Code) {
            // The link is absolute because it is meant to be pasted elsewhere. It contains the
            // code itself, which is why it needs a stored one; revoking below works by the
            // voucher's ID and does not.
            auto link = std::string(origin) + requrl::VoucherRedeemPath(*voucher.Code);
            w.el("button", {{"type", "button"}, {"class", "btn secondary"}, {"data-copy-text", link}, {"title", link}},
                 "Copy link");
            w.raw(" ");
        }
        w.el("button",
             {{"type", "button"},
              {"class", "btn destructive"},
              {"hx-post", platform::linkPath("/lessons/", lessonID, "/vouchers/", voucher.ID, "/revoke")},
              {"hx-confirm", "Revoke this voucher? This is immediate and can't be undone."},
              {"hx-target", "#voucher-section"},
              {"hx-swap", "outerHTML"}},
             "Revoke");
        w.raw("</div>");
    }
    w.raw("</td>");
}

// The order of the cells must follow the headings in VouchersSection: code, created, expires,
// status, actions.
void voucherRow(html::Writer& w, std::int64_t lessonID, const services::Voucher& voucher, std::string_view origin,
                platform::Instant now) {
    w.raw("<tr>");
    codeCell(w, voucher);
    w.el("td", {{"class", "mono"}}, minuteTime(voucher.CreatedAt));
    expiryCell(w, voucher);
    w.raw("<td>");
    VoucherStatusBadge(w, voucher);
    w.raw("</td>");
    actionsCell(w, lessonID, voucher, origin, now);
    w.raw("</tr>");
}

void generateForm(html::Writer& w, std::int64_t lessonID, platform::Instant now) {
    w.open("form", {{"hx-post", platform::linkPath("/lessons/", lessonID, "/vouchers")},
                    {"hx-target", "#voucher-section"},
                    {"hx-swap", "outerHTML"},
                    {"class", "row"},
                    {"style", "align-items:flex-end;margin-top:var(--sp-3)"}});
    w.raw("<label>Expires on ");
    // `min` only guides the browser's date picker. The binding decision is made by
    // voucherExpiryFromForm, which also accepts the current day.
    w.empty("input", {{"type", "date"}, {"name", "expiresAt"}, {"min", localTomorrow(now)}});
    // A browser leaves an unticked box out of the form, so the server only asks whether
    // neverExpires is empty and does not look at the value "on".
    w.raw(R"~(</label> <label style="flex-direction:row;align-items:center;gap:var(--sp-2)">)~"
          R"(<input type="checkbox" name="neverExpires" value="on">Never expires</label> )"
          R"(<button type="submit" class="btn primary">Generate voucher</button></form>)");
}

}  // namespace

void VouchersSection(html::Writer& w, std::int64_t lessonID, std::span<const services::Voucher> vouchers,
                     std::string_view origin) {
    // One reading for the whole panel, so two rows with the same expiry cannot differ in their
    // buttons.
    auto now = platform::Clock().now();
    w.raw(R"(<div class="form-panel" id="voucher-section"><h2>Voucher codes</h2>)");
    w.el("p", {{"style", "color:var(--text-secondary)"}}, kPanelExplanation);
    if (vouchers.empty()) {
        w.raw(R"~(<p style="color:var(--text-secondary)">No vouchers yet.</p>)~");
    } else {
        w.raw(R"(<div style="overflow-x:auto"><table class="admin-table"><thead><tr>)"
              R"(<th>Code</th><th>Created</th><th>Expires</th><th>Status</th><th></th></tr></thead> <tbody>)");
        for (const auto& voucher : vouchers) voucherRow(w, lessonID, voucher, origin, now);
        w.raw("</tbody></table></div>");
    }
    generateForm(w, lessonID, now);
    w.raw("</div>");
}

// The order of the tests matters: a voucher that is both revoked and past its expiry shows as
// revoked. The comparison is strict, so an expiry equal to the current instant does not count as
// expired yet.
void VoucherStatusBadge(html::Writer& w, const services::Voucher& voucher) {
    if (voucher.RevokedAt) {
        w.raw(R"(<span class="badge danger">⊘ Revoked</span>)");
    } else if (voucher.ExpiresAt && *voucher.ExpiresAt < platform::Clock().now()) {
        w.raw(R"(<span class="badge warning">⏳ Expired</span>)");
    } else {
        w.raw("<span>Active</span>");
    }
}

}  // namespace tamsel::web
