/*
 * Turns the voucher cookies of a request into the lessons they unlock. A cookie's name carries the
 * voucher's id and its value an HMAC of that id, so a cookie can be checked without storing it. A
 * matching token is not enough: the voucher service must still find the voucher active.
 */
#include "platform/crypto.hpp"
#include "platform/strings.hpp"
#include "services/voucher.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"

namespace tamsel::web {

namespace {
// Must equal the name prefix used in setVoucherUnlockCookie, or issued cookies are no longer
// recognised.
constexpr std::string_view kVoucherCookiePrefix = "tamsel_voucher_";
}

std::string Handlers::voucherCookieToken(std::int64_t voucherID) const {
    return platform::hexEncode(platform::hmacSHA256(voucherSecret_, itoa(voucherID)));
}

bool Handlers::validVoucherCookieToken(std::int64_t voucherID, std::string_view presented) const {
    // Compared in constant time so that the duration does not reveal how much of a guessed token
    // matches.
    return platform::constantTimeEqual(voucherCookieToken(voucherID), presented);
}

// A cookie named tamsel_voucher_12 yields id 12, whose token must match the value. Cookies that
// fail a step are skipped without an error; two vouchers for one lesson give its id twice.
std::vector<std::int64_t> Handlers::unlockedLessonIDs(const http::Request& req) const {
    std::vector<std::int64_t> ids;
    for (const auto& [name, value] : req.cookies()) {
        if (!name.starts_with(kVoucherCookiePrefix)) continue;
        auto id = platform::parseInt64(std::string_view(name).substr(kVoucherCookiePrefix.size()));
        // The signature is checked before the database is asked.
        if (!id || !validVoucherCookieToken(*id, value)) continue;
        auto voucher = Vouchers.ValidateActive(*id);
        if (!voucher) continue;
        ids.push_back(voucher->LessonID);
    }
    return ids;
}

}  // namespace tamsel::web
