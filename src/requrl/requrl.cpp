/*
 * Builds absolute voucher links from a request's scheme and host.
 */
#include "requrl/requrl.hpp"

#include "platform/strings.hpp"

namespace tamsel::requrl {

std::string Origin(const platform::http::Request& req) {
    std::string scheme = req.tls ? "https" : "http";
    // An exact lower-case "http" or "https" replaces the scheme of the connection in either
    // direction; other values are ignored.
    if (auto proto = req.headers.get("X-Forwarded-Proto"); proto && (*proto == "http" || *proto == "https"))
        scheme = std::string(*proto);
    return scheme + "://" + req.host;
}

std::string VoucherRedeemPath(std::string_view code) { return "/vouchers/redeem?code=" + platform::queryEscape(code); }

std::string VoucherRedeemURL(const platform::http::Request& req, std::string_view code) {
    return Origin(req) + VoucherRedeemPath(code);
}

}  // namespace tamsel::requrl
