#include "web/markdown/guards.hpp"

#include <md4c.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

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

// md4c walks its lines array for the units: past a few megabytes of text that
// array leaves the caches and each unit costs more, so the share a byte has
// stays small.
constexpr std::size_t budgetPerByte = 8;
constexpr std::size_t budgetFloor = 1 << 24;
// Hashing a label costs several steps a character.
constexpr std::size_t hashUnitsPerByte = 8;

// Byte ranges of code, where brackets are text to md4c and must stay as written.
using ranges = std::vector<std::pair<std::size_t, std::size_t>>;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }
bool isSpace(char c) { return isBlank(c) || c == '\n'; }
bool isPunct(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}
// Where md4c reads a backslash and the byte after it as one escaped character.
bool escapes(std::string_view text, std::size_t i) {
    return text[i] == '\\' && i + 1 < text.size() && (isPunct(text[i + 1]) || text[i + 1] == '\n');
}

// ---- reference definitions ----
//
// md4c takes a definition from the start of any paragraph's lines, in quotes,
// list items and task items, with its label over several lines and
// indentation of its own, so no shape of a line tells one apart. What every
// definition has is its label's closing bracket right before ":", unescaped
// as md4c reads escapes, so each such "]:" is taken for the end of a label,
// and what md4c may copy at each use, the destination and the title, is
// bounded from the text after it.

// Each "]:" that may end a definition's label, by the offset of its "]".
std::vector<std::size_t> labelEnds(std::string_view text) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (escapes(text, i))
            ++i;
        else if (text[i] == ']' && text[i + 1] == ':')
            out.push_back(i);
    }
    return out;
}

std::size_t lineEnd(std::string_view text, std::size_t at) { return std::min(text.find('\n', at), text.size()); }

// Whether md4c ends every paragraph, at any depth of quotes and lists, before
// the line that starts at `at`: a line of spaces and tabs alone (md4c's
// blanks; line tabulation and form feed are text to it), or quote marks
// alone, each after fewer than four spaces, which are the marks of the quotes
// around or open a quote. Where a line may be anything else (a mark after a
// tab or four spaces is a lazy line's text), the paragraph is taken to go on.
bool endsEveryParagraph(std::string_view text, std::size_t at) {
    for (;;) {
        std::size_t spaces = 0;
        while (at + spaces < text.size() && text[at + spaces] == ' ') ++spaces;
        if (spaces >= 4 || at + spaces >= text.size() || text[at + spaces] != '>') break;
        at += spaces + 1;
    }
    const auto rest = text.find_first_not_of(" \t", at);
    return rest == std::string_view::npos || text[rest] == '\n';
}

// A title from `open` (a quote or parenthesis) to its closer, or 0 when it
// has none before the paragraph ends: md4c reads no title then. A
// parenthesis title ends at "(".
std::size_t titleAt(std::string_view text, std::size_t open) {
    const char closer = text[open] == '(' ? ')' : text[open];
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (escapes(text, i)) {
            ++i;
        } else if (text[i] == closer) {
            return i + 1 - open;
        } else if (text[i] == '(' && closer == ')') {
            return 0;
        } else if (text[i] == '\n' && endsEveryParagraph(text, i + 1)) {
            return 0;
        }
    }
    return 0;
}

// An upper bound of the destination and title of a definition whose label
// ends at the ":" before `from`. The destination starts on that line or the
// next, after blanks and whatever container marks md4c takes off, and is a
// word, or runs on from that line's first "<" (escapes and all) at most to
// the line's end; the title opens after blanks on the destination's line or
// the one after it. So over those lines: the longest word or "<" to line end
// for the destination, and the longest title opened after a blank, a line
// break or a quote mark.
std::size_t definitionBound(std::string_view text, std::size_t from) {
    const std::size_t colonLineEnd = lineEnd(text, from);
    const std::size_t destinationEnd = lineEnd(text, colonLineEnd + 1);
    const std::size_t titleEnd = lineEnd(text, destinationEnd + 1);
    std::size_t destination = 0, title = 0, word = 0;
    bool angled = false;  // this line's first "<" was measured
    for (std::size_t i = from; i < titleEnd; ++i) {
        const char c = text[i];
        if (i < destinationEnd) {
            word = isSpace(c) ? 0 : word + 1;
            destination = std::max(destination, word);
            if (c == '\n') angled = false;
            if (c == '<' && !angled) {
                angled = true;
                destination = std::max(destination, (i < colonLineEnd ? colonLineEnd : destinationEnd) - i);
            }
        }
        const char before = text[i - 1];
        if ((c == '"' || c == '\'' || c == '(') && (isSpace(before) || before == '>'))
            title = std::max(title, titleAt(text, i));
    }
    return destination + title;
}

// An upper bound of the destination and title of the longest reference
// definition, or 0 when the text has none; a "]:" in `codeBlocks` ends no
// label. Of the "]:" on one line only the first is measured: the lines after
// it are the same, and its own line holds the others' rest.
std::size_t longestDefinition(std::string_view text, const ranges& codeBlocks) {
    std::size_t longest = 0, previous = 0;
    bool anyDefinition = false;
    auto block = codeBlocks.begin();
    for (const std::size_t end : labelEnds(text)) {
        while (block != codeBlocks.end() && block->second <= end) ++block;
        if (block != codeBlocks.end() && block->first <= end) continue;
        // On the line of the one before? Looked for between the two alone,
        // so that a long line is read once.
        const bool sameLine =
            anyDefinition && text.substr(previous, end - previous).find('\n') == std::string_view::npos;
        anyDefinition = true;
        previous = end;
        if (!sameLine) longest = std::max(longest, definitionBound(text, end + 2));
    }
    return anyDefinition ? std::max<std::size_t>(longest, 1) : 0;
}

// ---- charging ----

// Walks the text's brackets outside `code`, charging each closing one with
// the lines of its paragraph before it (what md4c walks to find its line) and
// `definition` (longestDefinition's bound) for what a reference may copy, and
// answers whether the budget was passed. With `out`, writes the text with the
// closing brackets past the budget escaped; with `charges`, notes each charge.
//
// The lines are counted as md4c may read them, never fewer: every line feed
// counts, a hard break's escaped one and those in code too, and the count
// starts again only at a line that ends every paragraph.
bool chargeBrackets(std::string_view text, const ranges& code, std::size_t definition, std::string* out,
                    std::vector<bracketCharge>* charges = nullptr) {
    const std::size_t budget = budgetFloor + budgetPerByte * text.size();
    std::vector<std::size_t> opens;
    std::size_t charged = 0, lineInParagraph = 0, copied = 0;
    const auto lineFeed = [&](std::size_t at) {
        if (endsEveryParagraph(text, at + 1)) {
            lineInParagraph = 0;
            opens.clear();
        } else {
            ++lineInParagraph;
        }
    };
    auto nextCode = code.begin();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (nextCode != code.end() && i >= nextCode->first) {
            const std::size_t end = std::max(i, nextCode->second);
            for (std::size_t at = i; at < end; ++at)
                if (text[at] == '\n') lineFeed(at);
            i = end - 1;
            ++nextCode;
            continue;
        }
        const char c = text[i];
        if (c == '\\') {
            if (escapes(text, i) && text[i + 1] != '\n') ++i;
        } else if (c == '\n') {
            lineFeed(i);
        } else if (c == '[') {
            opens.push_back(i);
        } else if (c == ']') {
            std::size_t label = 0;
            if (!opens.empty()) {
                label = i - opens.back();
                opens.pop_back();
            }
            charged += lineInParagraph + 1;
            if (charges) charges->push_back({i, lineInParagraph});
            if (definition > 0) charged += hashUnitsPerByte * label + definition;
            if (charged > budget && !charges) {
                if (!out) return true;
                out->append(text.substr(copied, i - copied)).push_back('\\');
                copied = i;
            }
        }
    }
    if (out) out->append(text.substr(copied));
    return charged > budget;
}

// ---- code ----

struct codeFound {
    ranges code;    // code spans and blocks, where brackets stay as written
    ranges blocks;  // code blocks alone, where no definition is
};

// Where md4c sees code, learnt from md4c itself on the text with its closing
// brackets made letters: that takes every bracket cost away, and leaves code
// blocks where they are. It also takes the definitions away, whose text md4c
// never reads for inlines: a backtick in one would pair with one after it, so
// the code spans of a paragraph with a "]:" in it are not taken for code.
codeFound findCode(std::string_view text, unsigned flags) {
    std::string plain(text);
    for (char& c : plain)
        if (c == ']') c = 'x';
    // The text events between two block events: one block's inlines.
    struct run {
        std::size_t first = std::string_view::npos, last = 0;
        std::size_t spans = 0;  // where its code spans start in `spans`
    };
    struct state {
        const char* base;
        std::size_t size;
        int inCodeBlock = 0;
        run current;
        std::vector<run> runs;
        ranges spans, blocks;
        void endRun() {
            if (current.first != std::string_view::npos) runs.push_back(current);
            current = {std::string_view::npos, 0, spans.size()};
        }
    } st{plain.data(), plain.size(), 0, {}, {}, {}, {}};
    MD_PARSER parser{};
    parser.flags = flags & ~static_cast<unsigned>(MD_FLAG_PERMISSIVEAUTOLINKS);
    parser.enter_block = [](MD_BLOCKTYPE type, void*, void* u) {
        auto& st = *static_cast<state*>(u);
        st.endRun();
        if (type == MD_BLOCK_CODE) ++st.inCodeBlock;
        return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* u) {
        auto& st = *static_cast<state*>(u);
        st.endRun();
        if (type == MD_BLOCK_CODE) --st.inCodeBlock;
        return 0;
    };
    parser.enter_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.leave_span = [](MD_SPANTYPE, void*, void*) { return 0; };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* s, MD_SIZE n, void* u) {
        auto& st = *static_cast<state*>(u);
        if (s < st.base || s + n > st.base + st.size) return 0;
        const auto at = static_cast<std::size_t>(s - st.base);
        st.current.first = std::min(st.current.first, at);
        st.current.last = std::max(st.current.last, at + n);
        if (type != MD_TEXT_CODE) return 0;
        auto& found = st.inCodeBlock > 0 ? st.blocks : st.spans;
        if (!found.empty() && found.back().second >= at)
            found.back().second = std::max(found.back().second, at + n);
        else
            found.emplace_back(at, at + n);
        return 0;
    };
    md_parse(plain.data(), static_cast<MD_SIZE>(plain.size()), &parser, &st);
    st.endRun();

    // Code spans of runs without a "]:" in them, then merged with the blocks.
    const auto ends = labelEnds(text);
    ranges spans;
    for (std::size_t r = 0; r < st.runs.size(); ++r) {
        const run& each = st.runs[r];
        const std::size_t spansEnd = r + 1 < st.runs.size() ? st.runs[r + 1].spans : st.spans.size();
        const auto end = std::lower_bound(ends.begin(), ends.end(), each.first);
        if (end != ends.end() && *end < each.last) continue;
        spans.insert(spans.end(), st.spans.begin() + static_cast<std::ptrdiff_t>(each.spans),
                     st.spans.begin() + static_cast<std::ptrdiff_t>(spansEnd));
    }
    codeFound found{{}, std::move(st.blocks)};
    std::merge(spans.begin(), spans.end(), found.blocks.begin(), found.blocks.end(), std::back_inserter(found.code));
    return found;
}

}  // namespace

bool bracketsWithinBudget(std::string_view text) {
    return !chargeBrackets(text, {}, longestDefinition(text, {}), nullptr);
}

std::string withBoundedBrackets(std::string text, unsigned flags) {
    if (bracketsWithinBudget(text)) return text;
    const codeFound code = findCode(text, flags);
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    chargeBrackets(text, code.code, longestDefinition(text, code.blocks), &out);
    return out;
}

std::vector<bracketCharge> bracketCharges(std::string_view text, unsigned flags) {
    const codeFound code = findCode(text, flags);
    std::vector<bracketCharge> charges;
    chargeBrackets(text, code.code, 0, nullptr, &charges);
    return charges;
}

}  // namespace tamsel::web::markdown
