#include "web/markdown/input.hpp"

#include <utf8proc.h>

namespace tamsel::web::markdown {
namespace {

// The controls Markdown reads as whitespace: tab, line feed, and line
// tabulation and form feed, which the converter writes as spaces.
bool markdownWhitespace(utf8proc_uint8_t c) { return c == '\t' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

bool unwantedCharacter(char32_t c) {
    if (c < 0x20) return c != '\t' && c != '\n';
    if (c >= 0x7F && c <= 0x9F) return true;
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

std::string normalizedText(std::string_view in) {
    if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
    auto left = static_cast<utf8proc_ssize_t>(in.size());
    while (left > 0) {
        // Runs of printable ASCII and whitespace go through as they are.
        utf8proc_ssize_t ascii = 0;
        while (ascii < left && p[ascii] < 0x7F && (p[ascii] >= 0x20 || markdownWhitespace(p[ascii]))) ++ascii;
        if (ascii > 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(ascii));
            p += ascii;
            left -= ascii;
            continue;
        }
        // Every line ends in a line feed, as CommonMark reads CR and CR LF too.
        if (*p == '\r') {
            out.push_back('\n');
            const utf8proc_ssize_t n = left > 1 && p[1] == '\n' ? 2 : 1;
            p += n;
            left -= n;
            continue;
        }
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0 || unwantedCharacter(static_cast<char32_t>(cp))) {
            out.append("\xEF\xBF\xBD");
            n = n <= 0 ? 1 : n;
        } else {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        }
        p += n;
        left -= n;
    }
    return out;
}

}  // namespace tamsel::web::markdown
