#include "auth/oidc_http.hpp"

#include "platform/strings.hpp"

namespace tamsel::auth {

std::string unexpectedAnswer(const platform::http::ClientResponse& res) {
    constexpr std::size_t kShown = 200;
    std::string body = platform::trimSpace(res.body.substr(0, kShown));
    return "unexpected status " + std::to_string(res.status) + (body.empty() ? "" : ": " + body);
}

}  // namespace tamsel::auth
