#pragma once
// What must hold of HTML the sanitiser let through, checked with a scanner of
// our own rather than the sanitiser's parser: no element or attribute that can
// run script, style the page or submit anything, no address with a scheme
// other than http, https and mailto, and nothing for a second pass to take.

#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/strings.hpp"
#include "web/sanitize.hpp"

namespace tamsel::fuzz {

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The text of an attribute value with the references the escaping writer
// uses (&amp; &#39; &lt; &gt; &#34;) turned back into bytes; the writer
// escapes every '&', so one pass gives what a browser reads.
inline std::string unescape(std::string_view v) {
    static constexpr std::pair<std::string_view, char> refs[] = {
        {"&amp;", '&'}, {"&#39;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#34;", '"'}};
    std::string out;
    for (std::size_t i = 0; i < v.size();) {
        bool matched = false;
        for (auto [ref, c] : refs)
            if (v.substr(i).starts_with(ref)) {
                out += c;
                i += ref.size();
                matched = true;
                break;
            }
        if (!matched) out += v[i++];
    }
    return out;
}

// A browser's reading of an address (the URL standard's scheme state):
// C0 controls and blanks trimmed, tabs and line breaks removed, then a scheme
// is a letter and letters, digits, '+', '-' or '.' up to a ':'.
inline void checkAddress(std::string_view value) {
    std::string url = unescape(value);
    auto isC0OrBlank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!url.empty() && isC0OrBlank(url.front())) url.erase(0, 1);
    while (!url.empty() && isC0OrBlank(url.back())) url.pop_back();
    std::erase_if(url, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (url.empty() || !alpha(url[0])) return;
    std::size_t i = 1;
    while (i < url.size() &&
           (alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') || url[i] == '+' || url[i] == '-' || url[i] == '.'))
        ++i;
    if (i == url.size() || url[i] != ':') return;  // relative
    std::string scheme = platform::toLowerASCII(url.substr(0, i));
    FUZZ_CHECK(scheme == "http" || scheme == "https" || scheme == "mailto");
}

inline void checkTags(std::string_view html) {
    static constexpr std::string_view forbidden[] = {
        "script", "style",    "iframe", "frame", "object", "embed", "form", "input",    "button",  "select",
        "option", "textarea", "svg",    "math",  "link",   "meta",  "base", "template", "noscript"};
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        ++i;
        if (i < html.size() && html[i] == '/') continue;
        std::size_t n = i;
        while (n < html.size() && !isBlank(html[n]) && html[n] != '>' && html[n] != '/') ++n;
        std::string name = platform::toLowerASCII(html.substr(i, n - i));
        FUZZ_CHECK(!name.empty());
        for (auto f : forbidden) FUZZ_CHECK(name != f);
        // Attributes up to the end of the tag, quoted values skipped whole.
        i = n;
        while (i < html.size() && html[i] != '>') {
            if (isBlank(html[i]) || html[i] == '/') {
                ++i;
                continue;
            }
            std::size_t a = i;
            while (i < html.size() && !isBlank(html[i]) && html[i] != '=' && html[i] != '>') ++i;
            std::string attr = platform::toLowerASCII(html.substr(a, i - a));
            FUZZ_CHECK(!attr.starts_with("on") && attr != "style" && attr != "srcdoc" && attr != "formaction");
            if (i < html.size() && html[i] == '=') {
                ++i;
                FUZZ_CHECK(i < html.size() && html[i] == '"');  // the sanitiser quotes every value
                auto end = html.find('"', i + 1);
                FUZZ_CHECK(end != std::string_view::npos);
                auto value = html.substr(i + 1, end - i - 1);
                if (attr == "href" || attr == "src" || attr == "cite") checkAddress(value);
                i = end + 1;
            }
        }
    }
}

// A code point the HTML parser reads as U+FFFD when it meets it in its input
// (a reference such as &#3; or &#x81; gives one): controls other than
// white space, and noncharacters.
inline bool readAsReplacement(char32_t c) {
    if (c == '\t' || c == '\n' || c == '\f') return false;
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0xfdd0 && c <= 0xfdef) || (c & 0xfffe) == 0xfffe;
}

// Text as the parser reads it: what it replaces or normalises (controls,
// noncharacters, line breaks) done the same way.
inline std::string asParsed(std::string_view in) {
    std::string text;
    for (std::size_t i = 0; i < in.size();) {
        if (in[i] == '\r') {  // a line break, as the parser reads CR and CR LF
            text += '\n';
            i += in.compare(i, 2, "\r\n") == 0 ? 2 : 1;
            continue;
        }
        std::size_t n = platform::utf8SeqLen(in, i);
        if (n == 0) {
            text += "\uFFFD";
            ++i;
            continue;
        }
        auto b = static_cast<unsigned char>(in[i]);
        char32_t c = n == 1 ? b : b & (0xff >> (n + 1));
        for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3f);
        if (readAsReplacement(c))
            text += "\uFFFD";
        else
            text.append(in, i, n);
        i += n;
    }
    return text;
}

// The text a browser shows of sanitised HTML: tags taken out (no value the
// writer puts into a tag holds a '<' or '>'), references turned back, and the
// line break right after a <pre> start tag dropped, as the parser drops it
// (the same text may come back with that break inside a child of the <pre>).
inline std::string textOf(std::string_view source) {
    // The parser turns CR and CR LF into LF before it reads any tag, so a CR
    // and an LF with a tag between them are two line breaks, not one.
    std::string html;
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] != '\r') {
            html += source[i];
            continue;
        }
        html += '\n';
        if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    }
    std::string raw;
    for (std::size_t i = 0; i < html.size(); ++i) {
        if (html[i] == '<') {
            const std::size_t end = html.find('>', i);
            if (end == std::string_view::npos) break;
            const std::string_view tag = std::string_view(html).substr(i + 1, end - i - 1);
            const bool pre = tag == "pre" || tag.starts_with("pre ");
            i = end;
            if (pre && i + 1 < html.size() && html[i + 1] == '\n') ++i;
            continue;
        }
        raw += html[i];
    }
    return asParsed(unescape(raw));
}

// Output the sanitiser wrote from its own tree. A second pass parses it as a
// browser would: it must find nothing to refuse and lose no text. (It may
// nest elements differently: an unwrapped element can leave, say, a list item
// inside a list item, which the browser's parser closes.)
inline void checkSanitized(std::string_view html) {
    checkTags(html);
    auto again = web::SanitizeHTML(html).str();
    checkTags(again);
    FUZZ_CHECK(textOf(again) == textOf(html));
}

// As above, for output whose structure the sanitiser takes over unchanged
// (what the Markdown converter writes): the second pass changes nothing.
inline void checkStable(std::string_view html) {
    checkTags(html);
    FUZZ_CHECK(asParsed(web::SanitizeHTML(html).str()) == asParsed(html));
}

}  // namespace tamsel::fuzz
