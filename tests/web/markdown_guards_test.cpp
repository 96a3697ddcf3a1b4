#include "web/markdown/guards.hpp"

#include <md4c.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "web/markdown.hpp"
#include "web/markdown/convert.hpp"

namespace tamsel::web::markdown {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out.append(s);
    return out;
}

std::size_t escapedClosers(std::string_view text) {
    std::size_t n = 0;
    for (auto at = text.find("\\]"); at != std::string_view::npos; at = text.find("\\]", at + 2)) ++n;
    return n;
}

TEST(MarkdownGuards, AWordOfManyWWWTurnsOffTheWWWAutolinksOnly) {
    const unsigned www = MD_FLAG_PERMISSIVEWWWAUTOLINKS;
    EXPECT_EQ(guarded(repeat("www._", 50'000) + "x").parseFlags & www, 0u);
    EXPECT_EQ(guarded("see " + repeat("www._", 9)).parseFlags & www, 0u);
    for (std::string_view text : {"see www.example.org and www.example.com.", "www.www.www.www.example.org"}) {
        const auto g = guarded(std::string(text));
        EXPECT_EQ(g.parseFlags, defaultParseFlags()) << text;
        EXPECT_EQ(g.text, text);
    }
    // The others still link.
    EXPECT_THAT(RenderMarkdown(repeat("www._", 50) + " https://example.org")->str(),
                HasSubstr("<a href=\"https://example.org\""));
}

// Each shape that makes md4c's bracket work grow faster than the text, and
// texts of the same brackets that do not.
TEST(MarkdownGuards, EscapesTheClosingBracketsOfCostlyShapesOnly) {
    const struct {
        std::string_view name;
        std::string text;
        bool guarded;
    } cases[] = {
        {"pairs on the lines of one long paragraph", repeat("]([\n", 50'000), true},
        {"links on the lines of one long paragraph", repeat("[a](b)\n", 50'000), true},
        {"nested pairs in a text with a definition", repeat("[", 50'000) + repeat("]", 50'000) + "\n\n[a]: /u\n", true},
        {"a long definition used many times", "[a]: /" + repeat("x", 50'000) + "\n\n" + repeat("[a] ", 50'000), true},
        {"nested pairs without a definition", repeat("[", 50'000) + repeat("]", 50'000), false},
        {"links in paragraphs of their own", repeat("[a](b) and [c][d]\n\n", 50'000) + "[d]: /d\n", false},
        {"a short definition used many times", "[a]: /u 't'\n\n" + repeat("[a] ", 50'000), false},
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

}  // namespace
}  // namespace tamsel::web::markdown
