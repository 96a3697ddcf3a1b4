/*
 * Follows a reader through a lesson, from Untracked by Subscribe to InProgress, by CompleteChapter
 * to Completed, and by Abandon back to Untracked. Completing the chapter that ends the lesson's
 * order finishes the lesson, whatever else is still open. Completions are stored under the
 * chapter's own lesson, so the tests compare the service's answer with the raw rows where the two
 * can differ. Captured log lines show which calls count as events, and that refused calls log
 * nothing.
 */
#include "services/subscription.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "services/errors.hpp"
#include "fixture.hpp"
#include "must.hpp"
#include "support/record_json.hpp"

namespace tamsel::services {
namespace {

using namespace std::chrono_literals;
using testing::linesWithoutTime;
using testing::must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class SubscriptionTest : public testing::ServiceTest {
protected:
    // Two readers and two lessons, so that a test can tell whether a change spills over to another
    // reader or another lesson.
    SubscriptionTest() {
        must(users.Upsert("u2", "ulf@example.com", "Ulf"));
        lesson = lessonWithChapters("Knots", 3, &ids);
        other = lessonWithChapters("Sails", 1, &otherIDs);
    }

    // Reads the completion rows past the service, which also shows rows filed under a lesson the
    // reader has not subscribed to.
    std::vector<std::int64_t> idsOf(std::string_view user, std::int64_t lessonID) {
        return must(q.ListCompletedChapterIds({.UserID = std::string(user), .LessonID = lessonID}));
    }
    SubscriptionStatus status(std::string_view user, std::int64_t lessonID) {
        return must(subs.Get(user, lessonID)).Status;
    }

    // Builds the full expected log line for a chapter event in "Knots". It is compared as text, so
    // the order of the keys counts.
    std::string line(std::string_view msg, std::string_view user, std::string_view userName, std::int64_t chapterID,
                     std::string_view chapterTitle) {
        return R"({"level":"INFO","msg":")" + std::string(msg) + R"(","user_id":")" + std::string(user) +
               R"(","user_name":")" + std::string(userName) + R"(","lesson_id":)" + std::to_string(lesson.ID) +
               R"(,"lesson_title":"Knots","chapter_id":)" + std::to_string(chapterID) + R"(,"chapter_title":")" +
               std::string(chapterTitle) + R"("})";
    }

    // Runs on the fixture's clock, so advance() determines the completion times.
    SubscriptionService subs = NewSubscriptionService(db.pool(), db.queries(), clock);
    Lesson lesson, other;
    std::vector<std::int64_t> ids, otherIDs;
};

TEST_F(SubscriptionTest, UntrackedLessonHasAnEmptyListThatSerialisesAsAnArray) {
    auto s = must(subs.Get("u1", lesson.ID));
    EXPECT_EQ(s.Status, SubscriptionStatus::Untracked);
    EXPECT_THAT(s.CompletedChapterIDs, IsEmpty());
    EXPECT_EQ(boost::json::serialize(boost::json::value_from(s)), R"({"status":"untracked","completedChapterIds":[]})");
}

TEST_F(SubscriptionTest, SubscribeStartsOnceAndThenReturnsTheStateUnchanged) {
    platform::log::Capture cap;
    auto started = must(subs.Subscribe("u1", lesson.ID));
    EXPECT_EQ(started.Status, SubscriptionStatus::InProgress);
    EXPECT_THAT(started.CompletedChapterIDs, IsEmpty());
    EXPECT_EQ(linesWithoutTime(cap),
              std::vector<std::string>{R"({"level":"INFO","msg":"lesson subscription created","user_id":"u1",)"
                                       R"("user_name":"Ann","lesson_id":)" +
                                       std::to_string(lesson.ID) + R"(,"lesson_title":"Knots"})"});
    auto row = must(q.GetLessonSubscription({.UserID = "u1", .LessonID = lesson.ID}));
    EXPECT_EQ(row.SubscribedAt, "2024-05-01T09:30:00Z");
    // The completion time stays empty until the lesson is finished.
    EXPECT_FALSE(row.CompletedAt);

    must(subs.CompleteChapter("u1", lesson.ID, ids[0]));
    // A second capture for the repeated calls. The completions in between log lines of their own,
    // so the loop below looks for the creation message instead of expecting no lines.
    platform::log::Capture again;
    auto inProgress = must(subs.Subscribe("u1", lesson.ID));
    EXPECT_EQ(inProgress.Status, SubscriptionStatus::InProgress);
    EXPECT_THAT(inProgress.CompletedChapterIDs, ElementsAre(ids[0]));
    // C3 ends the order, so the lesson is finished with C2 still open, and subscribing again must
    // not reset it to InProgress.
    must(subs.CompleteChapter("u1", lesson.ID, ids[2]));
    auto completed = must(subs.Subscribe("u1", lesson.ID));
    EXPECT_EQ(completed.Status, SubscriptionStatus::Completed);
    EXPECT_THAT(completed.CompletedChapterIDs, UnorderedElementsAre(ids[0], ids[2]));
    for (const auto& l : linesWithoutTime(again))
        EXPECT_EQ(l.find("lesson subscription created"), std::string::npos) << l;
}

TEST_F(SubscriptionTest, SubscribeToAMissingLessonFailsOnTheInsert) {
    platform::log::Capture cap;
    auto r = subs.Subscribe("u1", 9999);
    ASSERT_FALSE(r);
    // The prefix shows that the failure comes from storing the subscription, not from an earlier
    // lookup of the lesson.
    EXPECT_TRUE(r.error().message().starts_with("create lesson subscription: ")) << r.error().message();
    EXPECT_THAT(linesWithoutTime(cap), IsEmpty());
}

TEST_F(SubscriptionTest, CompletingWithoutSubscriptionIsAConflict) {
    auto r = subs.CompleteChapter("u1", lesson.ID, ids[0]);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrConflict)) << r.error().message();
    // The refusal leaves no completion row behind either.
    EXPECT_THAT(idsOf("u1", lesson.ID), IsEmpty());
}

TEST_F(SubscriptionTest, OnlyTheLastChapterOfTheOrderCompletesTheLesson) {
    must(subs.Subscribe("u1", lesson.ID));
    platform::log::Capture cap;

    auto afterFirst = must(subs.CompleteChapter("u1", lesson.ID, ids[0]));
    EXPECT_EQ(afterFirst.Status, SubscriptionStatus::InProgress);
    EXPECT_THAT(afterFirst.CompletedChapterIDs, ElementsAre(ids[0]));
    // The same chapter again keeps one completion and is logged again.
    auto again = must(subs.CompleteChapter("u1", lesson.ID, ids[0]));
    EXPECT_THAT(again.CompletedChapterIDs, ElementsAre(ids[0]));
    EXPECT_EQ(status("u1", lesson.ID), SubscriptionStatus::InProgress);

    // Separates the completion, at 09:30:10, from the subscription at 09:30:00.
    advance(10s);
    auto done = must(subs.CompleteChapter("u1", lesson.ID, ids[2]));
    EXPECT_EQ(done.Status, SubscriptionStatus::Completed);
    EXPECT_THAT(done.CompletedChapterIDs, UnorderedElementsAre(ids[0], ids[2]));
    EXPECT_EQ(must(q.GetLessonSubscription({.UserID = "u1", .LessonID = lesson.ID})).CompletedAt,
              "2024-05-01T09:30:10Z");
    // The call that finishes the lesson logs "lesson completed" in place of "chapter completed",
    // not in addition to it.
    EXPECT_EQ(linesWithoutTime(cap), (std::vector<std::string>{line("chapter completed", "u1", "Ann", ids[0], "C1"),
                                                               line("chapter completed", "u1", "Ann", ids[0], "C1"),
                                                               line("lesson completed", "u1", "Ann", ids[2], "C3")}));
}

// C1 and C2 are not filled in as completed: the list holds just the chapter that was reported.
TEST_F(SubscriptionTest, LastChapterCompletedFirstCompletesTheLessonAtOnce) {
    must(subs.Subscribe("u2", lesson.ID));
    auto done = must(subs.CompleteChapter("u2", lesson.ID, ids[2]));
    EXPECT_EQ(done.Status, SubscriptionStatus::Completed);
    EXPECT_THAT(done.CompletedChapterIDs, ElementsAre(ids[2]));
}

TEST_F(SubscriptionTest, CompletedLessonRecordsNothingWhateverTheChapter) {
    must(subs.Subscribe("u1", lesson.ID));
    must(subs.CompleteChapter("u1", lesson.ID, ids[2]));
    platform::log::Capture cap;
    // Once the lesson is Completed the chapter id is not even looked at: 9999 succeeds here,
    // although storing its completion fails while a lesson is in progress.
    for (std::int64_t chapterID : {ids[0], otherIDs[0], std::int64_t{9999}}) {
        auto s = must(subs.CompleteChapter("u1", lesson.ID, chapterID));
        EXPECT_EQ(s.Status, SubscriptionStatus::Completed);
        EXPECT_THAT(s.CompletedChapterIDs, ElementsAre(ids[2]));
    }
    // Nor is the other lesson's chapter recorded under its own lesson.
    EXPECT_THAT(idsOf("u1", other.ID), IsEmpty());
    EXPECT_THAT(linesWithoutTime(cap), IsEmpty());
}

TEST_F(SubscriptionTest, LessonWithAnEmptyOrderIsNeverCompleted) {
    // Empties the order but leaves the three chapters in place. Without a last chapter there is
    // nothing that could finish the lesson, even when all three are completed.
    must(lessons.Update(lesson.ID, "u1", LessonPatch{.ChapterOrder = std::vector<std::int64_t>{}}));
    must(subs.Subscribe("u1", lesson.ID));
    for (auto id : ids)
        EXPECT_EQ(must(subs.CompleteChapter("u1", lesson.ID, id)).Status, SubscriptionStatus::InProgress);
    EXPECT_EQ(status("u1", lesson.ID), SubscriptionStatus::InProgress);
}

TEST_F(SubscriptionTest, ChapterOfAnotherLessonIsRecordedThereAndCompletesOnlyWhenLastInTheOrder) {
    must(subs.Subscribe("u1", lesson.ID));
    // The chapter is not checked against the lesson named in the call. Its completion is filed
    // under "Sails", so the list for "Knots" stays empty and the status does not change.
    auto s = must(subs.CompleteChapter("u1", lesson.ID, otherIDs[0]));
    EXPECT_EQ(s.Status, SubscriptionStatus::InProgress);
    EXPECT_THAT(s.CompletedChapterIDs, IsEmpty());
    EXPECT_THAT(idsOf("u1", other.ID), ElementsAre(otherIDs[0]));

    // A stale id at the end of the order is still "the last chapter".
    must(lessons.Update(lesson.ID, "u1", LessonPatch{.ChapterOrder = std::vector<std::int64_t>{ids[0], otherIDs[0]}}));
    // The chapter already has its completion from the first call, but now it ends the order, so
    // reporting it again finishes the lesson. It still belongs to "Sails", hence the empty list.
    auto done = must(subs.CompleteChapter("u1", lesson.ID, otherIDs[0]));
    EXPECT_EQ(done.Status, SubscriptionStatus::Completed);
    EXPECT_THAT(done.CompletedChapterIDs, IsEmpty());
}

TEST_F(SubscriptionTest, FailedCompletionLeavesNothingBehind) {
    must(subs.Subscribe("u1", lesson.ID));
    // With 9999 at the end of the order, the call would both record a completion and finish the
    // lesson. The record fails because there is no such chapter, and the status must not have
    // moved on without it.
    must(lessons.Update(lesson.ID, "u1", LessonPatch{.ChapterOrder = std::vector<std::int64_t>{ids[0], 9999}}));
    platform::log::Capture cap;
    auto r = subs.CompleteChapter("u1", lesson.ID, 9999);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("create chapter completion: ")) << r.error().message();
    EXPECT_EQ(status("u1", lesson.ID), SubscriptionStatus::InProgress);
    EXPECT_THAT(linesWithoutTime(cap), IsEmpty());
}

// The two refusals differ: without a subscription there is nothing to abandon, which is
// ErrNotFound, while a finished lesson gives ErrConflict and keeps its completions.
TEST_F(SubscriptionTest, AbandonRefusesWithoutSubscriptionAndOnceCompleted) {
    auto none = subs.Abandon("u1", lesson.ID);
    ASSERT_FALSE(none);
    EXPECT_TRUE(is(none.error(), ErrNotFound)) << none.error().message();

    must(subs.Subscribe("u1", lesson.ID));
    must(subs.CompleteChapter("u1", lesson.ID, ids[0]));
    must(subs.CompleteChapter("u1", lesson.ID, ids[2]));
    platform::log::Capture cap;
    auto completed = subs.Abandon("u1", lesson.ID);
    ASSERT_FALSE(completed);
    EXPECT_TRUE(is(completed.error(), ErrConflict)) << completed.error().message();
    EXPECT_EQ(status("u1", lesson.ID), SubscriptionStatus::Completed);
    EXPECT_THAT(idsOf("u1", lesson.ID), UnorderedElementsAre(ids[0], ids[2]));
    EXPECT_THAT(linesWithoutTime(cap), IsEmpty());
}

TEST_F(SubscriptionTest, AbandonForgetsOnlyThisReadersProgressInThisLesson) {
    // Both readers get the same progress, so whatever u2 loses later would be the fault of u1's
    // Abandon.
    for (std::string_view user : {"u1", "u2"}) {
        must(subs.Subscribe(user, lesson.ID));
        must(subs.CompleteChapter(user, lesson.ID, ids[0]));
        must(subs.Subscribe(user, other.ID));
    }
    // u1's completion of another lesson's chapter, recorded while in this lesson.
    must(subs.CompleteChapter("u1", lesson.ID, otherIDs[0]));

    platform::log::Capture cap;
    must(subs.Abandon("u1", lesson.ID));
    auto s = must(subs.Get("u1", lesson.ID));
    EXPECT_EQ(s.Status, SubscriptionStatus::Untracked);
    EXPECT_THAT(s.CompletedChapterIDs, IsEmpty());
    EXPECT_THAT(idsOf("u1", lesson.ID), IsEmpty());
    // Filed under "Sails", this completion survives although it was reported through the abandoned
    // lesson.
    EXPECT_THAT(idsOf("u1", other.ID), ElementsAre(otherIDs[0]));
    EXPECT_THAT(idsOf("u2", lesson.ID), ElementsAre(ids[0]));
    EXPECT_EQ(status("u2", lesson.ID), SubscriptionStatus::InProgress);
    EXPECT_EQ(linesWithoutTime(cap),
              std::vector<std::string>{R"({"level":"INFO","msg":"lesson subscription abandoned","user_id":"u1",)"
                                       R"("user_name":"Ann","lesson_id":)" +
                                       std::to_string(lesson.ID) + R"(,"lesson_title":"Knots"})"});

    // Started again, the lesson begins from nothing.
    EXPECT_THAT(must(subs.Subscribe("u1", lesson.ID)).CompletedChapterIDs, IsEmpty());
}

}  // namespace
}  // namespace tamsel::services
