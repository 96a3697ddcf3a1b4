#pragma once
// One way of writing HTML that a serialiser wrote, so that two renderers'
// pages compare equal when they differ only in how they are written or in
// what Tamsel's pipeline adds on purpose (link rel, code block regions,
// highlighting, table boxes). The examples tests and the comparisons with
// cmark-gfm share it; it needs nothing of GoogleTest.

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/strings.hpp"

namespace tamsel::testing {

inline bool isVoidElement(std::string_view name) {
    for (std::string_view v :
         {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"})
        if (name == v) return true;
    return false;
}

// Character references resolved. Both sides come from serialisers that write
// only these; any other reference stays as written, and so shows as a difference.
inline std::string decodeReferences(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto semi = s.find(';', i);
        if (s[i] != '&' || semi == s.npos) {
            out.push_back(s[i]);
            continue;
        }
        const auto ref = s.substr(i + 1, semi - i - 1);
        std::optional<char32_t> code;
        if (ref == "amp") code = '&';
        if (ref == "lt") code = '<';
        if (ref == "gt") code = '>';
        if (ref == "quot") code = '"';
        if (ref == "apos") code = '\'';
        if (ref.size() > 1 && ref[0] == '#') {
            const bool hex = ref[1] == 'x' || ref[1] == 'X';
            const std::string digits(ref.substr(hex ? 2 : 1));
            if (!digits.empty() && digits.size() <= 8 &&
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") == digits.npos)
                code = static_cast<char32_t>(std::stoul(digits, nullptr, hex ? 16 : 10));
        }
        if (code && (*code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF))) code.reset();
        if (!code) {
            out.push_back('&');
            continue;
        }
        platform::appendUTF8(out, *code);
        i = semi;
    }
    return out;
}

inline std::string escapeCanonically(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out.push_back(c);
        }
    }
    return out;
}

using attributes = std::map<std::string, std::string>;  // sorted by name

// Removes attribute `name` when its value is `value` or, with `prefix`, starts with it.
inline void dropAttribute(attributes& attrs, const std::string& name, std::string_view value, bool prefix = false) {
    auto it = attrs.find(name);
    if (it != attrs.end() && (prefix ? it->second.starts_with(value) : it->second == value)) attrs.erase(it);
}

// What our pipeline adds on purpose, taken out of one start tag; false when
// the tag itself is ours (a table's scrolling box, a highlighted token) and
// goes with its end tag.
inline bool withoutOurAdditions(const std::string& name, attributes& attrs) {
    if (name == "a") dropAttribute(attrs, "rel", "nofollow noopener");
    if (name == "pre") {
        dropAttribute(attrs, "tabindex", "0");
        dropAttribute(attrs, "role", "region");
        dropAttribute(attrs, "aria-label", "Code block ", true);
        dropAttribute(attrs, "class", "highlight");
    }
    if (name == "div" && attrs.contains("class") && attrs["class"] == "table-scroll") return false;
    if (name == "span" && attrs.contains("class") && attrs["class"].starts_with("hl-")) return false;
    return true;
}

// `html`, which a serialiser wrote and so is well-formed, written one way:
// references resolved and only & < > " escaped, names in lower case,
// attributes sorted and double-quoted, void elements without a closing slash,
// and our own additions taken out.
inline std::string canonical(std::string_view html) {
    auto lower = [](std::string s) {
        for (char& c : s)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    auto isNameEnd = [&](char c) { return isSpace(c) || c == '>' || c == '/' || c == '='; };
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };

    std::string out;
    std::vector<std::pair<std::string, bool>> open;  // element, and whether its tags are written
    std::size_t i = 0;
    while (i < html.size()) {
        const bool tag = html[i] == '<' && i + 1 < html.size() && (isAlpha(html[i + 1]) || html[i + 1] == '/');
        if (!tag) {
            const auto next = std::min(html.find('<', i + 1), html.size());
            out += escapeCanonically(decodeReferences(html.substr(i, next - i)));
            i = next;
            continue;
        }
        const bool endTag = html[++i] == '/';
        if (endTag) ++i;
        std::size_t start = i;
        while (i < html.size() && !isNameEnd(html[i])) ++i;
        const std::string name = lower(std::string(html.substr(start, i - start)));
        attributes attrs;
        while (i < html.size() && html[i] != '>') {
            if (isSpace(html[i]) || html[i] == '/') {
                ++i;
                continue;
            }
            start = i;
            while (i < html.size() && !isNameEnd(html[i])) ++i;
            std::string attr = lower(std::string(html.substr(start, i - start)));
            std::string value;
            if (i < html.size() && html[i] == '=') {
                ++i;
                if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
                    const auto close = std::min(html.find(html[i], i + 1), html.size());
                    value = html.substr(i + 1, close - i - 1);
                    i = close + 1;
                } else {
                    start = i;
                    while (i < html.size() && !isSpace(html[i]) && html[i] != '>') ++i;
                    value = html.substr(start, i - start);
                }
            }
            attrs.emplace(std::move(attr), decodeReferences(value));
        }
        ++i;  // '>'

        if (endTag) {
            auto it = std::find_if(open.rbegin(), open.rend(), [&](const auto& e) { return e.first == name; });
            const bool written = it == open.rend() || it->second;
            if (it != open.rend()) open.erase(std::next(it).base(), open.end());
            if (written) out += "</" + name + ">";
            continue;
        }
        const bool written = withoutOurAdditions(name, attrs);
        if (!isVoidElement(name)) open.emplace_back(name, written);
        if (!written) continue;
        out += "<" + name;
        for (const auto& [attr, value] : attrs) out += " " + attr + "=\"" + escapeCanonically(value) + "\"";
        out += ">";
    }
    return out;
}

}  // namespace tamsel::testing
