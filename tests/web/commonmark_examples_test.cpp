// CommonMark's own examples (npm package commonmark-spec, pinned in
// package.json) through RenderMarkdown, compared with the HTML CommonMark
// expects once both are brought to one canonical form that forgives what our
// sanitiser and renderer rewrite on purpose. The examples that still differ are
// listed with their reasons; the test fails when another one starts to differ
// and when a listed one starts to match, so the list only ever shrinks.
//
// TAMSEL_COMMONMARK_DIFFS=1 prints the numbers of all differing examples on one
// line, to rebuild the list after a change of converter.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

#include "web/markdown_examples.hpp"

namespace tamsel::web {
namespace {

using namespace markdown_examples;

// Examples whose difference we accept for now, by CommonMark's example number.
// The converter is md4c 0.4.8, older than the examples (0.31.2).
constexpr knownDifference knownDifferences[] = {
    {10, "md4c 0.4.8 keeps a tab after the ATX marker in the heading's text"},
    {24, "the sanitiser drops a code block's class name with '+' in it"},
    {34, "the sanitiser drops a code block's class name with 'ö' in it"},
    {82, "md4c 0.4.8 keeps a tab that ends a setext heading's text"},
    {144, "the sanitiser drops a code block's class name with ';' in it"},
    {200, "a link to an empty destination loses its address and so its link"},
    {354, "md4c 0.4.8 counts no symbols (£, €) as punctuation next to '*'"},
    {485, "a link to an empty destination loses its address and so its link"},
    {486, "a link to an empty destination loses its address and so its link"},
    {487, "a link to an empty destination loses its address and so its link"},
    {567, "a link to an empty destination loses its address and so its link"},
    {596, "the sanitiser drops a link to the irc: scheme"},
    {598, "the sanitiser drops a link to an unknown scheme (a+b+c:)"},
    {599, "the sanitiser drops a link to an unknown scheme (made-up-scheme:)"},
    {601, "the sanitiser drops a link to an unknown scheme (localhost:)"},
    {602, "GFM's autolinks link the URL after '<' (cmark-gfm's autolink extension does too)"},
    {606, "GFM's autolinks link the e-mail address after '<' (cmark-gfm's autolink extension does too)"},
    {608, "GFM's autolinks link the URL inside < … >"},
    {611, "GFM's autolinks link a bare URL"},
    {612, "GFM's autolinks link a bare e-mail address"},
};

// ---- the tests ----

TEST(CommonMarkCanonicalForm, ForgivesOnlySerialisationAndOurOwnAdditions) {
    struct pair {
        std::string_view name, a, b;
        bool same;
    };
    const pair pairs[] = {
        {"void elements", "<p>a<br />b</p><hr />", "<p>a<br>b</p><hr>", true},
        {"attribute order and quoting", R"(<img src="x" alt='y' />)", R"(<img alt="y" src="x">)", true},
        {"references", R"(<a href="&quot;&#39;">&gt;&#x26;</a>)", R"(<a href="&#34;'">>&amp;</a>)", true},
        {"our link rel", R"(<a href="/u">x</a>)", R"(<a href="/u" rel="nofollow noopener">x</a>)", true},
        {"our code block region", "<pre><code>x\n</code></pre>",
         R"(<pre tabindex="0" role="region" aria-label="Code block 2"><code>x
</code></pre>)",
         true},
        {"our table box", "<table><tr><td>x</td></tr></table>\n<div>y</div>",
         R"(<div class="table-scroll" tabindex="0" role="region" aria-label="Table 1"><table><tr><td>x</td></tr></table></div>
<div>y</div>)",
         true},
        {"our highlighting",
         R"(<pre><code class="language-c">int x;
</code></pre>)",
         R"(<pre class="highlight"><code class="language-c"><span class="hl-keyword">int</span> x;
</code></pre>)",
         true},
        {"text", "<p>a</p>", "<p>b</p>", false},
        {"white space", "<p>a b</p>", "<p>a  b</p>", false},
        {"element", "<p><em>a</em></p>", "<p><strong>a</strong></p>", false},
        {"nesting", "<p><em>a</em>b</p>", "<p><em>ab</em></p>", false},
        {"attribute value", R"(<a href="/u">x</a>)", R"(<a href="/v">x</a>)", false},
        {"a link's dropped address", R"(<p><a href="">x</a></p>)", "<p>x</p>", false},
        {"an image's dropped address", R"(<img src="javascript:x" alt="a">)", "", false},
        {"another rel", R"(<a href="/u">x</a>)", R"(<a href="/u" rel="me">x</a>)", false},
        {"another div", "<div><p>x</p></div>", "<p>x</p>", false},
        {"an escaped tag", "<p>&lt;em&gt;x</p>", "<p><em>x</em></p>", false},
    };
    for (const auto& p : pairs)
        EXPECT_EQ(canonical(p.a) == canonical(p.b), p.same) << p.name << "\n"
                                                            << canonical(p.a) << "\n"
                                                            << canonical(p.b);
}

TEST(CommonMarkExamples, RawHTMLRuleSkipsOnlyHTMLThatPassesThrough) {
    struct rawCase {
        std::string_view markdown, html;
        bool raw;
    };
    const rawCase cases[] = {
        {"a <b>c</b>\n", "<p>a <b>c</b></p>\n", true},
        {"<!-- x -->\n", "<!-- x -->\n", true},
        {"[l](<foo\nbar>)\n", "<p>[l](<foo\nbar>)</p>\n", true},
        {"`<b>`\n", "<p><code>&lt;b&gt;</code></p>\n", false},
        {"<http://a.b>\n", "<p><a href=\"http://a.b\">http://a.b</a></p>\n", false},
        {"a < b > c\n", "<p>a &lt; b &gt; c</p>\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(passesRawHTML({1, "Inlines", std::string(c.markdown), std::string(c.html)}), c.raw) << c.markdown;
}

TEST(CommonMarkExamples, MatchOrAreKnownToDiffer) {
    const std::string path = std::string(TAMSEL_SOURCE_DIR) + "/node_modules/commonmark-spec/spec.txt";
    std::ifstream file(path);
    ASSERT_TRUE(file) << path << " is missing: run scripts/install-deps (it installs the npm packages)";
    const auto examples = readExamples(file);
    // The package is pinned: a different count means the reader is wrong.
    ASSERT_EQ(examples.size(), 652u);
    ASSERT_EQ(examples.front().markdown, "\tfoo\tbaz\t\tbim\n");

    expectMatchOrKnown(examples, knownDifferences, "CommonMark", "TAMSEL_COMMONMARK_DIFFS");
}

}  // namespace
}  // namespace tamsel::web
