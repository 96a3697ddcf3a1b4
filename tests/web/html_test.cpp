/*
 * Pins the exact output of the HTML escaper, the URL filter and the chained writer. Small cases
 * compare against hand-written strings, so a change in spacing, attribute order or the spelling of
 * a reference fails. The exhaustive and long cases compare against a slow escaper defined here,
 * which has to stay simple enough to trust by reading. Each test builds its own writers, chains
 * calls that append to one output, and reads the result at the end, so no state passes between
 * tests.
 */
#include "web/html.hpp"

#include <gtest/gtest.h>

namespace tamsel::web::html {
namespace {

TEST(HtmlEscape, ReplacesTheFiveSpecialCharacters) {
    EXPECT_EQ(escape(R"(a&b'c<d>e"f)"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
    EXPECT_EQ(escape("plain é text"), "plain é text");
    EXPECT_EQ(escape(""), "");
}

// A refused URL is replaced whole by kInvalidURL, while an accepted one comes back unchanged, so
// HTTPS keeps its capitals. With no colon there is no scheme to refuse, which is why empty,
// relative, query and fragment forms pass. A leading space or an embedded tab leaves text before
// the colon that matches no listed scheme, so those rows are refused too.
TEST(HtmlSafeURL, AcceptsOnlyListedSchemesInAnyCase) {
    struct Case {
        std::string_view in;
        bool kept;
    };
    const Case cases[] = {
        {"/lessons/3?tag=a+b", true},
        {"/", true},
        {"", true},
        {"relative/path", true},
        {"?tag=x", true},
        {"#frag", true},
        {"/a:b", true},  // the colon comes after a slash: a path
        {"http://example.org/", true},
        {"HTTPS://example.org/", true},
        {"MailTo:someone@example.org", true},
        {"tel:+123", true},
        {"ftp://x", true},
        {"FTPS://x", true},
        {"javascript:alert(1)", false},
        {"JavaScript:alert(1)", false},
        {" javascript:alert(1)", false},
        {"java\tscript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"vbscript:x", false},
        {"foo:bar", false},
        {":nothing", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safeURL(c.in), c.kept ? c.in : kInvalidURL) << c.in;
    }
    EXPECT_TRUE(kInvalidURL.starts_with("about:invalid"));
}

TEST(HtmlWriter, EscapesTextAndAttributesAndSanitisesURLAttributes) {
    Writer w;
    // The href value is replaced before it is written, so nothing of the script text, not even its
    // escaped quotes, reaches the output. The class and title values are only escaped.
    w.open("a", {{"class", "x\"y"}, {"href", "javascript:alert('x')"}, {"title", "<&>"}}).text("<b>").close("a");
    EXPECT_EQ(w.str(),
              R"(<a class="x&#34;y" href="about:invalid#TamselUnsafeURL" title="&lt;&amp;&gt;">&lt;b&gt;</a>)");
}

TEST(HtmlWriter, EveryURLBearingAttributeIsChecked) {
    for (auto name : {"href", "src", "action", "formaction", "hx-get", "hx-post", "hx-put", "hx-patch", "hx-delete",
                      "hx-push-url", "hx-replace-url"}) {
        EXPECT_TRUE(isURLAttribute(name)) << name;
    }
    // These names hold plain text, so their values skip the scheme check. That is why
    // data-copy-text keeps its script-like value below while hx-post on the same element loses it.
    EXPECT_FALSE(isURLAttribute("data-copy-text"));
    EXPECT_FALSE(isURLAttribute("title"));
    Writer w;
    w.empty("form", {{"hx-post", "javascript:x"}, {"data-copy-text", "javascript:x"}});
    EXPECT_EQ(w.str(), R"(<form hx-post="about:invalid#TamselUnsafeURL" data-copy-text="javascript:x">)");
}

TEST(HtmlWriter, FlagsAndConditionalAttributes) {
    Writer w;
    // A flag that is on writes its bare name with no value. A flag or attribute that is switched
    // off must leave nothing behind, not even a second space.
    w.empty("input", {{"type", "text"},
                      flag("required"),
                      flag("disabled", false),
                      when(false, {"class", "x"}),
                      when(true, {"name", "code"})});
    EXPECT_EQ(w.str(), R"(<input type="text" required name="code">)");
}

TEST(HtmlWriter, NestsChildrenAndWritesSafeHTMLUnescaped) {
    Writer w;
    // The same writer is handed to the body, so nested output lands between the start and end
    // tags. Text is escaped there, but a SafeHTML value is written as it stands.
    Children body = [](Writer& c) { c.el("p", {}, "a<b").html(SafeHTML("<em>ok</em>")); };
    w.el("main", {}, body).text(std::int64_t{-42});
    EXPECT_EQ(w.str(), "<main><p>a&lt;b</p><em>ok</em></main>-42");
}

// The writer skips runs of plain bytes a block at a time; these compare it
// with the obvious byte-by-byte rule wherever a special byte can fall
// relative to a block: at every offset of texts from empty to past two
// blocks, next to the bytes one bit away from a special one (whose word
// tests are the ones that could misfire), inside UTF-8 and after another
// special byte.
std::string referenceEscape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&#34;"; break;
            default: out += c;
        }
    }
    return out;
}

TEST(HtmlEscape, AgreesWithTheBytewiseRuleAtEveryOffset) {
    // The final letter sits in its own literal because a hex escape takes every hex digit that
    // follows: joined to the previous literal, it would be read as part of the last escape. An
    // example of a near miss is '=' (0x3d), one bit from '<' (0x3c).
    const std::string bytes =
        "&'<>\"%(=?#!;\x01\x7f\x80\xa6\xa7\xbc\xbe\xa2\xff"
        "a";
    // The zero-byte filler needs its explicit length. Built from the pointer alone, the view would
    // stop at the first zero and be empty, and the loop that grows base would never end.
    const std::string_view fillers[] = {"abcdefgh", "\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80",
                                        std::string_view("\0\0\0", 3)};
    // ASSERT_EQ returns from this lambda only, so a mismatch ends one check and the loops go on to
    // the next text.
    auto check = [](const std::string& s) {
        auto want = referenceEscape(s);
        ASSERT_EQ(escape(s), want) << testing::PrintToString(s);
        Writer w(1);
        w.text(s).empty("i", {{"title", s}});
        ASSERT_EQ(w.str(), want + "<i title=\"" + want + "\">") << testing::PrintToString(s);
    };
    for (auto filler : fillers) {
        for (std::size_t len = 0; len <= 40; ++len) {
            std::string base;
            while (base.size() < len) base += filler;
            // Cutting to len can split a multi-byte character: with the second filler, length 1
            // leaves a lone lead byte. Such broken sequences must be copied through unchanged as
            // well.
            base.resize(len);
            check(base);
            for (std::size_t at = 0; at < len; ++at) {
                for (char a : bytes) {
                    std::string one = base;
                    one[at] = a;
                    check(one);
                    // The last position has no following byte to replace, so only the single-byte
                    // case applies there.
                    if (at + 1 == len) continue;
                    for (char b : bytes) {
                        std::string two = one;
                        two[at + 1] = b;
                        check(two);
                    }
                }
            }
        }
    }
}

TEST(HtmlEscape, LongTextsAndManyReferences) {
    std::string text;
    // Multiples of 97 from 0 to 4947 give 52 clusters of special characters, with long plain runs
    // between them.
    for (int i = 0; i < 5000; ++i) text += (i % 97 == 0 ? "<&>\"'" : "plain text, é and 漢 ");
    EXPECT_EQ(escape(text), referenceEscape(text));
    // An ampersand grows fivefold, the largest growth of any special byte, so 10000 input bytes
    // become 50000.
    const std::string specials(10000, '&');
    EXPECT_EQ(escape(specials), referenceEscape(specials));
}

TEST(HtmlWriter, GrowsFromAnySizeAndHandsOverExactlyWhatWasWritten) {
    // Each round writes 8290 bytes of paragraphs and then 100000 more in one call. The total of
    // 108290 exceeds even the 64 KiB start, so every capacity listed has to grow.
    for (std::size_t capacity : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}}) {
        Writer w(capacity);
        std::string want;
        for (int i = 0; i < 300; ++i) {
            w.open("p", {{"class", "c"}}).text("x < y").text(std::int64_t{i}).close("p");
            want += "<p class=\"c\">x &lt; y" + std::to_string(i) + "</p>";
        }
        w.html(SafeHTML(std::string(100000, 'z')));
        want += std::string(100000, 'z');
        EXPECT_EQ(w.str(), want);
        // The writer is compared through str() first because take() hands its contents over; w is
        // not used afterwards.
        auto taken = w.take();
        EXPECT_EQ(taken, want);
        EXPECT_EQ(taken.size(), want.size());
    }
}

// Values fixed at compile time skip the run-time checks only when they have
// nothing to escape and, in a URL attribute, no scheme to check.
TEST(HtmlWriter, CompileTimeValuesAreWrittenAsEscapedAndCheckedValues) {
    static constexpr Literal kSwap = "outerHTML show:window:top";
    static constexpr Literal kQuoted = "say \"hi\" & 'bye'";
    static constexpr Literal kScheme = "javascript:alert(1)";
    Writer w;
    // The attribute name decides what happens to a value: kSwap is kept in hx-swap, but in hx-get
    // the text before its colon counts as an unlisted scheme and it is replaced. In the expected
    // text, the last piece needs a longer raw-string delimiter because the script value ends in a
    // parenthesis followed by a quote.
    w.empty("a", {{"hx-swap", kSwap},
                  {"hx-get", kSwap},
                  {"title", kQuoted},
                  {"href", kScheme},
                  {"src", "/img/a.png"},
                  {"data-x", kScheme}});
    EXPECT_EQ(w.str(), R"(<a hx-swap="outerHTML show:window:top" hx-get="about:invalid#TamselUnsafeURL" )"
                       R"(title="say &#34;hi&#34; &amp; &#39;bye&#39;" href="about:invalid#TamselUnsafeURL" )"
                       R"~(src="/img/a.png" data-x="javascript:alert(1)">)~");
}

TEST(HtmlWriter, ChildrenFromLambdasFunctionsAndEmptyChildren) {
    Writer w;
    int calls = 0;
    w.el("ul", {}, [&](Writer& c) {
        ++calls;
        c.el("li", {}, "a");
    });
    // A default-constructed Children holds no function, and el must still write both the start and
    // the end tag around nothing.
    const Children empty;
    w.el("div", {}, empty);
    const Children stored = [](Writer& c) { c.raw("<br>"); };
    w.el("p", {}, stored);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(w.str(), "<ul><li>a</li></ul><div></div><p><br></p>");
}

}  // namespace
}  // namespace tamsel::web::html
