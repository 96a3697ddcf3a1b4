// The maintenance clean-ups. Nothing removes rows in the background: unused
// tags and revoked tokens and vouchers stay until an administrator asks here.

#include <cstdint>
#include <string>

#include "auth/user.hpp"
#include "services/lesson.hpp"
#include "services/token.hpp"
#include "services/voucher.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/layout.hpp"
#include "web/maintenance.hpp"
#include "web/toast.hpp"

namespace tamsel::web {

namespace {

// Revoked tokens of every user plus revoked vouchers of every lesson.
platform::Result<std::int64_t> revokedCount(const services::TokenService& tokens,
                                            const services::VoucherService& vouchers) {
    // TRY hands a failed count's error straight to the caller, so a sum comes back only when both
    // counts succeeded: 2 tokens and 3 vouchers give 5.
    auto revokedTokens = TRY(tokens.CountRevoked());
    auto revokedVouchers = TRY(vouchers.CountRevoked());
    return revokedTokens + revokedVouchers;
}

}  // namespace

void Handlers::HandleMaintenancePage(http::Request& req, http::Response& res) const {
    const auto* admin = requireAdmin(req, res);
    if (!admin) return;
    // Both counts are taken before rendering, so a failure in either is answered as an error in
    // place of the page.
    auto unused = Lessons.CountUnusedTags();
    if (!unused) return serverError(res, req, "failed to count unused tags", unused.error());
    auto revoked = revokedCount(Tokens, Vouchers);
    if (!revoked) return serverError(res, req, "failed to count revoked tokens and vouchers", revoked.error());
    render(res, [&](html::Writer& w) { MaintenancePage(w, *unused, *revoked, csrfTokenFor(req), navUserFrom(admin)); });
}

void Handlers::HandleMaintenanceTags(http::Request& req, http::Response& res) const {
    const auto* admin = requireAdmin(req, res);
    if (!admin) return;
    auto deleted = Lessons.DeleteUnusedTags(admin->Sub);
    if (!deleted) return serverError(res, req, "failed to delete unused tags", deleted.error());
    // Counted again after the deletion instead of assuming 0, since a tag may have fallen out of
    // use meanwhile. An error from here on does not mean that nothing was removed.
    auto unused = Lessons.CountUnusedTags();
    if (!unused) return serverError(res, req, "failed to count unused tags", unused.error());
    // The card shows what is left and the toast what went: with 4 removed and none left, the card
    // reads 0 with its button disabled and the toast says "Removed 4 unused tag(s)."
    render(res, [&](html::Writer& w) {
        UnusedTagsCard(w, *unused);
        Toast(w, "info", "Removed " + itoa(*deleted) + " unused tag(s).");
    });
}

void Handlers::HandleMaintenanceRevoked(http::Request& req, http::Response& res) const {
    const auto* admin = requireAdmin(req, res);
    if (!admin) return;
    // Two separate deletions: tokens removed stay removed when the vouchers fail.
    auto tokens = Tokens.DeleteRevoked(admin->Sub);
    if (!tokens) return serverError(res, req, "failed to delete revoked tokens", tokens.error());
    auto vouchers = Vouchers.DeleteRevoked(admin->Sub);
    if (!vouchers) return serverError(res, req, "failed to delete revoked vouchers", vouchers.error());
    // Uses the same sum as the full page, so the replaced card counts the same rows as the one it
    // stands in for.
    auto revoked = revokedCount(Tokens, Vouchers);
    if (!revoked) return serverError(res, req, "failed to count revoked tokens and vouchers", revoked.error());
    // No layout around the card, because the button's swap replaces only that card. The toast
    // names the two deletions separately, while the card shows one sum.
    render(res, [&](html::Writer& w) {
        RevokedCard(w, *revoked);
        Toast(w, "info",
              "Removed " + itoa(*tokens) + " revoked token(s) and " + itoa(*vouchers) + " revoked voucher(s).");
    });
}

}  // namespace tamsel::web
