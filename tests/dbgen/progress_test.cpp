// Image, attachment, subscription, chapter completion and lesson mirror statements.

#include <algorithm>
#include <functional>

#include "dbgen/fixture.hpp"

namespace tamsel::services::dbgen {
namespace {

// Runs the statements behind readers' progress and lesson content on a real database, checking
// returned rows as well as what remains in the tables. The tests build on rows from the base
// fixture: one lesson holding chapters A and B, and the users u1 and u2. Progress has two separate
// parts, a subscription with an optional completion time and one completion row per user and
// chapter; subscribe and complete write them, completedAt and completed read them back. Several
// cases change one part and check that the other stays as it was. Raw row counts are used where a
// filtered query could not show rows of other lessons or users.
template <class T, class F>
std::vector<std::string> ids(const std::vector<T>& rows, F field) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(field(r));
    // Sorted so that expectations do not depend on the order in which a query returns its rows.
    std::ranges::sort(out);
    return out;
}

class ProgressTest : public DbgenTest {
protected:
    // A failing ASSERT leaves only this helper, not the calling test, which then runs on without
    // the subscription.
    void subscribe(const std::string& user, std::int64_t lesson) {
        auto s = q.CreateLessonSubscription({.UserID = user, .LessonID = lesson, .SubscribedAt = kT0});
        ASSERT_TRUE(s) << s.error().message();
    }
    void complete(const std::string& user, std::int64_t chapter, const char* at = kT1) {
        ASSERT_TRUE(q.CreateChapterCompletion({.UserID = user, .ChapterID = chapter, .CompletedAt = at}));
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing
    // subscription is recorded as a failure and also gives nullopt, so tests for absence call the
    // query directly.
    std::optional<std::string> completedAt(const std::string& user, std::int64_t lesson) {
        auto s = q.GetLessonSubscription({.UserID = user, .LessonID = lesson});
        EXPECT_TRUE(s) << s.error().message();
        return s ? s->CompletedAt : std::nullopt;
    }
    // Gives the chapters this user has completed among those now in the lesson, sorted by id. An
    // error is recorded as a failure and yields an empty list.
    std::vector<std::int64_t> completed(const std::string& user, std::int64_t lesson) {
        auto c = q.ListCompletedChapterIds({.UserID = user, .LessonID = lesson});
        EXPECT_TRUE(c) << c.error().message();
        auto v = c.value_or(std::vector<std::int64_t>{});
        std::ranges::sort(v);
        return v;
    }
};

TEST_F(ProgressTest, ImagesBelongToChaptersAndListByChapterAndLesson) {
    auto other = lesson("Other", 0, 0, kT1);
    auto c3 = chapter(other.ID, "C");
    // The third image sits in another lesson, so a listing by lesson that ignored its filter would
    // return three rows and not two.
    for (auto [id, ch] : {std::pair{"a.png", chapterA}, {"b.png", chapterB}, {"c.png", c3.ID}}) {
        auto img = q.CreateImage({.ID = id, .ChapterID = ch, .UploadedBy = "u1", .UploadedAt = kT0});
        ASSERT_TRUE(img) << img.error().message();
        EXPECT_EQ(img->ID, id);
        EXPECT_EQ(img->ChapterID, ch);
    }
    auto byChapter = q.ListImagesByChapter(chapterA);
    auto byLesson = q.ListImagesByLesson(lessonID);
    ASSERT_TRUE(byChapter && byLesson);
    EXPECT_EQ(ids(*byChapter, [](const Image& i) { return i.ID; }), (std::vector<std::string>{"a.png"}));
    EXPECT_EQ(ids(*byLesson, [](const Image& i) { return i.ID; }), (std::vector<std::string>{"a.png", "b.png"}));

    // Image ids are unique across all chapters: a.png clashes even though it is now offered for
    // chapter B.
    auto dup = q.CreateImage({.ID = "a.png", .ChapterID = chapterB, .UploadedBy = "u1", .UploadedAt = kT0});
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: images.id");

    ASSERT_TRUE(q.DeleteImage("a.png"));
    // Deleting an id that does not exist succeeds, so callers cannot tell from the result whether
    // a row was removed.
    ASSERT_TRUE(q.DeleteImage("missing.png"));
    ASSERT_TRUE(q.DeleteChapter(chapterB));  // takes b.png with it
    auto left = q.ListImagesByLesson(lessonID);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    // Of three images, a.png was deleted and b.png went with its chapter, leaving c.png in the
    // other lesson.
    EXPECT_EQ(count("images"), 1);
}

TEST_F(ProgressTest, AttachmentsAreScopedToTheirLessonAndSortCaseInsensitively) {
    // Inserted in the reverse of the expected order, so that insertion order cannot pass for
    // sorting.
    for (auto [id, name] : {std::pair{"id3", "b.txt"}, {"id2", "a.txt"}, {"id1", "A.txt"}}) {
        auto a = q.CreateAttachment(
            {.ID = id, .LessonID = lessonID, .Filename = name, .SizeBytes = 42, .UploadedBy = "u1", .UploadedAt = kT0});
        ASSERT_TRUE(a) << a.error().message();
        EXPECT_EQ(a->SizeBytes, 42);
    }
    auto list = q.ListAttachmentsByLesson(lessonID);
    ASSERT_TRUE(list);
    // Collected without the sorting helper, because here the order itself is being tested.
    std::vector<std::string> order;
    for (const auto& a : *list) order.push_back(a.ID + ":" + a.Filename);
    EXPECT_EQ(order, (std::vector<std::string>{"id1:A.txt", "id2:a.txt", "id3:b.txt"}));

    auto other = lesson("Other", 0, 0, kT1);
    auto got = q.GetAttachment({.ID = "id1", .LessonID = lessonID});
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Filename, "A.txt");
    // The lesson is part of the lookup: a valid attachment id under the wrong lesson reads as no
    // row at all.
    auto wrongLesson = q.GetAttachment({.ID = "id1", .LessonID = other.ID});
    ASSERT_FALSE(wrongLesson);
    EXPECT_TRUE(platform::is(wrongLesson.error(), ErrNoRows));

    // A delete that matches nothing still reports success, so only the row count shows that the
    // attachment survived.
    ASSERT_TRUE(q.DeleteAttachment({.ID = "id1", .LessonID = other.ID}));  // another lesson's: nothing happens
    EXPECT_EQ(count("attachments"), 3);
    ASSERT_TRUE(q.DeleteAttachment({.ID = "id1", .LessonID = lessonID}));
    EXPECT_EQ(count("attachments"), 2);
}

TEST_F(ProgressTest, SubscriptionLifecycleAndConflicts) {
    auto s = q.CreateLessonSubscription({.UserID = "u2", .LessonID = lessonID, .SubscribedAt = kT0});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SubscribedAt, kT0);
    EXPECT_FALSE(s->CompletedAt.has_value());

    // One subscription per user and lesson: a second insert is refused and does not replace the
    // first time.
    auto again = q.CreateLessonSubscription({.UserID = "u2", .LessonID = lessonID, .SubscribedAt = kT1});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(),
              "UNIQUE constraint failed: lesson_subscriptions.user_id, lesson_subscriptions.lesson_id");
    // Depends on foreign keys being enforced on the connection, which SQLite leaves to a
    // per-connection setting. Its message does not say which key failed.
    auto noUser = q.CreateLessonSubscription({.UserID = "ghost", .LessonID = lessonID, .SubscribedAt = kT1});
    ASSERT_FALSE(noUser);
    EXPECT_EQ(noUser.error().message(), "FOREIGN KEY constraint failed");

    ASSERT_TRUE(q.CompleteLessonSubscription({.CompletedAt = kT2, .UserID = "u2", .LessonID = lessonID}));
    EXPECT_EQ(completedAt("u2", lessonID), kT2);
    // No subscription: nothing changes, no error.
    ASSERT_TRUE(q.CompleteLessonSubscription({.CompletedAt = kT2, .UserID = "u1", .LessonID = lessonID}));
    // Confirms that completing without a subscription did not create one.
    auto none = q.GetLessonSubscription({.UserID = "u1", .LessonID = lessonID});
    ASSERT_FALSE(none);
    EXPECT_TRUE(platform::is(none.error(), ErrNoRows));

    // A not-valid completion time stores NULL.
    ASSERT_TRUE(q.CompleteLessonSubscription({.CompletedAt = std::nullopt, .UserID = "u2", .LessonID = lessonID}));
    EXPECT_EQ(completedAt("u2", lessonID), std::nullopt);

    ASSERT_TRUE(q.DeleteLessonSubscription({.UserID = "u2", .LessonID = lessonID}));
    // The second delete finds no row and must still succeed.
    ASSERT_TRUE(q.DeleteLessonSubscription({.UserID = "u2", .LessonID = lessonID}));
    EXPECT_EQ(count("lesson_subscriptions"), 0);
}

TEST_F(ProgressTest, CompletionsKeepTheFirstTimeAndFollowTheChaptersLesson) {
    complete("u2", chapterA, kT1);
    complete("u2", chapterA, kT2);  // ignored
    // Reads the column directly, since the query behind the completed helper returns chapter ids
    // and no times.
    auto r = db.pool().QueryRow("SELECT completed_at FROM chapter_completions", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text(0), kT1);
    ASSERT_TRUE(r->close());
    EXPECT_EQ(completed("u2", lessonID), (std::vector<std::int64_t>{chapterA}));

    auto other = lesson("Other", 0, 0, kT1);
    // A completion is recorded for a user and a chapter, without a lesson. Moving the chapter
    // therefore carries the progress along: it disappears from the old lesson and shows up in the
    // new one.
    ASSERT_TRUE(
        q.MoveChapterToLesson({.LessonID = other.ID, .LastEditedBy = "u1", .LastEditedAt = kT1, .ID = chapterA}));
    EXPECT_TRUE(completed("u2", lessonID).empty());
    EXPECT_EQ(completed("u2", other.ID), (std::vector<std::int64_t>{chapterA}));

    // Only duplicates are ignored silently; a chapter that does not exist is still an error.
    ASSERT_FALSE(q.CreateChapterCompletion({.UserID = "u2", .ChapterID = 999, .CompletedAt = kT1}));
}

TEST_F(ProgressTest, DeletingCompletionsForALessonTouchesOnlyThatUserAndLesson) {
    auto other = lesson("Other", 0, 0, kT1);
    auto c3 = chapter(other.ID, "C");
    // Three rows, of which only the first matches both u2 and the lesson. The second differs in
    // the lesson, the third in the user.
    complete("u2", chapterA);
    complete("u2", c3.ID);
    complete("u1", chapterA);

    ASSERT_TRUE(q.DeleteChapterCompletionsForLesson({.UserID = "u2", .LessonID = lessonID}));
    EXPECT_TRUE(completed("u2", lessonID).empty());
    EXPECT_EQ(completed("u2", other.ID), (std::vector<std::int64_t>{c3.ID}));
    EXPECT_EQ(completed("u1", lessonID), (std::vector<std::int64_t>{chapterA}));

    // Deletes by chapter for every user, unlike the call above. Three completions less one from
    // each delete leave u2's row for chapter C.
    ASSERT_TRUE(q.DeleteChapterCompletionsForChapter(chapterA));
    EXPECT_TRUE(completed("u1", lessonID).empty());
    EXPECT_EQ(count("chapter_completions"), 1);
}

TEST_F(ProgressTest, ReopenClearsOnlyCompletedSubscriptionsOfTheLesson) {
    user("u3", "Cy");
    auto other = lesson("Other", 0, 0, kT1);
    subscribe("u1", lessonID);
    subscribe("u2", lessonID);
    subscribe("u2", other.ID);
    complete("u1", chapterA);
    // One completed subscription in the lesson and one outside it; u2's subscription in the lesson
    // stays open, so the reopening meets all three situations.
    ASSERT_TRUE(q.CompleteLessonSubscription({.CompletedAt = kT1, .UserID = "u1", .LessonID = lessonID}));
    ASSERT_TRUE(q.CompleteLessonSubscription({.CompletedAt = kT1, .UserID = "u2", .LessonID = other.ID}));

    ASSERT_TRUE(q.ReopenCompletedLessonSubscriptions(lessonID));
    EXPECT_EQ(completedAt("u1", lessonID), std::nullopt);
    EXPECT_EQ(completedAt("u2", lessonID), std::nullopt);
    // Shows that reopening is limited to the given lesson: the same user's completed subscription
    // elsewhere keeps its time.
    EXPECT_EQ(completedAt("u2", other.ID), kT1);
    EXPECT_EQ(completed("u1", lessonID), (std::vector<std::int64_t>{chapterA}));  // completions stay
}

TEST_F(ProgressTest, CompleteSatisfiedCompletesOnlyReadersWithEveryRemainingChapter) {
    user("u3", "Cy");
    subscribe("u1", lessonID);  // completed both chapters
    subscribe("u2", lessonID);  // misses chapter B
    subscribe("u3", lessonID);  // already completed earlier
    complete("u1", chapterA);
    complete("u1", chapterB);
    complete("u2", chapterA);
    complete("u3", chapterA);
    complete("u3", chapterB);
    // Uses a time other than the kT2 passed below, so overwriting an earlier completion would
    // show.
    ASSERT_TRUE(q.CompleteLessonSubscription({.CompletedAt = kT0, .UserID = "u3", .LessonID = lessonID}));

    ASSERT_TRUE(q.CompleteSatisfiedLessonSubscriptions({.CompletedAt = kT2, .LessonID = lessonID}));
    EXPECT_EQ(completedAt("u1", lessonID), kT2);
    EXPECT_EQ(completedAt("u2", lessonID), std::nullopt);
    EXPECT_EQ(completedAt("u3", lessonID), kT0);

    // Once B leaves the lesson, u2 has every remaining chapter.
    auto other = lesson("Other", 0, 0, kT1);
    ASSERT_TRUE(
        q.MoveChapterToLesson({.LessonID = other.ID, .LastEditedBy = "u1", .LastEditedAt = kT1, .ID = chapterB}));
    // Chapter A is now the only one left in the lesson and u2 has completed it, so this second run
    // closes the subscription with its own time, kT1.
    ASSERT_TRUE(q.CompleteSatisfiedLessonSubscriptions({.CompletedAt = kT1, .LessonID = lessonID}));
    EXPECT_EQ(completedAt("u2", lessonID), kT1);
}

TEST_F(ProgressTest, LessonMirrorsUpsertByLocalLessonAndStayUniquePerSource) {
    auto other = lesson("Other", 0, 0, kT1);
    ASSERT_TRUE(q.UpsertLessonMirror({.LessonID = lessonID,
                                      .SourceUrl = "https://a.example",
                                      .SourceLessonID = 7,
                                      .MirroredBy = "u1",
                                      .MirroredAt = kT0}));
    // Same local lesson, different source: the row is replaced, not added to. That leaves a count
    // of 1, and the lookup by the first source must then find nothing.
    ASSERT_TRUE(q.UpsertLessonMirror({.LessonID = lessonID,
                                      .SourceUrl = "https://b.example",
                                      .SourceLessonID = 8,
                                      .MirroredBy = "u2",
                                      .MirroredAt = kT1}));
    EXPECT_EQ(count("lesson_mirrors"), 1);

    auto got = q.GetLessonMirrorBySource({.SourceUrl = "https://b.example", .SourceLessonID = 8});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->LessonID, lessonID);
    EXPECT_EQ(got->MirroredBy, "u2");
    EXPECT_EQ(got->MirroredAt, kT1);
    auto gone = q.GetLessonMirrorBySource({.SourceUrl = "https://a.example", .SourceLessonID = 7});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(platform::is(gone.error(), ErrNoRows));

    // The upsert resolves conflicts on the local lesson only. Another lesson claiming source
    // lesson 8 gets an error and does not take over the existing mirror.
    auto clash = q.UpsertLessonMirror({.LessonID = other.ID,
                                       .SourceUrl = "https://b.example",
                                       .SourceLessonID = 8,
                                       .MirroredBy = "u1",
                                       .MirroredAt = kT2});
    ASSERT_FALSE(clash);
    EXPECT_EQ(clash.error().message(),
              "UNIQUE constraint failed: lesson_mirrors.source_url, lesson_mirrors.source_lesson_id");

    // Uniqueness covers the URL and source lesson id together, so id 9 from the same source is
    // accepted and the listing then holds two mirrors, 8 and 9.
    ASSERT_TRUE(q.UpsertLessonMirror({.LessonID = other.ID,
                                      .SourceUrl = "https://b.example",
                                      .SourceLessonID = 9,
                                      .MirroredBy = "u1",
                                      .MirroredAt = kT2}));
    auto list = q.ListLessonMirrorsBySource("https://b.example");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 2u);
    // The URL is matched exactly: a trailing slash makes it a different source, so writers and
    // readers must use the same spelling.
    auto exact = q.ListLessonMirrorsBySource("https://b.example/");
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->empty());
}

}  // namespace
}  // namespace tamsel::services::dbgen
