// Tables as GitHub's renderer (cmark-gfm) draws them: each expected HTML
// below is cmark-gfm's for the same text, in the converter's layout.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "platform/log.hpp"
#include "web/markdown/pipeline.hpp"
#include "support.hpp"
#include "support/gfm_oracle.hpp"

namespace tamsel::web::markdown {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using test::repeat;

std::string converted(std::string_view text) {
    auto r = renderStages(text);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    EXPECT_FALSE(r->neededTree) << text;
    return r->converted;
}

// A table of one header row and body rows, each cell a word; `align` is the
// attribute of every cell of the second column, if any.
std::string table(std::vector<std::vector<std::string_view>> rows, std::string_view align = "") {
    std::string out = "<table>\n<thead>\n";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r == 1) out += "<tbody>\n";
        out += "<tr>\n";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const std::string tag = r == 0 ? "th" : "td";
            out += "<" + tag + (c == 1 && !align.empty() ? " align=\"" + std::string(align) + "\"" : "") + ">" +
                   std::string(rows[r][c]) + "</" + tag + ">\n";
        }
        out += "</tr>\n";
        if (r == 0) out += "</thead>\n";
    }
    if (rows.size() > 1) out += "</tbody>\n";
    return out + "</table>\n";
}

// Whether `word` stands in `page` between one of `before` and one of `after`
// (the start of the page counts as a line break); by default as a cell's or
// a line's whole text.
bool hasWord(std::string_view page, std::string_view word, std::string_view before = ">\n",
             std::string_view after = "<\n") {
    for (auto at = page.find(word); at != std::string_view::npos; at = page.find(word, at + 1)) {
        const auto end = at + word.size();
        const char b = at == 0 ? '\n' : page[at - 1], a = end < page.size() ? page[end] : '\n';
        if (before.find(b) != std::string_view::npos && after.find(a) != std::string_view::npos) return true;
    }
    return false;
}

struct Case {
    std::string_view name;
    std::string_view markdown;
    std::string html;
};

TEST(MarkdownTables, DrawsTablesAsGitHubsRendererDoes) {
    const std::string options = table({{"option", "meaning"}, {"size", "how many"}});
    const Case cases[] = {
        // A table right under a line of text ends its paragraph.
        {"under a line of text", "The options are:\n| option | meaning |\n|---|---|\n| size | how many |",
         "<p>The options are:</p>\n" + options},
        {"under text in a tight list item",
         "- The options are:\n  | option | meaning |\n  |-|-|\n  | size | how many |\n- next",
         "<ul>\n<li>The options are:\n" + options + "</li>\n<li>next</li>\n</ul>\n"},
        {"under text in a quote", "> The options are:\n> | option | meaning |\n> |-|-|\n> | size | how many |",
         "<blockquote>\n<p>The options are:</p>\n" + options + "</blockquote>\n"},
        {"under text in a list in a quote", "> - text\n>   |a|b|\n>   |-|:-:|\n>   |c|d|\n> - more",
         "<blockquote>\n<ul>\n<li>text\n" + table({{"a", "b"}, {"c", "d"}}, "center") +
             "</li>\n<li>more</li>\n</ul>\n</blockquote>\n"},
        {"under text in an ordered list", "1. one\n2. Step:\n   | a |\n   |---|\n   | b |",
         "<ol>\n<li>one</li>\n<li>Step:\n" + table({{"a"}, {"b"}}) + "</li>\n</ol>\n"},
        {"under a lazy line", "> a\n|b|\n|-|", "<blockquote>\n<p>a\n|b|\n|-|</p>\n</blockquote>\n"},
        // A delimiter row of other cells than its header makes no table.
        {"fewer delimiter cells", "| abc | def |\n| --- |\n| bar |", "<p>| abc | def |\n| --- |\n| bar |</p>\n"},
        {"fewer delimiter cells under text", "Text\n| abc | def |\n| --- |\n| bar |",
         "<p>Text\n| abc | def |\n| --- |\n| bar |</p>\n"},
        {"fewer delimiter cells in a quote", "> | abc | def |\n> | --- |",
         "<blockquote>\n<p>| abc | def |\n| --- |</p>\n</blockquote>\n"},
        {"fewer delimiter cells in a list", "- | abc | def |\n  | --- |\n- b",
         "<ul>\n<li>| abc | def |\n| --- |</li>\n<li>b</li>\n</ul>\n"},
        // Delimiter rows GFM takes and md4c does not as they are.
        {"one hyphen a cell", "a|b\n-|-\nc", table({{"a", "b"}, {"c", ""}})},
        {"no pipe", "abc\n:-\nx",
         "<table>\n<thead>\n<tr>\n<th align=\"left\">abc</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td "
         "align=\"left\">x</td>\n</tr>\n</tbody>\n</table>\n"},
        {"header without a pipe", "abc\n|-|", table({{"abc"}})},
        {"followed by a paragraph", "| a |\n| - |\n| b |\n\nafter", table({{"a"}, {"b"}}) + "<p>after</p>\n"},
        // A pipe escaped in a cell is a pipe, in code too.
        {"escaped pipes", "| f\\|oo  |\n| ------ |\n| b `\\|` az |", table({{"f|oo"}, {"b <code>|</code> az"}})},
        {"escaped pipe in code outside tables", "`\\|`", "<p><code>\\|</code></p>\n"},
        // Line tabulation and form feed are whitespace.
        {"form feed and line tabulation in cells", "a|b\n-|-\f\nc\v|\vd", table({{"a", "b"}, {"c", "d"}})},
        {"a delimiter row ended by line tabulation", "aaa\rbbb\n-\v\naaa\rbbb\n-\v\n",
         "<p>aaa</p>\n" + table({{"bbb"}, {"aaa"}, {"bbb"}, {"-"}})},
        {"line tabulation in text", "a\vb", "<p>a b</p>\n"},
        // What is no paragraph is no table, and stays as written.
        {"indented code", "    a|b\n    -|-", "<pre><code>a|b\n-|-\n</code></pre>\n"},
        {"two list items", "- a|b\n- -|-", "<ul>\n<li>a|b</li>\n<li>-|-</li>\n</ul>\n"},
        // A table ends where GFM's does, before a heading or a fence.
        {"heading after the rows", "|a|b|\n|-|-|\n|x|\n# head", table({{"a", "b"}, {"x", ""}}) + "<h1>head</h1>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(converted(c.markdown), c.html) << c.name;
}

// Each text's page has cmark-gfm's elements and text (support/gfm_oracle.hpp).
void expectAsCmarkGFMDraws(std::span<const std::string_view> texts) {
    for (std::string_view text : texts) {
        const auto c = testing::compareWithCmark(text, testing::compareBy::elementsAndText);
        EXPECT_TRUE(c.same) << text << "\n--- tamsel\n" << c.tamselPage << "\n--- cmark-gfm\n" << c.cmarkPage;
    }
}

// Where containers, lazy lines, indentation, definitions and escapes meet a
// table, each text against cmark-gfm itself (support/gfm_oracle.hpp): the
// same elements and the same text, which no stage may change (a "-|-" that
// stays text must not show as "---|---").
TEST(MarkdownTables, DrawWhatCmarkGFMDrawsWhereBlocksMeetThem) {
    const std::string_view texts[] = {
        // A lazy line of a list item takes no delimiter row, nor a header.
        "- a|b\n-|-",
        "- x\na|b\n-|-",
        "> - a|b\n> -|-",
        // Definitions above a header are a paragraph of their text in GFM.
        "[x]: /u\n| a |\n|-|",
        "[x]: /u\n[y]: /v\na|b\n-|-\n\n[x] [y]",
        "> [x]: /u\n> a|b\n> -|-",
        // A row indented as code ends the table and is code.
        "a|b\n-|-\nc|d\n    e|f",
        "- a|b\n  -|-\n  c|d\n      e|f",
        "> a|b\n> -|-\n    e|f",
        // A delimiter row indented as code is none.
        "   |a|\n    |-|",
        "- a|b\n      -|-",
        // A backslash escapes a pipe, even one escaped itself.
        "a\\\\|b\n-|-",
        // A row of no cell ends the table and starts a paragraph.
        "| a |\n|:--:|\n|\n|",
        // A code span's backticks in rows, and the rows after it.
        "x `\n`y\na|b\n-|-\n`",
        // A table of no body row ends an item that another follows: GFM's
        // list is loose then, not with rows or text after the table.
        "- a|b\n  -|-\n- e",
        "- x\n  a|b\n  -|-\n- e",
        "- x\n- a|b\n  -|-\n  c|d\n- e",
        "- a|b\n  -|-\n\n  p",
        "- The options are:\n  | a | b |\n  |-|-|\n  | c | d |\n- next",
        // Nested items: the inner item's content column counts.
        "- * a|b\n    -|-\n    c|d",
        "- * x\n\n  a|b\n  -|-",
    };
    expectAsCmarkGFMDraws(texts);
}

// GFM parts a row at every pipe no backslash escapes before it reads the
// cells' text: code spans, links and autolinks end at their cell, and a cell
// of no character is a cell. Each text against cmark-gfm itself, and as
// written (a backslash the tables stage adds never shows).
TEST(MarkdownTables, PartsARowAtEveryPipeBeforeReadingItsCells) {
    const std::string_view texts[] = {
        // Backticks that pair across a pipe are two cells' text.
        "a`|`b\n-|-",
        "`a|b`\n-|-",
        "a|b\n-|-\n`x|`y`",
        "a|b\n-|-\n``x|``y``|`z`",
        "`` ` ``|```a\n-|-\n```b|`c`",
        "- a`|`b\n  -|-\n  `c|d`",
        "> x\n> a|b\n> -|-\n> `c|d`",
        // A code span in its cell stays one, and an escaped pipe in it is a pipe.
        "`x`|`y`\n-|-\n`a \\| b`|``c`d``",
        // A link's text, an autolink and raw HTML end at their cell.
        "[a|b](u)\n-|-",
        "a|b\n-|-\n[c|d]\n\n[c|d]: /u",
        "a|b\n-|-\n![c|d](/i.png)",
        "<http://a.org|b>\n-|-",
        "a|b\n-|-\n<a@b.org|c>",
        "a|b\n-|-\n<span title='|'>x</span>|y",
        // Cells of no character.
        "a||b\n-|-|-",
        "||a|\n-|-|-\n|b||c|\n||d",
    };
    expectAsCmarkGFMDraws(texts);
}

// GFM takes a table's header from a paragraph's lazy line when the delimiter
// row under it is in the paragraph's list item or quote.
TEST(MarkdownTables, TakesTheHeaderFromALazyLine) {
    const std::string_view texts[] = {
        "- a\n b|c\n  -|-\n  d|e",
        "- x\n  a\nb|c\n  -|-\n  d\n- y",
        "- a\n b|c\n  -|-\n- f",
        "1) x\n a|b\n    -|-\n  c",
        "- - a\n b|c\n    -|-\n    d|e",
        "> a\nb|c\n> -|-\nd",
        "> > a\n> b|c\n> > -|-\n> > d",
        "> - a\n> b|c\n>   -|-",
        // The delimiter row lazy too, or indented as code: no table.
        "- a\nb|c\n-|-",
        "- a\n b|c\n      -|-",
    };
    expectAsCmarkGFMDraws(texts);
}

// The header from a lazy line where a quote and a list item are both around
// the delimiter row, in either order: md4c is given it in both.
TEST(MarkdownTables, TakesTheHeaderFromALazyLineOfAQuoteAndAListItem) {
    const std::string_view texts[] = {
        // A list item in a quote.
        ">1. |\n(\n>    :-",
        "> - a\nb|c\n>   -|-",
        "> - a\n b|c\n>   -|-\n> - d",
        "> > - a\n> b|c\n> >   -|-",
        // A quote in a list item.
        "- > a\nb|c\n  > -|-",
        "1. > a\nb|c\n   > -|-\n   > d",
    };
    expectAsCmarkGFMDraws(texts);
}

// Link reference definitions are a paragraph's first lines in GFM until the
// paragraph ends, so the last of them may be a table's header.
TEST(MarkdownTables, TakesTheHeaderFromADefinitionLine) {
    const std::string_view texts[] = {
        "[x]: /u\n| - |\n|-|",
        "[x]:  |\n|-|",
        "[y]: /v\n[x]: /u\n| - |\n|-|\n\n[y]",
        "> [x]: /u\n> -|\n> a",
        // A table under the paragraph's first line: the definitions above are its text.
        "[x]: /u\na\nb|c\n-|-\n\n[x]",
        // Their labels a link where another definition defines them.
        "[x]: /v\n\n[x]: /u\na\nb|c\n-|-",
        "[x]: /v\n\n[x]: /u\n| - |\n|-|",
        // Cells that do not match: definitions still.
        "[x]: /u\n-|-\n\n[x]",
    };
    expectAsCmarkGFMDraws(texts);
}

// The lines around a table as GFM reads them: after it, a paragraph out of
// the list item it ended (a table of its own there, or code), a row that only
// closes a code span, a line of other quote markers; above it, a header whose
// line was a second line md4c would have read as an underline, a backslash
// that ends the text, a header that starts as a list marker does.
TEST(MarkdownTables, ReadsTheLinesAroundATableAsGFMDoes) {
    const std::string_view texts[] = {
        "* x\n a\n  |:-:\n b\n|:-:\n c",
        "> - x\n>   a|b\n>   -|-\n> c\n> -|-",
        "a`|db\n-|-\n`",
        "|\n|:--|\n:-|",
        "1) x\n   |:-\n y\n\n   a\n    |-",
        // A line of other quote markers ends a table.
        ">| a |\n>|:--|\n| b | c | d |\n|:-:|:-:|",
        "a\n|---\n>| b | c |\n> |---|",
        "1. | x |\n    |---|\n | y |\n\n    d | e\n      :-:|:-:",
        // A list item after a table is no header.
        "a|b\n-|-\n*\n|-",
        "\\\na|b\n-|-",
        // A header that would open a list item where it starts a block.
        "a\n*\n|-",
        "a\n2. b|c\n-|-",
        "- \\\n  a|b\n  -|-",
    };
    expectAsCmarkGFMDraws(texts);
}

// A code span or a link that opens at the end of a line and closes on a
// later one opens the paragraph there, though its first text stands on a
// later line: a delimiter row under it is its second line, and what GFM
// draws of it as text (in a code span too) stays as written.
TEST(MarkdownTables, ReadsAParagraphFromASpanThatOpensOnTheLineAbove) {
    const std::string_view texts[] = {
        "`\n|-\n`",
        "`\n`\n:-",
        "`\n`|||y\n-|-|-|-",
        "`\n `\n|-",
        // Code above is no line of the paragraph.
        "    `\n`x`|a\n|:-:",
        "    `\n`\n|-",
        "[\n|-\n](u)",
        "> `\n> `\n> a|b\n> -|-",
        ">`z\n--:|\n`",
        "- `\n  a|b\n  -|-\n  `",
        "- `\n  ---|---\n  `",
        "- `\n    a|b\n  -|-\n  `",
        // A delimiter row md4c would take, of other cells than its header.
        "`\n---|---\n`",
        "`||\n:-:|\n`",
    };
    expectAsCmarkGFMDraws(texts);
}

// Quote markers and white space at the start of lazy lines, as GFM reads
// them: lines out of a table's quote open a quote of their own, a marker
// indented as code is text, and a lazy header keeps the white space it starts
// with, a cell before a pipe.
TEST(MarkdownTables, ReadsTheMarkersOfTheLinesAfterALazyLine) {
    const std::string_view texts[] = {
        // Quote markers.
        ">*|*\n>-|-\nc\n>[|[\n>-|-",
        ">a|b\n    >-|-",
        "> a|b\n> -|-\nc\n>     x\nb|c\n-|-",
        "a|b\n    >-|-",
        // White space before a pipe.
        ">|\n |\n>|-",
        "> a\n |b|\n> -|-",
        "> a\n |b|\n> -|-|-",
        "> - a\n>  |b|\n>   -|-",
        "> > a\n>  |b|\n> > -|-",
    };
    expectAsCmarkGFMDraws(texts);
}

// The list item a delimiter row must be in to make a table: that of a
// paragraph that a line break opens on the item's line, and after a table that
// a line short of its item's content ended, the item around it that the line
// reaches, or none, and that of a quote the table is in.
TEST(MarkdownTables, ReadsTheListItemOfTheLinesAroundATable) {
    const std::string_view texts[] = {
        "- \\\na|b\n-|-",
        "1. \\\n|-",
        "\\\n1) |||:\n-|-|-|-",
        "- - a|b\n    -|-\n  c|d\n  -|-",
        "- x\n  - a|b\n    -|-\n  c|d\n  -|-",
        "> - x\n>   - a|b\n>     -|-\n>   c|d\n>   -|-",
        "- - a|b\n    -|-\n  c|d\n -|-",
        "*\n  1. ||\n     -|\n||\n|-",
        // Out of a quote in a list item, a line is code four columns past the item's content.
        "1) >a\n   >-|\n    `",
        "- x\n  - >a|b\n    >-|-\n      c",
        // A line out of that quote is in the item, or out of it with its markers short of its content.
        "* >&\n  >|-\n  w\n|-",
        "- >a|b\n  >-|-\n  c\n |-",
        "- >|||||\n  >-|-|-|-\n>||",
        "- >a|b\n  >-|-\n>c|d\n>-|-",
        // A line out of a quote is out of the items in it.
        ">1) ||\n>    -|\n   |\n>    a\n>     |-",
        // Out of the item, a definition's line over another table's header is text.
        "* x|y\n  -|-\n[y]:'\ng|`\n-|-",
    };
    expectAsCmarkGFMDraws(texts);
}

// A fence right under a table was read as rows and its blank line ended the
// table, so the code after it opened a fence of its own to the text's end.
TEST(MarkdownTables, EndsATableAtAFenceUnderIt) {
    const std::string html = converted("|a|b|\n|-|-|\n|x|\n```\ncode\n\nmore\n```\nafter");
    EXPECT_THAT(html, HasSubstr("</table>\n<pre><code>code\n\nmore\n</code></pre>\n<p>after</p>"));
}

// Past the depth drawn, a table is drawn whole or not at all, and its cells'
// text stays, a line each.
TEST(MarkdownTables, DrawsATableWholeOrNotAtAllPastTheDepthCut) {
    for (const int depth : {58, 60, 61, 63, 70}) {
        platform::log::Capture logs;
        const std::string quote = repeat(">", static_cast<std::size_t>(depth)) + " ";
        auto page = renderPage(quote + "| a |\n" + quote + "|---|\n" + quote + "| *cell* |");
        ASSERT_TRUE(page.has_value());
        if (depth <= 60) {
            EXPECT_THAT(*page, HasSubstr("<th>a</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>")) << depth;
            EXPECT_THAT(*page, HasSubstr("cell</")) << depth;
        } else {
            EXPECT_THAT(*page, Not(HasSubstr("<t"))) << depth;
            EXPECT_THAT(*page, HasSubstr("a\n")) << depth;
            EXPECT_THAT(*page, HasSubstr("cell")) << depth;
        }
        EXPECT_EQ(logs.text(), "") << depth;
    }
}

// A header of many cells over rows of one: the cells md4c would pad them with
// made a page of the product of the two. Past the budget the rows are a
// paragraph, and every word of the text is on the page.
// md4c counts a table's columns in 16 bits: a wider one would lose the text
// of every cell past the count cut to those bits.
TEST(MarkdownTables, KeepsEveryCellOfATableWiderThanMd4cCounts) {
    for (const std::size_t columns : {65'535u, 65'536u, 65'540u}) {
        std::string header, delimiter, row;
        for (std::size_t i = 0; i < columns; ++i) {
            header += "h" + std::to_string(i) + "|";
            delimiter += "-|";
            row += "c" + std::to_string(i) + "|";
        }
        const std::string text = header + "\n" + delimiter + "\n" + row + "\n";
        auto r = renderStages(text);
        ASSERT_TRUE(r.has_value()) << columns;
        // Drawn as a table or as a paragraph of its pipes, every cell's text stands.
        for (const std::size_t i : {std::size_t{0}, std::size_t{1}, columns - 1})
            for (const char* kind : {"h", "c"})
                EXPECT_TRUE(hasWord(r->page, kind + std::to_string(i), ">|\n", "<|"))
                    << columns << " columns, " << kind << i;
    }
}

TEST(MarkdownTables, BoundsThePageOfAWideTableOfShortRows) {
    const std::size_t n = 3000;
    const auto rows = [&](std::string_view prefix) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += std::string(prefix) + "r" + std::to_string(i) + "\n";
        return out;
    };
    const struct {
        std::string_view name;
        std::string text;
        bool table;  // the table is drawn, with its first rows
    } shapes[] = {
        {"top level", repeat("th|", n) + "\n" + repeat("-|", n) + "\n" + rows(""), true},
        {"in a list", "- " + repeat("th|", n) + "\n  " + repeat("-|", n) + "\n" + rows("  "), true},
        {"under text in a quote", "> x\n> " + repeat("th|", n) + "\n> " + repeat("-|", n) + "\n" + rows("> "), true},
        // md4c sees a table here that the tables stage does not: a header
        // with no text, so the converter itself keeps to the budget.
        {"header of an image", "![](x)\n|" + repeat("---|", n) + "\n" + rows(""), false},
        {"after many tables",
         repeat("|" + repeat("th|", 100) + "\n|" + repeat("-|", 100) + "\nx\ny\n\n", 300) + repeat("th|", n) + "\n" +
             repeat("-|", n) + "\n" + rows(""),
         true},
    };
    for (const auto& s : shapes) {
        platform::log::Capture logs;
        auto r = renderStages(s.text);
        ASSERT_TRUE(r.has_value()) << s.name;
        EXPECT_LE(r->page.size(), 64 * s.text.size()) << s.name;
        EXPECT_FALSE(r->neededTree) << s.name;
        EXPECT_EQ(r->page.find("<td>r0</td>") != std::string::npos, s.table) << s.name;
        std::size_t missing = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (!hasWord(r->page, "r" + std::to_string(i))) ++missing;
        EXPECT_EQ(missing, 0u) << s.name;
    }
}

}  // namespace
}  // namespace tamsel::web::markdown
