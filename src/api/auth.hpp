#pragma once
// The API knows its caller only through a personal access token sent as a
// bearer credential; every accepted token acts with administrator authority.

#include <optional>
#include <string>

#include "api/gen.hpp"
#include "platform/http.hpp"
#include "services/records.hpp"

namespace tamsel::services {
class TokenService;
}

namespace tamsel::api {

// Looks up a token sent as "Authorization: Bearer <token>" (exactly that
// prefix) and, when accepted, records its owner's user id on the request. A
// missing or rejected token leaves the request anonymous; it never answers.
MiddlewareFunc BearerAuthMiddleware(const services::TokenService& tokens);

// The bearer-authenticated caller's user id.
[[nodiscard]] std::optional<std::string> UserIDFromContext(const platform::http::Request& req);

// The caller's user id; without one answers 401 and returns nullopt, and the
// operation must then return at once.
[[nodiscard]] std::optional<std::string> requireUser(const platform::http::Request& req, platform::http::Response& res);

// With a caller: authenticated administrator; without: anonymous. Never any
// unlocked lessons (voucher unlocks belong to an anonymous browser's cookies).
[[nodiscard]] services::Viewer viewerFromContext(const platform::http::Request& req);

}  // namespace tamsel::api
