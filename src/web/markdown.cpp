#include "web/markdown.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <utf8proc.h>

#include "platform/log.hpp"
#include "web/highlight.hpp"
#include "web/sanitize.hpp"

namespace tamsel::web {
namespace {

// ---- cmark-gfm handles ----

struct parserDeleter {
    void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct nodeDeleter {
    void operator()(cmark_node* n) const { cmark_node_free(n); }
};
struct iterDeleter {
    void operator()(cmark_iter* it) const { cmark_iter_free(it); }
};
struct cmarkStringDeleter {
    void operator()(char* s) const { cmark_get_default_mem_allocator()->free(s); }
};
using parserPtr = std::unique_ptr<cmark_parser, parserDeleter>;
using nodePtr = std::unique_ptr<cmark_node, nodeDeleter>;
using iterPtr = std::unique_ptr<cmark_iter, iterDeleter>;
using cmarkString = std::unique_ptr<char, cmarkStringDeleter>;

// No CMARK_OPT_UNSAFE: raw HTML blocks and inline HTML are left out.
constexpr int parseOptions = CMARK_OPT_DEFAULT;

// cmark-gfm registers the extensions' special inline characters in one
// process-wide table while a parse finishes, so two parses at once corrupt each
// other. Only feeding and finishing are serialised; the tree rewrite and the
// rendering run outside the lock.
std::mutex parseMutex;

parserPtr newParser() {
    static std::once_flag registered;
    std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
    parserPtr p(cmark_parser_new(parseOptions));
    for (const char* name : {"table", "strikethrough", "autolink", "tasklist"})
        cmark_parser_attach_syntax_extension(p.get(), cmark_find_syntax_extension(name));
    return p;
}

// ---- input ----

// The text as cmark-gfm would read it, made explicit so that byte offsets of the
// parse tree point into it: a leading byte-order mark dropped, invalid UTF-8 and
// NUL replaced by U+FFFD.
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

// The lines of the source as the parser numbers them (1-based; \n, \r\n and \r end a line).
class sourceLines {
public:
    explicit sourceLines(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (text[i] == '\n' || text[i] == '\r') starts_.push_back(i + 1);
        }
        if (starts_.size() > 1 && starts_.back() == text.size()) starts_.pop_back();
    }

    [[nodiscard]] int count() const { return static_cast<int>(starts_.size()); }

    // Line `line` without its line break.
    [[nodiscard]] std::string_view line(int line) const {
        if (line < 1 || line > count()) return {};
        auto begin = starts_[static_cast<std::size_t>(line) - 1];
        auto end = text_.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) end = text_.size();
        return text_.substr(begin, end - begin);
    }

    // Line `line` from byte column `column` (1-based) on.
    [[nodiscard]] std::string_view from(int line, int column) const {
        auto l = this->line(line);
        if (column < 1 || static_cast<std::size_t>(column) > l.size()) return {};
        return l.substr(static_cast<std::size_t>(column) - 1);
    }

private:
    std::string_view text_;
    std::vector<std::size_t> starts_;
};

// ---- cost bounds ----
//
// Debian's cmark-gfm (0.29.0.gfm.6) predates the upstream fixes for inputs
// that take quadratic time or blow up in size, and the sanitiser's HTML parser
// slows down with nesting depth. A text of such a shape is shown as plain text
// instead. Measured on our pipeline before these bounds: a table header of 16
// columns over 100,000 one-cell rows took 3.3 s and gave 17 MB of HTML; one
// row of 40,000 empty cells 3.7 s; 40,000 "www." in one word 31 s; one link
// definition referenced 60,000 times 2.5 s and 300 MB; 200,000 nested quotes
// 0.4 s in cmark-gfm and over three minutes in the sanitiser, whose parser
// rescans its stack of open elements for every tag. Within the bounds
// below the slowest shapes we found (the largest text of dense emphasis
// markers, or of small highlighted code blocks) take about 0.4 s on a busy
// 8-core machine; a 200 KB chapter of ordinary prose, tables and code about
// 0.1 s.

// Every step is linear beyond this size, but dense emphasis or bracket runs
// cost about a microsecond a byte.
constexpr std::size_t maxSourceBytes = 256 * 1024;
// Quote and list markers opening one line: each lazy continuation line walks
// every open container again.
constexpr int maxLineNesting = 32;
// Cells of one table row: splitting a row costs the square of its cells.
constexpr std::size_t maxTableRowCells = 64;
// Table cells in all, the empty ones the table extension adds to rows shorter
// than their header included (those come from no input at all): a cell costs
// up to 2 microseconds.
constexpr std::size_t maxTableCells = 100'000;
// Autolink candidates ("www.", "://", "@") times the length of their line:
// each candidate rescans the rest of its word or line.
constexpr std::size_t maxAutolinkScan = 10'000'000;
// Bytes that reference links may copy from their definitions.
constexpr std::size_t maxReferenceExpansion = 2 * 1024 * 1024;
// Depth of the parsed tree, and so of the HTML the sanitiser parses.
constexpr int maxTreeDepth = 64;
// Rendered HTML handed to the sanitiser, which reads some 10 MB a second.
constexpr std::size_t maxRenderedBytes = 2 * 1024 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// Skips the quote and list markers and the indentation that open a line and
// counts the markers.
std::string_view afterContainerMarkers(std::string_view line, int& markers) {
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && isBlank(line[i])) ++i;
        if (i >= line.size()) break;
        char c = line[i];
        if (c == '>') {
            ++i;
        } else if ((c == '-' || c == '+' || c == '*') && i + 1 < line.size() && isBlank(line[i + 1])) {
            i += 2;
        } else if (c >= '0' && c <= '9') {
            auto j = i;
            while (j < line.size() && j - i < 9 && line[j] >= '0' && line[j] <= '9') ++j;
            if (j + 1 >= line.size() || (line[j] != '.' && line[j] != ')') || !isBlank(line[j + 1])) break;
            i = j + 2;
        } else {
            break;
        }
        ++markers;
    }
    return line.substr(i);
}

// The cells of a table row: its unescaped pipes split it, a leading and a
// trailing pipe open and close it.
std::size_t rowCells(std::string_view row) {
    auto first = row.find_first_not_of(" \t"), last = row.find_last_not_of(" \t");
    if (first == std::string_view::npos) return 0;
    row = row.substr(first, last - first + 1);
    std::size_t pipes = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
        if (row[i] == '\\')
            ++i;
        else if (row[i] == '|')
            ++pipes;
    }
    std::size_t cells = pipes + 1;
    if (row.front() == '|') --cells;
    if (row.size() > 1 && row.back() == '|' && row[row.size() - 2] != '\\') --cells;
    return std::max<std::size_t>(cells, 1);
}

std::size_t countOf(std::string_view s, std::string_view what) {
    std::size_t n = 0;
    for (auto pos = s.find(what); pos != std::string_view::npos; pos = s.find(what, pos + what.size())) ++n;
    return n;
}

// A table delimiter row ("| --- | :-: |"): only pipes, hyphens, colons and
// blanks, with at least one pipe and one hyphen. Its number of columns, or 0.
std::size_t delimiterRowColumns(std::string_view content) {
    if (content.find_first_not_of("|:- \t") != std::string_view::npos) return 0;
    if (content.find('-') == std::string_view::npos || content.find('|') == std::string_view::npos) return 0;
    return rowCells(content);
}

// Whether the line starting at `pos` is blank (container markers aside).
bool blankLineAt(std::string_view text, std::size_t pos) {
    while (pos < text.size() && (isBlank(text[pos]) || text[pos] == '>')) ++pos;
    return pos >= text.size() || isLineEnd(text[pos]);
}

// Skips blanks and at most one line break (with the next line's quote markers).
std::size_t skipSpaceAndOneBreak(std::string_view text, std::size_t i) {
    while (i < text.size() && isBlank(text[i])) ++i;
    if (i < text.size() && isLineEnd(text[i])) {
        i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
        while (i < text.size() && (isBlank(text[i]) || text[i] == '>')) ++i;
    }
    return i;
}

// An upper bound of the size of the link reference definition
// "[label]: destination 'title'" that may start at text[pos] == '['; 0 when
// none can start there. Stops counting past `limit`.
std::size_t referenceDefinitionSize(std::string_view text, std::size_t pos, std::size_t limit) {
    std::size_t i = pos + 1;
    constexpr std::size_t maxLabel = 1000;
    for (; i < text.size() && i - pos <= maxLabel; ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '[')
            return 0;
        else if (text[i] == ']')
            break;
    }
    if (i + 1 >= text.size() || text[i] != ']' || text[i + 1] != ':') return 0;
    i = skipSpaceAndOneBreak(text, i + 2);
    if (i < text.size() && text[i] == '<') {
        while (i < text.size() && text[i] != '>' && !isLineEnd(text[i])) ++i;
    } else {
        while (i < text.size() && !isBlank(text[i]) && !isLineEnd(text[i])) ++i;
    }
    std::size_t end = i;
    i = skipSpaceAndOneBreak(text, i);
    if (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == '(')) {
        char close = text[i] == '(' ? ')' : text[i];
        for (++i; i < text.size() && i - pos <= limit; ++i) {
            if (text[i] == '\\')
                ++i;
            else if (text[i] == close)
                break;
            else if (text[i] == '\n' && blankLineAt(text, i + 1))
                break;
        }
        end = std::min(i + 1, text.size());
    }
    return end - pos;
}

// Why the text is too costly to convert, or nullopt. One pass over the lines.
std::optional<std::string_view> costlyShape(std::string_view text, const sourceLines& lines) {
    if (text.size() > maxSourceBytes) return "text too long";

    const std::size_t brackets = std::max<std::size_t>(1, countOf(text, "]"));
    const std::size_t perDefinition = maxReferenceExpansion / brackets;

    std::size_t autolinkScan = 0, tableCells = 0, tableColumns = 0;
    std::string_view previous;
    for (int n = 1; n <= lines.count(); ++n) {
        std::string_view line = lines.line(n);

        int markers = 0;
        std::string_view content = afterContainerMarkers(line, markers);
        if (markers > maxLineNesting) return "lists or quotes nested too deeply";

        autolinkScan += (countOf(line, "@") + countOf(line, "www.") + countOf(line, "://")) * line.size();
        if (autolinkScan > maxAutolinkScan) return "too many autolink candidates";

        if (!content.empty() && content.front() == '[') {
            auto pos = static_cast<std::size_t>(content.data() - text.data());
            if (referenceDefinitionSize(text, pos, perDefinition) > perDefinition)
                return "link references expand too far";
        }

        if (content.find_first_not_of(" \t") == std::string_view::npos) {
            tableColumns = 0;
        } else if (auto columns = delimiterRowColumns(content); columns > 0) {
            if (columns > maxTableRowCells || rowCells(previous) > maxTableRowCells) return "table too wide";
            tableColumns = columns;
            tableCells += 2 * columns;
        } else if (tableColumns > 0) {
            auto cells = rowCells(content);
            if (cells > maxTableRowCells) return "table too wide";
            tableCells += std::max(cells, tableColumns);
        }
        if (tableCells > maxTableCells) return "too many table cells";
        previous = content;
    }
    return std::nullopt;
}

html::SafeHTML plainText(std::string_view text, std::string_view reason) {
    platform::log::warn("markdown shown as plain text", {{"reason", reason}, {"bytes", text.size()}});
    std::string out = "<pre class=\"markdown-source\">";
    html::escapeInto(out, text);
    out.append("</pre>\n");
    return html::SafeHTML(std::move(out));
}

// ---- callouts ----

struct calloutInfo {
    std::string_view Severity;  // also the CSS class
    std::string_view Label;
    std::string_view Icon;
};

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

// The callout kind of a quote's first line: the line with white space trimmed
// and upper-cased must be exactly "[!" + marker + "]" (the anchored pattern
// ^\[!(NOTE|TIP|IMPORTANT|WARNING|CAUTION)\]$). Case mapping is Unicode's, so
// "[!tıp]" with a dotless i counts as TIP.
const calloutInfo* calloutMarker(std::string_view line) {
    std::vector<utf8proc_int32_t> cps;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(line.data());
    auto left = static_cast<utf8proc_ssize_t>(line.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return nullptr;  // the text is normalised; cannot happen
        cps.push_back(cp);
        p += n;
        left -= n;
    }
    std::size_t first = 0, last = cps.size();
    while (first < last && isUnicodeSpace(cps[first])) ++first;
    while (last > first && isUnicodeSpace(cps[last - 1])) --last;

    constexpr std::size_t longest = 12;  // "[!IMPORTANT]"
    if (last - first > longest) return nullptr;
    std::string upper;
    for (auto i = first; i < last; ++i) {
        auto u = utf8proc_toupper(cps[i]);
        if (u < 0x20 || u > 0x7e) return nullptr;  // the marker is printable ASCII
        upper.push_back(static_cast<char>(u));
    }
    std::string_view s = upper;
    if (!s.starts_with("[!") || !s.ends_with("]")) return nullptr;
    auto word = s.substr(2, s.size() - 3);
    for (const auto& t : calloutTypes)
        if (t.marker == word) return &t.info;
    return nullptr;
}

struct calloutMatch {
    cmark_node* quote;
    cmark_node* para;
    const calloutInfo* info;
};

// The callout a block quote makes: its first child is a paragraph whose first
// source line is a callout marker.
std::optional<calloutMatch> calloutOf(cmark_node* quote, const sourceLines& source) {
    cmark_node* para = cmark_node_first_child(quote);
    if (!para || cmark_node_get_type(para) != CMARK_NODE_PARAGRAPH) return std::nullopt;
    auto line = source.from(cmark_node_get_start_line(para), cmark_node_get_start_column(para));
    const calloutInfo* info = calloutMarker(line);
    if (!info) return std::nullopt;
    return calloutMatch{quote, para, info};
}

// The callout's opening markup; its closing is "</div></div>".
std::string renderCallout(const calloutInfo& info) {
    std::string s = "<div class=\"callout ";
    html::escapeInto(s, info.Severity);
    s.append("\"><span class=\"callout-icon\" aria-hidden=\"true\">");
    html::escapeInto(s, info.Icon);
    s.append("</span><div class=\"callout-body\"><strong class=\"callout-label\">");
    html::escapeInto(s, info.Label);
    s.append("</strong>");
    return s;
}

// Replaces the quote by a custom block (whose markup cmark-gfm writes as it
// stands, while raw HTML from the author stays suppressed) holding the quote's
// children without the marker line.
void makeCallout(const calloutMatch& m) {
    // Drop inline nodes up to and including the break that ends the marker line.
    while (cmark_node* child = cmark_node_first_child(m.para)) {
        auto type = cmark_node_get_type(child);
        cmark_node_unlink(child);
        cmark_node_free(child);
        if (type == CMARK_NODE_SOFTBREAK || type == CMARK_NODE_LINEBREAK) break;
    }
    if (!cmark_node_first_child(m.para)) {
        cmark_node_unlink(m.para);
        cmark_node_free(m.para);
    }

    cmark_node* callout = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
    cmark_node_set_on_enter(callout, renderCallout(*m.info).c_str());
    cmark_node_set_on_exit(callout, "</div></div>");
    while (cmark_node* child = cmark_node_first_child(m.quote)) {
        cmark_node_unlink(child);
        cmark_node_append_child(callout, child);
    }
    cmark_node_replace(m.quote, callout);
    cmark_node_free(m.quote);
}

// ---- code ----

// Replaces a fenced code block whose language the highlighter knows by a
// custom block carrying the highlighted markup.
void highlightCodeBlock(cmark_node* block) {
    std::string_view info = cmark_node_get_fence_info(block);
    auto language = info.substr(0, info.find_first_of(" \t\n\v\f\r"));
    auto highlighted = HighlightCode(cmark_node_get_literal(block), language);
    if (!highlighted) return;
    cmark_node* replacement = cmark_node_new(CMARK_NODE_CUSTOM_BLOCK);
    cmark_node_set_on_enter(replacement, highlighted->c_str());
    cmark_node_set_on_exit(replacement, "");
    cmark_node_replace(block, replacement);
    cmark_node_free(block);
}

// ---- boxes that scroll ----

// Whether `html` opens with the start tag of element `name`.
bool opensElement(std::string_view html, std::string_view name) {
    if (!html.starts_with('<') || !html.substr(1).starts_with(name)) return false;
    const std::size_t after = 1 + name.size();
    return after < html.size() && (html[after] == '>' || html[after] == ' ');
}

// Code blocks keep their lines and tables their words, so either may be wider
// than the page and scroll sideways. A box that scrolls must be a tab stop to
// scroll from the keyboard, and a tab stop needs a name: each code block
// becomes a named region, each table is wrapped in one. The sanitiser lets
// none of these attributes through, so they go into its output, in which
// every '<' opens a tag (text and attribute values have theirs escaped).
// Names are numbered, as landmarks of one kind need names of their own.
std::string withScrollRegions(std::string_view html) {
    static constexpr std::string_view region = " tabindex=\"0\" role=\"region\" aria-label=\"";
    static constexpr std::string_view tableEnd = "</table>";
    std::string out;
    out.reserve(html.size() + 1024);
    int codeBlocks = 0, tables = 0;
    std::size_t copied = 0;
    for (auto lt = html.find('<'); lt != std::string_view::npos; lt = html.find('<', lt + 1)) {
        const auto tag = html.substr(lt);
        if (opensElement(tag, "pre")) {
            const std::size_t name = lt + std::string_view("<pre").size();
            out.append(html.substr(copied, name - copied));
            out.append(region).append("Code block ").append(std::to_string(++codeBlocks)).append("\"");
            copied = name;
        } else if (opensElement(tag, "table")) {
            out.append(html.substr(copied, lt - copied));
            out.append("<div class=\"table-scroll\"").append(region);
            out.append("Table ").append(std::to_string(++tables)).append("\">");
            copied = lt;
        } else if (tag.starts_with(tableEnd)) {
            const std::size_t end = lt + tableEnd.size();
            out.append(html.substr(copied, end - copied)).append("</div>");
            copied = end;
        }
    }
    out.append(html.substr(copied));
    return out;
}

// ---- the rewrite ----

// What the rewrite needs of the parsed tree, gathered in one walk: its depth,
// its code blocks, and its callouts in document order. Quotes inside a found
// callout stay quotes, while their code and depth still count.
struct treeSurvey {
    int depth = 0;
    std::vector<cmark_node*> codeBlocks;
    std::vector<calloutMatch> callouts;
};

treeSurvey surveyTree(cmark_node* doc, const sourceLines& source) {
    treeSurvey s;
    int open = 0;                     // entered nodes not left yet: the ancestors of the next one
    cmark_node* inCallout = nullptr;  // the found callout being walked through
    iterPtr it(cmark_iter_new(doc));
    cmark_event_type ev;
    while ((ev = cmark_iter_next(it.get())) != CMARK_EVENT_DONE) {
        cmark_node* n = cmark_iter_get_node(it.get());
        // Nodes without children may get no exit event; only parents count as open.
        const bool parent = cmark_node_first_child(n) != nullptr;
        if (ev == CMARK_EVENT_EXIT) {
            if (parent) --open;
            if (n == inCallout) inCallout = nullptr;
            continue;
        }
        s.depth = std::max(s.depth, open + 1);
        if (parent) ++open;
        auto type = cmark_node_get_type(n);
        if (type == CMARK_NODE_CODE_BLOCK) {
            s.codeBlocks.push_back(n);
        } else if (type == CMARK_NODE_BLOCK_QUOTE && !inCallout) {
            if (auto m = calloutOf(n, source)) {
                s.callouts.push_back(*m);
                inCallout = n;
            }
        }
    }
    return s;
}

// Chapters are read far more often than they are written, and rendering them
// (parse, highlight, sanitise) costs far more than the page around it, so
// results are kept by their exact source text within a fixed memory budget.
// Texts shown as plain text are not kept, so their warning is written each time.
class renderedCache {
public:
    std::optional<html::SafeHTML> find(std::string_view markdown) {
        std::lock_guard lock(mu_);
        auto it = entries_.find(std::string(markdown));
        if (it == entries_.end()) return std::nullopt;
        return html::SafeHTML(it->second);
    }

    void keep(std::string_view markdown, const html::SafeHTML& rendered) {
        const std::size_t size = markdown.size() + rendered.str().size();
        if (size > budgetBytes / 16) return;
        std::lock_guard lock(mu_);
        // Forgetting everything at once keeps this simple; the next reads rebuild it.
        if (bytes_ + size > budgetBytes) {
            entries_.clear();
            bytes_ = 0;
        }
        if (entries_.emplace(std::string(markdown), rendered.str()).second) bytes_ += size;
    }

private:
    static constexpr std::size_t budgetBytes = 32u << 20;
    std::mutex mu_;
    std::unordered_map<std::string, std::string> entries_;
    std::size_t bytes_ = 0;
};

renderedCache& cache() {
    static renderedCache c;
    return c;
}

}  // namespace

platform::Result<html::SafeHTML> RenderMarkdown(std::string_view markdown) {
    if (auto hit = cache().find(markdown)) return std::move(*hit);
    std::string text = normalizedText(markdown);
    const sourceLines lines(text);
    if (auto reason = costlyShape(text, lines)) return plainText(text, *reason);

    parserPtr parser = newParser();
    nodePtr doc;
    {
        std::lock_guard lock(parseMutex);
        cmark_parser_feed(parser.get(), text.data(), text.size());
        doc.reset(cmark_parser_finish(parser.get()));
    }
    if (!doc) return platform::fail("markdown: parse");
    const treeSurvey survey = surveyTree(doc.get(), lines);
    if (survey.depth > maxTreeDepth) return plainText(text, "nested too deeply");

    for (cmark_node* block : survey.codeBlocks) highlightCodeBlock(block);
    for (const auto& m : survey.callouts) makeCallout(m);

    cmarkString rendered(cmark_render_html(doc.get(), parseOptions, cmark_parser_get_syntax_extensions(parser.get())));
    if (!rendered) return platform::fail("markdown: render");
    std::string_view html = rendered.get();
    if (html.size() > maxRenderedBytes) return plainText(text, "rendered HTML too large");
    html::SafeHTML out(withScrollRegions(SanitizeHTML(html).str()));
    cache().keep(markdown, out);
    return out;
}

}  // namespace tamsel::web
