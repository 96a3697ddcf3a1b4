/*
 * Checks the HTML of the lesson catalog and of the mock login page by rendering each into a string
 * and comparing it with expected markup. Test data goes through two helpers: lesson() fills a
 * lesson record and catalog() renders a whole page from such records, while badges and cards are
 * also rendered on their own. Badges and cards are compared whole, so a changed attribute or a
 * moved element fails; pages are mostly searched for the fragments that matter. No store or
 * handler takes part, so the tests share no state and can run in any order.
 */
#include "web/catalog.hpp"

#include <gtest/gtest.h>

#include "auth/mock_provider.hpp"
#include "support.hpp"
#include "web/login_page.hpp"
#include "web/subscriptions.hpp"

namespace tamsel::web {
namespace {

using test::contains;

// Leaves Prolog and Tags empty, so a card made from it has no window body unless the test fills
// them in. The defaults give a public, published lesson.
services::Lesson lesson(std::int64_t id, std::string title, bool isPublic = true, bool isPublished = true) {
    services::Lesson l;
    l.ID = id;
    l.Title = std::move(title);
    l.IsPublic = isPublic;
    l.IsPublished = isPublished;
    return l;
}

// Passes no sink, so the whole page ends up in the returned string; that makes it the reference
// for the test that collects pieces. An empty current means that no tag is chosen.
std::string catalog(const std::vector<services::Lesson>& lessons, std::string_view current,
                    const std::vector<std::string>& tags, const StatusByLesson& status = {},
                    const std::vector<ContinueItem>& items = {}) {
    return test::renderToString([&](html::Writer& w) { CatalogPage(w, lessons, current, tags, status, items); });
}

// A page of many lessons given to a sink a piece at a time is, pieces and the
// writer's rest joined, the page written whole.
TEST(CatalogPage, PiecesJoinedAreThePageWrittenWhole) {
    // No lessons, a single card, and enough cards to make the page come out in several pieces: 60
    // prologs of just over 10,000 bytes are about 600 KB.
    for (int count : {0, 1, 60}) {
        std::vector<services::Lesson> lessons;
        for (int i = 1; i <= count; ++i) {
            auto l = lesson(i, "Lesson " + std::to_string(i));
            // The number at the end makes each card's text its own, so a piece that is lost,
            // doubled or out of order changes the joined page.
            l.Prolog = std::string(10000, 'p') + "<&>" + std::to_string(i);
            l.Tags = {"knots"};
            lessons.push_back(std::move(l));
        }
        std::vector<std::string> tags = {"knots"};
        StatusByLesson status = {{1, services::SubscriptionStatus::Completed}};
        std::vector<std::string> pieces;
        auto rest = test::renderToString([&](html::Writer& w) {
            // Goes into the same writer before the page does, so it has to come out ahead of the
            // first card, whether it leaves in a piece or stays in the rest.
            w.raw("<main>");
            CatalogPage(w, lessons, "knots", tags, status, {}, [&](std::string p) { pieces.push_back(std::move(p)); });
            w.raw("</main>");
        });
        std::string joined;
        for (const auto& p : pieces) joined += p;
        EXPECT_EQ(joined + rest, "<main>" + catalog(lessons, "knots", tags, status) + "</main>") << count;
        if (count == 60) {
            EXPECT_GT(pieces.size(), 2u) << "600 KB of cards in one piece";
        }
    }
}

TEST(VisibilityBadges, DraftWinsThenPublicThenNothing) {
    // An unpublished lesson is a draft whatever its public flag says. A published one that is not
    // public gets no badge at all, not an empty element.
    auto badge = [](bool pub, bool published) {
        return test::renderToString([&](html::Writer& w) { VisibilityBadges(w, pub, published); });
    };
    EXPECT_EQ(badge(true, false), R"(<span class="badge admin" title="Draft">✎</span>)");
    EXPECT_EQ(badge(false, false), R"(<span class="badge admin" title="Draft">✎</span>)");
    EXPECT_EQ(badge(true, true), R"(<span class="badge public" title="Public">P</span>)");
    EXPECT_EQ(badge(false, true), "");
}

TEST(SubscriptionBadge, ShowsTheThreeStates) {
    using enum services::SubscriptionStatus;
    auto badge = [](services::SubscriptionStatus s) {
        return test::renderToString([&](html::Writer& w) { SubscriptionBadge(w, s); });
    };
    EXPECT_EQ(badge(Completed), R"(<span class="badge complete" title="Completed">●</span>)");
    EXPECT_EQ(badge(InProgress), R"(<span class="badge progress" title="In progress">◐</span>)");
    EXPECT_EQ(badge(Untracked), R"(<span class="badge untracked" title="Untracked">○</span>)");
    EXPECT_EQ(badge(None), badge(Untracked));
}

TEST(CatalogPage, TagBarMarksTheCurrentTagByExactBytes) {
    // Go and go differ only in case, so a comparison that ignored case would mark both. The middle
    // tag needs one escaping in the address and another in the label: in the query its space
    // becomes + and its # becomes %23, while the label escapes only the ampersand.
    std::vector<std::string> tags{"Go", "a b&#+%", "go"};
    auto html = catalog({lesson(1, "L")}, "go", tags);
    EXPECT_TRUE(contains(html, R"(<a href="/" class="tag">All</a> )"));
    EXPECT_TRUE(contains(html, R"(<a href="/?tag=Go" class="tag">Go</a>)"));
    EXPECT_TRUE(contains(html, R"(<a href="/?tag=go" class="tag current">go</a>)"));
    EXPECT_TRUE(contains(html, R"(<a href="/?tag=a+b%26%23%2B%25" class="tag">a b&amp;#+%</a>)"));

    // An empty current tag makes All the marked one. Without tags there is no bar, so not even All
    // appears.
    auto all = catalog({lesson(1, "L")}, "", tags);
    EXPECT_TRUE(contains(all, R"(<a href="/" class="tag current">All</a>)"));
    EXPECT_FALSE(contains(catalog({lesson(1, "L")}, "", {}), "All</a>"));
}

TEST(CatalogPage, EmptyListSaysSoAndContinueWindowOnlyWithItems) {
    // The tag asked for is not among the tags given and there are no lessons, yet the page has to
    // render, with a notice in place of the grid.
    auto empty = catalog({}, "nope", {"x"});
    EXPECT_TRUE(contains(empty, R"~(<p style="color:var(--text-secondary)">No lessons yet.</p>)~"));
    EXPECT_FALSE(contains(empty, "card-grid"));
    EXPECT_FALSE(contains(empty, "continue-window"));

    ContinueItem item{
        .LessonID = 7, .LessonTitle = "Rust <1>", .ChapterID = 12, .ChapterTitle = "Three", .Done = 2, .Total = 5};
    auto html = catalog({lesson(7, "Rust <1>")}, "", {}, {{7, services::SubscriptionStatus::InProgress}}, {item});
    EXPECT_TRUE(contains(html, R"(<section class="window continue-window" aria-label="Continue where you left off">)"));
    EXPECT_TRUE(contains(
        html,
        R"(<a href="/lessons/7" class="link continue-lesson">Rust &lt;1&gt;</a> <span class="continue-next">Next: Three</span>)"));
    EXPECT_TRUE(contains(
        html, R"(<progress value="2" max="5" aria-label="Lesson progress"></progress> <span>2 of 5 chapters</span>)"));
    EXPECT_TRUE(contains(html, R"(<a href="/lessons/7/chapters/12" class="btn primary">Continue</a>)"));
    // The window comes before the grid.
    EXPECT_LT(html.find("continue-window"), html.find("card-grid"));
}

TEST(LessonCard, ShowsBadgesPrologAsTextAndPlainTags) {
    auto l = lesson(3, "T\"<", true, true);
    l.Prolog = "**bold** <script>";
    l.Tags = {"a", "b"};
    const services::SubscriptionStatus done = services::SubscriptionStatus::Completed;
    auto html = test::renderToString([&](html::Writer& w) { LessonCard(w, l, &done); });
    // Compared whole to fix the order inside the card: title, visibility badge, subscription
    // badge, prolog, tags. The stars of the prolog stay as typed because no Markdown is rendered
    // here. The tags are spans, since the card itself is a link and HTML allows no link inside
    // another.
    EXPECT_EQ(
        html,
        R"(<a class="lesson-card" href="/lessons/3"><div class="window-title top-row"><h3 aria-level="2">T&#34;&lt;</h3>)"
        R"(<div class="row"><span class="badge public" title="Public">P</span>)"
        R"(<span class="badge complete" title="Completed">●</span></div></div>)"
        R"(<div class="window-body"><p class="prolog">**bold** &lt;script&gt;</p>)"
        R"(<div class="tags"><span class="tag">a</span><span class="tag">b</span></div></div></a>)");

    // A null status draws no subscription badge, unlike Untracked, which has one. Being published
    // but not public adds none either, so the row stays but is empty, and the empty prolog and
    // tags leave out the window body.
    auto bare = test::renderToString([&](html::Writer& w) { LessonCard(w, lesson(4, "B", false, true), nullptr); });
    EXPECT_EQ(bare,
              R"(<a class="lesson-card" href="/lessons/4"><div class="window-title top-row"><h3 aria-level="2">B</h3>)"
              R"(<div class="row"></div></div></a>)");
}

TEST(CatalogFullPage, IsTheLessonsPageInsideTheShell) {
    auto html = test::renderToString([](html::Writer& w) { CatalogFullPage(w, {}, "", {}, {}, {}, "", std::nullopt); });
    EXPECT_TRUE(contains(html, "<title>Lessons · Tamsel</title>"));
    EXPECT_TRUE(contains(html, R"(<a href="/" class="current">Lessons</a>)"));
    EXPECT_TRUE(contains(html, "<main><div class=\"row\""));
}

TEST(LoginPage, ListsEveryUserWithEscapedFields) {
    std::vector<auth::MockUser> users{{.Sub = "a\"b", .Email = "x<y@z", .DisplayName = "<Ann>", .Groups = {}},
                                      {.Sub = "bob", .Email = "b@z", .DisplayName = "Bob", .Groups = {}}};
    auto html = test::renderToString([&](html::Writer& w) { LoginPage(w, users, "/lessons/3"); });
    EXPECT_TRUE(html.starts_with(R"(<!doctype html><html lang="en"><head><meta charset="utf-8">)"));
    EXPECT_TRUE(contains(html, "<title>Log in · Tamsel</title>"));
    EXPECT_FALSE(contains(html, "<script"));
    EXPECT_FALSE(contains(html, "csrf"));
    EXPECT_TRUE(contains(html,
                         R"(<form method="post" action="/login/mock"><input type="hidden" name="sub" value="a&#34;b">)"
                         R"(<input type="hidden" name="next" value="/lessons/3">)"));
    EXPECT_TRUE(contains(html, "<strong>&lt;Ann&gt;</strong>"));
    EXPECT_TRUE(
        contains(html, R"~(<div class="mono" style="font-size:0.78rem;color:var(--text-secondary)">x&lt;y@z</div>)~"));
    EXPECT_TRUE(contains(html, R"(name="sub" value="bob">)"));
    // Each button shows "Log in" and is named after the user it signs in as.
    EXPECT_TRUE(contains(
        html, R"(<button type="submit" class="btn primary" aria-label="Log in as &lt;Ann&gt;">Log in</button>)"));
    EXPECT_TRUE(contains(html, R"(aria-label="Log in as Bob">Log in</button>)"));

    // Without users the page keeps its heading and an empty list.
    auto empty = test::renderToString([](html::Writer& w) { LoginPage(w, {}, "/"); });
    EXPECT_TRUE(contains(empty, R"(<div class="mock-user-list"></div>)"));
    EXPECT_TRUE(contains(empty, "<h1>Log in</h1>"));
}

}  // namespace
}  // namespace tamsel::web
