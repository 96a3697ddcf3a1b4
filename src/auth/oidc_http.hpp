#pragma once
// How every call to the identity provider is made.

#include <chrono>
#include <stop_token>
#include <string>

#include "platform/http_client.hpp"

namespace tamsel::auth {

// The longest the provider may take over one errand: the discovery at start,
// or a whole sign-in (the keys, the code exchange and its second try in the
// other client-authentication style, user-info). A provider that never
// answers then holds a sign-in this long in all, not this long per request.
inline constexpr std::chrono::seconds kProviderDeadline{30};

// One errand to the provider: cancelled by `stop`, over by `deadline` (from
// the moment the errand is made, unless told otherwise).
struct ProviderCall {
    std::stop_token stop{};
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kProviderDeadline;
};

// A request to the provider within what is left of `call`'s time (a request
// made once it is over fails at once as timed out); connecting may take 10 s
// of it. Redirects are not followed, and an answer is at most 1 MiB.
platform::http::ClientRequest providerRequest(const ProviderCall& call, std::string method, std::string url);

// The reason a provider's answer is refused, for an error text: its status and
// the start of its body.
std::string unexpectedAnswer(const platform::http::ClientResponse& res);

}  // namespace tamsel::auth
