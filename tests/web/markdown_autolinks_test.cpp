#include "web/markdown/autolinks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "support.hpp"
#include "support/gfm_oracle.hpp"
#include "web/markdown.hpp"

namespace tamsel::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string render(std::string_view markdown) {
    auto html = RenderMarkdown(markdown);
    EXPECT_TRUE(html.has_value());
    return html ? html->str() : std::string();
}

std::string a(std::string_view href, std::string_view text) {
    return "<a href=\"" + std::string(href) + "\" rel=\"nofollow noopener\">" + std::string(text) + "</a>";
}
std::string p(std::string_view body) { return "<p>" + std::string(body) + "</p>\n"; }

struct Case {
    std::string_view name;
    std::string_view markdown;
    std::string html;
};

// The bare addresses GitHub's renderer links, and where it stops them: its
// own examples' shapes first, then the edges of each rule.
TEST(Autolinks, LinkBareAddressesAsGitHubsRendererDoes) {
    const std::string www = a("http://www.commonmark.org", "www.commonmark.org");
    const Case cases[] = {
        {"www. gets http://", "www.commonmark.org", p(www)},
        {"a path after the domain", "Visit www.commonmark.org/help for more information.",
         p("Visit " + a("http://www.commonmark.org/help", "www.commonmark.org/help") + " for more information.")},
        {"trailing punctuation", "Visit www.commonmark.org. And www.commonmark.org/a.b.",
         p("Visit " + www + ". And " + a("http://www.commonmark.org/a.b", "www.commonmark.org/a.b") + ".")},
        {"every trailing punctuation character", "www.a.org?!.,:*_~'\" end",
         p(a("http://www.a.org", "www.a.org") + "?!.,:*_~&#39;&#34; end")},
        {"balanced parentheses stay", "www.google.com/search?q=Markup+(business)",
         p(a("http://www.google.com/search?q=Markup+(business)", "www.google.com/search?q=Markup+(business)"))},
        {"unbalanced closing ones go", "www.google.com/search?q=Markup+(business)))",
         p(a("http://www.google.com/search?q=Markup+(business)", "www.google.com/search?q=Markup+(business)") + "))")},
        {"in parentheses", "(www.google.com/search?q=Markup+(business))",
         p("(" + a("http://www.google.com/search?q=Markup+(business)", "www.google.com/search?q=Markup+(business)") +
           ")")},
        {"only trailing parentheses count", "www.google.com/search?q=(business))+ok",
         p(a("http://www.google.com/search?q=(business))+ok", "www.google.com/search?q=(business))+ok"))},
        {"an ampersand inside", "www.google.com/search?q=commonmark&hl=en",
         p(a("http://www.google.com/search?q=commonmark&amp;hl=en", "www.google.com/search?q=commonmark&amp;hl=en"))},
        {"an entity-like end is left out", "www.google.com/search?q=commonmark&hl;",
         p(a("http://www.google.com/search?q=commonmark", "www.google.com/search?q=commonmark") + "&amp;hl;")},
        {"< ends a link", "www.commonmark.org/he<lp",
         p(a("http://www.commonmark.org/he", "www.commonmark.org/he") + "&lt;lp")},
        {"URLs", "http://commonmark.org\n\n(Visit https://encrypted.google.com/search?q=Markup+(business))",
         p(a("http://commonmark.org", "http://commonmark.org")) + "<p>(Visit " +
             a("https://encrypted.google.com/search?q=Markup+(business)",
               "https://encrypted.google.com/search?q=Markup+(business)") +
             ")</p>\n"},
        {"schemes in any case, whole words only", "HTTPS://F.ORG/x HTTP://E.ORG xhttp://a.org",
         p(a("HTTPS://F.ORG/x", "HTTPS://F.ORG/x") + " " + a("HTTP://E.ORG", "HTTP://E.ORG") + " xhttp://a.org")},
        {"'_' in the last two labels", "www.a_b.c_d.org and www.a_b.example.org and http://a.b_c/ and http://a_b.c.d/",
         p("www.a_b.c_d.org and " + a("http://www.a_b.example.org", "www.a_b.example.org") + " and http://a.b_c/ and " +
           a("http://a_b.c.d/", "http://a_b.c.d/"))},
        {"the dot after www. may be its last", "www. and www.x",
         p(a("http://www", "www") + ". and " + a("http://www.x", "www.x"))},
        {"e-mail", "foo@bar.baz", p(a("mailto:foo@bar.baz", "foo@bar.baz"))},
        {"'+' only before the @", "hello@mail+xyz.example isn't valid, but hello+xyz@mail.example is.",
         p("hello@mail+xyz.example isn&#39;t valid, but " +
           a("mailto:hello+xyz@mail.example", "hello+xyz@mail.example") + " is.")},
        {"e-mail endings", "a.b-c_d@a.b\n\na.b-c_d@a.b.\n\na.b-c_d@a.b-\n\na.b-c_d@a.b_",
         p(a("mailto:a.b-c_d@a.b", "a.b-c_d@a.b")) + p(a("mailto:a.b-c_d@a.b", "a.b-c_d@a.b") + ".") +
             p("a.b-c_d@a.b-") + p("a.b-c_d@a.b_")},
        // The sanitiser drops the xmpp: link, which is no e-mail link either.
        {"mailto: and xmpp: written are the link's", "mailto:a@b.org (xmpp:c@d.org/home)",
         p(a("mailto:a@b.org", "mailto:a@b.org") + " (xmpp:c@d.org/home)")},
        {"a protocol after a letter or digit, or in other case, is not", "amailto:a@b.org 1xmpp:c@d.org Mailto:e@f.org",
         p("amailto:" + a("mailto:a@b.org", "a@b.org") + " 1xmpp:" + a("mailto:c@d.org", "c@d.org") +
           " Mailto:" + a("mailto:e@f.org", "e@f.org"))},
        {"two @ in one address: the second starts one", "a@b@c.org x@y@z.w@v.org",
         p("a@" + a("mailto:b@c.org", "b@c.org") + " x@y@" + a("mailto:z.w@v.org", "z.w@v.org"))},
        {"after quotes, brackets and other punctuation",
         "Default: \"https://e.org/\" see 'https://e.org/x' now (c) A B &lt;ab@e.org&gt; -http://a.org {x@y.org} "
         "=https://b.org/ 1http://c.org",
         p("Default: &#34;" + a("https://e.org/", "https://e.org/") + "&#34; see &#39;" +
           a("https://e.org/x", "https://e.org/x") + "&#39; now (c) A B &lt;" + a("mailto:ab@e.org", "ab@e.org") +
           "&gt; -" + a("http://a.org", "http://a.org") + " {" + a("mailto:x@y.org", "x@y.org") +
           "} =" + a("https://b.org/", "https://b.org/") + " 1" + a("http://c.org", "http://c.org"))},
        {"a www. name still only after a space or *_~(", "\"www.a.org x.www.b.org [www.c.org] x/www.d.org",
         p("&#34;www.a.org x.www.b.org [www.c.org] x/www.d.org")},
        {"what may come before", "(www.a.org *www.b.org* _www.c.org_ ~www.d.org~ x.www.e.org x/a@b.org",
         p("(" + a("http://www.a.org", "www.a.org") + " <em>" + a("http://www.b.org", "www.b.org") + "</em> <em>" +
           "www.c.org</em> <del>" + a("http://www.d.org", "www.d.org") + "</del> x.www.e.org x/" +
           a("mailto:a@b.org", "a@b.org"))},
        {"inside emphasis", "**see www.a.org** and *https://b.org/x*",
         p("<strong>see " + a("http://www.a.org", "www.a.org") + "</strong> and <em>" +
           a("https://b.org/x", "https://b.org/x") + "</em>")},
        {"after a line break in a quote", ">a\n>www.a.org",
         "<blockquote>\n" + p("a\n" + a("http://www.a.org", "www.a.org")) + "</blockquote>\n"},
        {"not in code spans, links or images", "`www.a.org` [see www.b.org](/x) ![www.c.org](/i.png)",
         p("<code>www.a.org</code> " + a("/x", "see www.b.org") + " <img src=\"/i.png\" alt=\"www.c.org\">")},
        {"not in raw HTML, nor right after it", "<b>www.a.org</b> <span>x</span>http://b.org",
         p("www.a.org x" + a("http://b.org", "http://b.org"))},
        {"entities inside stay as written", "https://e.org/?a=1&amp;b=2 and www.a.org&amp; and www.b.org&#33;",
         p(a("https://e.org/?a=1&amp;amp;b=2", "https://e.org/?a=1&amp;amp;b=2") + " and " +
           a("http://www.a.org", "www.a.org") + "&amp; and " + a("http://www.b.org&amp;#33", "www.b.org&amp;#33") +
           ";")},
        {"escapes end a domain and keep their backslash", "http://a.org\\_b and www.a.org/\\*x",
         p(a("http://a.org%5C_b", "http://a.org\\_b") + " and " + a("http://www.a.org/%5C*x", "www.a.org/\\*x"))},
        {"the address is percent-encoded", "https://e.org/ä\"x",
         p(a("https://e.org/%C3%A4%22x", "https://e.org/ä&#34;x"))},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.markdown), c.html) << c.name;
}

// A table's cell ends its text: md4c's own search took the '|' after an
// address into it and ran the link into the next cell.
TEST(Autolinks, EndWithTheirTableCell) {
    EXPECT_THAT(
        render("| a | b |\n|---|---|\n| http://e.x/| www.e.org|\n| a@b.org| *www.c.org*|\n"),
        HasSubstr("<tr>\n<td>" + a("http://e.x/", "http://e.x/") + "</td>\n<td>" + a("http://www.e.org", "www.e.org") +
                  "</td>\n</tr>\n<tr>\n<td>" + a("mailto:a@b.org", "a@b.org") + "</td>\n<td><em>" +
                  a("http://www.c.org", "www.c.org") + "</em></td>\n</tr>"));
}

// GitHub's renderer links no "www." name or URL after a '[' of the same
// paragraph, heading or cell that no ']' has closed yet (its bracket still
// open, a link's or not); e-mail addresses it finds apart, and links.
TEST(Autolinks, NoneAfterAnOpenBracket) {
    const Case cases[] = {
        {"after an open bracket", "[ www.a.org and https://b.org", p("[ www.a.org and https://b.org")},
        {"after an open bracket before a link", "[x [a](/u) https://b.org", p("[x " + a("/u", "a") + " https://b.org")},
        {"after an image's open bracket", "![ www.a.org", p("![ www.a.org")},
        {"after a closed bracket", "[a] www.a.org [[b]] www.c.org",
         p("[a] " + a("http://www.a.org", "www.a.org") + " [[b]] " + a("http://www.c.org", "www.c.org"))},
        {"after an escaped bracket", "\\[ www.a.org x \\[ www.b.org",
         p("[ " + a("http://www.a.org", "www.a.org") + " x [ " + a("http://www.b.org", "www.b.org"))},
        {"an e-mail address", "[ a@b.org mailto:c@d.org",
         p("[ " + a("mailto:a@b.org", "a@b.org") + " " + a("mailto:c@d.org", "mailto:c@d.org"))},
        {"in emphasis and code", "*[* www.a.org `[` www.b.org", p("<em>[</em> www.a.org <code>[</code> www.b.org")},
        {"in the next paragraph", "[ x\n\ny www.a.org", "<p>[ x</p>\n" + p("y " + a("http://www.a.org", "www.a.org"))},
        {"in a table cell", "| [ www.a.org | www.b.org |\n|-|-|",
         "<div class=\"table-scroll\" tabindex=\"0\" role=\"region\" aria-label=\"Table 1\"><table>\n<thead>\n<tr>\n<th>[ www.a.org</th>\n<th>" +
             a("http://www.b.org", "www.b.org") + "</th>\n</tr>\n</thead>\n</table></div>\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.markdown), c.html) << c.name;
}

// Each text's page has cmark-gfm's elements and text (support/gfm_oracle.hpp).
void expectAsCmarkGFMDraws(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        const auto c = testing::compareWithCmark(text, testing::compareBy::elementsAndText);
        EXPECT_TRUE(c.same) << text << "\n--- tamsel\n" << c.tamselPage << "\n--- cmark-gfm\n" << c.cmarkPage;
    }
}

// GitHub's renderer finds "www." names and URLs as it reads the text and
// links them as written, escapes and entities unread; it finds e-mail
// addresses once the text is read, in what md4c hands over in pieces (an
// escape, an entity, the text between). Each text against cmark-gfm itself.
TEST(Autolinks, ReadEscapesEntitiesAndPercentSignsAsGitHubsRendererDoes) {
    expectAsCmarkGFMDraws({
        // Escapes: kept in a URL, its backslash in the address too.
        "https://a.b/x\\_y www.a.b/\\*x http://a.org\\_b https://a.b/x\\\\y https://a.b/x\\.",
        // Entities: kept as typed, cut where the link ends, dropped when last.
        "https://a.b/&amp;x https://a.b/&#x41; www.a.b/&ouml;x www.a.b/x&ouml; https://a.b/&#33;",
        // None starts inside an entity.
        "&#104;ttp://a.b http&#58;//a.b www&#46;a.b &#119;ww.a.b",
        // E-mail addresses are read: escapes and entities resolved first.
        "a&#64;b.cd x@b.cd&#46;e a@b&#46;cd a&#x40;b.cd a\\_b@c.de a\\+b@c.de\\.",
        "mailto&#58;a@b.cd &lt;ab@e.org&gt; x&amp;a@b.cd a&amp;b@c.de a@b.c&amp;d",
        // After a URL, in the same stretch of text.
        "https://a.b/&amp; c&#64;d.ef then https://a.b\\_c@d.ef",
        // '%' stays as written, in every address.
        "https://a.b/%zz https://a.b/% https://a.b/%41 https://a.b/ä%C3%A4 [x](/%zz) ![y](/a%) <http://a.b/%>",
        // In a cell "\\|" is a pipe before the cell is read.
        "| https://a.b/x\\|y | a@b.c\\|d | www.a.b\\|c |\n|-|-|-|",
    });
}

// "<…>" is a link in GFM when a scheme of 2 to 32 characters starting with a
// letter, then ':' and no space, or an e-mail address, stands inside; its
// references are resolved, its escapes are not. Anything else is text, read
// on as text (its bare addresses linked, the '>' too). md4c 0.4.8 takes
// more for links ("<1a:b>", "</x:y>", "< http://a.b>").
TEST(Autolinks, InAngleBracketsAsGitHubsRendererDoes) {
    expectAsCmarkGFMDraws({
        "<http://a.b> <mailto:a@b.cd> <a@b.cd> <a+b.c-d:x> <ab:> <HTTP://A.B/C>",
        "<http://a.b&amp;x> <http://a.b/&#x41;> <http://a.b/\\_x> <http://a.b/%zz>",
        "<0thtp://a.b> <1a:b> </x:y> <-a:b> <a:b c> <a:b&quot;c> <a:b&#1234567;>",
        "< http://a.b> x <1a:http://b.c> y <1a:b>www.a.b x@y.cd<1a:b>",
        "*<1a:b>* [x](<1a:b>) [<1a:b>](/u) [<a:b>](/u)",
        "| <1a:b> | <http://a.b> |\n|-|-|",
    });
}

// Any ASCII punctuation may come before a URL or an e-mail address; a "www."
// name only after "*_~(" (or a space, or a line's start). '_' or "__"
// closing emphasis right after a domain is part of it there, and a domain
// with '_' in one of its last two labels is none, unless that '_' is the
// block's last character, which is never read.
TEST(Autolinks, AfterEveryPunctuationCharacterAsGitHubsRendererDoes) {
    std::vector<std::string> texts;
    for (char c = '!'; c <= '~'; ++c) {
        if (!std::ispunct(static_cast<unsigned char>(c))) continue;
        const std::string p(1, c);
        for (std::string_view address : {"https://a.b", "www.a.b", "a@b.cd"}) {
            const std::string u(address);
            for (const std::string& text : {p + u, "x" + p + u + p + " y", p + p + u + p + p, "a " + p + u + p + ".",
                                            p + u + "\n" + p + "x", "| " + p + u + p + " |\n|-|"})
                texts.push_back(text);
        }
    }
    expectAsCmarkGFMDraws(texts);
}

// The finder's own answer on the shapes its bound is made for: every link
// found, none lost where candidates overlap.
TEST(Autolinks, FindEveryLinkOfLongRunsOfCandidates) {
    using markdown::autolink;
    using markdown::findAutolinks;
    EXPECT_EQ(findAutolinks("www._www._www.x", '\n'), (std::vector<autolink>{{10, 15, autolink::kind::www}}));
    EXPECT_EQ(findAutolinks("a@a@a@b.org x@y.org", ' '),
              (std::vector<autolink>{{4, 11, autolink::kind::email}, {12, 19, autolink::kind::email}}));
    EXPECT_EQ(findAutolinks("x (www.a.org<(www.b.org<", ' '),
              (std::vector<autolink>{{3, 12, autolink::kind::www}, {14, 23, autolink::kind::www}}));
    std::string many;
    for (int i = 0; i < 1000; ++i) many += "www.e" + std::to_string(i) + ".org a" + std::to_string(i) + "@b.org ";
    EXPECT_EQ(findAutolinks(many, '\n').size(), 2000u);
    const std::string html = render(many);
    EXPECT_EQ(test::occurrences(html, "<a href"), 2000u);
}

}  // namespace
}  // namespace tamsel::web
