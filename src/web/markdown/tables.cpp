#include "web/markdown/tables.hpp"

#include <md4c.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "web/markdown/convert.hpp"

namespace tamsel::web::markdown {
namespace {

// Cells any text may have, for the short texts whose tables are a header of
// a few dozen columns over a few rows of one cell each.
constexpr std::size_t cellFloor = 2048;
// md4c 0.4.8 keeps a table's column count in 16 bits: a wider table would be
// drawn with the count cut to those bits and the other cells' text dropped,
// so its delimiter row stays text.
constexpr std::size_t md4cMaxColumns = 0xFFFF;

constexpr std::size_t npos = std::string_view::npos;

// Markdown's whitespace inside a line (GFM trims cells of all four).
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// The quote markers and indentation a paragraph's later line starts with
// before its text, which cannot start with '>' (that would open a quote).
std::size_t leadLength(std::string_view line) { return std::min(line.find_first_not_of("> \t"), line.size()); }

std::size_t quoteMarks(std::string_view s) { return static_cast<std::size_t>(std::ranges::count(s, '>')); }

// The cells GFM reads in a row: unescaped pipes part them, a leading and a
// trailing pipe open and close the row ("|" alone is no row). A backslash
// escapes the pipe after it even when it is escaped itself: "a\\|b" is one
// cell (the backslash before it is not read as an escape first).
std::size_t rowCells(std::string_view row) {
    row = trimmed(row);
    std::size_t i = !row.empty() && row[0] == '|' ? 1 : 0, cells = 0, start = i;
    for (; i < row.size(); ++i) {
        if (row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            ++i;
        } else if (row[i] == '|') {
            ++cells;
            start = i + 1;
        }
    }
    if (!trimmed(row.substr(std::min(start, row.size()))).empty()) ++cells;
    return cells;
}

// GFM parts a row into cells at every pipe no backslash escapes and only then
// reads each cell's text, so a code span, a link, an autolink or raw HTML
// never reaches past its cell. md4c 0.4.8 reads those in the whole row first,
// and a pipe inside one parts no cells ("a`|`b" is one cell of code there);
// it also leaves out a cell of no character at all ("a||b" is two cells).
// What, in a row, keeps md4c from that, as the text to insert where: a
// backslash before what opens or closes no such span in its cell in GFM (a
// backtick string without its closing one, a ']' that closes no '[' of its
// cell, a '(' after a link's text without its ')', a '<' without a '>'), each
// drawn as it is anyway, and a space in a cell of no character, which a
// cell's trimming drops. (A '[' stays as written: open, it keeps GFM from
// linking addresses after it in its cell.)
struct cellEdit {
    std::size_t at;  // in the row
    char text;
};

std::vector<cellEdit> cellEdits(std::string_view row) {
    std::vector<cellEdit> edits;
    // Most rows hold none of these: no scan.
    if (row.find_first_of("`[<") == npos && row.find("||") == npos) return edits;
    std::size_t brackets = 0;             // the '['s of the cell not closed yet
    std::vector<std::size_t> lastOfSize;  // the last backtick string of each size seen in the cell, +1
    const auto cell = [&](std::size_t b, std::size_t e) {
        brackets = 0;
        lastOfSize.clear();
        const std::string_view text = row.substr(b, e - b);
        const std::size_t lastGreater = text.rfind('>'), lastParen = text.rfind(')');
        // The closing backtick string of a code span whose opening one ends
        // at `from`: the next of its size. Each search reads as far as the
        // closing string, which the span then skips, or once to the cell's
        // end, which tells for every size whether one is left after a place.
        bool readAll = false;
        const auto closing = [&](std::size_t from, std::size_t n) {
            if (readAll && (n >= lastOfSize.size() || lastOfSize[n] <= from)) return npos;
            for (std::size_t k = from; k < e;) {
                if (row[k] != '`') {
                    ++k;
                    continue;
                }
                std::size_t m = k;
                while (m < e && row[m] == '`') ++m;
                if (m - k == n) return k;
                if (lastOfSize.size() <= m - k) lastOfSize.resize(m - k + 1, 0);
                lastOfSize[m - k] = std::max(lastOfSize[m - k], k + 1);
                k = m;
            }
            readAll = true;
            return npos;
        };
        for (std::size_t i = b; i < e;) {
            const char c = row[i];
            if (c == '\\') {
                i += 2;
            } else if (c == '`') {
                std::size_t m = i;
                while (m < e && row[m] == '`') ++m;
                if (const auto close = closing(m, m - i); close != npos) {
                    i = close + (m - i);
                } else {
                    for (; i < m; ++i) edits.push_back({i, '\\'});
                }
            } else if (c == '<') {
                if (lastGreater == npos || lastGreater + b < i) edits.push_back({i, '\\'});
                ++i;
            } else if (c == '[') {
                ++brackets;
                ++i;
            } else if (c == ']') {
                const bool linkText = brackets > 0;
                if (linkText)
                    --brackets;
                else
                    edits.push_back({i, '\\'});
                ++i;
                if (linkText && i < e && row[i] == '(' && (lastParen == npos || lastParen + b < i))
                    edits.push_back({i, '\\'});
            } else {
                ++i;
            }
        }
    };
    std::size_t start = 0;
    bool pipeBefore = false;
    for (std::size_t i = 0; i <= row.size(); ++i) {
        if (i < row.size() && row[i] == '\\' && i + 1 < row.size() && row[i + 1] == '|') {
            ++i;
        } else if (i == row.size() || row[i] == '|') {
            cell(start, i);
            if (i < row.size() && pipeBefore && i == start) edits.push_back({i, ' '});
            pipeBefore = i < row.size();
            start = i + 1;
        }
    }
    return edits;
}

// One cell of a delimiter row, by offsets in the row: where it starts, where
// its hyphens start, and its width (colons included).
struct delimiterCell {
    std::size_t at, dashes, width;
};

// The cells of a GFM delimiter row (":?-+:?" each, parted by pipes, a leading
// and a trailing pipe allowed, whitespace around them), none when the row is
// no delimiter row; `pipe` tells whether it has a pipe at all.
std::vector<delimiterCell> delimiterRow(std::string_view row, bool* pipe = nullptr) {
    std::vector<delimiterCell> cells;
    std::size_t i = 0;
    bool piped = false;
    const auto skipSpaces = [&] {
        while (i < row.size() && isSpace(row[i])) ++i;
    };
    const auto none = [&] {
        cells.clear();
        return cells;
    };
    skipSpaces();
    if (i < row.size() && row[i] == '|') piped = true, ++i;
    for (;;) {
        skipSpaces();
        const std::size_t at = i;
        if (i < row.size() && row[i] == ':') ++i;
        const std::size_t dashes = i;
        while (i < row.size() && row[i] == '-') ++i;
        if (i == dashes) return none();
        if (i < row.size() && row[i] == ':') ++i;
        cells.push_back({at, dashes, i - at});
        skipSpaces();
        if (i == row.size()) break;
        if (row[i] != '|') return none();
        piped = true;
        ++i;
        skipSpaces();
        if (i == row.size()) break;
    }
    if (pipe) *pipe = piped;
    return cells;
}

std::size_t delimiterCells(std::string_view row) { return delimiterRow(row).size(); }

// Where the list marker that `s` (a line's text after its indentation)
// starts with stands: "-", "*", "+", or digits and "." or ")", then a space,
// a tab or the line's end.
std::optional<std::size_t> listMarker(std::string_view s) {
    std::size_t digits = 0;
    while (digits < s.size() && digits < 9 && s[digits] >= '0' && s[digits] <= '9') ++digits;
    const bool marker = digits < s.size() && (digits > 0 ? s[digits] == '.' || s[digits] == ')'
                                                         : s[digits] == '-' || s[digits] == '*' || s[digits] == '+');
    if (marker && (digits + 1 == s.size() || s[digits + 1] == ' ' || s[digits + 1] == '\t')) return digits;
    return std::nullopt;
}

// Whether md4c 0.4.8 reads `s` (a line's text after its indentation) as a
// table's underline: cells of three characters or more and a pipe somewhere.
bool isMd4cUnderline(std::string_view s) {
    if (s.empty() || (s[0] != '|' && s[0] != '-' && s[0] != ':')) return false;
    bool pipe = false;
    const auto cells = delimiterRow(s, &pipe);
    return pipe && !cells.empty() && std::ranges::all_of(cells, [](const delimiterCell& c) { return c.width >= 3; });
}

// A line that can be a delimiter row: after its quote markers and
// indentation, pipes, colons, hyphens and whitespace only, with a hyphen and
// a pipe, a colon or whitespace other than spaces and tabs (hyphens and
// spaces alone make a heading's underline, a rule or a list item).
bool mayBeDelimiterRow(std::string_view line) {
    line = line.substr(leadLength(line));
    if (line.empty() || (line[0] != '|' && line[0] != '-' && line[0] != ':')) return false;
    if (line.find_first_not_of("|-: \t\v\f") != npos) return false;
    return line.find('-') != npos && line.find_first_of("|:\v\f") != npos;
}

// Where md4c's paragraphs (and setext headings, paragraphs first) are, learnt
// from md4c itself with tables off, so that every table GFM would draw is in
// one: the offsets of the first and the end of the last text of each. A
// tight list item's paragraphs are its own text, between its other blocks.
struct paragraph {
    std::size_t first = npos, last = 0;
    // Where the first text of the list item that is the paragraph's nearest
    // container stands (its content's column), npos when that is a quote or none.
    std::size_t itemText = npos;
    // Of the items whose first text that is, which one (0 for the outermost):
    // "- * a" opens two on one line.
    std::size_t itemOrdinal = 0;
    // Whether that item is in no other list item.
    bool outermostItem = false;
    // The first texts of the list items it is in, the outermost first, in
    // quotes too.
    struct item {
        std::size_t text, ordinal;
    };
    std::vector<item> items;
};

std::vector<paragraph> paragraphsOf(std::string_view text) {
    struct state {
        const char* base;
        std::size_t size;
        std::vector<paragraph> found;
        paragraph open;
        std::vector<MD_BLOCKTYPE> blocks;
        using item = paragraph::item;
        std::vector<item> itemTexts;  // of the list items open, text npos before their first
        std::size_t spans = 0;        // open
        bool codeBefore = false;      // a code span before the paragraph's first text of the source

        void flush() {
            if (open.first != npos) {
                const auto container = std::find_if(blocks.rbegin(), blocks.rend(), [](MD_BLOCKTYPE t) {
                    return t == MD_BLOCK_LI || t == MD_BLOCK_QUOTE;
                });
                if (container != blocks.rend() && *container == MD_BLOCK_LI) {
                    open.itemText = itemTexts.back().text, open.itemOrdinal = itemTexts.back().ordinal;
                    open.outermostItem = std::ranges::count(blocks, MD_BLOCK_LI) == 1;
                }
                open.items = itemTexts;
                found.push_back(open);
            }
            open = {};
            codeBefore = false;
        }
        // Where the paragraph whose first text of the source is at `at`
        // starts when a span opened before it: on the lines above, when
        // they hold nothing but the span's opening ("`", "[", "![") and what
        // a code span holds of no text of the source (white space, a line's
        // quote markers, a span of those). A run of three backticks alone
        // is a fence, no line of a paragraph.
        [[nodiscard]] std::size_t spanStart(std::size_t at) const {
            const auto opening = [](char c) {
                return c == ' ' || c == '\t' || c == '>' || c == '`' || c == '[' || c == '!';
            };
            std::size_t k = at;
            while (k > 0 && base[k - 1] != '\n' && opening(base[k - 1])) --k;
            for (std::size_t lineBegin = k; lineBegin > 0 && base[lineBegin - 1] == '\n';) {
                std::size_t b = lineBegin - 1;
                while (b > 0 && base[b - 1] != '\n') --b;
                const std::string_view above(base + b, lineBegin - 1 - b);
                // Past its quote markers and the markers of the list items
                // that open on it, which then open the paragraph.
                std::size_t t = leadLength(above);
                bool item = false;
                while (const auto mark = listMarker(above.substr(t))) {
                    t += *mark + 1;
                    t += leadLength(above.substr(t));
                    item = true;
                }
                const std::string_view rest = above.substr(t);
                if (!std::ranges::all_of(rest, opening) || rest.find_first_of("`[") == npos || rest.find("```") != npos)
                    break;
                // A line indented as code, out of any container, is code.
                if (!item && t >= 4 && above.substr(0, t).find('>') == npos) break;
                k = b + t, lineBegin = b;
                if (item) break;
            }
            // From the line's text on, after its markers.
            while (k < at && (base[k] == ' ' || base[k] == '\t' || base[k] == '>')) ++k;
            return k;
        }
        [[nodiscard]] bool inParagraph() const {
            return !blocks.empty() &&
                   (blocks.back() == MD_BLOCK_P || blocks.back() == MD_BLOCK_H || blocks.back() == MD_BLOCK_LI);
        }
    } st{text.data(), text.size(), {}, {}, {}, {}};
    MD_PARSER parser{};
    parser.flags = defaultParseFlags() & ~static_cast<unsigned>(MD_FLAG_TABLES | MD_FLAG_PERMISSIVEAUTOLINKS);
    parser.enter_block = [](MD_BLOCKTYPE type, void*, void* u) {
        auto& st = *static_cast<state*>(u);
        st.flush();
        st.blocks.push_back(type);
        if (type == MD_BLOCK_LI) st.itemTexts.push_back({npos, 0});
        return 0;
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* u) {
        auto& st = *static_cast<state*>(u);
        st.flush();
        st.blocks.pop_back();
        if (type == MD_BLOCK_LI) st.itemTexts.pop_back();
        return 0;
    };
    parser.enter_span = [](MD_SPANTYPE type, void*, void* u) {
        auto& st = *static_cast<state*>(u);
        ++st.spans;
        if (type == MD_SPAN_CODE && st.open.first == npos) st.codeBefore = true;
        return 0;
    };
    parser.leave_span = [](MD_SPANTYPE, void*, void* u) {
        --static_cast<state*>(u)->spans;
        return 0;
    };
    parser.text = [](MD_TEXTTYPE, const MD_CHAR* s, MD_SIZE n, void* u) {
        auto& st = *static_cast<state*>(u);
        // Line breaks and NUL replacements are md4c's own strings, not the text's.
        if (s < st.base || s + n > st.base + st.size) return 0;
        const auto at = static_cast<std::size_t>(s - st.base);
        // The first text of a paragraph and of the list items it opens.
        const std::size_t first =
            st.inParagraph() && st.open.first == npos && (st.spans > 0 || st.codeBefore) ? st.spanStart(at) : at;
        std::size_t ordinal = 0;
        for (auto& item : st.itemTexts)
            if (item.text == npos) item = {first, ordinal++};
        if (st.inParagraph()) {
            st.open.first = std::min(st.open.first, first);
            st.open.last = std::max(st.open.last, at + n);
        }
        return 0;
    };
    md_parse(text.data(), static_cast<MD_SIZE>(text.size()), &parser, &st);
    return std::move(st.found);
}

struct line {
    std::size_t start, end;  // end: its line feed or the text's end
};

class tableWriter {
public:
    explicit tableWriter(std::string_view text) : all_(text), budget_(tableCellBudget(text.size())) {}

    // Looks at every paragraph; answers whether the text needs changes.
    bool plan() {
        // The list item a table ended, where md4c without tables read the
        // item on: what it read in it from there is out of the list.
        std::size_t endedItem = npos;
        for (paragraph p : paragraphsOf(all_)) {
            if (p.itemText == endedItem && p.outermostItem) p.itemText = npos;
            // A list item's first text is its paragraph's.
            const std::size_t first = paragraphStart(p.first);
            if (p.itemText == p.first) p.itemText = first;
            p.first = first;
            // Where a table ends inside what md4c read as one paragraph
            // without tables, the lines after it start another.
            while (lineStart(p.first) >= coveredTo_) {
                const auto rest = plan(p, lineStart(p.first) > 0 && lineStart(p.first) - 1 <= coveredTo_);
                if (!rest) break;
                p.first = *rest;
                // Out of the quote the table was in, the lines are in the
                // list items around the quote.
                const line restLine = lineAt(lineStart(p.first));
                if (p.itemText == npos && quoteMarks(lead(restLine)) == 0) {
                    while (!p.items.empty() && quoteMarks(lead(lineAt(lineStart(p.items.back().text)))) > 0)
                        p.items.pop_back();
                    if (!p.items.empty()) {
                        p.itemText = p.items.back().text, p.itemOrdinal = p.items.back().ordinal;
                        p.outermostItem = p.items.size() == 1;
                    }
                }
                // A line short of the item's content ended the table and
                // the item: the lines from it on are in the item around it
                // that the line reaches, or out of the list.
                const std::size_t indent = indentAfterQuotes(restLine);
                // Out of a quote, out of the items in it too.
                const auto outOf = [&](std::size_t itemText, std::size_t ordinal) {
                    return indent < itemContentColumn(itemText, ordinal) ||
                           quoteMarks(lead(lineAt(lineStart(itemText)))) > quoteMarks(lead(restLine));
                };
                while (p.itemText != npos && outOf(p.itemText, p.itemOrdinal)) {
                    if (p.items.size() > 1) {
                        p.items.pop_back();
                        p.itemText = p.items.back().text, p.itemOrdinal = p.items.back().ordinal;
                        p.outermostItem = p.items.size() == 1;
                        continue;
                    }
                    endedItem = std::exchange(p.itemText, npos);
                }
            }
        }
        return !edits_.empty();
    }

    // Where the paragraph whose first text of the source is at `first`
    // starts: on the line above when that is a backslash alone, a line
    // break, which md4c gives as no text of the source.
    std::size_t paragraphStart(std::size_t first) const {
        const std::size_t start = lineStart(first);
        if (start == 0 || (coveredTo_ > 0 && start - 1 <= coveredTo_)) return first;
        // A list item that opens on the line opens the paragraph there.
        if (textStart(first) != start + leadLength(text(lineAt(start)))) return first;
        const line above = lineAt(lineStart(start - 1));
        const std::size_t text = textStart(above.end);
        return all_.substr(text, above.end - text) == "\\" ? text : first;
    }

    std::string write() {
        // Planned line by line, a line's edits may follow those of a line
        // after it (a second line's escape, then the table whose header it
        // is); at one place they stay in the order planned.
        std::ranges::stable_sort(edits_, {}, &insertion::at);
        std::size_t extra = 0;
        for (const auto& e : edits_) extra += e.text.size();
        std::string out;
        out.reserve(all_.size() + extra);
        std::size_t copied = 0;
        for (const auto& e : edits_) {
            out.append(all_.substr(copied, e.at - copied)).append(e.text);
            copied = e.at;
        }
        out.append(all_.substr(copied));
        return out;
    }

private:
    struct insertion {
        std::size_t at;
        std::string text;
    };

    std::size_t lineStart(std::size_t at) const {
        if (at == 0) return 0;
        const auto nl = all_.rfind('\n', at - 1);
        return nl == npos ? 0 : nl + 1;
    }
    line lineAt(std::size_t start) const { return {start, std::min(all_.find('\n', start), all_.size())}; }
    std::string_view text(line l) const { return all_.substr(l.start, l.end - l.start); }
    std::string_view lead(line l) const { return text(l).substr(0, leadLength(text(l))); }

    // Where the line's text that holds the first text at `at` starts: after
    // the markers of the quotes and list items that open on the line, so
    // before the markup that opens the text ("**a", "`` a ``", whose first
    // text md4c gives after the space).
    std::size_t textStart(std::size_t at) const {
        const std::size_t start = lineStart(at);
        const std::string_view s = all_.substr(start, at - start);
        std::size_t k = leadLength(s);
        for (;;) {
            std::size_t end = k;
            while (end < s.size() && end - k < 9 && s[end] >= '0' && s[end] <= '9') ++end;
            const bool marker = end < s.size() && (end > k ? s[end] == '.' || s[end] == ')'
                                                           : s[end] == '-' || s[end] == '*' || s[end] == '+');
            // A marker has a space or a tab after it.
            if (!marker || end + 1 >= s.size() || (s[end + 1] != ' ' && s[end + 1] != '\t')) break;
            k = end + 1 + leadLength(s.substr(end + 1));
        }
        return start + k;
    }

    void insert(std::size_t at, std::string text) { edits_.push_back({at, std::move(text)}); }

    // A mark the converter leaves out before the first hyphen: md4c sees no
    // underline in the line, which reads the same, in a code span too.
    void escapeDelimiter(std::string_view content) {
        insert(static_cast<std::size_t>(content.data() - all_.data()) + content.find('-'), std::string(1, unreadMark));
    }

    // md4c parts the row's cells where GFM does (cellEdits).
    void partCells(std::string_view row) {
        const auto base = static_cast<std::size_t>(row.data() - all_.data());
        for (const auto& e : cellEdits(row)) insert(base + e.at, std::string(1, e.text));
    }

    // md4c wants a pipe in the row and three characters a cell; GFM takes
    // one hyphen. Neither changes what is drawn.
    void widen(std::string_view row) {
        const auto base = static_cast<std::size_t>(row.data() - all_.data());
        bool pipe = false;
        const auto cells = delimiterRow(row, &pipe);
        if (!pipe) insert(base, "|");
        for (const auto& c : cells)
            if (c.width < 3) insert(base + c.dashes, std::string(3 - c.width, '-'));
    }

    // Whether md4c's table ends before `l`, for a table `quotes` deep: at a
    // blank line, a line of other quote markers, and at a list item or a
    // rule. Where this cannot tell (a list item of a deeper list), the table
    // is taken to go on, which only counts cells md4c may not draw.
    bool endsTable(line l, std::size_t quotes) const {
        const std::string_view s = text(l);
        const std::size_t n = leadLength(s);
        if (s.find_first_not_of(" \t") == npos) return true;
        const std::string_view markers = s.substr(0, n);
        // Fewer quote markers leave the table's quote, more open a quote.
        if (quoteMarks(markers) != quotes) return true;
        const std::string_view rest = s.substr(n);
        // Quote markers alone: a blank line of the table's quote, or markers
        // that are no quote's, which leave the quote.
        if (rest.empty()) return quotes > 0 && quoteMarks(markers) == quotes;
        const auto lastQuote = markers.rfind('>');
        std::string_view indent = lastQuote == npos ? markers : markers.substr(lastQuote + 1);
        if (lastQuote != npos && !indent.empty() && indent[0] == ' ') indent.remove_prefix(1);
        if (indent.size() >= 4 || indent.find('\t') != npos) return false;
        const auto after = [&](std::size_t k) { return k >= rest.size() || rest[k] == ' ' || rest[k] == '\t'; };
        if ((rest[0] == '-' || rest[0] == '+' || rest[0] == '*') && after(1)) return true;
        std::size_t digits = 0;
        while (digits < rest.size() && digits < 10 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
        if (digits > 0 && digits <= 9 && digits < rest.size() && (rest[digits] == '.' || rest[digits] == ')') &&
            after(digits + 1))
            return true;
        // A rule: three or more of one of "-*_", spaces between.
        if (rest[0] == '-' || rest[0] == '*' || rest[0] == '_') {
            const auto marks = static_cast<std::size_t>(std::ranges::count(rest, rest[0]));
            if (marks >= 3 && rest.find_first_not_of(std::string{rest[0], ' ', '\t'}) == npos) return true;
        }
        return false;
    }

    // Where `l`'s text starts after its quote markers (and the one space a
    // marker may take), in columns from there: the indentation GFM measures
    // against a list item's content and the four columns of indented code.
    std::size_t indentAfterQuotes(line l, std::size_t textAt) const {
        const std::string_view s = text(l);
        std::size_t from = s.substr(0, leadLength(s)).rfind('>');
        from = from == npos ? 0 : from + 1;
        if (from > 0 && from < s.size() && s[from] == ' ') ++from;
        std::size_t columns = 0;
        for (std::size_t k = from; k < textAt && k < s.size(); ++k)
            columns = s[k] == '\t' ? columns + 4 - columns % 4 : columns + 1;
        return columns;
    }
    std::size_t indentAfterQuotes(line l) const { return indentAfterQuotes(l, leadLength(text(l))); }

    // The column of the content of the list item, the `ordinal`th (from 0) of
    // those that open on the line of `itemText`, the first text of them all:
    // after its marker ("-", "*", "+", "1.", "1)") and the one to four spaces
    // after it (one when there are more: the rest is indented code).
    std::size_t itemContentColumn(std::size_t itemText, std::size_t ordinal) const {
        const line l = lineAt(lineStart(itemText));
        const std::string_view s = text(l);
        std::size_t at = s.substr(0, leadLength(s)).rfind('>');
        at = at == npos ? 0 : at + 1;
        const std::size_t textAt = textStart(itemText) - l.start;
        for (std::size_t k = 0; at < textAt; ++k) {
            while (at < textAt && (s[at] == ' ' || s[at] == '\t')) ++at;
            const std::size_t markerEnd = at;
            std::size_t end = at;
            while (end < textAt && s[end] >= '0' && s[end] <= '9') ++end;
            end = end < textAt && (s[end] == '.' || s[end] == ')' || s[end] == '-' || s[end] == '*' || s[end] == '+')
                      ? end + 1
                      : markerEnd;
            if (end == markerEnd) break;  // no marker: the text's own column
            std::size_t spaces = end;
            while (spaces < textAt && s[spaces] == ' ') ++spaces;
            const std::size_t content = spaces - end > 4 ? end + 1 : spaces;
            if (k == ordinal) return indentAfterQuotes(l, content);
            at = content;
        }
        return indentAfterQuotes(l, textAt);
    }

    // A blank line in the containers `l` is in.
    std::string blankLine(line l) const {
        const std::string_view markers = lead(l);
        return std::string(markers.substr(0, markers.rfind('>') + 1)) + "\n";
    }

    // Whether `l`, the line after a paragraph, is what ended the paragraph
    // with one of the blocks a table row cannot be in GFM: an ATX heading, a
    // fence or an HTML block. Whatever else starts so goes on the paragraph.
    bool opensBlock(line l) const {
        const std::string_view s = text(l);
        const std::size_t n = leadLength(s);
        if (n == s.size()) return false;
        const auto lastQuote = s.substr(0, n).rfind('>');
        std::string_view indent =
            s.substr(lastQuote == npos ? 0 : lastQuote + 1, n - (lastQuote == npos ? 0 : lastQuote + 1));
        if (lastQuote != npos && !indent.empty() && indent[0] == ' ') indent.remove_prefix(1);
        if (indent.size() >= 4 || indent.find('\t') != npos) return false;
        const std::string_view rest = s.substr(n);
        // A heading's one to six '#' and a fence's three backticks or
        // tildes; the paragraph's last text may end before markup of its
        // last line ("`" closing a code span), which opens nothing.
        const std::size_t hashes = std::min(rest.find_first_not_of('#'), rest.size());
        if (hashes > 0) return hashes <= 6 && (hashes == rest.size() || rest[hashes] == ' ' || rest[hashes] == '\t');
        if (rest[0] == '`' || rest[0] == '~') return rest.starts_with("```") || rest.starts_with("~~~");
        return rest[0] == '<';
    }

    // Plans the paragraph's table, if it has one; answers where the lines of
    // the paragraph after the table start, when some are left.
    // `rest`: the lines after a table that md4c without tables read in the
    // same paragraph, which start a block of their own.
    std::optional<std::size_t> plan(const paragraph& p, bool rest) {
        // The lines are read only as far as the table: the rest of the
        // paragraph is read by the next call.
        std::vector<line> lines{lineAt(lineStart(p.first))};
        const std::size_t paragraphEnd = std::min(all_.find('\n', p.last), all_.size());
        const std::size_t firstText = textStart(p.first);
        const std::size_t quotes = quoteMarks(all_.substr(lines[0].start, firstText - lines[0].start));
        const auto content = [&](std::size_t i) {
            return i == 0 ? all_.substr(firstText, lines[0].end - firstText)
                          : text(lines[i]).substr(leadLength(text(lines[i])));
        };
        // Lines after a table that open a list item are read as written:
        // what they hold is the item's, which md4c without tables did not see.
        if (rest && listMarker(content(0))) return std::nullopt;
        // The column of a list item's content, which the paragraph's later
        // lines must reach to be in the item: where the item's first text
        // starts in its line.
        const bool marker = firstText != lines[0].start + leadLength(text(lines[0]));
        std::size_t itemColumn = 0;
        if (p.itemText != npos) itemColumn = itemContentColumn(p.itemText, p.itemOrdinal);
        // A lazy line, of fewer quote markers than the paragraph's first or
        // short of its list item's content: md4c and GFM take no table row in it.
        // A line's quote markers; npos when the first stands where code
        // would (four columns past the content of the list items around the
        // paragraph's quote that the line reaches): the line is text that
        // starts with '>', lazy in a quote, and no delimiter row.
        const std::vector<std::size_t> quoteItemColumns = quoteItems(p);
        const auto marks = [&](std::size_t i) -> std::size_t {
            const std::string_view markers = lead(lines[i]);
            const std::size_t first = markers.find('>');
            if (first != npos && markers.substr(0, first).find('\t') == npos && codeOutOfQuote(first, quoteItemColumns))
                return npos;
            return quoteMarks(markers);
        };
        const auto lazy = [&](std::size_t i) {
            return i > 0 && (marks(i) != quotes || indentAfterQuotes(lines[i]) < itemColumn);
        };
        // GFM reads no delimiter row in a line indented as code would be.
        const auto indented = [&](std::size_t i) { return i > 0 && indentAfterQuotes(lines[i]) >= itemColumn + 4; };
        // What md4c without tables read in a list item that a table ended
        // may be code out of it.
        if (!marker && indentAfterQuotes(lines[0]) >= itemColumn + 4) return std::nullopt;
        // The table of `header` over the delimiter row `delimiter`, planned:
        // where the paragraph's lines after it start, if any are left.
        const auto drawn = [&](std::string_view header, line delimiter,
                               std::size_t cells) -> std::optional<std::size_t> {
            partCells(header);
            widen(text(delimiter).substr(leadLength(text(delimiter))));
            used_ += cells;
            const std::size_t end =
                countRows(delimiter, paragraphEnd, quotes, cells, itemColumn, itemColumn > 0, quoteItemColumns);
            // Past code indented after the table, what md4c reads next.
            std::size_t at = end;
            while (at < p.last && indentAfterQuotes(lineAt(at)) >= itemColumn + 4) at = lineAt(at).end + 1;
            if (at >= p.last) return std::nullopt;
            return at + leadLength(text(lineAt(at)));
        };
        // GFM reads the definitions md4c takes out of a paragraph's first
        // lines as the paragraph's first lines, so the last of them as the
        // header of a delimiter row that opens what md4c reads.
        if (!marker) {
            const std::size_t top = definitionsTop(lines[0]);
            const std::size_t cells = delimiterCells(content(0));
            if (top < lines[0].start && cells > 0 && cells <= md4cMaxColumns && used_ + cells <= budget_) {
                const line header = lineAt(lineStart(lines[0].start - 1));
                const std::string_view cellsText = text(header).substr(leadLength(text(header)));
                if (cells == rowCells(cellsText)) {
                    // md4c reads it so once the ':' after its label is escaped, and the definitions
                    // above it, text in GFM, as a paragraph of their own.
                    escapeDefinitions(top, header.start);
                    if (top < header.start) insert(header.start, std::string(lead(header)) + "<!---->\n");
                    escapeDefinitions(header.start, header.end + 1);
                    return drawn(cellsText, lines[0], cells);
                }
            }
        }
        for (std::size_t i = 1; lines.back().end + 1 < p.last; ++i) {
            lines.push_back(lineAt(lines.back().end + 1));
            const std::string_view delimiter = content(i);
            // Lines after a table that a line out of its quote ended are out
            // of the quote too: quote markers there open another.
            // (Past the code that opens it, if it does: what follows is read.)
            if (rest && quoteMarks(lead(lines[i])) > quotes && text(lines[i]).find('>') < 4) {
                line l = lines[i];
                const std::size_t marks = quoteMarks(lead(l));
                while (l.end + 1 < p.last && indentAfterQuotes(l) >= 4) {
                    l = lineAt(l.end + 1);
                    if (quoteMarks(lead(l)) != marks) break;
                }
                return l.start + leadLength(text(l));
            }
            if (lazy(i)) {
                if (i == 1 && isMd4cUnderline(delimiter)) escapeDelimiter(delimiter);
                continue;
            }
            const std::size_t cells = delimiterCells(delimiter);
            // GFM takes the header from the line above the delimiter row
            // whether it is lazy or not; md4c does once it is written in the
            // paragraph's containers: a list item's (to whose content spaces
            // take it) or a quote's (whose markers it is given).
            const std::size_t headerMarks = marks(i - 1);
            const bool lazyHeader = lazy(i - 1);
            const bool headerInContainers = !lazyHeader || headerMarks <= quotes;
            // GFM keeps the white space a lazy line starts with after the
            // markers of the containers it is in: before a pipe, that is a
            // cell of its own (where another list item is around the
            // paragraph's, its content's column may take the space: left alone).
            const bool spaceCell = lazyHeader && (itemColumn == 0 || p.outermostItem) &&
                                   content(i - 1).starts_with('|') && indentAfterQuotes(lines[i - 1]) > 0;
            const std::size_t headerCells = rowCells(content(i - 1)) + (spaceCell ? 1 : 0);
            const bool table = cells > 0 && cells <= md4cMaxColumns && cells == headerCells && headerInContainers &&
                               !indented(i) && used_ + cells <= budget_;
            if (!table) {
                // md4c reads a paragraph's second line as an underline where GFM may not.
                if (i == 1 && isMd4cUnderline(delimiter)) escapeDelimiter(delimiter);
                continue;
            }
            // md4c opens a table only at a paragraph's start: the text above
            // is ended by a line it leaves out, which ends no list item and
            // adds no blank line to one. So are the lines above a paragraph's
            // first that md4c reads into the same block (a link reference
            // definition): GFM draws those as a paragraph of their own text,
            // as md4c does once the ':' after their label is escaped.
            // GFM draws the definitions above the paragraph as its text
            // when a table cuts it.
            // So do the lines that start the paragraph as definitions would,
            // which md4c did not take for them there but would once cut off.
            if (i > 1 && !marker) {
                escapeDefinitions(definitionsTop(lines[0]), lines[0].start);
                std::size_t k = 0;
                while (k + 1 < i && definitionLike(content(k))) ++k;
                if (k > 0) escapeDefinitions(lines[0].start, lines[k].start);
            }
            // md4c reads a backslash that ends the text above as a line
            // break still; GFM as the backslash it is, at a paragraph's end.
            if (i > 1 && content(i - 2).ends_with('\\')) insert(lines[i - 2].end, " ");
            if (i > 1 && lazyHeader) {
                const line header = lines[i - 1];
                std::string quoteMarkers, spaces;
                // Of no marker, it is given the indentation of the list item
                // around the quote first.
                if (headerMarks == 0 && quotes > 0 && !quoteItemColumns.empty())
                    quoteMarkers.assign(quoteItemColumns.back(), ' ');
                for (std::size_t k = headerMarks; k < quotes; ++k) quoteMarkers += "> ";
                // Past the markers given, its white space is the item's content's.
                const std::size_t indent = headerMarks < quotes ? 0 : indentAfterQuotes(header);
                if (indent < itemColumn) spaces.assign(itemColumn - indent, ' ');
                insert(header.start, quoteMarkers + std::string(lead(header)) + spaces + "<!---->\n");
                if (!quoteMarkers.empty()) insert(header.start, quoteMarkers);
                if (!spaces.empty()) insert(header.start + lead(header).size(), spaces);
                // md4c is given that cell as one of a space.
                if (spaceCell) insert(header.start + lead(header).size(), "| ");
                keepAsText(header);
            } else if (i > 1) {
                insert(lines[i - 1].start, std::string(lead(lines[i - 1])) + "<!---->\n");
                keepAsText(lines[i - 1]);
            } else if (!marker) {
                definitionsAbove(lines[0]);
            }
            return drawn(content(i - 1), lines[i], cells);
        }
        return std::nullopt;
    }

    // A header that starts md4c's block as a line of a paragraph did: a
    // list marker that could not cut the paragraph ("*" alone, "2.") opens
    // no list item with its first character escaped.
    void keepAsText(line header) {
        const std::size_t at = header.start + leadLength(text(header));
        if (const auto mark = listMarker(all_.substr(at, header.end - at))) insert(at + *mark, "\\");
    }

    // The lines right above `first`, in its containers, that md4c reads into
    // the paragraph `first` starts: link reference definitions, which md4c
    // takes out of a paragraph's first lines. Each gets the ':' after its label
    // escaped and
    // the line after them one md4c leaves out, so that the table's header
    // starts md4c's block.
    void definitionsAbove(line first) {
        const std::size_t top = definitionsTop(first);
        if (top == first.start) return;
        escapeDefinitions(top, first.start);
        insert(first.start, std::string(lead(first)) + "<!---->\n");
    }

    // Whether a line's text, after its markers, starts as a link reference
    // definition does.
    static bool definitionLike(std::string_view rest) {
        return !rest.empty() && rest[0] == '[' && rest.find("]:") != npos;
    }

    // Where the definitions right above `first`, in its quotes, start (none
    // of them a row of a table planned before).
    std::size_t definitionsTop(line first) const {
        std::size_t top = first.start;
        while (top > 0) {
            const line above = lineAt(lineStart(top - 1));
            if (coveredTo_ > 0 && above.start <= coveredTo_) break;
            const std::string_view s = text(above);
            const std::string_view rest = s.substr(leadLength(s));
            if (quoteMarks(lead(above)) != quoteMarks(lead(first)) || !definitionLike(rest)) break;
            top = above.start;
        }
        return top;
    }

    // The ':' after the label of each line from `from` to `to` escaped:
    // md4c reads no definition there, and the label as GFM reads the text,
    // a link where another definition defines it.
    void escapeDefinitions(std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; at = lineAt(at).end + 1)
            insert(at + text(lineAt(at)).find("]:") + 1, "\\");
    }

    // Charges the rows md4c takes after the delimiter row `delimiter`; past
    // the budget, ends the table with a blank line, so the rows left are a
    // paragraph.
    // Answers the start of the line the table stopped at, or the text's size.
    // The content columns of the list items around a quote that holds the
    // paragraph, of those whose line has no quote marker before theirs: the
    // lines out of the quote that reach them are in them.
    std::vector<std::size_t> quoteItems(const paragraph& p) const {
        std::vector<std::size_t> columns;
        if (p.itemText != npos) return columns;
        for (const auto& item : p.items)
            if (quoteMarks(lead(lineAt(lineStart(item.text)))) == 0)
                columns.push_back(itemContentColumn(item.text, item.ordinal));
        return columns;
    }

    // Where a line out of the table's quote, of `indent` columns, is code:
    // four columns past the content of the innermost item around the quote
    // that the line reaches.
    static bool codeOutOfQuote(std::size_t indent, const std::vector<std::size_t>& itemColumns) {
        std::size_t column = 0;
        for (const std::size_t c : itemColumns)
            if (c <= indent) column = c;
        return indent >= column + 4;
    }

    std::size_t countRows(line delimiter, std::size_t paragraphEnd, std::size_t quotes, std::size_t cells,
                          std::size_t itemColumn, bool loosens, const std::vector<std::size_t>& quoteItemColumns) {
        coveredTo_ = delimiter.end;
        for (std::size_t at = delimiter.end + 1; at < all_.size();) {
            const line row = lineAt(at);
            // A line short of the list item's content is out of the item
            // and so out of the table.
            // So is a line whose quote markers stand short of the content of
            // a list item around the table's quote.
            const bool outOfItem = indentAfterQuotes(row) < itemColumn ||
                                   (!quoteItemColumns.empty() && text(row).find('>') < quoteItemColumns.back());
            if (endsTable(row, quotes) || outOfItem) {
                // Out of a quote, a line indented as code is code in GFM;
                // md4c takes it for a lazy line of a paragraph but after a
                // blank line.
                if (quotes > 0 && quoteMarks(lead(row)) == 0 &&
                    codeOutOfQuote(indentAfterQuotes(row), quoteItemColumns))
                    insert(row.start, "\n");
                // cmark-gfm makes a list loose when a table of no body row
                // ends one of its items and another follows; md4c does for a
                // blank line between.
                if (loosens && row.start == delimiter.end + 1 && text(row).find_first_not_of(" \t>") != npos &&
                    quoteMarks(lead(row)) == quotes)
                    insert(row.start, blankLine(row));
                return row.start;
            }
            if (quoteMarks(lead(row)) == quotes &&
                (indentAfterQuotes(row) >= itemColumn + 4 || rowCells(text(row).substr(leadLength(text(row)))) == 0)) {
                // GFM ends a table at a line indented as code, which is
                // code, and at a row of no cell ("|"), which starts a
                // paragraph; md4c takes either for a row, but for a blank
                // line before.
                insert(row.start, blankLine(row));
                return row.start;
            }
            if (row.start == paragraphEnd + 1 && opensBlock(row)) {
                // GFM ends a table at a heading, a fence or an HTML block;
                // md4c takes them for rows, but for a blank line before.
                insert(row.start, blankLine(row));
                return row.start;
            }
            if (used_ + cells > budget_) {
                insert(row.start, blankLine(row));
                // The row after starts the new paragraph's second line.
                if (row.end + 1 < all_.size()) {
                    const line next = lineAt(row.end + 1);
                    const std::string_view s = text(next).substr(leadLength(text(next)));
                    if (!endsTable(next, quotes) && isMd4cUnderline(s)) escapeDelimiter(s);
                }
                used_ = budget_;
                return row.start;
            }
            partCells(text(row).substr(leadLength(text(row))));
            used_ += cells;
            coveredTo_ = row.end;
            at = row.end + 1;
        }
        return all_.size();
    }

    std::string_view all_;
    std::size_t budget_;
    std::size_t used_ = 0;
    std::size_t coveredTo_ = 0;  // the text up to here is part of a table already planned
    std::vector<insertion> edits_;
};

// Whether md4c reads every table of `text` as it is the way GFM does, so
// that the text needs no pass of md4c to find its paragraphs: each delimiter
// row wide, under a header of as many cells that opens its paragraph, its
// rows ending at a blank line without a heading, fence or HTML block among
// them, and all of them, counted to the blank line, within the budget. Most
// chapters' tables are written so.
bool readyAsWritten(std::string_view text) {
    std::size_t cells = 0;
    std::string_view before, header;  // the two lines above
    for (std::size_t start = 0; start < text.size();) {
        auto end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        if (mayBeDelimiterRow(line)) {
            const std::size_t lead = leadLength(line);
            const std::string_view row = line.substr(lead);
            const std::size_t columns = delimiterCells(row);
            if (!isMd4cUnderline(row) || columns > md4cMaxColumns || header.substr(0, lead) != line.substr(0, lead) ||
                header.substr(std::min(lead, header.size())).empty() ||
                columns != rowCells(header.substr(std::min(lead, header.size()))) ||
                !cellEdits(header.substr(std::min(lead, header.size()))).empty() ||
                before.substr(leadLength(before)).find_first_not_of(" \t") != npos)
                return false;
            std::size_t rows = 1;
            while (end < text.size()) {
                const std::size_t next = end + 1;
                const auto nextEnd = std::min(text.find('\n', next), text.size());
                const std::string_view r = text.substr(next, nextEnd - next);
                const std::string_view content = r.substr(leadLength(r));
                if (content.find_first_not_of(" \t") == npos) break;
                // GFM ends a table at a heading, a fence, an HTML block, a
                // row of no cell and (conservatively here) a line indented
                // by four columns or a tab, which md4c takes for rows, and
                // at a line of other quote markers.
                if (content[0] == '#' || content[0] == '`' || content[0] == '~' || content[0] == '<' ||
                    rowCells(content) == 0 || !cellEdits(content).empty() ||
                    quoteMarks(r.substr(0, leadLength(r))) != quoteMarks(line.substr(0, lead)) ||
                    r.substr(0, leadLength(r)).find("    ") != npos || r.substr(0, leadLength(r)).find('\t') != npos)
                    return false;
                ++rows;
                end = nextEnd;
            }
            cells += columns * rows;
            if (cells > tableCellBudget(text.size())) return false;
            before = header = {};
        } else {
            before = header;
            header = line;
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

std::size_t tableCellBudget(std::size_t textSize) { return textSize + cellFloor; }

std::string withGFMTables(std::string text) {
    // A text without a delimiter row is ready as written, in the same one pass.
    if (readyAsWritten(text)) return text;
    tableWriter writer(text);
    if (!writer.plan()) return text;
    return writer.write();
}

}  // namespace tamsel::web::markdown
