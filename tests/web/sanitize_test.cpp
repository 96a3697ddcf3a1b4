/*
 * Pins the exact HTML that SanitizeHTML returns and checks that its two readers agree. Most tests
 * pass a table of input and expected output to one helper, which compares the strings and then
 * sanitises the result again. The last two tests call the readers directly: sanitizeStream must
 * give a value for markup of the renderer's shape and an empty optional for input that needs
 * repair. In both cases SanitizeHTML must return what sanitizeTree returns.
 */
#include "web/sanitize.hpp"

#include <gtest/gtest.h>

#include "web/sanitize_readers.hpp"

#include <string>
#include <string_view>

namespace tamsel::web {
namespace {

// Both views point at string literals, which outlive the call, so nothing needs copying. An empty
// expected output means that nothing of the input survives.
struct Case {
    std::string_view in;
    std::string_view out;
};

// The comparison is of whole strings, so attribute order, quoting and the spelling of character
// references all count. EXPECT rather than ASSERT lets the remaining rows run after a failure, and
// the input is printed because rows have no names.
void expectSanitized(std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        auto once = SanitizeHTML(c.in).str();
        EXPECT_EQ(once, c.out) << "input: " << c.in;
        // Well-formed output parses back to itself.
        EXPECT_EQ(SanitizeHTML(once).str(), once) << "input: " << c.in;
    }
}

// These elements go together with their text, unlike unknown elements, which are only unwrapped.
// The trailing x shows that dropping stops at the end tag; the svg that is never closed leaves
// nothing. The link inside svg is lost too, although the same href in ordinary HTML would be kept.
TEST(SanitizeHTML, DropsScriptsStylesFramesAndForeignContentWithWhatTheyHold) {
    expectSanitized({
        {"<script>alert(1)</script>x", "x"},
        {"<SCRIPT SRC=//evil.example/x.js></SCRIPT>x", "x"},
        {"<style>p{color:red}</style>x", "x"},
        {"<iframe src=\"https://example.org/\"></iframe>x", "x"},
        {"<object data=\"x.swf\"><embed src=\"x.swf\"></object>x", "x"},
        {"<svg><script>alert(1)</script><a href=\"/x\">s</a></svg>x", "x"},
        {"<svg onload=alert(1)>", ""},
        {"<math><mi xlink:href=\"javascript:alert(1)\">m</mi></math>x", "x"},
        {"<noscript><img src=x onerror=alert(1)></noscript>x", "x"},
        {"<template><script>alert(1)</script></template>x", "x"},
        {"<textarea>t</textarea><select><option>o</option></select><button>b</button>x", "x"},
        {"<!-- raw HTML omitted -->x", "x"},
    });
}

// Attributes are judged one by one, so the image loses onerror but keeps src and alt. The table
// row gains a tbody that the input lacks, because the HTML parser inserts one around a bare tr.
TEST(SanitizeHTML, DropsEventHandlersStylesAndIdsButKeepsTheElement) {
    expectSanitized({
        {"<p onclick=\"alert(1)\">a</p>", "<p>a</p>"},
        {"<span style=\"color:red\">a</span>", "<span>a</span>"},
        {"<img src=\"/img/a.png\" alt=\"a\" onerror=\"alert(1)\">", "<img src=\"/img/a.png\" alt=\"a\">"},
        {"<h2 id=\"form-save-status\">t</h2>", "<h2>t</h2>"},
        {"<table><tr><td align=\"center\" onmouseover=\"x\">a</td></tr></table>",
         "<table><tbody><tr><td align=\"center\">a</td></tr></tbody></table>"},
    });
}

// What a refused address costs depends on the element: a link is unwrapped and keeps its text, an
// image disappears along with its alt, and a blockquote only loses cite. A link with an empty or
// absent href is unwrapped as well.
TEST(SanitizeHTML, RefusesLinksAndImagesOutsideHttpHttpsMailtoAndRelative) {
    // The scheme has to be judged after character references are decoded and with case ignored.
    // For example, &#106; is j and &colon; is a colon, while &#x09; is a tab, which browsers
    // remove from an address before reading its scheme.
    expectSanitized({
        {"<a href=\"javascript:alert(1)\">x</a>", "x"},
        {"<a href=\" JaVaScRiPt:alert(1)\">x</a>", "x"},
        {"<a href=\"jav&#x09;ascript:alert(1)\">x</a>", "x"},
        {"<a href=\"jav&#x0A;ascript:alert(1)\">x</a>", "x"},
        {"<a href=\"&#106;avascript:alert(1)\">x</a>", "x"},
        {"<a href=\"&#x6A;&#x61;vascript&colon;alert(1)\">x</a>", "x"},
        {"<a href=\"vbscript:msgbox(1)\">x</a>", "x"},
        {"<a href=\"data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;\">x</a>", "x"},
        {"<a href=\"DATA:text/html;base64,PHNjcmlwdD4=\">x</a>", "x"},
        {"<a href=\"\">x</a>", "x"},
        {"<a name=\"anchor\">x</a>", "x"},
        {"<img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"a\">", ""},
        {"<img src=\"javascript:alert(1)\">", ""},
        {"<blockquote cite=\"javascript:alert(1)\">q</blockquote>", "<blockquote>q</blockquote>"},
    });
}

// The \x escape takes every hex digit that follows it and ends here only because j is not one.
// Before a letter from a to f the literal would have to be split.
TEST(SanitizeHTML, NeutralisesControlCharactersBeforeAScheme) {
    // Browsers strip a leading U+0001 and would run the script; the parser
    // turns it into U+FFFD, which nothing strips, so what remains is a
    // harmless relative address.
    expectSanitized({{"<a href=\"\x01javascript:alert(1)\">x</a>",
                      "<a href=\"\uFFFDjavascript:alert(1)\" rel=\"nofollow noopener\">x</a>"}});
}

TEST(SanitizeHTML, KeepsAllowedLinksAndMarksThemNofollowNoopener) {
    expectSanitized({
        {"<a href=\"https://example.org/a?b=1&amp;c=2\" rel=\"opener\" target=\"_blank\">x</a>",
         "<a href=\"https://example.org/a?b=1&amp;c=2\" rel=\"nofollow noopener\">x</a>"},
        {"<a href=\"HTTP://example.org/\">x</a>", "<a href=\"HTTP://example.org/\" rel=\"nofollow noopener\">x</a>"},
        {"<a href=\"mailto:a@example.org\">m</a>", "<a href=\"mailto:a@example.org\" rel=\"nofollow noopener\">m</a>"},
        {"<a href=\"/lessons/3#c\" title=\"t\">r</a>",
         "<a href=\"/lessons/3#c\" title=\"t\" rel=\"nofollow noopener\">r</a>"},
        {"<a href=\"a:b/c\">odd</a>", "odd"},
        {"<a href=\"./a:b\">colon in a path</a>", "<a href=\"./a:b\" rel=\"nofollow noopener\">colon in a path</a>"},
        {"<img src=\"/img/x.png\" alt=\"x\" title=\"t\" width=\"10\" height=\"abc\">",
         "<img src=\"/img/x.png\" alt=\"x\" title=\"t\" width=\"10\">"},
    });
}

// A class value is kept or dropped as a whole: "language-c++" loses the attribute, not just the
// plus signs. The accepted rows use letters, digits, hyphen, underscore and space, and an empty
// value stays as class="". A tab is refused even though HTML treats it as a separator between
// class names.
TEST(SanitizeHTML, KeepsClassOnlyOnSpanPreCodeDivStrongAndOnlyOfSafeCharacters) {
    expectSanitized({
        {"<span class=\"callout-icon hl_x Y9\">a</span>", "<span class=\"callout-icon hl_x Y9\">a</span>"},
        {"<pre class=\"highlight\"><code class=\"language-go\">x</code></pre>",
         "<pre class=\"highlight\"><code class=\"language-go\">x</code></pre>"},
        {"<div class=\"callout info\"><strong class=\"callout-label\">N</strong></div>",
         "<div class=\"callout info\"><strong class=\"callout-label\">N</strong></div>"},
        {"<code class=\"\">x</code>", "<code class=\"\">x</code>"},
        {"<span class=\"a:b\">x</span>", "<span>x</span>"},
        {"<span class=\"a.b\">x</span>", "<span>x</span>"},
        {"<div class=\"a&#9;b\">x</div>", "<div>x</div>"},
        {"<code class=\"language-c++\">x</code>", "<code>x</code>"},
        {"<p class=\"x\">a</p><em class=\"x\">b</em><a href=\"/\" class=\"x\">c</a>",
         "<p>a</p><em>b</em><a href=\"/\" rel=\"nofollow noopener\">c</a>"},
    });
}

// Both the element and the value must match: "false" is dropped from a span, and "true" is dropped
// from a div.
TEST(SanitizeHTML, KeepsAriaHiddenTrueOnSpansOnly) {
    expectSanitized({
        {"<span class=\"callout-icon\" aria-hidden=\"true\">i</span>",
         "<span class=\"callout-icon\" aria-hidden=\"true\">i</span>"},
        {"<span aria-hidden=\"false\">i</span>", "<span>i</span>"},
        {"<div aria-hidden=\"true\">i</div>", "<div>i</div>"},
    });
}

// The space after the checkbox belongs to the list item's text, so it remains once the input is
// gone. A form and its label are unwrapped, so "l" survives, whereas a button or textarea takes
// its text with it.
TEST(SanitizeHTML, DropsFormFieldsIncludingTaskListCheckboxes) {
    expectSanitized({
        {"<ul><li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li></ul>", "<ul><li> done</li></ul>"},
        {"<form action=\"/x\" method=\"post\"><label>l</label><input name=\"a\"></form>", "l"},
    });
}

// The repairs follow the HTML parsing rules. In the misnested row, </b> closes the i inside it as
// well, and the parser then opens a new i for y. Void elements are written without a slash, so
// <br/> becomes <br>.
TEST(SanitizeHTML, UnwrapsUnknownElementsAndRepairsStructure) {
    expectSanitized({
        {"<x-widget data-x=\"1\">kept</x-widget>", "kept"},
        {"<font color=\"red\"><center>c</center></font>", "c"},
        {"<b><i>x</b>y</i>", "<b><i>x</i></b><i>y</i>"},
        {"<p>a<p>b", "<p>a</p><p>b</p>"},
        {"<td>stray</td>", "stray"},
        {"<ol start=\"3\" type=\"a\"><li>x</ol>", "<ol start=\"3\"><li>x</li></ol>"},
        {"a<br/>b<hr>", "a<br>b<hr>"},
    });
}

// References are decoded first and then written afresh, so the input's spelling is not kept:
// &quot; becomes &#34;, and &#169; becomes the character itself. Quotes are escaped in attribute
// values too, otherwise the decoded quote in alt would end the value early.
TEST(SanitizeHTML, ReescapesTextAndAttributeValues) {
    expectSanitized({
        {"<p>&lt;script&gt; &amp; &quot; ' &#169;</p>", "<p>&lt;script&gt; &amp; &#34; &#39; ©</p>"},
        {"<img src=\"/a.png\" alt=\"&quot;&gt;&lt;script&gt;\">",
         "<img src=\"/a.png\" alt=\"&#34;&gt;&lt;script&gt;\">"},
        {"<p>a < b</p>", "<p>a &lt; b</p>"},
        {"", ""},
    });
}

// In the first row the parser leaves "\nx", so the writer must add a break to end up with two
// again. Unwrapping pre+ puts "\nc" directly after <pre>, which needs the same extra break. In the
// last row the kept <b> stands between them, so nothing is added.
TEST(SanitizeHTML, KeepsALeadingLineBreakOfPreformattedText) {
    // The parser eats one line break after <pre>; the second must survive a reparse.
    // So must one that reaches the start of the written content from inside an
    // element the sanitiser unwraps.
    expectSanitized({
        {"<pre>\n\nx</pre>", "<pre>\n\nx</pre>"},
        {"<pre><pre+>\nc</pre+></pre>", "<pre>\n\nc</pre>"},
        {"<pre><x-y><q-q>\nc</q-q></x-y></pre>", "<pre>\n\nc</pre>"},
        {"<pre><b>\nc</b></pre>", "<pre><b>\nc</b></pre>"},
    });
}

// Every element here is closed explicitly and the table spells out thead and tbody, so the parser
// has nothing to imply. Refused links, checkboxes and comments are included because dropping them
// must not require the tree reader.
TEST(SanitizeHTML, ReadsRenderedMarkdownInOnePassExactlyAsTheTreeReaderDoes) {
    // The shapes the Markdown renderer, the highlighter and the callouts write.
    const std::string_view rendered[] = {
        "<h1>T</h1>\n<p>Some <em>prose</em> &amp; <strong>bold</strong> <code>a &lt; b</code> <del>x</del></p>\n",
        "<p><a href=\"https://e.org/?a=1&amp;b=%22x%22&amp;c=&#x27;\" title=\"say &quot;hi&quot;\">l</a> "
        "<a href=\"javascript:alert(1)\">no</a> <a href=\"https://e.org\" rel=\"x\">e</a></p>\n",
        "<p><img src=\"/img/a.png\" alt=\"a &quot;b&quot;\" title=\"t\" /> <img src=\"data:x\" alt=\"d\" /></p>\n",
        "<table>\n<thead>\n<tr>\n<th align=\"center\">a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n"
        "<td align=\"right\">1</td>\n<td></td>\n</tr>\n</tbody>\n</table>\n",
        "<ul>\n<li><input type=\"checkbox\" checked=\"\" disabled=\"\" /> done</li>\n<li>\n<p>loose</p>\n<ul>\n"
        "<li>nested</li>\n</ul>\n</li>\n</ul>\n<ol start=\"3\">\n<li>x</li>\n</ol>\n",
        "<pre><code class=\"language-c++\">x &lt; y\n</code></pre>\n<pre><code>\n\nblank first\n</code></pre>\n",
        "<pre class=\"highlight\"><code class=\"language-python\"><span class=\"hl-keyword\">def</span> f():\n"
        "    <span class=\"hl-string\">&#34;a&lt;b&#39;</span></code></pre>\n",
        "<div class=\"callout info\"><span class=\"callout-icon\" aria-hidden=\"true\">\u2139</span><div "
        "class=\"callout-body\"><strong class=\"callout-label\">Note</strong>\n<blockquote>\n<p>q</p>\n"
        "</blockquote>\n</div></div>\n",
        "<!-- raw HTML omitted -->\n<p>a<br />\nb <!-- raw HTML omitted -->c</p>\n<hr />\n",
        "<p>\u00e9\u4e2d\U0001F600 &lt;3 &gt; &nbsp;&#160; a < b</p>",
    };
    for (auto html : rendered) {
        auto fast = sanitize::sanitizeStream(html);
        // ASSERT is needed because the next line dereferences the optional. A failure therefore
        // ends the test without trying the later rows.
        ASSERT_TRUE(fast.has_value()) << html;
        EXPECT_EQ(*fast, sanitize::sanitizeTree(html)) << html;
        // This compares only the result; it does not show which reader SanitizeHTML used.
        EXPECT_EQ(SanitizeHTML(html).str(), *fast) << html;
    }
}

// A single pass cannot take back what it has already written. In <table>text</table>, for
// instance, the parser moves the text in front of a table whose start tag has already gone by. The
// stream reader declines such input by returning an empty optional.
TEST(SanitizeHTML, LeavesToTheTreeReaderWhatTheParserWouldRepairOrReadInAnotherMode) {
    const std::string_view repaired[] = {
        "<b><i>x</b>y</i>",                          // misnested
        "<p>a<p>b",                                  // implied end of p
        "<p>a<div>b</div>",                          // a block closes the paragraph
        "<ul><li>a<li>b</ul>",                       // implied end of li
        "<dl><dt>a<dd>b</dl>",                       // implied end of dt
        "<h1>a<h2>b</h2></h1>",                      // nested headings
        "<a href=\"/a\">a<a href=\"/b\">b</a></a>",  // a link in a link
        "<table><tr><td>a</td></tr></table>",        // implied tbody
        "<table>text</table>",                       // text moved out of the table
        "<td>stray</td>",                            // cell outside a table
        "</p>",                                      // end tag of nothing open
        "<span>a</div>",                             // end tag of another element
        "<b/>",                                      // self-closing non-void
        "<svg><a href=\"/x\">s</a></svg>",           // foreign content
        "<script>alert(1)</script>",                 // raw text
        "<x-widget>k</x-widget>",                    // unknown element
        "<p>&copy &copy; &notin;</p>",               // other references
        "<p>a\rb</p>",                               // carriage return
        "<p>\x01</p>",                               // control character
        "<p title=\"a\" title=\"b\">x</p>",          // repeated attribute
        "<p title=a>x</p>",                          // unquoted value
        "<!-->x",                                    // abrupt comment
        "<p>unclosed <!-- comment",                  // comment to the end
        "<img src=\"/a\"",                           // tag to the end
        "<b-->x",                                    // odd tag name
    };
    for (auto html : repaired) {
        EXPECT_FALSE(sanitize::sanitizeStream(html).has_value()) << html;
        // The tree reader's output serves as the expected value here; the tests above pin the
        // literal output for some of the same inputs, such as the misnested b and i.
        EXPECT_EQ(SanitizeHTML(html).str(), sanitize::sanitizeTree(html)) << html;
    }
}

}  // namespace
}  // namespace tamsel::web
