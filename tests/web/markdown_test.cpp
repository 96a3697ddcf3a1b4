/*
 * Pins down the exact HTML RenderMarkdown gives for a piece of Markdown, and with it the
 * highlighter and the chapter preview that build on the same output. Rows of a table go through
 * render, which unwraps the result, and are compared with text put together by callout, codeBlock
 * and tableBox, so a change in that markup is made in one helper. Large, deeply nested or
 * malformed input is judged by fragments, counts and a log that must stay empty. One test renders
 * from several threads and compares each result with one made beforehand.
 */
#include "web/markdown.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "web/chapter_preview.hpp"
#include "web/highlight.hpp"
#include "support.hpp"

namespace tamsel::web {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A failed conversion is reported here and yields an empty string, so the caller's own comparison
// still runs. The check has to be an EXPECT: the ASSERT macros return without a value and cannot
// stand in a function that returns a string.
std::string render(std::string_view markdown) {
    auto html = RenderMarkdown(markdown);
    EXPECT_TRUE(html.has_value()) << (html ? "" : html.error().message());
    return html ? html->str() : std::string();
}

// Severity is the CSS class and label the visible word, and they can differ: CAUTION gives the
// class danger with the label Caution. The line feed after the label belongs to the frame, so it
// stands there even when the body is empty. Nothing is escaped, so body must be finished HTML with
// its own line ends.
std::string callout(std::string_view severity, std::string_view icon, std::string_view label, std::string_view body) {
    return "<div class=\"callout " + std::string(severity) + "\"><span class=\"callout-icon\" aria-hidden=\"true\">" +
           std::string(icon) + "</span><div class=\"callout-body\"><strong class=\"callout-label\">" +
           std::string(label) + "</strong>\n" + std::string(body) + "</div></div>\n";
}

std::string note(std::string_view body) { return callout("info", "\u2139", "Note", body); }

// The start of the n-th code block's start tag, up to its own attributes.
std::string codeBlock(int n) {
    // The tag is left open on purpose. The caller goes on with "><code>" for plain code or with "
    // class=\"highlight\"><code" for highlighted code. Numbers start at 1 in each rendered text.
    return "<pre tabindex=\"0\" role=\"region\" aria-label=\"Code block " + std::to_string(n) + "\"";
}

// The box the n-th table scrolls in, around `table`.
std::string tableBox(int n, std::string_view table) {
    // Pass the table without a line feed after its end tag: the closing div follows directly, and
    // the line feed comes after the div.
    return "<div class=\"table-scroll\" tabindex=\"0\" role=\"region\" aria-label=\"Table " + std::to_string(n) +
           "\">" + std::string(table) + "</div>\n";
}

// The expected HTML is an owned string because rows build it from the helpers. Name and Markdown
// are only views, so they must point at something that outlives the table, as the literals here
// do.
struct Case {
    std::string_view name;
    std::string_view markdown;
    std::string html;
};

// A marker counts only when it fills the first line of the quote's first paragraph; otherwise the
// quote stays a blockquote with the marker as text. Nesting is not symmetric: a callout may stand
// inside a plain quote or a list item, but a quote inside a callout stays a quote even with a
// marker of its own.
TEST(RenderMarkdown, CalloutsFollowTheMarkerCaseBlankAndNestingRules) {
    // The word is matched without regard to case by Unicode rules, not just ASCII ones. In the row
    // with U+0131, the dotless i, the capital of that letter is a plain I, so the word matches
    // TIP; lower-casing alone would leave it different. The blanks there, U+00A0 and U+3000, are
    // trimmed like ordinary spaces.
    const Case cases[] = {
        {"marker line then text", "> [!NOTE]\n> Some *text*", note("<p>Some <em>text</em></p>\n")},
        {"note", "> [!NOTE]\n> x", note("<p>x</p>\n")},
        {"tip", "> [!TIP]\n> x", callout("tip", "\u2726", "Tip", "<p>x</p>\n")},
        {"important", "> [!IMPORTANT]\n> x", callout("important", "\u203C", "Important", "<p>x</p>\n")},
        {"warning", "> [!WARNING]\n> x", callout("warning", "\u26A0", "Warning", "<p>x</p>\n")},
        {"caution", "> [!CAUTION]\n> x", callout("danger", "\u26D4", "Caution", "<p>x</p>\n")},
        {"lower case", "> [!note]\n> x", note("<p>x</p>\n")},
        {"mixed case with blanks around", ">   [!Tip]  \n> x", callout("tip", "\u2726", "Tip", "<p>x</p>\n")},
        {"Unicode blanks and case mapping", "> \u00A0[!t\u0131p]\u3000\n> x",
         callout("tip", "\u2726", "Tip", "<p>x</p>\n")},
        {"tab after the quote marker", ">\t[!NOTE]\n> x", note("<p>x</p>\n")},
        {"hard break after the marker", "> [!NOTE]  \n> x", note("<p>x</p>\n")},
        {"marker alone gives an empty body", "> [!NOTE]", note("")},
        {"further blocks kept in order", "> [!NOTE]\n> a\n>\n> - b\n> - c\n>\n> d",
         note("<p>a</p>\n<ul>\n<li>b</li>\n<li>c</li>\n</ul>\n<p>d</p>\n")},
        {"title on the marker line", "> [!NOTE] Title\n> x", "<blockquote>\n<p>[!NOTE] Title\nx</p>\n</blockquote>\n"},
        {"unknown word", "> [!DANGER]\n> x", "<blockquote>\n<p>[!DANGER]\nx</p>\n</blockquote>\n"},
        {"word outside the five", "> [!NOTICE]\n> x", "<blockquote>\n<p>[!NOTICE]\nx</p>\n</blockquote>\n"},
        {"inner blank", "> [! NOTE]\n> x", "<blockquote>\n<p>[! NOTE]\nx</p>\n</blockquote>\n"},
        {"escaped bracket", "> \\[!NOTE]\n> x", "<blockquote>\n<p>[!NOTE]\nx</p>\n</blockquote>\n"},
        {"marker on the second line", "> x\n> [!NOTE]", "<blockquote>\n<p>x\n[!NOTE]</p>\n</blockquote>\n"},
        {"marker in a heading", "> # [!NOTE]\n> x", "<blockquote>\n<h1>[!NOTE]</h1>\n<p>x</p>\n</blockquote>\n"},
        {"marker in a list", "> - [!NOTE]", "<blockquote>\n<ul>\n<li>[!NOTE]</li>\n</ul>\n</blockquote>\n"},
        {"marker inside emphasis", "> **[!NOTE]**\n> x",
         "<blockquote>\n<p><strong>[!NOTE]</strong>\nx</p>\n</blockquote>\n"},
        {"callout inside a plain quote", "> > [!WARNING]\n> > x",
         "<blockquote>\n" + callout("warning", "\u26A0", "Warning", "<p>x</p>\n") + "</blockquote>\n"},
        {"quote inside a callout stays a quote", "> [!CAUTION]\n> a\n>\n> > [!NOTE]\n> > b",
         callout("danger", "\u26D4", "Caution", "<p>a</p>\n<blockquote>\n<p>[!NOTE]\nb</p>\n</blockquote>\n")},
        {"callout in a list item", "- > [!NOTE]\n  > x", "<ul>\n<li>\n" + note("<p>x</p>\n") + "</li>\n</ul>\n"},
        {"two callouts", "> [!NOTE]\n> a\n\n> [!TIP]\n> b",
         note("<p>a</p>\n") + callout("tip", "\u2726", "Tip", "<p>b</p>\n")},
    };
    // The row's name is the only hint to which row failed, so keep names distinct. EXPECT lets the
    // remaining rows run after a failure.
    for (const auto& c : cases) EXPECT_EQ(render(c.markdown), c.html) << c.name;
}

TEST(RenderMarkdown, SupportsTheGitHubExtensions) {
    const Case cases[] = {
        {"table with alignment", "| a | b | c | d |\n|:--|:-:|--:|---|\n| 1 | 2 | 3 | 4 |",
         tableBox(1,
                  "<table>\n<thead>\n<tr>\n<th align=\"left\">a</th>\n<th align=\"center\">b</th>\n"
                  "<th align=\"right\">c</th>\n<th>d</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td align=\"left\">1</td>\n"
                  "<td align=\"center\">2</td>\n<td align=\"right\">3</td>\n<td>4</td>\n</tr>\n</tbody>\n</table>")},
        {"strikethrough", "~~gone~~ and ~this~", "<p><del>gone</del> and <del>this</del></p>\n"},
        {"autolinks", "see www.example.org and https://example.org/x.",
         "<p>see <a href=\"http://www.example.org\" rel=\"nofollow noopener\">www.example.org</a> and "
         "<a href=\"https://example.org/x\" rel=\"nofollow noopener\">https://example.org/x</a>.</p>\n"},
        {"task list keeps the text, not the checkbox", "- [ ] open\n- [x] done",
         "<ul>\n<li> open</li>\n<li> done</li>\n</ul>\n"},
        {"soft breaks stay soft, headings get no id", "# Title\n\na\nb", "<h1>Title</h1>\n<p>a\nb</p>\n"},
        {"images and links", "![alt](/img/a.png \"t\") [x](/lessons/1)",
         "<p><img src=\"/img/a.png\" alt=\"alt\" title=\"t\"> <a href=\"/lessons/1\" rel=\"nofollow noopener\">x</a></p>\n"},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.markdown), c.html) << c.name;
}

TEST(RenderMarkdown, NeverLetsRawHTMLOrUnsafeAddressesThrough) {
    // Several addresses spell the scheme with character references, such as &#106; for j, &colon;
    // for the colon or &#x09; for a tab that browsers drop from an address. They become
    // javascript: only after decoding, so a check of the Markdown source would miss them. Data
    // addresses are refused for images too, PNG included. The two fences try to close their own
    // block, once without and once with a language word.
    const std::string_view hostile[] = {
        "<script>alert(1)</script>",
        "<SCRIPT>alert(1)</SCRIPT>",
        "a <span style=\"color:red\" onclick=\"alert(1)\">x</span>",
        "<img src=x onerror=alert(1)>",
        "<svg onload=alert(1)><circle/></svg>",
        "<math><mtext><script>alert(1)</script></mtext></math>",
        "<iframe src=\"https://example.org\"></iframe>",
        "[x](javascript:alert(1))",
        "[x](JaVaScRiPt:alert(1))",
        "[x](&#106;avascript:alert(1))",
        "[x](&#x6A;avascript&colon;alert(1))",
        "[x](java&#x09;script:alert(1))",
        "[x](vbscript:msgbox(1))",
        "<javascript:alert(1)>",
        "[x](data:text/html;base64,PHNjcmlwdD4=)",
        "![x](data:image/png;base64,iVBORw0KGgo=)",
        "![x](data:image/svg+xml;base64,PHN2ZyBvbmxvYWQ9YWxlcnQoMSk+)",
        "[ref]\n\n[ref]: javascript:alert(1)",
        "> [!NOTE]\n> <script>alert(1)</script>",
        "```\n</code></pre><script>alert(1)</script>\n```",
        "```js\n</code></pre><script>alert(1)</script>\n```",
        "`<script>`",
    };
    // As markup, that is: the text "javascript:alert(1)" of a refused autolink is harmless.
    const std::string_view forbidden[] = {
        "<script",         "<svg",        "<math",      "<iframe",          "href=\"javascript",
        "href=\"vbscript", "href=\"data", "src=\"data", "src=\"javascript", " onerror",
        " onload",         " onclick",    " style="};
    // Every fragment is searched for in every output. Lower-casing the HTML first lets one
    // spelling in the list catch <SCRIPT> as well. Raw tags have to be dropped, not merely
    // escaped: an escaped img tag would still contain " onerror" and fail.
    for (auto md : hostile) {
        auto html = render(md);
        for (auto f : forbidden) EXPECT_THAT(platform::toLowerASCII(html), Not(HasSubstr(f))) << md;
    }
    // Code spans are the contrast: here the tag is the author's text, so it must survive in
    // escaped form rather than vanish.
    EXPECT_EQ(render("`<script>`"), "<p><code>&lt;script&gt;</code></p>\n");
}

TEST(RenderMarkdown, HighlightsFencedCodeIntoClassNamedSpans) {
    auto html = render("```python\ndef f(x):\n    return \"a<b\" # note\n```");
    // Text that belongs to no token, such as " f(x):", stands bare between the spans. Escaping
    // happens inside the spans too: the quotes become &#34; and the < becomes &lt;, so the code
    // cannot end a span early.
    EXPECT_EQ(html,
              codeBlock(1) +
                  " class=\"highlight\"><code class=\"language-python\"><span class=\"hl-keyword\">def</span> f(x):\n"
                  "    <span class=\"hl-control-flow\">return</span> <span class=\"hl-string\">&#34;a&lt;b&#34;</span> "
                  "<span class=\"hl-comment\"># note</span>\n</code></pre>\n");

    EXPECT_THAT(render("```cpp\nint main() { return 0; }\n```"), HasSubstr("<span class=\"hl-data-type\">int</span>"));
    // The language is found whatever its case, but the class keeps the author's spelling: Go, not
    // go.
    EXPECT_THAT(render("```Go\nfunc f() {}\n```"),
                HasSubstr("<code class=\"language-Go\"><span class=\"hl-keyword\">func</span>"));
    EXPECT_THAT(render("```sh\necho hi\n```"), HasSubstr("<span class=\"hl-builtin\">echo</span>"));
    // The quote markers are gone before the code reaches the highlighter, and the block in the
    // callout is still numbered from 1.
    EXPECT_THAT(render("> [!TIP]\n> ```json\n> {\"a\": 1}\n> ```"),
                HasSubstr(codeBlock(1) + " class=\"highlight\"><code class=\"language-json\">"));

    // No highlighter for the language: cmark-gfm's own block, its class kept only when safe.
    EXPECT_EQ(render("```nosuchlanguage\na<b\n```"),
              codeBlock(1) + "><code class=\"language-nosuchlanguage\">a&lt;b\n</code></pre>\n");
    // With a colon in the word the class is left out altogether; no shortened form such as
    // language-a takes its place.
    EXPECT_EQ(render("```a:b\nz\n```"), codeBlock(1) + "><code>z\n</code></pre>\n");
    // Indented code has no language word at all and ends up in the same bare form.
    EXPECT_EQ(render("    indented\n"), codeBlock(1) + "><code>indented\n</code></pre>\n");
}

// A fence may name the language by a file extension; the word is looked up
// the way the highlighter's repository finds a file's syntax.
TEST(RenderMarkdown, FindsTheLanguageOfAFenceByItsExtension) {
    // The snippet is the same for each word, so the outcome depends on the lookup alone. PY is
    // there to show that case does not matter.
    for (std::string_view word : {"py", "cc", "hpp", "c++", "rs", "ts", "yml", "PY"})
        EXPECT_TRUE(HighlightCode("x = 1\n", word)) << word;
    // The word must be the bare extension: neither a pattern such as *.py nor a file name such as
    // code.py is cut down to py.
    for (std::string_view word : {"nosuchlanguage", "x1", "*.py", "code.py", ""})
        EXPECT_FALSE(HighlightCode("x = 1\n", word)) << word;
}

// Code keeps its lines and tables their words, so both may scroll sideways:
// each is a named tab stop, numbered by kind in reading order wherever it
// stands, and text that only looks like such a tag is left alone.
TEST(RenderMarkdown, MakesEveryCodeBlockAndTableANamedTabStop) {
    // A table with only a header has no tbody. There is no line feed at the end, as tableBox
    // requires.
    const std::string table = "<table>\n<thead>\n<tr>\n<th>t</th>\n</tr>\n</thead>\n</table>";
    // In the first row the source order is code, table, code, table, code, which gives the labels
    // Code block 1, Table 1, Code block 2, Table 2, Code block 3. With one shared counter the last
    // would be 5. In the second row a code block that follows a table is still Code block 1. The
    // third row would break if tags were found by searching the text, since escaped <pre> and
    // <table> would be counted too.
    const Case cases[] = {
        {"blocks and tables counted apart, in order",
         "```\na\n```\n\n|t|\n|-|\n\n```python\nb\n```\n\n|t|\n|-|\n\n    c\n",
         codeBlock(1) + "><code>a\n</code></pre>\n" + tableBox(1, table) + codeBlock(2) +
             " class=\"highlight\"><code class=\"language-python\">b\n</code></pre>\n" + tableBox(2, table) +
             codeBlock(3) + "><code>c\n</code></pre>\n"},
        {"inside a callout and a list", "> [!NOTE]\n>\n> |t|\n> |-|\n\n- ```\n  a\n  ```\n",
         note(tableBox(1, table)) + "<ul>\n<li>\n" + codeBlock(1) + "><code>a\n</code></pre>\n</li>\n</ul>\n"},
        {"tags written as text", "`<pre>` and `<table>`\n\n```\n<pre><table></table></pre>\n```\n",
         "<p><code>&lt;pre&gt;</code> and <code>&lt;table&gt;</code></p>\n" + codeBlock(1) +
             "><code>&lt;pre&gt;&lt;table&gt;&lt;/table&gt;&lt;/pre&gt;\n</code></pre>\n"},
        {"inline code is no block", "a `b` c", "<p>a <code>b</code> c</p>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.markdown), c.html) << c.name;
}

TEST(RenderMarkdown, HighlightStyleSheetNamesEveryClassTheHighlighterEmits) {
    // The style sheet is read from the source tree, so the test needs that tree present when it
    // runs. The ASSERT stops here if the file cannot be opened; otherwise each class would be
    // reported as missing.
    std::ifstream file(std::string(TAMSEL_SOURCE_DIR) + "/static/css/highlight.css");
    ASSERT_TRUE(file);
    std::stringstream css;
    css << file.rdbuf();

    // Each sample packs many kinds of token into little code, because only classes that actually
    // turn up in the output are compared with the style sheet. When the highlighter gains a class,
    // add code here that brings it out.
    const std::pair<std::string_view, std::string_view> samples[] = {
        {"cpp",
         "#include <vector>\n/// doc\ntemplate <class T> int f(T t) { return 0x1F + 1.5 + 'c' + \"s\\n\"; } // TODO\n"},
        {"python", "import os\n@dec\ndef f(self):\n    \"\"\"Doc.\"\"\"\n    return None or r'\\d' + f'{x}' # c\n"},
        {"javascript", "const re = /a+/g; let s = `t${x}`; class A extends B {}\n"},
        {"bash", "for f in *; do echo \"$f\" | grep -v x > /dev/null; done\n"},
        {"diff", "--- a\n+++ b\n@@ -1 +1 @@\n-x\n+y\n"},
        {"sql", "SELECT count(*) FROM t WHERE a = 'x' -- c\n"},
        {"xml", "<?xml version=\"1.0\"?><!DOCTYPE x><a b=\"c\">&amp;<!-- c --></a>\n"},
        {"go", "package main\nfunc main() { var x int = 1; fmt.Println(x, nil, true) }\n"},
        {"rust", "#[derive(Debug)] fn main() { let x: u8 = b'a'; println!(\"{}\", x); }\n"},
    };
    std::set<std::string> classes;
    // Capture group 1 is the bare class name: <span class="hl-control-flow"> yields
    // hl-control-flow. The pattern expects class to be the only attribute and to hold a single
    // name.
    const std::regex spanClass("<span class=\"(hl-[a-z-]+)\">");
    for (const auto& [language, code] : samples) {
        auto html = HighlightCode(code, language);
        ASSERT_TRUE(html) << language;
        for (std::sregex_iterator it(html->begin(), html->end(), spanClass), end; it != end; ++it)
            classes.insert((*it)[1]);
    }
    // Guards against an empty success: if the span markup changed and the pattern matched nothing,
    // the loop below would have nothing to check and would pass.
    EXPECT_GE(classes.size(), 15u);
    // The leading dot and the trailing space make it a whole selector, so .hl-string-x does not
    // pass for hl-string. The sheet must therefore write a space after each class name, also
    // before the brace.
    for (const auto& cls : classes) EXPECT_THAT(css.str(), HasSubstr("." + cls + " ")) << cls;
}

TEST(RenderMarkdown, GivesTheSameOutputFromManyThreadsAtOnce) {
    const std::string doc =
        "# Title\n\nSome ~~old~~ text with www.example.org and https://example.org.\n\n"
        "| a | b |\n|---|:-:|\n| ~~x~~ | www.example.com |\n\n- [x] done\n- [ ] open\n\n"
        "> [!WARNING]\n> Careful with `code`.\n\n"
        "```cpp\nint main() { return 0; }\n```\n\n```python\nprint('x')\n```\n\n```rust\nfn main() {}\n```\n";
    // This reference is rendered before any thread starts. The two ASSERTs below make sure it
    // really contains a strikethrough and a callout; otherwise all threads could agree on the same
    // poor output and pass.
    const std::string expected = render(doc);
    ASSERT_THAT(expected, HasSubstr("<del>"));
    ASSERT_THAT(expected, HasSubstr("callout warning"));

    constexpr int threads = 8, rounds = 40;
    // One counter for each thread, so no lock is needed: different elements of a vector<int> may
    // be written at the same time. That would not hold for vector<bool>.
    std::vector<int> wrong(threads, 0);
    std::latch start(threads);
    std::vector<std::thread> pool;
    // The thread's number is captured by value because the loop variable moves on while the thread
    // runs. Everything else is captured by reference and must outlive the threads, which the joins
    // below ensure.
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            // The first render on a thread loads its highlighter; let that be
            // done everywhere before the threads render together.
            if (auto html = RenderMarkdown(doc); !html || html->str() != expected) ++wrong[t];
            // Nobody gets past this point until all 8 threads have arrived. A thread that returned
            // before it would leave the others waiting for good, so a wrong first render is only
            // counted.
            start.arrive_and_wait();
            for (int i = 0; i < rounds; ++i) {
                auto html = RenderMarkdown(doc);
                if (!html || html->str() != expected) ++wrong[t];
            }
        });
    // The counters may be read only after the joins, which make the threads' writes visible here.
    for (auto& th : pool) th.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

// Owns its text, since the shapes are built at run time. There is no expected HTML: tests with
// this type check that the text renders and that nothing is logged.
struct Shape {
    std::string_view name;
    std::string text;
};

using test::repeat;

// Shapes that were once shown as their source because the converter took too
// long on them: each renders as Markdown now, with the element it is made of.
TEST(RenderMarkdown, RendersLargeAndDeeplyNestedShapesAsMarkdown) {
    // A header of 16 columns. Below it, each row "x\n" is padded to the full width, so 7,000 rows
    // of two bytes become 112,000 cells.
    const std::string tableHead = "|" + repeat("a|", 16) + "\n|" + repeat("-|", 16) + "\n";
    // What these texts share is that a small or simple source costs much work or output. The
    // expanded reference is about 8 KB of source, but its address of 2,001 characters is written
    // out for each of 2,000 links, about 4 MB in all. The prose row is 60,000 times 5 bytes,
    // 300,000 in total and so above the 262,144 of 256 KiB.
    const struct {
        std::string_view name;
        std::string text;
        std::string_view element;
    } shapes[] = {
        {"over 256 KiB of prose", repeat("word ", 60'000), "<p>word word"},
        {"4 MiB of paragraphs", repeat("Some *text* with `code` and a [link](/x).\n\n", 100'000), "<em>text</em>"},
        {"nested quotes", repeat(">", 100) + " a", "<blockquote>"},
        {"50,000 nested quotes", repeat("> ", 50'000) + "a", "<blockquote>"},
        {"nested lists", repeat("- ", 40) + "a", "<li>"},
        {"nested quotes and lists", repeat("> 1. ", 20) + "a", "<ol>"},
        {"nested emphasis", repeat("*a ", 100) + repeat(" a*", 100), "<em>"},
        {"nesting through indentation",
         [] {
             std::string s;
             // Two more spaces put each item inside the one before, giving lists 1,000 deep. The
             // indentation makes up nearly all of the text: 999,000 of 1,003,000 bytes.
             for (int i = 0; i < 1000; ++i) s += std::string(2 * i, ' ') + "- a\n";
             return s;
         }(),
         "<ul>"},
        {"wide table row", "| a |\n|---|\n" + repeat("|", 100), "<table>"},
        {"wide table", "|" + repeat("a|", 70) + "\n|" + repeat("-|", 70) + "\n", "<th>a</th>"},
        {"10,000 columns", "|" + repeat("a|", 10'000) + "\n|" + repeat("-|", 10'000) + "\n", "<th>a</th>"},
        {"rows padded to the header", tableHead + repeat("x\n", 7000), "<td>x</td>"},
        {"autolink run", repeat("www._", 3000), "<p>www._"},
        {"email run", repeat("a@b.c ", 2000), "href=\"mailto:a@b.c\""},
        {"expanded reference", "[a]: /" + repeat("x", 2000) + "\n\n" + repeat("[a]", 2000), "<a href=\"/xxx"},
        {"expanded reference title", "[a]: /u '" + repeat("t\n[x\n", 500) + "'\n\n" + repeat("[a] ", 1000),
         "<a href=\"/u\" title=\"t"},
    };
    for (const auto& c : shapes) {
        // Created anew for each shape and before the render, so a line in the log is charged to
        // the shape that caused it.
        platform::log::Capture logs;
        auto html = render(c.text);
        EXPECT_THAT(html, HasSubstr(c.element)) << c.name;
        EXPECT_THAT(html, Not(HasSubstr("markdown-source"))) << c.name;
        EXPECT_EQ(logs.text(), "") << c.name;
    }
}

// Past the depth drawn, deeper containers give up their tags and their
// content stays, as text of the block they stand in.
TEST(RenderMarkdown, DrawsNestingToAFixedDepthAndKeepsTheDeeperText) {
    // Counts occurrences by searching again one character after each hit. Tags are passed with
    // their closing bracket, so a longer tag name is not counted by mistake.
    auto count = [](std::string_view html, std::string_view what) {
        std::size_t n = 0;
        for (auto at = html.find(what); at != std::string_view::npos; at = html.find(what, at + 1)) ++n;
        return n;
    };
    // Of 1,000 quotes only the outer ones are drawn, and the bounds of 60 and 64 leave the exact
    // number open. The strong element lies deeper than that, so it loses its tags and "deep
    // **text**" comes out as "deep text".
    const std::string quotes = render(repeat("> ", 1000) + "deep **text**");
    EXPECT_EQ(count(quotes, "<blockquote>"), count(quotes, "</blockquote>"));
    EXPECT_LE(count(quotes, "<blockquote>"), 64u);
    EXPECT_GE(count(quotes, "<blockquote>"), 60u);
    EXPECT_THAT(quotes, HasSubstr("deep text"));

    const std::string emphasis = render(repeat("*a **a ", 5000) + repeat(" a** a*", 5000));
    // Both kinds of emphasis draw on one depth limit, hence the sum of the two counts.
    EXPECT_LE(count(emphasis, "<em>") + count(emphasis, "<strong>"), 64u);
    EXPECT_EQ(count(emphasis, "<em>"), count(emphasis, "</em>"));
    // Each of the 5,000 openings and 5,000 closings holds two letters a, which makes 20,000. The
    // tags in this output, p, em and strong, contain no a, so the count covers the text alone and
    // shows that none of it was lost.
    EXPECT_EQ(count(emphasis, "a"), 20'000u);
}

TEST(RenderMarkdown, RendersATextAgainToTheSameHTML) {
    // Rendering twice must give the same bytes whether or not anything is kept between calls, and
    // the longer text must not be answered with the HTML of the shorter one.
    const std::string text = "> [!NOTE]\n> Kept *once*.\n\n```cpp\nint x = 1;\n```\n";
    const std::string first = render(text);
    EXPECT_THAT(first, HasSubstr("callout"));
    EXPECT_EQ(render(text), first);
    EXPECT_NE(render(text + "More."), first);
}

TEST(RenderMarkdown, RendersOrdinaryTextNearTheBoundsNormally) {
    // Sizes an author could plausibly reach: the long chapter is 5,500 times 43 bytes, about 236
    // KB, and the large table has 30,000 body cells. The output is not compared; it is enough that
    // rendering succeeds and logs nothing.
    const Shape shapes[] = {
        {"nested quotes", repeat("> ", 20) + "a"},
        {"nested lists",
         [] {
             std::string s;
             for (int i = 0; i < 10; ++i) s += std::string(2 * i, ' ') + "- a\n";
             return s;
         }()},
        {"64 columns", "|" + repeat("a|", 64) + "\n|" + repeat("-|", 64) + "\n|" + repeat("b|", 64) + "\n"},
        {"large table",
         "|" + repeat("a|", 30) + "\n|" + repeat("-|", 30) + "\n" + repeat("|" + repeat("b|", 30) + "\n", 1000)},
        {"short rows", "|a|b|c|\n|-|-|-|\n" + repeat("x\n", 1000)},
        {"many links", repeat("See https://example.org/a and www.example.com or mail a@example.org.\n", 2000)},
        {"references", repeat("[a] and [b]\n", 2000) + "\n[a]: https://example.org/a \"A title\"\n[b]: /b\n"},
        {"long chapter", repeat("Some *text* with `code` and a [link](/x).\n\n", 5500)},
        {"pipes in code", "```\n" + repeat("|", 500) + "\n```\n"},
    };
    for (const auto& c : shapes) {
        platform::log::Capture logs;
        auto html = render(c.text);
        EXPECT_EQ(logs.text(), "") << c.name;
    }
}

TEST(RenderMarkdown, TurnsInvalidUTF8AndNULIntoReplacementCharacters) {
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, \xffb would be a single escape.
    EXPECT_EQ(render("a\xff"
                     "b"),
              "<p>a\uFFFDb</p>\n");
    // The length is given explicitly, since a string made from the bare literal would end at the
    // NUL.
    EXPECT_EQ(render(std::string("a\0b", 3)), "<p>a\uFFFDb</p>\n");
    // A byte order mark at the start is dropped rather than replaced. If it stayed, the line would
    // not begin with > and there would be no callout.
    EXPECT_EQ(render("\xEF\xBB\xBF> [!NOTE]\n> x"), note("<p>x</p>\n"));
}

// Controls stand for nothing HTML can show and would make the sanitiser read
// the page as it reads foreign HTML, so they become replacement characters.
TEST(RenderMarkdown, ReplacesControlsAndEndsEveryLineWithALineFeed) {
    // Cleaning the source bytes alone would not do: &#4; turns into a control only once the
    // reference is decoded. A carriage return depends on how it arrives: as a raw byte it ends the
    // line and becomes a line feed, as &#13; it becomes U+FFFD.
    const Case cases[] = {
        {"a control",
         "a\x13"
         "b",
         "<p>a\uFFFDb</p>\n"},
        {"DEL and a C1 control",
         "a\x7F"
         "b\u0085"
         "c",
         "<p>a\uFFFDb\uFFFDc</p>\n"},
        {"control references", "&#4; &#x7f; &#13;", "<p>\uFFFD \uFFFD \uFFFD</p>\n"},
        {"a noncharacter",
         "a\uFDD0"
         "b",
         "<p>a\uFFFDb</p>\n"},
        {"CR LF and CR", "a\r\nb\rc\r\n\r\n```\r\nx\r\n```",
         "<p>a\nb\nc</p>\n" + codeBlock(1) + "><code>x\n</code></pre>\n"},
    };
    platform::log::Capture logs;  // the sanitiser's tree would be an error in the log
    for (const auto& c : cases) EXPECT_EQ(render(c.markdown), c.html) << c.name;
    // All 44 levels must be drawn, since that is below the depth limit, and the control at the
    // bottom must be replaced without an entry in the log.
    EXPECT_EQ(render(repeat(">", 44) + "\x13"),
              repeat("<blockquote>\n", 44) + "<p>\uFFFD</p>\n" + repeat("</blockquote>\n", 44));
    EXPECT_EQ(logs.text(), "");
}

// md4c reports the end of an autolink that runs into the next table cell
// after the cell's end, or never: the link ends with its cell. And no link
// stands in another.
TEST(RenderMarkdown, KeepsTheConvertersSpansWellFormed) {
    platform::log::Capture logs;  // the sanitiser's tree would be an error in the log
    // In the first text the table has one column, so the cell the address runs into is dropped; in
    // the second that cell exists and holds emphasis. Either way the link has to close right
    // before its own cell does.
    for (std::string_view text : {"| a |\n|---|\n| http://e.x/| b |\n", "|a|b|\n|-|-|\n|x www.e.x/|*y*|\n"}) {
        const std::string html = render(text);
        EXPECT_THAT(html, HasSubstr("</a></td>")) << text;
        EXPECT_THAT(html, Not(HasSubstr("</a></a>"))) << text;
    }
    // md4c finds an autolink in a link's text: it is drawn as text of the link.
    EXPECT_EQ(render("[see http://e.x/a here](/b)"),
              "<p><a href=\"/b\" rel=\"nofollow noopener\">see http://e.x/a here</a></p>\n");
    EXPECT_EQ(logs.text(), "");
}

TEST(ChapterPreview, WritesTheRenderedBodyRawInsideMarkdownBody) {
    // Takes the same route as a page: render first, then hand the HTML to ChapterPreview, which
    // writes it into a Writer.
    auto write = [](std::string_view markdown) {
        auto html = RenderMarkdown(markdown);
        EXPECT_TRUE(html);
        html::Writer w;
        ChapterPreview(w, *html);
        return w.take();
    };
    EXPECT_EQ(write(""), "<div class=\"markdown-body\"></div>");
    // The ampersand is escaped exactly once, by the renderer. If the preview escaped the body
    // again, &amp;amp; would appear here. The raw i tags are dropped while their text stays.
    EXPECT_EQ(write("**b** & <i>raw</i>"), "<div class=\"markdown-body\"><p><strong>b</strong> &amp; raw</p>\n</div>");
}

}  // namespace
}  // namespace tamsel::web
