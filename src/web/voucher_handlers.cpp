// Redeeming a voucher code into an unlock cookie, and the administrator's
// voucher panel.

#include <chrono>

#include "auth/user.hpp"
#include "platform/strings.hpp"
#include "requrl/requrl.hpp"
#include "services/errors.hpp"
#include "services/voucher.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/voucher_admin.hpp"

namespace tamsel::web {

namespace {

// A voucher that never expires still needs a cookie lifetime: the longest
// browsers keep one.
constexpr std::chrono::seconds kOpenEndedUnlock{400LL * 24 * 60 * 60};

// One cookie per voucher, so redeeming it again replaces only its own cookie.
void setVoucherUnlockCookie(http::Response& res, std::int64_t voucherID, std::string value,
                            std::optional<platform::Instant> expiresAt) {
    // The cookie expires with its voucher where there is an expiry. Lax still lets the browser
    // send it when a visitor follows a link from another site to a lesson, while httpOnly keeps it
    // from page scripts.
    res.setCookie(http::Cookie{.name = "tamsel_voucher_" + itoa(voucherID),
                               .value = std::move(value),
                               .path = "/",
                               .expires = expiresAt.value_or(platform::Clock().now() + kOpenEndedUnlock),
                               .secure = true,
                               .httpOnly = true,
                               .sameSite = http::SameSite::Lax});
}

// The voucher panel of the lesson as it stands now.
void renderVoucherPanel(const services::VoucherService& vouchers, http::Request& req, http::Response& res,
                        std::int64_t lessonID) {
    // Read anew for each answer, so after a create or revoke the panel shows the change just made.
    auto list = vouchers.ListByLesson(lessonID);
    if (!list) return serverError(res, req, "failed to list vouchers", list.error());
    auto origin = requrl::Origin(req);
    render(res, [&](html::Writer& w) { VouchersSection(w, lessonID, *list, origin); });
}

}  // namespace

// Exactly one of the two fields may be given. A ticked box with a date is refused instead of
// letting one silently win, and an unticked box with no date goes on to the date parser. The
// caller must test `refusal` first, because an empty expiry also stands for "never expires".
VoucherExpiry voucherExpiryFromForm(bool neverExpires, std::string_view date, platform::Instant now) {
    if (neverExpires && !date.empty()) return {{}, "choose either an expiration date or never expires, not both"};
    if (neverExpires) return {};
    auto day = platform::parseDate(date);
    if (!day) return {{}, "invalid expiration date"};
    // The code works through the whole chosen day, so today still counts.
    auto expiresAt = platform::endOfDay(*day);
    // Compares the end of the day, not its start: at 15:00 UTC the current day is accepted, since
    // its end is still ahead, while the day before is refused.
    if (expiresAt <= now) return {{}, "expiration date must be in the future"};
    return {expiresAt, {}};
}

// Open to visitors without a login, so there is no requireAdmin here. The dialog posts the code as
// a form field, and a shared link brings it in the query; a missing query value becomes an empty
// code and takes the same path through Redeem.
void Handlers::HandleVoucherRedeem(http::Request& req, http::Response& res) const {
    std::string code;
    if (req.method == "POST") {
        if (!req.parseForm()) return res.error(400, "bad form");
        code = req.formValue("code");
    } else {
        code = req.query("code").value_or("");
    }
    auto voucher = Vouchers.Redeem(code);
    if (!voucher) {
        // An unknown code is an ordinary visitor mistake and leads back to the start page; other
        // errors are answered as server errors. Status 303 makes the browser follow with a GET
        // even after a POST.
        if (is(voucher.error(), services::ErrNotFound)) return res.redirect(303, "/?voucherError=1");
        return serverError(res, req, "failed to redeem voucher", voucher.error());
    }
    // The cookie travels on the redirect itself, so the request for the lesson that follows can
    // already carry it.
    setVoucherUnlockCookie(res, voucher->ID, voucherCookieToken(voucher->ID), voucher->ExpiresAt);
    res.redirect(303, platform::linkPath("/lessons/", voucher->LessonID));
}

void Handlers::HandleAdminVouchersList(http::Request& req, http::Response& res) const {
    if (!requireAdmin(req, res)) return;
    auto lessonID = lessonIDParam(req);
    if (!lessonID) return notFound(res);
    renderVoucherPanel(Vouchers, req, res, *lessonID);
}

void Handlers::HandleAdminVoucherCreate(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    auto lessonID = lessonIDParam(req);
    if (!lessonID) return notFound(res);
    if (!req.parseForm()) return res.error(400, "bad form");
    auto expiry = voucherExpiryFromForm(!req.formValue("neverExpires").empty(), req.formValue("expiresAt"),
                                        platform::Clock().now());
    // Refused before Create is called, so a bad choice mints nothing.
    if (!expiry.refusal.empty()) return res.error(400, expiry.refusal);
    // The administrator's subject is handed over with the lesson; an empty expiry creates a
    // voucher without an end.
    auto minted = Vouchers.Create(*lessonID, user->Sub, expiry.expiresAt);
    if (!minted) return serverError(res, req, "failed to create voucher", minted.error());
    renderVoucherPanel(Vouchers, req, res, *lessonID);
}

void Handlers::HandleAdminVoucherRevoke(http::Request& req, http::Response& res) const {
    if (!requireAdmin(req, res)) return;
    auto lessonID = lessonIDParam(req);
    auto voucherID = platform::parseInt64(req.pathValue("voucherId"));
    // Either id missing or not a number is answered as not found, before the service is asked.
    if (!lessonID || !voucherID) return notFound(res);
    if (auto revoked = Vouchers.Revoke(*voucherID, *lessonID); !revoked)
        return serverError(res, req, "failed to revoke voucher", revoked.error());
    renderVoucherPanel(Vouchers, req, res, *lessonID);
}

}  // namespace tamsel::web
