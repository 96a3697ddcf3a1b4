#pragma once
// Voucher components.

#include "web/html.hpp"

namespace tamsel::web {

// The anonymous visitor's redeem dialog (opened by the app bar's "Redeem code"
// button through /static/js/voucher-dialog.js). A plain form: the redeem route
// runs without the CSRF check, since the visitor has no session.
void VoucherDialog(html::Writer& w);

}  // namespace tamsel::web
