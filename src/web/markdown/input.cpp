#include "web/markdown/input.hpp"

#include <utf8proc.h>

namespace tamsel::web::markdown {

std::string normalizedText(std::string_view in) {
    if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
    std::string out;
    out.reserve(in.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
    auto left = static_cast<utf8proc_ssize_t>(in.size());
    while (left > 0) {
        // Runs of ASCII other than NUL go through as they are.
        utf8proc_ssize_t ascii = 0;
        while (ascii < left && p[ascii] != 0 && p[ascii] < 0x80) ++ascii;
        if (ascii > 0) {
            out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(ascii));
            p += ascii;
            left -= ascii;
            continue;
        }
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0 || cp == 0) {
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
