#include "web/markdown/guards.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

#include "fuzz/guard_checks.hpp"
#include "support.hpp"
#include "web/markdown.hpp"
#include "web/markdown/convert.hpp"
#include "web/markdown/pipeline.hpp"

namespace tamsel::web::markdown {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using test::repeat;

std::size_t escapedClosers(std::string_view text) { return test::occurrences(text, "\\]"); }

double msToRender(const std::string& text, std::string* html) {
    const auto start = std::chrono::steady_clock::now();
    auto page = renderPage(text);  // not RenderMarkdown, whose cache would answer a second run
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(page.has_value());
    if (page) *html = std::move(*page);
    return ms;
}

// md4c's own search for bare addresses costs the square of a paragraph, and a
// word of many "www." its length for each; the converter's search costs the
// text's length. Each shape of about 1 MiB renders within 25 times prose of
// its size, every link in it drawn.
TEST(MarkdownGuards, BareAddressesRenderInTimeOfTheirLengthWithEveryLinkDrawn) {
    std::string lines, mails;
    for (int i = 0; i < 40'000; ++i) lines += "https://example.org/page/" + std::to_string(i) + "\n";
    for (int i = 0; i < 40'000; ++i) mails += "mail a" + std::to_string(i) + "@example.org now ";
    const struct {
        std::string_view name;
        std::string text;
        std::size_t links;
    } shapes[] = {
        {"a word of many www.", repeat("www._", 200'000) + " www.example.org", 1},
        {"names in one paragraph", repeat("see www.example.com and more. ", 35'000), 35'000},
        {"URLs one per line", lines, 40'000},
        {"e-mail addresses in one paragraph", mails, 40'000},
        {"a word of many @", repeat("a@", 500'000) + " b@example.org", 1},
    };
    std::string html;
    // The best of a few runs, so that a busy machine (a sanitizer build, the
    // suite's other tests beside it) does not make a linear text look slow;
    // a quadratic one stays tens of times over the bound.
    const std::string prose = repeat("word ", 200'000);
    double proseMs = msToRender(prose, &html);
    for (int i = 0; i < 2; ++i) proseMs = std::min(proseMs, msToRender(prose, &html));
    const double bound = 25 * proseMs + 50;
    for (const auto& c : shapes) {
        double ms = msToRender(c.text, &html);
        for (int i = 0; i < 2 && ms >= bound; ++i) ms = std::min(ms, msToRender(c.text, &html));
        EXPECT_LT(ms, bound) << c.name << " (prose " << proseMs << " ms)";
        EXPECT_EQ(test::occurrences(html, "<a href="), c.links) << c.name;
    }
}

// Each shape that makes md4c's bracket work grow faster than the text, and
// texts of the same brackets that do not.
TEST(MarkdownGuards, EscapesTheClosingBracketsOfCostlyShapesOnly) {
    const std::string longDestination = "/" + repeat("x", 50'000) + "\n";
    const std::string uses = "\n" + repeat("[a] ", 50'000);
    const struct {
        std::string_view name;
        std::string text;
        bool guarded;
    } cases[] = {
        {"pairs on the lines of one long paragraph", repeat("]([\n", 50'000), true},
        {"links on the lines of one long paragraph", repeat("[a](b)\n", 50'000), true},
        {"nested pairs in a text with a definition", repeat("[", 50'000) + repeat("]", 50'000) + "\n\n[a]: /u\n", true},
        {"a long definition used many times", "[a]: /" + repeat("x", 50'000) + "\n\n" + repeat("[a] ", 50'000), true},
        // md4c takes a definition from any paragraph's first lines, whatever holds it.
        {"in a list item", "- [a]: " + longDestination + uses, true},
        {"in an ordered list item", "1. [a]: " + longDestination + uses, true},
        {"in a task item", "- [ ] [a]: " + longDestination + uses, true},
        {"in a quote in a list item", "- > [a]: " + longDestination + uses, true},
        {"in a list item in a quote", "> 1) [a]: " + longDestination + uses, true},
        {"indented", "   [a]: " + longDestination + uses, true},
        {"after another definition", "- [b]: /b\n  [a]: " + longDestination + uses, true},
        {"with its label over two lines", "- [\na\n]: " + longDestination + repeat("[a] ", 50'000), true},
        {"with an escaped bracket in its label", "- [a\\]]: " + longDestination + repeat("[a\\]] ", 40'000), true},
        {"with its destination on the next line", "- [a]:\n  " + longDestination + uses, true},
        {"with its destination in <>", "- [a]: <" + longDestination.substr(0, 50'000) + ">\n" + uses, true},
        {"with blanks and escaped closers in its <>", "- [a]: <" + repeat("\\> ", 20'000) + ">\n" + uses, true},
        {"with a long title over lines", "- [a]: /u '\n" + repeat("  " + repeat("t", 98) + "\n", 500) + "  '\n" + uses,
         true},
        {"used in a table's cells",
         "- [a]: " + longDestination + "\n| a |\n|---|\n" + repeat("| " + repeat("[a] ", 100) + "|\n", 500), true},
        // md4c reads no inlines in a definition, so its backtick pairs with none.
        {"pairs after a backtick in a definition", "[a]: /u`\n" + repeat("]([\n", 50'000) + "`\n", true},
        {"nested pairs without a definition", repeat("[", 50'000) + repeat("]", 50'000), false},
        {"links in paragraphs of their own", repeat("[a](b) and [c][d]\n\n", 50'000) + "[d]: /d\n", false},
        {"a short definition used many times", "[a]: /u 't'\n\n" + repeat("[a] ", 50'000), false},
        {"a short definition in a list item used many times", "- > [a]: /u 't'\n\n" + repeat("[a] ", 50'000), false},
        {"a long chapter with \"]:\" in its prose",
         repeat(repeat("See [the guide](https://example.org/guide), [its note]: \"the best\" one (really) [x].\n", 4) +
                    "\n",
                2'000) +
             "[x]: https://example.org/x 'X'\n",
         false},
        {"a long \"]:\" in a code block",
         "```js\nx=a[0]:" + repeat("y", 100'000) + "\n```\n\n" + repeat("[a](b) and [c][d]\n\n", 5'000) + "[d]: /d\n",
         false},
        {"backticks in code spans", repeat("A `[a]` and [b](c) in `x[i]` code.\n\n", 20'000), false},
        {"a chapter of links", repeat("See [the guide](https://example.org/guide) and [x].\n", 20) + "\n[x]: /x\n",
         false},
    };
    for (const auto& c : cases) {
        const std::string out = withBoundedBrackets(c.text, defaultParseFlags());
        if (c.guarded) {
            EXPECT_GT(escapedClosers(out), 0u) << c.name;
        } else {
            EXPECT_EQ(out, c.text) << c.name;
        }
    }
}

// The link copy budget counts what is written: an address or a title that
// escaping makes several times longer, used many times, still keeps the page
// within a bound of its text.
TEST(MarkdownGuards, BoundsThePageOfDefinitionsThatEscapingLengthens) {
    const std::string uses = "\n" + repeat("[a] ", 8'000);
    const struct {
        std::string_view name;
        std::string text;
    } cases[] = {
        {"escaped closers in its <>", "[a]: <" + repeat("\\>", 2'000) + ">\n" + uses},
        {"ampersands in its address", "[a]: /" + repeat("&", 4'000) + "\n" + uses},
        {"quotes in its title", "[a]: /u '" + repeat("\"", 4'000) + "'\n" + uses},
        {"an image's title", "[a]: /u '" + repeat("\"", 4'000) + "'\n\n" + repeat("![a] ", 8'000)},
    };
    for (const auto& c : cases) {
        const std::string page = RenderMarkdown(c.text)->str();
        EXPECT_LE(page.size(), 64 * c.text.size()) << c.name;
        // The first uses are still drawn.
        EXPECT_TRUE(page.starts_with("<p><a href=") || page.starts_with("<p><img src=")) << c.name;
    }
}

TEST(MarkdownGuards, LeavesBracketsInCodeAsWritten) {
    const std::string code = "```\n" + repeat("]", 100) + "\n```\n\n`]]]` and\n\n    ]]]\n\n";
    const std::string out = withBoundedBrackets(code + repeat("]([\n", 50'000), defaultParseFlags());
    ASSERT_GT(escapedClosers(out), 0u);
    EXPECT_TRUE(out.starts_with(code)) << out.substr(0, code.size());
    const std::string html = RenderMarkdown(code + repeat("]([\n", 50'000))->str();
    EXPECT_THAT(html, HasSubstr("<code>" + repeat("]", 100) + "\n</code>"));
    EXPECT_THAT(html, HasSubstr("<code>]]]</code>"));
    EXPECT_THAT(html, Not(HasSubstr("\\]")));
}

// md4c walks a paragraph's lines from its first to find a bracket's line; the
// guard must count each of them, whatever ends the line or starts the next.
// Each text is over the budget, so the guard reads its code from md4c.
TEST(MarkdownGuards, ChargesEveryBracketWithTheLinesMd4cWalks) {
    const struct {
        std::string_view name;
        std::string unit;
    } cases[] = {
        {"a tab before a quote mark (a lazy line)", "[a](\n\t>\n"},
        {"four spaces before a quote mark", "[a](\n    >\n"},
        {"quote marks after four spaces in a quote", "> [a](\n>     >\n"},
        {"a hard break's backslash", "]([\\\n"},
        {"a link's backslash at the line end", "[a](\\\n"},
        {"a hard break's two spaces", "]([  \n"},
        {"line tabulation alone on a line", "[a](\n\v\n"},
        {"code spans over the line ends", "]([`\n`"},
        {"lazy lines in a quote", "> [a](\nb\n"},
        {"lazy lines in a list item", "- [a](\nb\n"},
    };
    for (const auto& c : cases) {
        const std::string text = repeat(c.unit, 40);
        for (const unsigned flags : {defaultParseFlags(), withoutTables(defaultParseFlags())}) {
            const auto under = fuzz::underchargedBracket(text, flags);
            EXPECT_FALSE(under) << c.name << ": bracket at " << under->at << " charged with " << under->guardLines
                                << " lines, md4c walks " << under->md4cLines;
        }
        EXPECT_GT(escapedClosers(withBoundedBrackets(repeat(c.unit, 60'000), defaultParseFlags())), 0u) << c.name;
    }
}

// Every md4c pass reads bounded text: the tables stage's, before any table is
// written, and the conversion's again without tables. Each shape of about
// 1 MiB renders within 25 times prose of its size.
TEST(MarkdownGuards, BoundsEveryPassOfMd4c) {
    const std::string links = repeat("[a](\n", 200'000);
    const struct {
        std::string_view name;
        std::string text;
    } shapes[] = {
        {"a table the tables stage widens", "| a | b |\n|-|-|\n| 1 | 2 |\n\n" + links},
        {"a table under text", "text\n| a | b |\n|---|---|\n| 1 | 2 |\n\n" + links},
        {"a delimiter row beside a definition", "|-:\n\n[a]: /u\n\n" + repeat("[", 200'000) + repeat("]", 200'000)},
    };
    std::string html;
    const std::string prose = repeat("word ", 200'000);
    double proseMs = msToRender(prose, &html);
    for (int i = 0; i < 2; ++i) proseMs = std::min(proseMs, msToRender(prose, &html));
    const double bound = 25 * proseMs + 50;
    for (const auto& c : shapes) {
        double ms = msToRender(c.text, &html);
        for (int i = 0; i < 2 && ms >= bound; ++i) ms = std::min(ms, msToRender(c.text, &html));
        EXPECT_LT(ms, bound) << c.name << " (prose " << proseMs << " ms)";
    }
}

// A short text's page stays within the pipeline's bound too: the link copy
// budget's floor is a share of the bound's.
TEST(MarkdownGuards, KeepsShortTextsPagesWithinTheBound) {
    for (const std::size_t quotes : {500, 2'048}) {
        const std::string text = "[a]: / '" + repeat("\"", quotes) + "'\n\n" + repeat("[a]", quotes / 3);
        const std::string page = RenderMarkdown(text)->str();
        EXPECT_LE(page.size(), maxPageBytes(text.size())) << text.size() << " bytes";
        EXPECT_TRUE(page.starts_with("<p><a href=")) << page.substr(0, 40);
    }
}

}  // namespace
}  // namespace tamsel::web::markdown
