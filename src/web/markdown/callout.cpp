#include "web/markdown/callout.hpp"

#include <array>

#include <utf8proc.h>

#include "web/html.hpp"

namespace tamsel::web::markdown {
namespace {

struct calloutType {
    std::string_view marker;
    calloutInfo info;
};

constexpr std::array<calloutType, 5> calloutTypes{{
    {"NOTE", {"info", "Note", "\u2139"}},
    {"TIP", {"tip", "Tip", "\u2726"}},
    {"IMPORTANT", {"important", "Important", "\u203C"}},
    {"WARNING", {"warning", "Warning", "\u26A0"}},
    {"CAUTION", {"danger", "Caution", "\u26D4"}},
}};

// White space: the ASCII spaces \t \n \v \f \r and ' ', U+0085, U+00A0, and the
// Unicode categories Zs, Zl and Zp.
bool isUnicodeSpace(utf8proc_int32_t c) {
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0)
        return true;
    auto cat = utf8proc_category(c);
    return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

// Case mapping is Unicode's, so "[!tıp]" with a dotless i counts as TIP.
const calloutInfo* calloutMarker(std::string_view line) {
    // The longest marker is 12 characters; a line of more than that many
    // non-blank characters is none, so it is read no further than needed.
    constexpr std::size_t longest = 12;
    std::array<utf8proc_int32_t, longest> word{};
    std::size_t n = 0, trailingBlanks = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
    auto left = static_cast<utf8proc_ssize_t>(line.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        auto len = utf8proc_iterate(p, left, &cp);
        if (len <= 0) return nullptr;  // the text is normalised; cannot happen
        p += len;
        left -= len;
        if (isUnicodeSpace(cp)) {
            if (n > 0) ++trailingBlanks;
            continue;
        }
        if (trailingBlanks > 0 || n == longest) return nullptr;  // an inner blank, or too long
        auto u = utf8proc_toupper(cp);
        if (u < 0x20 || u > 0x7e) return nullptr;  // the marker is printable ASCII
        word[n++] = u;
    }
    std::string upper(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(n));
    std::string_view s = upper;
    if (!s.starts_with("[!") || !s.ends_with("]")) return nullptr;
    auto marker = s.substr(2, s.size() - 3);
    for (const auto& t : calloutTypes)
        if (t.marker == marker) return &t.info;
    return nullptr;
}

void openCallout(std::string& out, const calloutInfo& info) {
    out.append("<div class=\"callout ");
    html::escapeInto(out, info.Severity);
    out.append("\"><span class=\"callout-icon\" aria-hidden=\"true\">");
    html::escapeInto(out, info.Icon);
    out.append("</span><div class=\"callout-body\"><strong class=\"callout-label\">");
    html::escapeInto(out, info.Label);
    out.append("</strong>\n");
}

}  // namespace tamsel::web::markdown
