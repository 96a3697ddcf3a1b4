#pragma once
// Tamsel's page of a text against cmark-gfm's (Debian's libcmark-gfm with the
// GFM extensions, support/bare_cmark.hpp), the renderer whose pages authors
// know from GitHub. cmark-gfm's HTML goes through Tamsel's sanitiser first, so
// what the sanitiser changes on purpose changes on both sides alike: raw HTML
// (cmark-gfm writes a comment in its place, which the sanitiser drops), task
// items' checkboxes (form fields, dropped), links and images to addresses the
// sanitiser does not allow (their tags dropped, their text kept), the rel of
// every link. Both pages are then written in the canonical form of
// support/canonical_html.hpp and compared token by token: elements with their
// attributes, and the text between them with white space outside <pre>
// collapsed (a browser draws it the same either way).
//
// What Tamsel draws otherwise on purpose is listed in onPurposeDifferences,
// each with its reason; any other difference is a fault of one side.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/bare_cmark.hpp"
#include "support/canonical_html.hpp"
#include "web/markdown/pipeline.hpp"
#include "web/sanitize.hpp"

namespace tamsel::testing {

struct onPurposeDifference {
    std::string_view name, reason;
    std::string_view mark;  // what Tamsel's canonical page holds where the difference is
};

// The differences that are Tamsel's on purpose and that the sanitiser does
// not make on cmark-gfm's page too. A page that holds a mark differs for its reason.
inline constexpr onPurposeDifference onPurposeDifferences[] = {
    {"callout",
     "a quote whose first line is [!NOTE], [!TIP], [!IMPORTANT], [!WARNING] or [!CAUTION] is drawn as a callout box "
     "with that line for its label; cmark-gfm draws a quote with the line as its text",
     R"(<div class="callout )"},
};

// A page as the tokens it is compared by.
struct pageTokens {
    std::vector<std::string> elements, texts;  // tags; text between tags, in order with them
    std::vector<std::string> all;              // tags and texts, in the page's order
};

inline pageTokens tokensOf(std::string_view canonicalHTML) {
    pageTokens t;
    int pre = 0;
    std::size_t i = 0;
    while (i < canonicalHTML.size()) {
        if (canonicalHTML[i] == '<') {
            const std::size_t close = std::min(canonicalHTML.find('>', i), canonicalHTML.size() - 1);
            std::string tag(canonicalHTML.substr(i, close + 1 - i));
            if (tag.starts_with("<pre")) ++pre;
            if (tag == "</pre>") --pre;
            t.elements.push_back(tag);
            t.all.push_back(std::move(tag));
            i = close + 1;
            continue;
        }
        const std::size_t next = std::min(canonicalHTML.find('<', i), canonicalHTML.size());
        std::string text;
        for (char c : canonicalHTML.substr(i, next - i)) {
            const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
            if (pre > 0 || !space)
                text.push_back(c);
            else if (!text.empty() && text.back() != ' ')
                text.push_back(' ');
        }
        if (pre == 0 && !text.empty() && text.back() == ' ') text.pop_back();
        if (!text.empty()) {
            t.texts.push_back(text);
            t.all.push_back(std::move(text));
        }
        i = next;
    }
    return t;
}

// The page cmark-gfm draws of `markdown`, after Tamsel's sanitiser.
inline std::string cmarkPage(std::string_view markdown) { return web::SanitizeHTML(bareCmarkHTML(markdown)).str(); }

struct comparison {
    bool same = false;
    std::string_view reason;            // of an on-purpose difference; empty for a fault
    std::string tamsel, cmark;          // where the pages part: the tokens from there on, a few of them
    std::string tamselPage, cmarkPage;  // canonical
};

enum class compareBy { elements, elementsAndText };

// Compares Tamsel's page of `markdown` with cmark-gfm's.
inline comparison compareWithCmark(std::string_view markdown, compareBy by) {
    comparison c;
    auto rendered = web::markdown::renderStages(markdown);
    c.tamselPage = canonical(rendered ? rendered->page : "<rendering failed>");
    c.cmarkPage = canonical(cmarkPage(markdown));
    const pageTokens a = tokensOf(c.tamselPage), b = tokensOf(c.cmarkPage);
    const auto& x = by == compareBy::elements ? a.elements : a.all;
    const auto& y = by == compareBy::elements ? b.elements : b.all;
    std::size_t k = 0;
    while (k < x.size() && k < y.size() && x[k] == y[k]) ++k;
    c.same = k == x.size() && k == y.size();
    if (c.same) return c;
    const auto around = [k](const std::vector<std::string>& v) {
        std::string out;
        for (std::size_t j = k; j < v.size() && j < k + 6; ++j) out += v[j] + (j + 1 < v.size() ? " " : "");
        return out.empty() ? std::string("(the end)") : out;
    };
    c.tamsel = around(x);
    c.cmark = around(y);
    for (const auto& d : onPurposeDifferences)
        if (c.tamselPage.find(d.mark) != std::string::npos) c.reason = d.name;
    return c;
}

}  // namespace tamsel::testing
