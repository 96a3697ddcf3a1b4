#pragma once
// Absolute links as the browser sees them, behind a front proxy.

#include <string>
#include <string_view>

#include "platform/http.hpp"

namespace tamsel::requrl {

// Scheme ("https" only when X-Forwarded-Proto says exactly so, or the
// connection is TLS), "://", and the Host header as sent.
std::string Origin(const platform::http::Request& req);

// "/vouchers/redeem?code=" followed by the query-escaped code.
std::string VoucherRedeemPath(std::string_view code);

// Origin(req) followed by VoucherRedeemPath(code).
std::string VoucherRedeemURL(const platform::http::Request& req, std::string_view code);

}  // namespace tamsel::requrl
