#pragma once
// The administrator's voucher panel on a lesson's edit page, and the rule of
// its generate form. Every voucher action answers the whole panel again, so the
// panel is the htmx target of its own buttons and form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/time.hpp"
#include "services/records.hpp"
#include "web/html.hpp"

namespace tamsel::web {

// The panel (id "voucher-section"): the lesson's vouchers newest first with
// their state, a copy button for the redeem link of each active stored code
// (`origin` is the request's scheme and host), a revoke button for each active
// voucher, and the generate form. Reads the current time for the states.
void VouchersSection(html::Writer& w, std::int64_t lessonID, std::span<const services::Voucher> vouchers,
                     std::string_view origin);

// Revoked, else expired once its expiry lies in the past, else active.
void VoucherStatusBadge(html::Writer& w, const services::Voucher& voucher);

// What the generate form asks for: an expiry (none: never expires), or the
// refusal to answer instead.
struct VoucherExpiry {
    std::optional<platform::Instant> expiresAt;
    std::string refusal;  // "" when accepted
};

// The form's two fields: the never-expires box, or a year-month-day date whose
// whole day (UTC) the voucher works through; that day's end must lie after
// `now`.
[[nodiscard]] VoucherExpiry voucherExpiryFromForm(bool neverExpires, std::string_view date, platform::Instant now);

}  // namespace tamsel::web
