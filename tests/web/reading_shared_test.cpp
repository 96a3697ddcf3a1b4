// Large chapters as their readers get them: one buffer of the render cache's
// in every answer, and the same page as a fresh render of the text.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "reading_fixture.hpp"
#include "support.hpp"
#include "web/markdown.hpp"
#include "web/markdown/pipeline.hpp"

namespace tamsel::web::test {
namespace {

TEST_F(ReadingTest, ALargeChapterIsSentFromTheCachesOwnBufferAndReadsAsAFreshRender) {
    auto l = seed(true, true, 1);
    struct {
        const char* what;
        std::string body;
        bool deflated;
    } cases[] = {
        {"a page kept as it stands", "# Large\n\n" + repeat("a line of *prose* < that & more\n", 8000), false},
        // Escaping more than doubles it: over the cache's share, kept deflated.
        {"a page kept deflated", repeat("a<b&c<d&e ", 1u << 20), true},
    };
    for (const auto& c : cases) {
        auto ch = chapters_->Create(l.id, "admin-1", "Large", c.body);
        ASSERT_TRUE(ch) << c.what;
        auto fresh = markdown::renderPage(c.body);
        ASSERT_TRUE(fresh) << c.what;
        for (const std::string suffix : {"", "/fragment"}) {
            auto call = get(chapterURL(l.id, ch->ID) + suffix);
            ASSERT_EQ(call->res.status, 200) << c.what;
            const http::SharedText* shared = nullptr;
            for (const auto& seg : call->res.body)
                if (auto* t = std::get_if<http::SharedText>(&seg)) shared = t;
            ASSERT_NE(shared, nullptr) << c.what << suffix;
            EXPECT_EQ(shared->inflatedSize != 0, c.deflated) << c.what;
            auto kept = RenderChapter(c.body);
            ASSERT_TRUE(kept);
            EXPECT_EQ(shared->bytes.get(), &(*kept)->bytes) << c.what << ": a copy, not the cache's buffer";

            const std::string page = bodyText(call->res);
            const std::string open = R"(<div class="markdown-body">)";
            const auto at = page.find(open);
            ASSERT_NE(at, std::string::npos);
            EXPECT_TRUE(page.compare(at + open.size(), fresh->size(), *fresh) == 0) << c.what << suffix;
            EXPECT_EQ(page.substr(at + open.size() + fresh->size(), 6), "</div>") << c.what << suffix;
            EXPECT_EQ(call->res.bodySize(), static_cast<std::int64_t>(page.size()));
        }
    }
}

// Pages are found by the name of a chapter's text, not by reading it: after
// every change of the text, whoever makes it (an editor, an operator's SQL
// beside the server), a view shows the new text's page, and going back to
// an earlier text shows that one's again.
TEST_F(ReadingTest, AChaptersPageFollowsEveryChangeOfItsTextWhoeverMakesIt) {
    auto l = seed(true, true, 1);
    auto ch = chapters_->Create(l.id, "admin-1", "Changing", "first *text*");
    ASSERT_TRUE(ch);
    auto bySQL = [&](const std::string& body) {
        const services::dbgen::Value args[] = {std::string_view(body), ch->ID};
        ASSERT_TRUE(pool_->Exec("UPDATE chapters SET body = ? WHERE id = ?", args));
    };
    auto byEditor = [&](const std::string& body) {
        ASSERT_TRUE(chapters_->Update(l.id, ch->ID, "admin-1", std::nullopt, body));
    };
    struct Case {
        const char* what;
        std::function<void(const std::string&)> write;  // none: as it stands
        std::string body;
    };
    const std::vector<Case> cases = {
        {"as made", nullptr, "first *text*"},
        {"edited", byEditor, "second **text**"},
        {"changed by SQL", bySQL, "third `text`"},
        {"changed by SQL to an earlier text", bySQL, "first *text*"},
        {"edited once more", byEditor, "fourth ~~text~~"},
    };
    for (const auto& c : cases) {
        if (c.write) c.write(c.body);
        auto fresh = markdown::renderPage(c.body);
        ASSERT_TRUE(fresh) << c.what;
        for (const std::string suffix : {"", "/fragment", ""}) {
            auto call = get(chapterURL(l.id, ch->ID) + suffix);
            ASSERT_EQ(call->res.status, 200) << c.what;
            const std::string want = R"(<div class="markdown-body">)" + *fresh + "</div>";
            EXPECT_NE(bodyText(call->res).find(want), std::string::npos) << c.what << suffix;
        }
    }
}

}  // namespace
}  // namespace tamsel::web::test
