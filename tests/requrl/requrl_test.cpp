/*
 * Checks how absolute links are built from a request's host and its X-Forwarded-Proto headers. A
 * helper makes the request in memory, Origin turns it into scheme and host, and the voucher
 * functions add a path with the escaped code.
 */
#include <gtest/gtest.h>

#include "requrl/requrl.hpp"

using tamsel::platform::http::Request;
using namespace tamsel::requrl;

namespace {
Request requestWith(std::initializer_list<std::string> protos, std::string host = "example.org:8080") {
    Request r;
    r.host = std::move(host);
    for (const auto& p : protos) r.headers.add("X-Forwarded-Proto", p);
    return r;
}
}  // namespace

TEST(Origin, TrustsOnlyAnExactForwardedScheme) {
    struct Case {
        std::initializer_list<std::string> protos;
        const char* want;
    };
    // The value must be exactly "https"; other case, a trailing blank or a joined list falls back
    // to http. Two separate headers with https first still give https.
    const Case cases[] = {
        {{}, "http://example.org:8080"},
        {{"https"}, "https://example.org:8080"},
        {{"HTTPS"}, "http://example.org:8080"},
        {{"https "}, "http://example.org:8080"},
        {{"https,http"}, "http://example.org:8080"},
        {{"https", "http"}, "https://example.org:8080"},
        {{"ftp"}, "http://example.org:8080"},
    };
    for (const auto& c : cases) EXPECT_EQ(Origin(requestWith(c.protos)), c.want);
}

TEST(VoucherRedeemPath, EscapesTheCodeAsAQueryComponent) {
    EXPECT_EQ(VoucherRedeemPath("ABCDE FGHIJ"), "/vouchers/redeem?code=ABCDE+FGHIJ");
    EXPECT_EQ(VoucherRedeemPath("a/b&c+d"), "/vouchers/redeem?code=a%2Fb%26c%2Bd");
    EXPECT_EQ(VoucherRedeemPath(""), "/vouchers/redeem?code=");
    EXPECT_EQ(VoucherRedeemURL(requestWith({"https"}), "AB-CD"), "https://example.org:8080/vouchers/redeem?code=AB-CD");
}
