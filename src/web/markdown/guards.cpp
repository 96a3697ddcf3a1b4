#include "web/markdown/guards.hpp"

#include <md4c.h>

#include <string_view>
#include <utility>
#include <vector>

#include "web/markdown/convert.hpp"

namespace tamsel::web::markdown {
namespace {

// ---- brackets ----
//
// md4c resolves every "]" that closes a bracket pair as a possible link, and
// three of the steps cost more than the pair itself: finding the pair's line
// walks the paragraph's lines from its first ("]([" on many lines), a label
// is hashed whole before its length is checked (thousands of nested pairs in
// a text that defines a reference), and a reference's destination and title
// may be copied at every use (one long definition used many times). Each "]"
// is charged an upper bound of those costs; past a budget of a few units a
// byte of text, the further closing brackets are escaped, so they stay text
// and close no pair. Ordinary texts stay far below the budget: a line of
// prose with a link on it is charged tens of units.

constexpr std::size_t budgetPerByte = 32;
constexpr std::size_t budgetFloor = 1 << 24;
// Hashing a label costs several steps a character.
constexpr std::size_t hashUnitsPerByte = 8;

// Byte ranges of code, where brackets are text to md4c and must stay as written.
using ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// An upper bound of the destination and title of the longest reference
// definition, or 0 when the text defines none: the label, then ":", at the
// start of a line after blanks and quote markers.
std::size_t longestDefinition(std::string_view text) {
    std::size_t longest = 0, lineStart = 0, blank = 0;
    bool anyDefinition = false;
    while (lineStart < text.size()) {
        auto end = text.find('\n', lineStart);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(lineStart, end - lineStart);
        const auto open = line.find_first_not_of(" \t>");
        if (open != std::string_view::npos && line[open] == '[') {
            const auto close = line.find("]:", open);
            if (close != std::string_view::npos) {
                anyDefinition = true;
                // The destination and title may go on over the lines up to the
                // next blank one, looked for once for all the definitions before it.
                if (blank < end) {
                    blank = text.find("\n\n", end);
                    if (blank == std::string_view::npos) blank = text.size();
                }
                longest = std::max(longest, std::min<std::size_t>(blank - lineStart, 1u << 20));
            }
        }
        lineStart = end + 1;
    }
    return anyDefinition ? std::max<std::size_t>(longest, 1) : 0;
}

// Walks the text's brackets outside `code`, charging each closing one, and
// answers whether the budget was passed. With `out`, writes the text with the
// closing brackets past the budget escaped.
bool chargeBrackets(std::string_view text, const ranges& code, std::string* out) {
    const std::size_t budget = budgetFloor + budgetPerByte * text.size();
    const std::size_t definition = longestDefinition(text);
    std::vector<std::size_t> opens;
    std::size_t charged = 0, lineInParagraph = 0, copied = 0;
    auto nextCode = code.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (nextCode != code.end() && i >= nextCode->first) {
            i = std::max(i, nextCode->second) - 1;
            ++nextCode;
            continue;
        }
        const char c = text[i];
        if (c == '\\') {
            ++i;
        } else if (c == '\n') {
            const auto next = text.find_first_not_of(" \t>", i + 1);
            if (next == std::string_view::npos || text[next] == '\n') {
                lineInParagraph = 0;
                opens.clear();
            } else {
                ++lineInParagraph;
            }
        } else if (c == '[') {
            opens.push_back(i);
        } else if (c == ']') {
            std::size_t label = 0;
            if (!opens.empty()) {
                label = i - opens.back();
                opens.pop_back();
            }
            charged += lineInParagraph + 1;
            if (definition > 0) charged += hashUnitsPerByte * label + definition;
            if (charged > budget) {
                if (!out) return true;
                out->append(text.substr(copied, i - copied)).push_back('\\');
                copied = i;
            }
        }
    }
    if (out) out->append(text.substr(copied));
    return charged > budget;
}

// Where md4c sees code, learnt from md4c itself on the text with its closing
// brackets made letters: that leaves code spans and blocks where they are and
// takes every bracket cost away.
ranges codeRanges(std::string_view text, unsigned flags) {
    std::string plain(text);
    for (char& c : plain)
        if (c == ']') c = 'x';
    struct state {
        const char* base;
        std::size_t size;
        ranges found;
    } st{plain.data(), plain.size(), {}};
    MD_PARSER parser{};
    parser.flags = flags & ~static_cast<unsigned>(MD_FLAG_PERMISSIVEAUTOLINKS);
    parser.enter_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    parser.leave_block = [](MD_BLOCKTYPE, void*, void*) { return 0; };
    parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* s, MD_SIZE n, void* u) {
        auto& st = *static_cast<state*>(u);
        if (type == MD_TEXT_CODE && s >= st.base && s + n <= st.base + st.size) {
            const auto at = static_cast<std::size_t>(s - st.base);
            if (!st.found.empty() && st.found.back().second >= at)
                st.found.back().second = std::max(st.found.back().second, at + n);
            else
                st.found.emplace_back(at, at + n);
        }
        return 0;
    };
    md_parse(plain.data(), static_cast<MD_SIZE>(plain.size()), &parser, &st);
    return std::move(st.found);
}

}  // namespace

std::string withBoundedBrackets(std::string text, unsigned flags) {
    if (!chargeBrackets(text, {}, nullptr)) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    chargeBrackets(text, codeRanges(text, flags), &out);
    return out;
}

guardedText guarded(std::string text) {
    const unsigned flags = defaultParseFlags();
    return {withBoundedBrackets(std::move(text), flags), flags};
}

}  // namespace tamsel::web::markdown
