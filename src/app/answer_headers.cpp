#include "app/answer_headers.hpp"

#include "platform/strings.hpp"

namespace tamsel::app {

namespace http = platform::http;

namespace {

bool startsWithFold(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && platform::equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

}  // namespace

void secureAnswer(const http::Request& req, http::Response& res) {
    auto type = platform::trimSpace(res.headers.value("Content-Type"));
    if (startsWithFold(type, "text/html")) {
        res.headers.set("X-Frame-Options", "DENY");
        // Only framing is restricted: the pages' own inline start-up script
        // and htmx stay as they are.
        res.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
    }
    bool download = startsWithFold(platform::trimSpace(res.headers.value("Content-Disposition")), "attachment");
    if (download || req.path.starts_with("/img/")) res.headers.set("X-Content-Type-Options", "nosniff");
}

}  // namespace tamsel::app
