#include "web/html.hpp"

#include <gtest/gtest.h>

namespace tamsel::web::html {
namespace {

TEST(HtmlEscape, ReplacesTheFiveSpecialCharacters) {
    EXPECT_EQ(escape(R"(a&b'c<d>e"f)"), "a&amp;b&#39;c&lt;d&gt;e&#34;f");
    EXPECT_EQ(escape("plain é text"), "plain é text");
    EXPECT_EQ(escape(""), "");
}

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
    w.open("a", {{"class", "x\"y"}, {"href", "javascript:alert('x')"}, {"title", "<&>"}})
        .text("<b>")
        .close("a");
    EXPECT_EQ(w.str(), R"(<a class="x&#34;y" href="about:invalid#TamselUnsafeURL" title="&lt;&amp;&gt;">&lt;b&gt;</a>)");
}

TEST(HtmlWriter, EveryURLBearingAttributeIsChecked) {
    for (auto name : {"href", "src", "action", "formaction", "hx-get", "hx-post", "hx-put", "hx-patch", "hx-delete",
                      "hx-push-url", "hx-replace-url"}) {
        EXPECT_TRUE(isURLAttribute(name)) << name;
    }
    EXPECT_FALSE(isURLAttribute("data-copy-text"));
    EXPECT_FALSE(isURLAttribute("title"));
    Writer w;
    w.empty("form", {{"hx-post", "javascript:x"}, {"data-copy-text", "javascript:x"}});
    EXPECT_EQ(w.str(), R"(<form hx-post="about:invalid#TamselUnsafeURL" data-copy-text="javascript:x">)");
}

TEST(HtmlWriter, FlagsAndConditionalAttributes) {
    Writer w;
    w.empty("input", {{"type", "text"}, flag("required"), flag("disabled", false), when(false, {"class", "x"}),
                      when(true, {"name", "code"})});
    EXPECT_EQ(w.str(), R"(<input type="text" required name="code">)");
}

TEST(HtmlWriter, NestsChildrenAndWritesSafeHTMLUnescaped) {
    Writer w;
    Children body = [](Writer& c) { c.el("p", {}, "a<b").html(SafeHTML("<em>ok</em>")); };
    w.el("main", {}, body).text(std::int64_t{-42});
    EXPECT_EQ(w.str(), "<main><p>a&lt;b</p><em>ok</em></main>-42");
}

}  // namespace
}  // namespace tamsel::web::html
