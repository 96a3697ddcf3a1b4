// Lesson, tag and chapter statements.

#include <algorithm>
#include <functional>

#include "dbgen/fixture.hpp"

namespace tamsel::services::dbgen {
namespace {

// Keeps the list order, so comparing with an expected vector checks which rows came back and in
// what sequence.
std::vector<std::string> titles(const std::vector<Lesson>& ls) {
    std::vector<std::string> out;
    for (const auto& l : ls) out.push_back(l.Title);
    return out;
}

std::vector<std::string> names(const std::vector<Tag>& ts) {
    std::vector<std::string> out;
    for (const auto& t : ts) out.push_back(t.Name);
    return out;
}

// Reads back the lesson made in SetUp, then inserts one by raw SQL to see the defaults of the
// table itself, apart from the values the fixture passes.
TEST_F(DbgenTest, CreateLessonReturnsTheStoredRowWithDefaultsApplied) {
    auto got = q.GetLesson(lessonID);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Title, "First");
    EXPECT_EQ(got->ChapterOrder, "[]");
    EXPECT_EQ(got->LastEditedBy, "u1");
    EXPECT_EQ(got->CreatedAt, kT0);

    // Without chapter_order the column default applies.
    ASSERT_TRUE(
        db.pool().Exec("INSERT INTO lessons (title, prolog, last_edited_by, last_edited_at, created_at) "
                       "VALUES ('x', '', 'u1', 'now', 'now')",
                       {}));
    // The insert left out the two flags as well, so their defaults are read here: a new lesson is
    // neither public nor published.
    auto r = db.pool().QueryRow("SELECT chapter_order, is_public, is_published FROM lessons WHERE title = 'x'", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(0), "[]");
    EXPECT_EQ(r->int64(1), 0);
    EXPECT_EQ(r->int64(2), 0);
}

// Together with "First" (0, 0) these lessons cover the four combinations of the public and
// published flags. Their dates run from kT0 to 4 January, so newest first is the reverse of the
// order of creation.
TEST_F(DbgenTest, LessonListsFilterByVisibilityNewestFirst) {
    lesson("PublishedPrivate", 0, 1, kT1);
    lesson("PublicDraft", 1, 0, kT2);
    lesson("PublicPublished", 1, 1, "2026-01-04T10:00:00Z");

    auto all = q.ListLessonsAll();
    ASSERT_TRUE(all);
    EXPECT_EQ(titles(*all), (std::vector<std::string>{"PublicPublished", "PublicDraft", "PublishedPrivate", "First"}));
    auto published = q.ListLessonsPublished();
    ASSERT_TRUE(published);
    EXPECT_EQ(titles(*published), (std::vector<std::string>{"PublicPublished", "PublishedPrivate"}));
    // The public list needs both flags. PublicDraft has is_public set but is not published, so it
    // stays out.
    auto pub = q.ListLessonsPublic();
    ASSERT_TRUE(pub);
    EXPECT_EQ(titles(*pub), (std::vector<std::string>{"PublicPublished"}));
}

// The id selects the row and the other seven parameters are written. CreatedAt is not a parameter,
// so the update cannot touch it.
TEST_F(DbgenTest, UpdateLessonRewritesSevenColumnsAndKeepsCreatedAt) {
    auto up = q.UpdateLesson({.Title = "T2",
                              .Prolog = "P2",
                              .IsPublic = 1,
                              .IsPublished = 1,
                              .ChapterOrder = "[2,1]",
                              .LastEditedBy = "u2",
                              .LastEditedAt = kT2,
                              .ID = lessonID});
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(up->ID, lessonID);
    EXPECT_EQ(up->Title, "T2");
    EXPECT_EQ(up->Prolog, "P2");
    EXPECT_EQ(up->IsPublic, 1);
    EXPECT_EQ(up->IsPublished, 1);
    EXPECT_EQ(up->ChapterOrder, "[2,1]");
    EXPECT_EQ(up->LastEditedBy, "u2");
    EXPECT_EQ(up->LastEditedAt, kT2);
    EXPECT_EQ(up->CreatedAt, kT0);
}

// Single-row statements on ids that do not exist give the no-rows error, which
// survives a caller's wrapping.
TEST_F(DbgenTest, MissingRowsGiveErrNoRows) {
    // The calls are wrapped in functions, so each statement runs when the loop reaches it and a
    // failure is reported under its name.
    const std::vector<std::pair<const char*, std::function<std::optional<platform::Error>()>>> cases = {
        {"GetLesson", [&] { return errorOf(q.GetLesson(999)); }},
        {"UpdateLesson",
         [&] {
             return errorOf(q.UpdateLesson({.Title = "t", .ChapterOrder = "[]", .LastEditedBy = "u1", .ID = 999}));
         }},
        {"GetChapter", [&] { return errorOf(q.GetChapter(999)); }},
        {"UpdateChapter", [&] { return errorOf(q.UpdateChapter({.Title = "t", .LastEditedBy = "u1", .ID = 999})); }},
    };
    for (const auto& [name, run] : cases) {
        auto err = run();
        ASSERT_TRUE(err) << name;
        // Wrapping puts "get thing: " in front of the text and keeps the cause. Code should
        // therefore recognise a missing row with platform::is, since the message changes with
        // every wrap.
        auto wrapped = err->wrap("get thing");
        EXPECT_TRUE(platform::is(wrapped, ErrNoRows)) << name;
        EXPECT_EQ(wrapped.message(), "get thing: sql: no rows in result set") << name;
    }
}

// Writes that match nothing succeed and change nothing.
TEST_F(DbgenTest, WritesMatchingNoRowSucceed) {
    // These statements return no row, so an unknown id is not an error. A caller that must know
    // whether the row existed has to find out separately.
    EXPECT_TRUE(q.DeleteLesson(999));
    EXPECT_TRUE(q.DeleteChapter(999));
    // The target lesson is real and only the chapter id is unknown. An unknown lesson for an
    // existing chapter is refused instead, as the foreign key test shows.
    EXPECT_TRUE(q.MoveChapterToLesson({.LessonID = lessonID, .LastEditedBy = "u1", .LastEditedAt = kT1, .ID = 999}));
    EXPECT_TRUE(q.UnlinkLessonTags(999));
    EXPECT_EQ(count("lessons"), 1);
    EXPECT_EQ(count("chapters"), 2);
}

TEST_F(DbgenTest, ForeignKeysRefuseUnknownUsersAndLessons) {
    // Each case has exactly one reference to a row that does not exist, while its other references
    // are valid, so the refusal can only come from that one.
    const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
        {"CreateLesson unknown editor",
         [&] { return q.CreateLesson({.Title = "x", .ChapterOrder = "[]", .LastEditedBy = "ghost"}).has_value(); }},
        {"CreateChapter unknown lesson",
         [&] { return q.CreateChapter({.LessonID = 999, .Title = "x", .LastEditedBy = "u1"}).has_value(); }},
        {"MoveChapterToLesson unknown lesson",
         [&] { return q.MoveChapterToLesson({.LessonID = 999, .LastEditedBy = "u1", .ID = chapterA}).has_value(); }},
        {"UpdateChapter unknown editor",
         [&] { return q.UpdateChapter({.Title = "x", .LastEditedBy = "ghost", .ID = chapterA}).has_value(); }},
        {"LinkLessonTag unknown tag",
         [&] { return q.LinkLessonTag({.LessonID = lessonID, .TagID = 999}).has_value(); }},
    };
    for (const auto& [name, run] : cases) EXPECT_FALSE(run()) << name;
    // Runs one case again to look at the error itself. It must differ from the no-rows error, or a
    // bad reference would pass for a missing row.
    auto r = q.CreateChapter({.LessonID = 999, .Title = "x", .LastEditedBy = "u1"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
    EXPECT_FALSE(platform::is(r.error(), ErrNoRows));
}

// Upserting a known name returns the row with its old id and adds nothing. "Go" and "go" are two
// tags, so code that wants them to be one has to settle the case before calling.
TEST_F(DbgenTest, UpsertTagReturnsTheExistingTagAndIsCaseSensitive) {
    auto go = q.UpsertTag("go");
    ASSERT_TRUE(go);
    auto again = q.UpsertTag("go");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ID, go->ID);
    EXPECT_EQ(count("tags"), 1);

    auto upper = q.UpsertTag("Go");
    ASSERT_TRUE(upper);
    EXPECT_NE(upper->ID, go->ID);
    EXPECT_EQ(count("tags"), 2);

    // A plain second insert is refused by the unique constraint.
    auto dup = db.pool().Exec("INSERT INTO tags (name) VALUES ('go')", {});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: tags.name");
}

TEST_F(DbgenTest, TagLinksReplaceListAndIgnoreDuplicates) {
    auto zed = q.UpsertTag("Zed");
    auto alpha = q.UpsertTag("alpha");
    auto beta = q.UpsertTag("beta");
    ASSERT_TRUE(zed && alpha && beta);
    // Zed is linked twice. The repeated link succeeds without adding a row, so three calls leave
    // two links.
    for (auto id : {alpha->ID, zed->ID, zed->ID}) ASSERT_TRUE(q.LinkLessonTag({.LessonID = lessonID, .TagID = id}));
    EXPECT_EQ(count("lesson_tags"), 2);

    // The order comes from the names and not from the links: alpha was linked first but is listed
    // second.
    auto forLesson = q.ListTagsForLesson(lessonID);
    ASSERT_TRUE(forLesson);
    EXPECT_EQ(names(*forLesson), (std::vector<std::string>{"Zed", "alpha"}));  // byte order: capitals first
    auto all = q.ListTags();
    ASSERT_TRUE(all);
    EXPECT_EQ(names(*all), (std::vector<std::string>{"Zed", "alpha", "beta"}));

    // Removes the lesson's links in one call. A lesson without tags then gives an empty list, not
    // an error.
    ASSERT_TRUE(q.UnlinkLessonTags(lessonID));
    auto none = q.ListTagsForLesson(lessonID);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(DbgenTest, UnusedTagsCountAndDeleteTheSameSet) {
    auto used = q.UpsertTag("used");
    ASSERT_TRUE(used && q.UpsertTag("unused"));
    // The fixture's lesson is neither public nor published, yet its link is enough to keep the
    // tag.
    ASSERT_TRUE(q.LinkLessonTag({.LessonID = lessonID, .TagID = used->ID}));  // a draft lesson still uses it

    // Counting and deleting must pick the same rows: both report 1 for "unused", and both report 0
    // once it is gone.
    EXPECT_EQ(q.CountUnusedTags().value_or(-1), 1);
    EXPECT_EQ(q.DeleteUnusedTags().value_or(-1), 1);
    EXPECT_EQ(q.CountUnusedTags().value_or(-1), 0);
    EXPECT_EQ(q.DeleteUnusedTags().value_or(-1), 0);
    auto all = q.ListTags();
    ASSERT_TRUE(all);
    EXPECT_EQ(names(*all), (std::vector<std::string>{"used"}));
}

// Editing and moving are separate statements. The update has no lesson parameter and leaves
// LessonID as it was, while the move changes the lesson and the edit fields and keeps the title.
TEST_F(DbgenTest, ChapterStatementsCreateUpdateMoveAndList) {
    auto up = q.UpdateChapter({.Title = "A2", .Body = "b2", .LastEditedBy = "u2", .LastEditedAt = kT2, .ID = chapterA});
    ASSERT_TRUE(up);
    EXPECT_EQ(up->LessonID, lessonID);
    EXPECT_EQ(up->Title, "A2");
    EXPECT_EQ(up->Body, "b2");
    EXPECT_EQ(up->LastEditedBy, "u2");
    EXPECT_EQ(up->CreatedAt, kT0);

    auto other = lesson("Other", 0, 0, kT1);
    ASSERT_TRUE(
        q.MoveChapterToLesson({.LessonID = other.ID, .LastEditedBy = "u2", .LastEditedAt = kT1, .ID = chapterB}));
    auto moved = q.GetChapter(chapterB);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->LessonID, other.ID);
    EXPECT_EQ(moved->Title, "B");
    EXPECT_EQ(moved->LastEditedAt, kT1);

    // After the move each lesson holds one chapter: A stays in the first and B is listed only
    // under the other.
    auto first = q.ListChaptersByLesson(lessonID);
    auto second = q.ListChaptersByLesson(other.ID);
    ASSERT_TRUE(first && second);
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->front().ID, chapterA);
    ASSERT_EQ(second->size(), 1u);
    EXPECT_EQ(second->front().ID, chapterB);
    // An id that does not exist gives an empty list and no error, so this call cannot tell an
    // unknown lesson from one without chapters.
    auto empty = q.ListChaptersByLesson(999);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

// Every dependent table gets a row before the delete, so a count of 0 afterwards comes from the
// cascade and not from a table that was empty all along. The image and the completion hang on a
// chapter, so they also check the second step, from lesson to chapter to its rows. A new table
// that depends on lessons belongs in both the setup and the list below.
TEST_F(DbgenTest, DeletingALessonCascadesToEveryDependentRow) {
    auto tag = q.UpsertTag("t");
    ASSERT_TRUE(tag && q.LinkLessonTag({.LessonID = lessonID, .TagID = tag->ID}));
    ASSERT_TRUE(q.CreateImage({.ID = "img.png", .ChapterID = chapterA, .UploadedBy = "u1", .UploadedAt = kT0}));
    ASSERT_TRUE(q.CreateAttachment({.ID = "att",
                                    .LessonID = lessonID,
                                    .Filename = "a.txt",
                                    .SizeBytes = 1,
                                    .UploadedBy = "u1",
                                    .UploadedAt = kT0}));
    ASSERT_TRUE(q.CreateLessonSubscription({.UserID = "u2", .LessonID = lessonID, .SubscribedAt = kT0}));
    ASSERT_TRUE(q.CreateChapterCompletion({.UserID = "u2", .ChapterID = chapterA, .CompletedAt = kT0}));
    ASSERT_TRUE(
        q.CreateVoucher({.LessonID = lessonID, .Code = "C", .CodeHash = "h", .CreatedBy = "u1", .CreatedAt = kT0}));
    ASSERT_TRUE(q.UpsertLessonMirror(
        {.LessonID = lessonID, .SourceUrl = "https://x", .SourceLessonID = 1, .MirroredBy = "u1", .MirroredAt = kT0}));

    ASSERT_TRUE(q.DeleteLesson(lessonID));
    for (const char* table : {"lessons", "chapters", "lesson_tags", "images", "attachments", "lesson_subscriptions",
                              "chapter_completions", "voucher_codes", "lesson_mirrors"})
        EXPECT_EQ(count(table), 0) << table;
    EXPECT_EQ(count("tags"), 1);  // tags outlive their links
}

// u1 is the last editor of the fixture's lesson and chapters. References to users do not cascade
// as those to lessons do, so the delete is refused while such rows exist.
TEST_F(DbgenTest, AUserWhoEditedALessonCannotBeDeleted) {
    auto r = db.pool().Exec("DELETE FROM users WHERE id = 'u1'", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace tamsel::services::dbgen
