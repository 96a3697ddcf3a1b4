// Large chapters as their readers get them: one buffer of the render cache's
// in every answer, and the same page as a fresh render of the text.

#include <gtest/gtest.h>

#include <string>
#include <variant>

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

}  // namespace
}  // namespace tamsel::web::test
