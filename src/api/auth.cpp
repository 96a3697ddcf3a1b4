/*
 * Turns a bearer token into a user id held in a typed slot on the request, and answers questions
 * about the caller from that slot. The middleware fills it before calling the next handler, while
 * the other functions only read it. A request that has not passed the middleware therefore looks
 * anonymous to them.
 */
#include "api/auth.hpp"

#include "api/problem.hpp"
#include "platform/log.hpp"
#include "services/token.hpp"

namespace tamsel::api {
namespace {

// The request slot of the API's caller; a type of this file alone, so nothing
// else in the system can read or forge it.
struct CallerUserID {
    std::string id;
};

constexpr std::string_view bearerPrefix = "Bearer ";

}  // namespace

MiddlewareFunc BearerAuthMiddleware(const services::TokenService& tokens) {
    // The token service is captured by reference, so it must outlive every handler built here.
    return [&tokens](http::Handler next) -> http::Handler {
        return [&tokens, next = std::move(next)](http::Request& req, http::Response& res) {
            auto header = req.headers.get("Authorization");
            // The match is case-sensitive: "bearer abc" goes on as anonymous and leaves no log
            // line.
            if (!header || !header->starts_with(bearerPrefix)) return next(req, res);
            auto userID = tokens.Authenticate(header->substr(bearerPrefix.size()));
            if (!userID) {
                // The token itself is kept out of the log entry.
                platform::log::warn("api: bearer token rejected",
                                    {{"path", req.path}, {"remote_addr", req.remoteAddr}});
                return next(req, res);
            }
            // The slot must be set before next runs, since the handlers inside read it.
            req.set(CallerUserID{std::move(*userID)});
            next(req, res);
        };
    };
}

std::optional<std::string> UserIDFromContext(const http::Request& req) {
    const auto* caller = req.get<CallerUserID>();
    if (caller == nullptr) return std::nullopt;
    return caller->id;
}

std::optional<std::string> requireUser(const http::Request& req, http::Response& res) {
    auto id = UserIDFromContext(req);
    if (!id) writeUnauthorized(res);
    return id;
}

services::Viewer viewerFromContext(const http::Request& req) {
    bool caller = req.get<CallerUserID>() != nullptr;
    return {caller, caller, {}};
}

}  // namespace tamsel::api
