#pragma once
// How every call to the identity provider is made.

#include <stop_token>
#include <string>

#include "platform/http_client.hpp"

namespace tamsel::auth {

// A request to the provider: a hung provider must not hold a sign-in (or the
// start) for ever, so connecting may take 10 s and the whole exchange 30 s.
// Redirects are not followed, and an answer is at most 1 MiB.
inline platform::http::ClientRequest providerRequest(std::stop_token stop, std::string method, std::string url) {
    platform::http::ClientRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.timeout = std::chrono::seconds(30);
    req.connectTimeout = std::chrono::seconds(10);
    req.tlsHandshakeTimeout = std::chrono::seconds(10);
    req.maxResponseBytes = 1u << 20;
    req.stop = std::move(stop);
    return req;
}

// The reason a provider's answer is refused, for an error text: its status and
// the start of its body.
std::string unexpectedAnswer(const platform::http::ClientResponse& res);

}  // namespace tamsel::auth
