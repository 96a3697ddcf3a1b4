#include "web/highlight.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "web/html.hpp"
#include "web/markdown.hpp"
#include "support.hpp"
#include "support/drawn_text.hpp"

namespace tamsel::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using test::repeat;

std::string highlighted(std::string_view code, std::string_view language) {
    auto html = HighlightCode(code, language);
    EXPECT_TRUE(html) << language;
    return html ? *html : std::string();
}

std::string escaped(std::string_view text) {
    std::string out;
    html::escapeInto(out, text);
    return out;
}

// A line too long to highlight is written plain, every character of it, and
// the block around it is highlighted as though the line were not there: the
// lines after it go on from the state before it.
TEST(HighlightCode, WritesAVeryLongLinePlainAndHighlightsTheRestAsWithoutIt) {
    const struct {
        std::string_view language, before, longLine, after;
    } cases[] = {
        {"js", "var a = 1; /* open", "<b>&amp;\"x\" 'y' ", "still */ var b = \"s\"; // done"},
        {"python", "def f(x):\n    s = '''", "x=1;<", "'''\n    return s  # done"},
        {"cpp", "#include <vector>\nint main() {", "(a) < \"b\" > ", "  return 0; // done\n}"},
        {"css", "a { color: red; }", "a{b:c}&<>", ".b { margin: 0; }"},
    };
    for (const auto& c : cases) {
        const std::string line = repeat(c.longLine, 20'000 / c.longLine.size());
        const std::string head(c.before), tail(c.after);
        const std::string without = highlighted(head + "\n" + tail, c.language);
        const std::string with = highlighted(head + "\n" + line + "\n" + tail, c.language);
        // The block without the line, with the line put back escaped after the head.
        const std::string headHTML = highlighted(head, c.language);
        const std::string headLines = headHTML.substr(0, headHTML.size() - std::string_view("</code></pre>\n").size());
        ASSERT_TRUE(without.starts_with(headLines + "\n")) << c.language;
        std::string expected = without;
        expected.insert(headLines.size() + 1, escaped(line) + "\n");
        EXPECT_EQ(with, expected) << c.language;
        EXPECT_THAT(without, HasSubstr("<span class=")) << c.language;
    }
}

// Lines up to the bound are highlighted as always.
TEST(HighlightCode, HighlightsLinesUpToTheBound) {
    EXPECT_THAT(highlighted(repeat("x=1;", 1024), "python"), HasSubstr("<span class="));
    EXPECT_THAT(highlighted(repeat("x=1;", 1024) + "y", "python"), Not(HasSubstr("<span class=")));
}

// JCL's lines are card images: one longer than 80 characters is written
// plain there, not in other definitions.
TEST(HighlightCode, WritesJCLLinesPastEightyColumnsPlain) {
    const struct {
        std::string_view language;
        std::size_t length;
        bool highlighted;
    } cases[] = {
        {"jcl", 80, true},
        {"jcl", 81, false},
        {"python", 81, true},
    };
    for (const auto& c : cases) {
        std::string line = "//STEP1 EXEC PGM=IEFBR14 ";
        line.resize(c.length, 'X');
        EXPECT_EQ(highlighted(line, c.language).find("<span") != std::string::npos, c.highlighted)
            << c.language << " " << c.length;
    }
}

// The lines of a highlighted block, without the `pre` and `code` around them.
std::vector<std::string> htmlLines(std::string_view language, const std::string& code) {
    std::string html = highlighted(code, language);
    const auto open = html.find("\">", html.find("<code")) + 2;
    html = html.substr(open, html.size() - open - std::string_view("</code></pre>\n").size());
    std::vector<std::string> lines;
    for (std::size_t start = 0;;) {
        const auto end = html.find('\n', start);
        lines.push_back(html.substr(start, end - start));
        if (end == std::string::npos) return lines;
        start = end + 1;
    }
}

// `count` copies of `line` highlighted as Python, a mark a line: "h" for a
// line with a highlighted span, "." for one written plain.
std::string pythonLineMarks(std::string_view line, int count) {
    std::string code;
    for (int i = 0; i < count; ++i) code.append(i ? "\n" : "").append(line);
    std::string marks;
    for (const auto& l : htmlLines("python", code)) marks.push_back(l.find("<span") == std::string::npos ? '.' : 'h');
    return marks;
}

// The first `count` lines of `text`, each with its newline.
std::string firstLines(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < count; ++i) end = text.find('\n', end) + 1;
    return text.substr(0, end);
}

// Past 128 folding regions left open the next line starts afresh, so that the
// state carried from line to line stays small; below that it goes on. Each
// case's last line reads differently inside what the line before opened. The
// openers open two and close one in three lines, so that states recur and the
// run of new states below never ends first.
TEST(HighlightCode, StartsAfreshPastTheBoundOnOpenRegions) {
    const struct {
        std::string_view language, opener, opensMore, last;
    } cases[] = {
        {"python", "(\n)\n(", "( \"\"\" open", "x = 1 # done"},
        {"js", "{\n}\n{", "{ /* open", "var x = 1; // done"},
        {"json", "[\n]\n[", "[ \"open", "1, true"},
    };
    for (const auto& c : cases) {
        const auto alone = htmlLines(c.language, std::string(c.last));
        ASSERT_EQ(alone.size(), 1U);
        for (const std::size_t openers : {120, 128}) {
            std::string code;
            for (std::size_t i = 0; i < openers; ++i) code.append(c.opener).append("\n");
            code.append(c.opensMore).append("\n").append(c.last);
            const auto lines = htmlLines(c.language, code);
            if (openers == 128)
                EXPECT_EQ(lines.back(), alone[0]) << c.language;
            else
                EXPECT_NE(lines.back(), alone[0]) << c.language;
        }
    }
}

// An end counts only against a region of its kind left open: a hundred ends
// of a marker region never begun ("//END" in JavaScript) among the openers
// (two opened and one closed in three lines, as above) do not hide them, so
// past 128 left open the next line still starts afresh, as without them.
TEST(HighlightCode, CountsOnlyTheEndsOfRegionsLeftOpen) {
    const struct {
        std::string_view language, opener, strayEnd, opensMore, last;
    } cases[] = {
        {"js", "{\n}\n{", "//END", "{ /* open", "var x = 1; // done"},
    };
    for (const auto& c : cases) {
        const auto alone = htmlLines(c.language, "\n" + std::string(c.last));
        for (const std::size_t openers : {120, 128}) {
            std::string code;
            for (std::size_t i = 0; i < openers; ++i) {
                code.append(c.opener).append("\n");
                if (i == 99) code.append(repeat(std::string(c.strayEnd) + "\n", 100));
            }
            code.append(c.opensMore).append("\n").append(c.last);
            const auto lines = htmlLines(c.language, code);
            if (openers == 128)
                EXPECT_EQ(lines.back(), alone.back()) << c.language;
            else
                EXPECT_NE(lines.back(), alone.back()) << c.language;
        }
    }
}

// A definition that pushes a context at the end of a line and never pops it
// makes every line's state new: after 32 such lines in a row the next line
// starts afresh; fewer, it goes on inside what they opened.
TEST(HighlightCode, StartsAfreshAfterARunOfLinesOfNewStates) {
    const std::string last = "all: x.o";
    const auto alone = htmlLines("makefile", last);
    ASSERT_EQ(alone.size(), 1U);
    for (const std::size_t openers : {20, 33}) {
        std::string code;
        for (std::size_t i = 0; i < openers; ++i) code.append("${\n");
        const auto lines = htmlLines("makefile", code + last);
        if (openers == 33)
            EXPECT_EQ(lines.back(), alone[0]);
        else
            EXPECT_NE(lines.back(), alone[0]);
    }
}

// A stack that grows while states recur (thirty-one "${" and one "}" a round
// in Makefiles, so that each "}" brings back the state of two lines before)
// makes the state taken after every 128 characters of lines new each time:
// the eighth, at the end of line 346 (1,028 characters), is one too many and
// the line after it starts afresh; after line 345 the last line is still read
// inside what the lines before opened.
TEST(HighlightCode, StartsAfreshWhenTheStateKeepsBeingNewEverySoOften) {
    const std::string last = "all: x.o";
    const auto alone = htmlLines("makefile", last);
    ASSERT_EQ(alone.size(), 1U);
    const std::string rounds = repeat(repeat("${\n", 31) + "}\n", 11);
    for (const std::size_t lines : {345, 346}) {
        const std::string code = firstLines(rounds, lines);
        ASSERT_TRUE(code.ends_with("${\n"));
        const auto html = htmlLines("makefile", code + last);
        if (lines == 346)
            EXPECT_EQ(html.back(), alone[0]);
        else
            EXPECT_NE(html.back(), alone[0]);
    }
}

// A stack that grows over longer stretches while the lines between swing
// back and forth (a line of 83 "${" and a letter in Makefiles, then four
// pairs of lines that open one "${" and close it) comes back to recent
// states at every point 128 characters apart, but not at points 1,024
// apart: the eighth of those in a row, at the end of line 108 (8,472
// characters), is one too many and the line after it starts afresh; after
// line 107 the last line is still read inside what the lines before opened.
// The lines are long enough that the allowance for short ones never binds.
TEST(HighlightCode, StartsAfreshWhenTheStateKeepsBeingNewOverLongerStretches) {
    const std::string last = "all: x.o";
    const auto alone = htmlLines("makefile", "\n" + last);
    std::string grow;
    for (const char c : repeat("qwertyuiopasdfghjklzxcvbnm", 3) + "qwert") grow.append("${").push_back(c);
    const std::string words = " qwertyuiopasdfghjklzxcvbnm mnbvcxzlkjhgfdsapoiuytrewq";
    const std::string rounds = repeat(grow + "\n" + repeat("${a" + words + "\n}" + words + "\n", 4), 13);
    for (const std::size_t lines : {107, 108}) {
        const std::string code = firstLines(rounds, lines);
        const auto html = htmlLines("makefile", code + last);
        if (lines == 108)
            EXPECT_EQ(html.back(), alone.back()) << code.size();
        else
            EXPECT_NE(html.back(), alone.back()) << code.size();
    }
}

// A block earns 256 units of squared line length a character and a line
// spends its length squared, one line of the most (4,096) paid for at the
// start: lines up to 256 characters are always highlighted, a run of lines
// near the bound only as often as the block has earned one.
TEST(HighlightCode, HighlightsLongLinesOnlyAsTheBlocksBudgetAllows) {
    // Each line of 4,096 earns 1,048,832 with its newline: 16 of them pay for one.
    EXPECT_EQ(pythonLineMarks(repeat("x=1;", 1024), 20), "h" + std::string(14, '.') + "h....");
    EXPECT_EQ(pythonLineMarks(repeat("x=1;", 64), 300), std::string(300, 'h'));
}

// A line that repeats a short unit spends the cube of its longest such
// stretch: a comment rule of 200 (8,000,000) fits twice in what a block starts
// with, then once in 155 lines; a comment of varied words of that length, or
// of a unit of four, costs its square and is always highlighted.
TEST(HighlightCode, HighlightsLinesThatRepeatAShortUnitOnlyAsTheBudgetAllows) {
    const struct {
        std::string line, marks;
    } cases[] = {
        {"#" + std::string(200, '-'), "hh" + std::string(38, '.')},
        {"#" + std::string(200, '\t'), "hh" + std::string(38, '.')},
        {"#" + repeat("-=+", 67), "hh" + std::string(38, '.')},
        {"#" + repeat(" a rule -", 200 / 9 + 1), std::string(40, 'h')},
        {"#" + repeat("-=+_", 50), std::string(40, 'h')},
    };
    for (const auto& c : cases) EXPECT_EQ(pythonLineMarks(c.line, 40), c.marks) << c.line;
}

// A line that is not empty also spends what a line of 64 characters would
// (4,096) from an allowance of 1,024 such lines: lines of "x=1", each earning
// 1,024, are all highlighted until it runs out, after 1,365 of them, then one
// in four; lines of 64 earn more than they spend and are all highlighted.
TEST(HighlightCode, ChargesAShortLineAsALineOf64) {
    const struct {
        std::string line, marks;
    } cases[] = {
        {"x=1", std::string(1365, 'h') + "..h" + repeat("...h", 8)},
        {repeat("x=1;", 16), std::string(1400, 'h')},
    };
    for (const auto& c : cases) EXPECT_EQ(pythonLineMarks(c.line, 1400), c.marks) << c.line;
}

// The allowance for one line of the most is one for the whole text, not one
// for each block: a text of many blocks, each with one such line, has them
// highlighted only as far as one block of all their code would. Each text
// gets the allowance afresh (the first case is the first text rendered), so a
// text renders the same whatever was rendered before it. Marks: "h" for a
// block with a highlighted span, "." for one without.
TEST(HighlightCode, SharesTheAllowanceForLongLinesAmongATextsBlocks) {
    const std::string longLine = "```python\n" + repeat("x=1;", 1024) + "\n```\n\n";
    const std::string shortLines = "```python\n" + repeat("x = 1\n", 8) + "```\n\n";
    const auto marks = [](const std::string& text) {
        auto html = RenderMarkdown(text);
        EXPECT_TRUE(html);
        std::string marks;
        const std::string page = html ? html->str() : std::string();
        for (std::size_t at = 0, end; (end = page.find("</pre>", at)) != std::string::npos; at = end + 1)
            marks.push_back(page.substr(at, end - at).find("<span class=\"hl-") == std::string::npos ? '.' : 'h');
        return marks;
    };
    const struct {
        std::string text, marks;
    } cases[] = {
        {longLine, "h"},
        {longLine + longLine, "h."},
        {repeat(longLine, 4), "h..."},
        {longLine + shortLines + longLine + shortLines, "hh.h"},
    };
    for (const auto& c : cases) EXPECT_EQ(marks(c.text), c.marks) << c.text.size();
}

double msToHighlight(const std::string& code, std::string_view language) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(HighlightCode(code, language));
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The library's cost for one line grows with the square of the line: one
// long line costs at most a few times ordinary code of its size.
TEST(HighlightCode, TakesNoLongerForOneLongLineThanForCodeOfItsSize) {
    const struct {
        std::string_view language, unit, ordinary;
    } cases[] = {
        {"python", "x=1;", "def f(a, b):\n    c = a + b * 2\n    return 'x' if c > 10 else c\n"},
        {"js", "(a)", "function f(a, b) {\n  var c = a + b * 2;\n  return c > 10 ? \"s\" : c;\n}\n"},
    };
    msToHighlight("x = 1\n", "python");
    msToHighlight("var x = 1;\n", "js");
    for (const auto& c : cases) {
        const std::size_t size = 64 * 1024;
        const double ordinary = msToHighlight(repeat(c.ordinary, size / c.ordinary.size()), c.language);
        const double oneLine = msToHighlight(repeat(c.unit, size / c.unit.size()), c.language);
        EXPECT_LT(oneLine, 5 * ordinary + 5) << c.language << " (ordinary " << ordinary << " ms)";
    }
}

}  // namespace
}  // namespace tamsel::web

namespace tamsel::web {
namespace {

// A mark a line of `code` highlighted in `language`: "h" for a line with a
// highlighted span, "." for one written plain.
std::string lineMarks(std::string_view language, const std::string& code) {
    std::string marks;
    for (const auto& l : htmlLines(language, code)) marks.push_back(l.find("<span") == std::string::npos ? '.' : 'h');
    return marks;
}

using tamsel::test::drawn;

// Pony's numbers and a heredoc's end, the kinds of expressions that cost
// without bound on ordinary lines: 24 digits a line backtrack through nested
// repeats, and the end of a heredoc with a delimiter of 1,000 characters is
// a new expression of that size for every line inside. Such lines are
// highlighted while the text's allowance lasts, then written plain; the
// lines after them are tried again once the text has earned another 4,096
// characters' worth, and highlighted as ordinary code is.
TEST(HighlightCode, WritesLinesPlainOnceTheirExpressionsHaveSpentWhatTheTextEarned) {
    unsigned seed = 1;
    std::string pony = "let a: U32 = 1\n";
    for (int i = 0; i < 200; ++i) pony += drawn(24, "0123456789", seed) + "\n";
    for (int i = 0; i < 600; ++i) pony += "let b: U32 = 2\n";
    const auto ponyMarks = lineMarks("pony", pony);
    ASSERT_EQ(ponyMarks.size(), 802u);
    EXPECT_EQ(ponyMarks.substr(0, 1), "h");
    EXPECT_EQ(ponyMarks.substr(1, 200), std::string(200, '.')) << "the lines of digits";
    // Tried again only after 4,096 characters: 200 lines of 25 and 15 more of 15.
    EXPECT_EQ(ponyMarks.substr(201, 10), std::string(10, '.')) << "the lines just after them";
    EXPECT_EQ(ponyMarks.substr(ponyMarks.size() - 301, 300), std::string(300, 'h')) << "the ordinary lines at the end";

    std::string bash = "echo start\ncat <<" + drawn(1000, "abcdefghij", seed) + "\n";
    for (int i = 0; i < 400; ++i) bash += "echo a\n";
    const auto bashMarks = lineMarks("bash", bash);
    ASSERT_EQ(bashMarks.size(), 403u);
    EXPECT_EQ(bashMarks.substr(0, 20), std::string(20, 'h'));
    const auto inside = bashMarks.substr(100, 300);
    EXPECT_LE(std::count(inside.begin(), inside.end(), 'h'), 6) << "the lines inside, once the allowance is spent";
    EXPECT_GE(std::count(inside.begin(), inside.end(), 'h'), 2) << "tried again";
}

// Where long lines cost most, the share of a line past 256 characters is
// charged several times over: of forty lines of 1,004 characters, SASS
// highlights a few, CSS (which charges it once) most.
TEST(HighlightCode, ChargesLongLinesMoreInTheDefinitionsWhereTheyCostMost) {
    std::string line = "$x: ";
    for (int i = 0; i < 250; ++i) line += "a b ";
    std::string code;
    for (int i = 0; i < 40; ++i) code += line + "\n";
    const auto sass = lineMarks("sass", code), css = lineMarks("css", code);
    EXPECT_LE(std::count(sass.begin(), sass.end(), 'h'), 8) << sass;
    EXPECT_GE(std::count(css.begin(), css.end(), 'h'), 20) << css;
    EXPECT_EQ(sass.substr(0, 2), "hh");
}

// What a text spends on expressions depends on nothing but the text: the
// first text to use a definition (which compiles its expressions then, and
// keeps them) is charged as every later one, so that a page rendered again
// is the same page.
TEST(HighlightCode, ATextHighlightsTheSameTheFirstTimeItsDefinitionIsUsed) {
    unsigned seed = 2;
    std::string code = "echo start\ncat <<" + drawn(1000, "abcdefghij", seed) + "\n";
    for (int i = 0; i < 400; ++i) code += "echo \"$a\" ${b} $(c) # d\n";
    const auto first = highlighted(code, "zsh");
    EXPECT_EQ(highlighted(code, "zsh"), first);
    const auto marks = lineMarks("zsh", code);
    EXPECT_NE(marks.find('.'), std::string::npos) << "the text runs out";
}

}  // namespace
}  // namespace tamsel::web
