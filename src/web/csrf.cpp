#include <boost/url/parse.hpp>

#include "platform/log.hpp"
#include "web/csrf.hpp"
#include "web/handlers.hpp"

namespace tamsel::web {

bool originAllowed(const http::Request& req) {
    auto source = req.headers.value("Origin");
    if (source.empty()) source = req.headers.value("Referer");
    if (source.empty()) return false;
    auto url = boost::urls::parse_uri_reference(source);
    if (!url) return false;
    // A URL without a host ("null", a bare path) never matches, even when the
    // request itself came without a Host header.
    auto host = url->encoded_host_and_port();
    return !host.empty() && host == req.host;
}

http::Handler Handlers::CSRFMiddleware(http::Handler next) const {
    return [this, next = std::move(next)](http::Request& req, http::Response& res) {
        if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") return next(req, res);

        if (!originAllowed(req)) {
            platform::log::warn("csrf: origin/referer not allowed", {{"method", req.method},
                                                                     {"path", req.path},
                                                                     {"origin", req.headers.value("Origin")},
                                                                     {"referer", req.headers.value("Referer")},
                                                                     {"remote_addr", req.remoteAddr}});
            return res.error(403, "origin not allowed");
        }

        auto sessionID = sessionIDFromContext(req);
        if (!sessionID) {
            platform::log::warn("csrf: no session for mutating request",
                                {{"method", req.method}, {"path", req.path}, {"remote_addr", req.remoteAddr}});
            return res.error(403, "no session");
        }

        // The header wins; the form field serves plain forms. parseForm reads
        // only URL-encoded bodies, so a multipart upload must use the header,
        // and the parsed form stays with the request for the handler. Only a
        // request that has passed the checks above gets its body read for it.
        auto checkToken = [this, sessionID = *sessionID, &next](http::Request& r, http::Response& s) {
            auto token = r.headers.value("X-CSRF-Token");
            if (token.empty() && r.parseForm()) token = r.formValue("csrf_token");
            if (token.empty() || !validCSRFToken(sessionID, token)) {
                platform::log::warn("csrf: invalid or missing token",
                                    {{"method", r.method}, {"path", r.path}, {"remote_addr", r.remoteAddr}});
                return s.error(403, "invalid csrf token");
            }
            next(r, s);
        };
        if (!req.headers.value("X-CSRF-Token").empty() || !http::readsFormBody(req)) return checkToken(req, res);
        req.awaitBody(http::kMaxFormBytes, res, checkToken);
    };
}

}  // namespace tamsel::web
