#pragma once
// The one outbound HTTP client of the process (libcurl underneath). Every
// request is verified against the system's TLS roots, speaks only http and
// https, ignores proxy settings, and never follows a redirect unless the caller
// installs a hook that approves it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace tamsel::platform::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The response body grew past ClientRequest::maxResponseBytes.
inline constexpr Sentinel ErrResponseTooLarge{"http: response body too large"};
// The connection closed before the body its length announced had arrived.
inline constexpr Sentinel ErrResponseCutOff{"http: response body cut off"};

// Decides whether a connection to one resolved address may be made. Runs
// before connect() for every candidate address; an error refuses it, and the
// request then fails with that error (kinds kept) when no candidate was allowed.
// `ip` is the numeric form ("127.0.0.1", "::1", "::ffff:10.0.0.1").
using AddressCheck = std::function<Result<void>(std::string_view ip, std::uint16_t port)>;

// Decides whether a redirect is followed. `location` is the absolute target;
// `via` holds the URLs requested so far in this chain, the first request first.
// An error ends the request with that error (kinds kept). While a check is
// installed, the bodies of redirect answers are dropped unread. 301, 302 and
// 303 turn a request with a body into a GET; Authorization and Cookie headers
// are dropped once the chain leaves the first request's origin (originOf).
using RedirectCheck = std::function<Result<void>(std::string_view location, std::span<const std::string> via)>;

struct ClientRequest {
    std::string method = "GET";
    std::string url{};
    HeaderList headers{};
    std::string body{};

    // Whole exchange, redirects included; zero means no limit.
    std::chrono::milliseconds timeout{30'000};
    // Name resolution and TCP connect, and (https) the TLS handshake after it:
    // neither may take longer than its limit. libcurl times them as one phase,
    // so for https that phase gets the smaller of the two; the overall timeout
    // bounds it too.
    std::chrono::milliseconds connectTimeout{10'000};
    std::chrono::milliseconds tlsHandshakeTimeout{10'000};

    // Largest body accepted, in memory or streamed; more is ErrResponseTooLarge.
    std::size_t maxResponseBytes = 10u << 20;
    // When set, the final response's body is written to this descriptor instead
    // of being kept in ClientResponse::body (large downloads). The descriptor
    // stays open and owned by the caller.
    std::optional<int> bodyFd{};

    AddressCheck checkAddress{};    // none: every address is allowed
    RedirectCheck checkRedirect{};  // none: a 3xx answer is returned as it is

    // Requesting stop cancels the exchange with ErrCanceled.
    std::stop_token stop{};
};

struct ClientResponse {
    int status = 0;
    HeaderList headers;         // of the final response, in arrival order
    std::string body;           // empty when streamed to bodyFd
    std::size_t bodyBytes = 0;  // of the final response, kept or streamed
    std::string url;            // the URL that answered (differs after redirects)

    // First value of a header field, names compared without regard to case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

// "scheme://host:port" of an absolute URL, lower-case, the port written out
// also when it is the scheme's default; empty when the URL does not parse.
// Two URLs of one origin may share credentials.
[[nodiscard]] std::string originOf(std::string_view url);

// Performs the request. A transport failure (no connection, refused address,
// time-out, TLS failure, oversized body, cancellation) is an Error rendered as
// `Get "<url>": <cause>`; any HTTP status, 4xx and 5xx included, is a response.
// Time-outs carry ErrDeadlineExceeded, cancellation ErrCanceled, a body that
// ends before its announced length ErrResponseCutOff.
Result<ClientResponse> send(const ClientRequest& req);

}  // namespace tamsel::platform::http
