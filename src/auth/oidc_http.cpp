/*
 * Builds requests to the identity provider and words its refused answers; sending is left to the
 * caller. The time left is worked out anew for each request from the call's fixed deadline, so
 * requests made in turn draw on one budget.
 */
#include "auth/oidc_http.hpp"

#include <algorithm>

#include "platform/strings.hpp"

namespace tamsel::auth {

platform::http::ClientRequest providerRequest(const ProviderCall& call, std::string method, std::string url) {
    using std::chrono::milliseconds;
    // A zero timeout would mean none at all: what is over gets the shortest one.
    const auto left = std::max(
        milliseconds(1), std::chrono::duration_cast<milliseconds>(call.deadline - std::chrono::steady_clock::now()));
    platform::http::ClientRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.timeout = left;
    // With 25 s left connecting may take 10 s; with 4 s left it may take all 4.
    req.connectTimeout = std::min(left, milliseconds(std::chrono::seconds(10)));
    req.tlsHandshakeTimeout = req.connectTimeout;
    req.maxResponseBytes = 1u << 20;
    req.stop = call.stop;
    return req;
}

std::string unexpectedAnswer(const platform::http::ClientResponse& res) {
    constexpr std::size_t kShown = 200;
    // Cut before trimming; a body that starts with 200 blanks shows the status alone.
    std::string body = platform::trimSpace(res.body.substr(0, kShown));
    return "unexpected status " + std::to_string(res.status) + (body.empty() ? "" : ": " + body);
}

}  // namespace tamsel::auth
