/*
 * Pins down who may see which lesson, first on the bare visible rule and then through the reads
 * List, ListWithoutProlog and Get. A viewer carries a signed-in flag, an administrator flag and a
 * list of unlocked lesson ids, and the result depends on these together with the lesson's public
 * and published flags. The database tests build lessons with make and compare titles in the order
 * returned, so order and duplicates are checked as well as membership.
 */
#include "fixture.hpp"

namespace tamsel::services::testing {
namespace {

TEST(VisibilityRule, TableOfViewersAndFlags) {
    struct Case {
        const char* name;
        bool isPublic, isPublished;
        Viewer viewer;
        bool want;
    };
    const Viewer anonymous{};
    // Each case asks about lesson 7, so the list {7} unlocks it and {8} does not.
    const Viewer unlocked{false, false, {7}};
    const Viewer otherUnlocked{false, false, {8}};
    const Viewer member{true, false, {}};
    const Viewer admin{true, true, {}};
    // A draft is hidden unless the administrator flag is set, even if it is public or unlocked.
    // For a published lesson, the public flag, a sign-in or a matching unlock is enough. The last
    // case shows that the administrator flag works without a sign-in.
    const Case cases[] = {
        {"published public, anonymous", true, true, anonymous, true},
        {"published private, anonymous", false, true, anonymous, false},
        {"published private, unlocked", false, true, unlocked, true},
        {"published private, another lesson unlocked", false, true, otherUnlocked, false},
        {"published private, member", false, true, member, true},
        {"draft public, anonymous", true, false, anonymous, false},
        {"draft public, unlocked", true, false, unlocked, false},
        {"draft public, member", true, false, member, false},
        {"draft private, admin", false, false, admin, true},
        {"draft, admin flag without sign-in", false, false, Viewer{false, true, {}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(visible(7, c.isPublic, c.isPublished, c.viewer), c.want) << c.name;
}

class LessonReads : public ServiceTest {
protected:
    // Newest last: each lesson one second after the one before.
    std::int64_t make(std::string_view title, bool isPublic, bool isPublished) {
        // Moving the clock before Create gives each lesson its own creation time, which the
        // newest-first expectations rely on.
        advance(std::chrono::seconds(1));
        auto l = lessons.Create("u1", title, "");
        // EXPECT is used because the ASSERT macros return without a value and so cannot be used in
        // a function that returns one.
        EXPECT_TRUE(l);
        auto u = lessons.Update(l->ID, "u1", {.IsPublic = isPublic, .IsPublished = isPublished});
        EXPECT_TRUE(u);
        return l->ID;
    }
    std::vector<std::string> titles(const Viewer& v, std::string_view tag = "") {
        auto list = lessons.List(v, tag);
        EXPECT_TRUE(list) << list.error().message();
        std::vector<std::string> out;
        for (const auto& l : *list) out.push_back(l.Title);
        return out;
    }
};

TEST_F(LessonReads, ListFollowsTheViewerAndAppendsUnlockedLessonsOnce) {
    auto privatePub = make("private published", false, true);
    make("public published", true, true);
    auto draft = make("draft", true, false);
    make("newest public", true, true);

    using V = std::vector<std::string>;
    EXPECT_EQ(titles(Viewer{}), (V{"newest public", "public published"}));
    // Unlocked ids in the order given, repeated ids once, a draft and a missing id skipped.
    EXPECT_EQ(titles(Viewer{false, false, {privatePub, 999, draft, privatePub}}),
              (V{"newest public", "public published", "private published"}));
    // A signed-in viewer gets private published lessons without unlocking them, and unlocking a
    // draft adds nothing.
    EXPECT_EQ(titles(Viewer{true, false, {draft}}), (V{"newest public", "public published", "private published"}));
    EXPECT_EQ(titles(Viewer{true, true, {}}), (V{"newest public", "draft", "public published", "private published"}));
}

TEST_F(LessonReads, ListWithoutPrologIsTheAdministratorsListWithEmptyPrologs) {
    auto draft = make("draft", false, false);
    make("public", true, true);
    // Gives the draft a prolog, so that the two lists really differ before the expected copy is
    // cleared.
    ASSERT_TRUE(lessons.Update(draft, "u1", {.Prolog = "A long prolog", .Tags = std::vector<std::string>{"b", "a"}}));
    auto all = lessons.List(Viewer{true, true, {}}, "");
    auto bare = lessons.ListWithoutProlog();
    // Both results and their sizes are checked first because the loop indexes both lists with the
    // same i.
    ASSERT_TRUE(all && bare);
    ASSERT_EQ(bare->size(), all->size());
    for (std::size_t i = 0; i < all->size(); ++i) {
        auto want = (*all)[i];
        want.Prolog.clear();
        const auto& got = (*bare)[i];
        // Compares field by field and in order. A field added to the lesson is not covered until
        // it is put into both tuples.
        EXPECT_EQ(std::tie(got.ID, got.Title, got.Prolog, got.IsPublic, got.IsPublished, got.ChapterOrder, got.Tags,
                           got.LastEditedBy, got.LastEditedAt, got.CreatedAt),
                  std::tie(want.ID, want.Title, want.Prolog, want.IsPublic, want.IsPublished, want.ChapterOrder,
                           want.Tags, want.LastEditedBy, want.LastEditedAt, want.CreatedAt))
            << i;
    }
}

TEST_F(LessonReads, TagFilterIsExactAndCaseSensitiveAndAppliesToUnlockedLessons) {
    auto a = make("a", true, true);
    auto b = make("b", false, true);
    ASSERT_TRUE(lessons.Update(a, "u1", {.Tags = std::vector<std::string>{"intro"}}));
    ASSERT_TRUE(lessons.Update(b, "u1", {.Tags = std::vector<std::string>{"Intro"}}));

    using V = std::vector<std::string>;
    // b carries this tag but is private, and a is public but tagged "intro", so nothing is left
    // for an anonymous viewer.
    EXPECT_EQ(titles(Viewer{}, "Intro"), V{});
    // Updating just the tags must leave the flags alone: b appears here because it is still
    // published.
    EXPECT_EQ(titles(Viewer{false, false, {b}}, "Intro"), V{"b"});
    // An administrator can see both lessons, so b is missing purely because "Intro" differs from
    // "intro".
    EXPECT_EQ(titles(Viewer{true, true, {}}, "intro"), V{"a"});
}

TEST_F(LessonReads, GetReportsAnInvisibleLessonLikeAMissingOne) {
    auto draft = make("draft", true, false);
    auto privatePub = make("private", false, true);

    // Hidden and missing lessons give the same ErrNotFound, so the error does not tell a caller
    // that a hidden lesson exists. Here the draft is public, unlocked and read by a signed-in
    // viewer, and still stays hidden.
    EXPECT_TRUE(is(lessons.Get(draft, Viewer{true, false, {draft}}).error(), ErrNotFound));
    EXPECT_TRUE(is(lessons.Get(privatePub, Viewer{}).error(), ErrNotFound));
    EXPECT_TRUE(is(lessons.Get(12345, Viewer{true, true, {}}).error(), ErrNotFound));
    EXPECT_TRUE(lessons.Get(privatePub, Viewer{false, false, {privatePub}}));
    EXPECT_TRUE(lessons.Get(draft, Viewer{true, true, {}}));
}

}  // namespace
}  // namespace tamsel::services::testing
