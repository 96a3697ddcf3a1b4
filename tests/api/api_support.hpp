#pragma once
// Requests built in memory and driven through a router, as the server would.

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "platform/http.hpp"

namespace tamsel::testing {

namespace http = platform::http;

// A request as the server hands it to the router: `target` split into path and
// query, the path decoded once.
struct TestRequest {
    http::Request req;
    http::StringBody body;

    TestRequest(std::string_view method, std::string_view target, std::string bodyText = {},
                std::vector<std::pair<std::string, std::string>> headers = {})
        : body(bodyText) {
        req.method = std::string(method);
        if (!req.setTarget(target)) throw std::invalid_argument("bad target " + std::string(target));
        req.contentLength = static_cast<std::int64_t>(bodyText.size());
        req.host = "example.test";
        req.remoteAddr = "192.0.2.7:51234";
        req.headers.set("Host", req.host);
        for (auto& [k, v] : headers) req.headers.add(k, v);
        req.body = &body;
    }
};

// The body as the client would receive it (text and file segments).
inline std::string bodyText(const http::Response& res) {
    std::string out;
    for (const auto& seg : res.body) {
        if (const auto* s = std::get_if<std::string>(&seg)) {
            out += *s;
        } else if (const auto* b = std::get_if<std::span<const unsigned char>>(&seg)) {
            out.append(reinterpret_cast<const char*>(b->data()), b->size());
        } else {
            const auto& f = std::get<http::FileSegment>(seg);
            std::string buf(static_cast<std::size_t>(f.length), '\0');
            auto n = ::pread(f.file->fd, buf.data(), buf.size(), f.offset);
            buf.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
            out += buf;
        }
    }
    return out;
}

struct Answer {
    int status = 0;
    http::Headers headers;
    std::string body;

    [[nodiscard]] std::string header(std::string_view name) const { return headers.value(name); }
    [[nodiscard]] boost::json::value json() const { return boost::json::parse(body); }
};

inline Answer serve(const http::Router& router, std::string_view method, std::string_view target,
                    std::string bodyText = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    TestRequest t(method, target, std::move(bodyText), std::move(headers));
    http::Response res;
    router.serve(t.req, res);
    return {res.status, res.headers, testing::bodyText(res)};
}

}  // namespace tamsel::testing
