#pragma once
// The bracket guard's reading of lines against md4c's own: for every
// paragraph md4c reports, each closing bracket in it that the guard charges
// must be charged with at least the lines md4c puts before it in that
// paragraph (what md4c walks to find the bracket's line). Shared by the
// Markdown fuzz target and the guard's tests.

#include <md4c.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "web/markdown/guards.hpp"

namespace tamsel::fuzz {

// One paragraph as md4c reports it: where its first text is in the text, the
// line breaks it reported before that text, and where its last text ends.
struct md4cParagraph {
    std::size_t first = std::string_view::npos, breaksBefore = 0, last = 0;
};

// md4c's paragraphs of `text` read with `flags`: the text of a paragraph, a
// heading, or a tight list item (which md4c gives no paragraph of its own),
// between two block events. A table's cells are read one line each.
inline std::vector<md4cParagraph> md4cParagraphs(std::string_view text, unsigned flags) {
    struct state {
        std::string_view text;
        std::vector<MD_BLOCKTYPE> blocks;
        md4cParagraph open;
        std::vector<md4cParagraph> found;
        void flush() {
            if (open.first != std::string_view::npos) found.push_back(open);
            open = {};
        }
        [[nodiscard]] bool inParagraph() const {
            return !blocks.empty() &&
                   (blocks.back() == MD_BLOCK_P || blocks.back() == MD_BLOCK_H || blocks.back() == MD_BLOCK_LI);
        }
    } st{text, {}, {}, {}};
    MD_PARSER parser{};
    parser.flags = flags;
    parser.enter_block = [](MD_BLOCKTYPE type, void*, void* u) {
        auto& st = *static_cast<state*>(u);
        st.flush();
        st.blocks.push_back(type);
        return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE, void*, void* u) {
        auto& st = *static_cast<state*>(u);
        st.flush();
        st.blocks.pop_back();
        return 0;
    };
    parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* s, MD_SIZE n, void* u) {
        auto& st = *static_cast<state*>(u);
        if (!st.inParagraph()) return 0;
        if (type == MD_TEXT_BR || type == MD_TEXT_SOFTBR) {
            if (st.open.first == std::string_view::npos) ++st.open.breaksBefore;
            return 0;
        }
        // md4c's own strings (a NUL's replacement) are not in the text.
        if (s < st.text.data() || s + n > st.text.data() + st.text.size()) return 0;
        const auto at = static_cast<std::size_t>(s - st.text.data());
        st.open.first = std::min(st.open.first, at);
        st.open.last = std::max(st.open.last, at + n);
        return 0;
    };
    md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &st);
    st.flush();
    return std::move(st.found);
}

// A closing bracket the guard charged with fewer lines than md4c reads
// before it, with both counts.
struct underCharge {
    std::size_t at, guardLines, md4cLines;
};

// The first closing bracket of `text` that the guard charges with fewer lines
// than md4c, reading it with `flags`, puts before it in its paragraph. A
// bracket's paragraph is the one whose lines, from its first text's to its
// last text's, hold it; its lines before the bracket are the breaks before
// the first text and the line feeds from the first text's line on.
inline std::optional<underCharge> underchargedBracket(std::string_view text, unsigned flags) {
    const auto charges = web::markdown::bracketCharges(text, flags);
    auto paragraphs = md4cParagraphs(text, flags);
    std::ranges::sort(paragraphs, {}, &md4cParagraph::first);
    std::vector<std::size_t> feedsBefore(text.size() + 1, 0);  // line feeds in [0, i)
    for (std::size_t i = 0; i < text.size(); ++i) feedsBefore[i + 1] = feedsBefore[i] + (text[i] == '\n');
    const auto lineStart = [&](std::size_t at) {
        const auto nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
        return nl == std::string_view::npos ? 0 : nl + 1;
    };
    const auto lineEnd = [&](std::size_t at) { return std::min(text.find('\n', at), text.size()); };
    auto paragraph = paragraphs.begin();
    for (const auto& charge : charges) {
        while (paragraph != paragraphs.end() && lineEnd(paragraph->last) < charge.at) ++paragraph;
        if (paragraph == paragraphs.end()) break;
        const std::size_t start = lineStart(paragraph->first);
        if (charge.at < start) continue;
        const std::size_t md4cLines = paragraph->breaksBefore + feedsBefore[charge.at] - feedsBefore[start];
        if (charge.lines < md4cLines) return underCharge{charge.at, charge.lines, md4cLines};
    }
    return std::nullopt;
}

}  // namespace tamsel::fuzz
