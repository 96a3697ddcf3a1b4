#pragma once
// The texts markdown_growth draws: shapes of Markdown of any requested size,
// each in several layouts (as paragraphs, as one paragraph, as one line, in a
// table's cells, in a quote, in a list item), and fenced code whose lines are
// ordinary or one long line. A shape that grows well in paragraphs can still
// grow with the square of its text once the same pieces stand in one long
// paragraph, one line or one table: md4c and the highlighter have gone wrong
// in each of those before.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "markdown_texts.hpp"

namespace tamsel::bench::shapes {

// ---- building blocks ----

// Lines from `line(i)`, i = 0, 1, ..., until the text holds `bytes`.
inline std::string linesUpTo(std::size_t bytes, const std::function<std::string(int)>& line, std::string text = {}) {
    for (int i = 0; text.size() < bytes; ++i) text += line(i);
    return text;
}

inline std::string repeated(std::string_view piece, std::size_t times) {
    std::string s;
    s.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) s += piece;
    return s;
}

inline std::vector<std::string_view> linesOf(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

inline bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// ---- layouts ----

enum class Layout { paragraphs, oneParagraph, oneLine, tableCells, quote, listItem };
inline constexpr Layout kLayouts[] = {Layout::paragraphs, Layout::oneParagraph, Layout::oneLine,
                                      Layout::tableCells, Layout::quote,        Layout::listItem};

inline const char* nameOf(Layout l) {
    switch (l) {
        case Layout::paragraphs: return "paragraphs";
        case Layout::oneParagraph: return "one paragraph";
        case Layout::oneLine: return "one line";
        case Layout::tableCells: return "table cells";
        case Layout::quote: return "in a quote";
        case Layout::listItem: return "in a list item";
    }
    return "?";
}

// The text's lines, blank ones left out, joined by `glue`.
inline std::string joined(std::string_view text, std::string_view glue) {
    std::string out;
    out.reserve(text.size());
    for (auto line : linesOf(text)) {
        if (blank(line)) continue;
        if (!out.empty()) out += glue;
        out += line;
    }
    return out + "\n";
}

// Each non-blank line one cell of a four-column table, its pipes escaped.
inline std::string inTableCells(std::string_view text) {
    std::string out = "| a | b | c | d |\n|---|---|---|---|\n";
    out.reserve(text.size() * 9 / 8 + out.size());
    int column = 0;
    for (auto line : linesOf(text)) {
        if (blank(line)) continue;
        out += "| ";
        for (char c : line) {
            if (c == '|') out += '\\';
            out += c;
        }
        out += ' ';
        if (++column == 4) out += "|\n", column = 0;
    }
    if (column) out += "|\n";
    return out;
}

inline std::string inQuote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (auto line : linesOf(text)) out.append(line.empty() ? ">" : "> ").append(line).append("\n");
    return out;
}

// The whole text as the one item of a list: its lines after the first indented
// to the item's content.
inline std::string inListItem(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    bool first = true;
    for (auto line : linesOf(text)) {
        if (!line.empty()) out += first ? "- " : "  ";
        out.append(line).append("\n");
        first = false;
    }
    return out;
}

// ---- shapes ----

struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> make;  // as paragraphs (the shape's own text)
    // The shape as one block, when that is not its paragraphs with the blank
    // lines left out; the quote and the list item hold this form too.
    std::function<std::string(std::size_t)> block = nullptr;
    bool flat = true;  // whether one line and table cells make sense for it
};

// `shape` in `layout` of about `bytes` bytes (layouts add markers: the text is
// made once more from a smaller start when they take it past the size), or
// nothing when the layout does not apply.
inline std::optional<std::string> drawn(const Shape& shape, Layout layout, std::size_t bytes) {
    if (!shape.flat && (layout == Layout::oneLine || layout == Layout::tableCells)) return std::nullopt;
    auto draw = [&](std::size_t n) -> std::string {
        auto asBlock = [&] { return shape.block ? shape.block(n) : joined(shape.make(n), "\n"); };
        switch (layout) {
            case Layout::paragraphs: return shape.make(n);
            case Layout::oneParagraph: return asBlock();
            case Layout::oneLine: return joined(shape.make(n), " ");
            case Layout::tableCells: return inTableCells(shape.make(n));
            case Layout::quote: return shape.block ? inQuote(shape.block(n)) : inQuote(shape.make(n));
            case Layout::listItem: return shape.block ? inListItem(shape.block(n)) : inListItem(shape.make(n));
        }
        return {};
    };
    std::string text = draw(bytes);
    if (text.size() > bytes + bytes / 50) text = draw(bytes * bytes / text.size());
    return text;
}

inline std::string oneHighlightedBlock(std::size_t bytes) {
    std::string s = linesUpTo(
        bytes - 4,
        [](int i) {
            const std::string n = std::to_string(i);
            return "def step_" + n + "(values, limit=" + n + "):\n    \"\"\"Sums what is below the limit.\"\"\"\n" +
                   "    total = sum(v * " + n + " for v in values if v < limit)  # cheap\n    return {'step': " + n +
                   ", 'total': total}\n\n";
        },
        "```python\n");
    return s + "```\n";
}

inline std::string smallHighlightedBlocks(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        return "Step " + std::to_string(i) + ":\n\n" + std::string(kCode[static_cast<std::size_t>(i) % kCode.size()]) +
               "\n";
    });
}

inline std::string callouts(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        const std::string n = std::to_string(i);
        return "> [!" + std::string(kCallouts[static_cast<std::size_t>(i) % kCallouts.size()]) + "]\n> Callout " + n +
               " keeps the *hot* path free of allocations; see [the notes](/notes/" + n + ").\n\n";
    });
}

inline std::string tableRows(std::size_t bytes) {
    return linesUpTo(
        bytes,
        [](int i) {
            const std::string n = std::to_string(i);
            return "| row " + n + " | `code_" + n + "()` | *ordered* keys | " + n + " ms |\n";
        },
        "| Row | Call | Notes | Time |\n|:----|:----:|-------|-----:|\n");
}

inline std::string headings(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        const std::string n = std::to_string(i);
        return "## Heading " + n + ": a *topic* of its own\n\nOne line under heading " + n + ".\n\n";
    });
}

inline std::string emphasisRuns(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        return std::string("*a* **b** ***c*** _d_ __e__ ~~f~~ *g **h** i* _j __k__ l_ m**n**o\n") +
               (i % 16 == 15 ? "\n" : "");
    });
}

inline std::string bracketNests(std::size_t bytes) {
    return linesUpTo(bytes, [](int i) {
        return std::string("[a [b [c](/u)](/v)](/w) ![x ![y ![z](/i.png)](/j.png)](/k.png) [[[d]]] [e]\n") +
               (i % 8 == 7 ? "\n" : "");
    });
}

inline std::string deepQuotes(std::size_t bytes) {
    const std::string markers = repeated("> ", 20);
    return linesUpTo(bytes, [&markers](int i) {
        return markers + (i % 8 == 7 ? "\n" : "line " + std::to_string(i) + " of a quoted *text*\n");
    });
}

// A header of `columns` cells, its delimiter row and `columns` rows of one
// cell: GFM pads each row to the header's width, so the page holds columns²
// cells for 8 x columns bytes of text.
inline std::string paddedTable(std::size_t columns) {
    return repeated("th|", columns) + "\n" + repeated("-|", columns) + "\n" + repeated("td\n", columns);
}

// Paragraphs of about 4 KiB: `perParagraph` lines from `line(i)`, then a blank line.
inline std::string inParagraphs(std::size_t bytes, int perParagraph, const std::function<std::string(int)>& line) {
    return linesUpTo(bytes, [&](int i) { return line(i) + (i % perParagraph == perParagraph - 1 ? "\n" : ""); });
}

inline const std::vector<Shape>& all() {
    static const std::vector<Shape> shapes = {
        {"prose", [](std::size_t n) { return prose(n); }},
        {"realistic chapter", [](std::size_t n) { return chapter(n); }},
        {"one highlighted block", oneHighlightedBlock},
        {"small highlighted blocks", smallHighlightedBlocks},
        {"callouts", callouts},
        {"table, many rows", tableRows},
        {"distinct headings", headings},
        {"emphasis runs", emphasisRuns},
        {"bracket and image nests", bracketNests},
        {"deep quotes (20)", deepQuotes},
        // Tables of 64 columns apart; as one block, one table as wide as it is long.
        {"padded table cells",
         [](std::size_t n) {
             const std::string one = paddedTable(64) + "\n";
             return repeated(one, (n + one.size() - 1) / one.size());
         },
         [](std::size_t n) { return paddedTable(n / 8); }, false},
        {"www. names in sentences",
         [](std::size_t n) {
             return inParagraphs(n, 32, [](int) {
                 return std::string("see www.example.com and more. see www.example.com and more.\n");
             });
         }},
        {"URLs, one a line",
         [](std::size_t n) {
             return inParagraphs(n, 32, [](int i) {
                 const std::string k = std::to_string(i);
                 return "https://example.org/lessons/" + k + "/chapter-" + k + "?part=" + k + "#s\n";
             });
         }},
        {"e-mail addresses",
         [](std::size_t n) {
             return inParagraphs(n, 32, [](int i) {
                 const std::string k = std::to_string(i);
                 return "reader." + k + "@lessons.example.org writes to team-" + k + "@example.com\n";
             });
         }},
    };
    return shapes;
}

// ---- fenced code: ordinary lines against one long line ----

enum class CodeLayout { ordinary, oneLine, oneLineInQuote, oneLineInListItem };
inline constexpr CodeLayout kCodeLayouts[] = {CodeLayout::ordinary, CodeLayout::oneLine, CodeLayout::oneLineInQuote,
                                              CodeLayout::oneLineInListItem};

inline const char* nameOf(CodeLayout l) {
    switch (l) {
        case CodeLayout::ordinary: return "ordinary lines";
        case CodeLayout::oneLine: return "one line";
        case CodeLayout::oneLineInQuote: return "one line, in a quote";
        case CodeLayout::oneLineInListItem: return "one line, in a list item";
    }
    return "?";
}

struct Code {
    const char* name;
    const char* language;                   // the fence's
    std::function<std::string(int)> piece;  // the i-th statement or rule
};

inline const std::vector<Code>& codes() {
    static const std::vector<Code> all = {
        {"js, minified", "js",
         [](int i) {
             const std::string n = std::to_string(i);
             return "function f" + n + "(a,b){var c=a*" + n + "+b;if(c>" + n + "){return c-b}return[a,\"s" + n +
                    "\",/x" + n + "+/g].join(\",\")}";
         }},
        {"python, 'x=1;'", "python", [](int) { return std::string("x=1;"); }},
        {"js, '(a)'", "js", [](int) { return std::string("(a)"); }},
        {"css, minified", "css",
         [](int i) {
             const std::string n = std::to_string(i);
             return ".c" + n + " a:hover{color:#0a" + std::to_string(i % 10) + ";margin:0 " + n +
                    "px;font:12px/1.5 sans-serif}";
         }},
    };
    return all;
}

// A fenced block of `code`'s pieces, about `bytes` long: in lines of about 72
// characters (ordinary code of the same tokens) or all on one line.
inline std::string drawn(const Code& code, CodeLayout layout, std::size_t bytes) {
    std::string body, line;
    for (int i = 0; body.size() + line.size() < bytes; ++i) {
        line += code.piece(i);
        if (layout == CodeLayout::ordinary && line.size() >= 72) body += line + "\n", line.clear();
    }
    body += line + "\n";
    const std::string fenced = "```" + std::string(code.language) + "\n" + body + "```\n";
    switch (layout) {
        case CodeLayout::ordinary:
        case CodeLayout::oneLine: return fenced;
        case CodeLayout::oneLineInQuote: return inQuote(fenced);
        case CodeLayout::oneLineInListItem: return inListItem(fenced);
    }
    return fenced;
}

// ---- costly shapes behind each stage's trigger ----
//
// The bracket shapes the guard bounds, each after what makes a stage do more
// than look (a table the tables stage rewrites, a table under text, a lone
// delimiter row, a definition, a callout, fenced code with a language, an
// HTML block), with each way a line may end or the next begin that md4c reads
// otherwise than a plain line feed, in each container. A stage that reads the
// text before the guard, or a line the guard reads otherwise than md4c, shows
// as a row that grows with the square of its size.

struct Trigger {
    const char* name;
    const char* text;  // in front of the shape
};
inline const std::vector<Trigger>& triggers() {
    static const std::vector<Trigger> all = {
        {"nothing", ""},
        {"a table to rewrite", "| a | b |\n|-|-|\n| 1 | 2 |\n\n"},
        {"a table under text", "text\n| a | b |\n|---|---|\n| 1 | 2 |\n\n"},
        {"a lone delimiter row", "|-:\n\n"},
        {"a definition", "[d]: /definition 'title'\n\n"},
        {"a callout", "> [!NOTE]\n> A callout.\n\n"},
        {"fenced python", "```python\nx = 1\n```\n\n"},
        {"an HTML block", "<div>\nraw\n</div>\n\n"},
    };
    return all;
}

// What ends each line of a shape; "\r" is a line end as "\n" is.
struct LineEnd {
    const char* name;
    const char* text;
};
inline const std::vector<LineEnd>& lineEnds() {
    static const std::vector<LineEnd> all = {
        {"LF", "\n"},           {"hard-break backslash", "\\\n"}, {"hard-break spaces", "  \n"},
        {"CR", "\r"},           {"then tab >", "\n\t>\n"},        {"then 4 spaces >", "\n    >\n"},
        {"then \\v", "\n\v\n"},
    };
    return all;
}

enum class Holder { none, quote, listItem, lazyQuote, lazyListItem };
inline constexpr Holder kHolders[] = {Holder::none, Holder::quote, Holder::listItem, Holder::lazyQuote,
                                      Holder::lazyListItem};
inline const char* nameOf(Holder h) {
    switch (h) {
        case Holder::none: return "one paragraph";
        case Holder::quote: return "in a quote";
        case Holder::listItem: return "in a list item";
        case Holder::lazyQuote: return "quote, lazy lines";
        case Holder::lazyListItem: return "list item, lazy lines";
    }
    return "?";
}

struct Costly {
    const char* name;
    const char* line;        // one line of the shape, before its end
    std::size_t definition;  // bytes of a definition of [a] in front, as a share of the size (1/n), or 0
    bool lineShaped = true;  // one line repeated, or the nested pairs
};
inline const std::vector<Costly>& costlies() {
    static const std::vector<Costly> all = {
        {"'](['", "]([", 0},
        {"'[a]('", "[a](", 0},
        {"'[a](b)'", "[a](b)", 0},
        {"'[a] [a] [a]', long def.", "[a] [a] [a]", 4},
        {"nested [ ], a definition", "", 0, false},
    };
    return all;
}

// `costly` behind `trigger`, its lines ended by `end` and held by `holder`,
// of about `bytes` bytes.
inline std::string composed(const Trigger& trigger, const Costly& costly, const LineEnd& end, Holder holder,
                            std::size_t bytes) {
    std::string text = trigger.text;
    if (costly.definition) {
        const std::size_t n = bytes / costly.definition;
        text += "[a]: /" + std::string(n, 'u') + "\n\n";
    }
    if (!costly.lineShaped) {
        const std::size_t k = (bytes - std::min(bytes, text.size() + 16)) / 2;
        return text + "[a]: /u\n\n" + repeated("[", k) + repeated("]", k) + "\n";
    }
    const bool quoted = holder == Holder::quote || holder == Holder::lazyQuote;
    const bool item = holder == Holder::listItem || holder == Holder::lazyListItem;
    const bool lazy = holder == Holder::lazyQuote || holder == Holder::lazyListItem;
    const std::string first = quoted ? "> " : item ? "- " : "";
    const std::string later = lazy ? "" : quoted ? "> " : item ? "  " : "";
    text += first;
    for (bool firstLine = true; text.size() < bytes; firstLine = false) {
        if (!firstLine) text += later;
        text.append(costly.line).append(end.text);
    }
    return text;
}

}  // namespace tamsel::bench::shapes
