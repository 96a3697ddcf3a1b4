#pragma once
// Small helpers the web tests share.

#include <string>
#include <string_view>
#include <variant>

#include "platform/deflate.hpp"
#include "platform/http.hpp"
#include "web/html.hpp"

namespace tamsel::web::test {

// How many times `needle` stands in `haystack`, overlaps counted.
inline std::size_t occurrences(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// `s` written `n` times: the long texts of the Markdown tests.
inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

// The answer's body as text: what handlers write and the pages they share.
inline std::string bodyText(const platform::http::Response& res) {
    std::string out;
    for (const auto& seg : res.body)
        if (const auto* s = std::get_if<std::string>(&seg))
            out += *s;
        else if (const auto* t = std::get_if<platform::http::SharedText>(&seg))
            out += t->inflatedSize == 0 ? *t->bytes : platform::inflateBytes(*t->bytes, t->inflatedSize).value();
    return out;
}

inline bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

// Renders one component into a string.
template <class F>
std::string renderToString(F&& component) {
    html::Writer w;
    component(w);
    return w.take();
}

}  // namespace tamsel::web::test
