/*
 * Writes the redeem dialog as fixed markup whose form posts the field `code`, the name
 * HandleVoucherRedeem reads.
 */
#include "web/vouchers.hpp"

namespace tamsel::web {

void VoucherDialog(html::Writer& w) {
    // Pieces that contain a parenthesis followed by a quote, as in a style ending in var(...),
    // need the ~ delimiter, because that pair would end a plain raw string early. The error
    // paragraph starts hidden.
    w.raw(
        R"(<dialog id="voucher-dialog" class="voucher-dialog" aria-labelledby="voucher-dialog-title">)"
        R"(<form method="post" action="/vouchers/redeem">)"
        R"(<div class="window-title"><h2 id="voucher-dialog-title">Redeem a voucher code</h2></div>)"
        R"(<div class="window-body">)"
        R"~(<p style="color:var(--text-secondary)">Got a code from an admin? Enter it below to unlock that lesson in this browser.</p>)~"
        R"~(<p id="voucher-dialog-error" style="color:var(--status-danger)" hidden>That code is invalid, expired, or has been revoked.</p>)~"
        R"(<label>Code <input type="text" name="code" required placeholder="XXXXX-XXXXX-XXXXX-XXXXX" class="mono"></label>)"
        R"(<div class="dialog-actions">)"
        R"(<button type="button" id="voucher-dialog-cancel" class="btn secondary">Cancel</button> )"
        R"(<button type="submit" class="btn primary">Unlock lesson</button>)"
        R"(</div></div></form></dialog>)");
}

}  // namespace tamsel::web
