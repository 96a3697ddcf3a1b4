/*
 * Moves chapters between lessons and reads the outcome back from the stored rows, the subscription
 * service and the captured log. A lesson's chapters are recorded twice, as the LessonID of each
 * chapter row and as the id list in the lesson's order, and several tests let the two disagree to
 * pin down which one a move follows. Readers' progress is built up before a move and compared
 * after it. Time is advanced by hand, so the expected timestamps are exact.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/chapter.hpp"
#include "services/chapter_order.hpp"
#include "services/errors.hpp"
#include "services/subscription.hpp"
#include "fixture.hpp"
#include "must.hpp"

namespace tamsel::services {
namespace {

using namespace std::chrono_literals;
using testing::linesWithoutTime;
using testing::must;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class MoveTest : public testing::ServiceTest {
protected:
    MoveTest() {
        // Actors and readers need user rows: an actor without one breaks a foreign key, as the
        // roll-back test relies on. The name "Ada" comes back as actor_name in the logged line.
        for (std::string_view u : {"r1", "r2", "r3"}) must(users.Upsert(u, std::string(u) + "@example.com", "R"));
        must(users.Upsert("admin", "ada@example.com", "Ada"));
        source = lessonWithChapters("Source", 3, &s);  // chapters C1, C2, C3
        target = lessonWithChapters("Target", 1, &t);  // chapter C1
        third = lessonWithChapters("Third", 1, &x);
        // Creation happens at 09:30 and the moves from 10:30 on, so an edit time of 10:30 can only
        // have been written by the move.
        advance(1h);
    }

    // Decodes the order exactly as the lesson row stores it, so stale and repeated ids show up
    // here too.
    std::vector<std::int64_t> orderOf(std::int64_t lessonID) {
        return must(decodeChapterOrder(must(q.GetLesson(lessonID)).ChapterOrder));
    }
    // Replaces the order list alone; the chapter rows keep their lesson. That is how the tests get
    // orders that omit, repeat or misname chapters.
    void setOrder(std::int64_t lessonID, std::vector<std::int64_t> order) {
        must(lessons.Update(lessonID, "u1", LessonPatch{.ChapterOrder = std::move(order)}));
    }
    std::int64_t lessonOf(std::int64_t chapterID) { return must(q.GetChapter(chapterID)).LessonID; }
    SubscriptionStatus status(std::string_view user, std::int64_t lessonID) {
        return must(subs.Get(user, lessonID)).Status;
    }
    std::vector<std::int64_t> completedIn(std::string_view user, std::int64_t lessonID) {
        return must(subs.Get(user, lessonID)).CompletedChapterIDs;
    }
    std::optional<std::string> completedAt(std::string_view user, std::int64_t lessonID) {
        return must(q.GetLessonSubscription({.UserID = std::string(user), .LessonID = lessonID})).CompletedAt;
    }

    // Shares the base fixture's database and clock, which are constructed before this member, so
    // advance() also shifts the completion times it writes.
    SubscriptionService subs = NewSubscriptionService(db.pool(), db.queries(), clock);
    Lesson source, target, third;
    // Chapter ids in creation order, filled by the constructor: s[0] is C1 of the source, s[2] its
    // C3.
    std::vector<std::int64_t> s, t, x;
};

// Several cases pair a movable chapter with a bad id, so a move that handled ids one by one
// without undoing would show in the checks after the loop. Those run once for all cases, since
// none of them may alter anything.
TEST_F(MoveTest, RefusedMovesChangeNothing) {
    struct Case {
        std::string name;
        std::int64_t from;
        std::vector<std::int64_t> ids;
        std::int64_t to;
        const platform::Sentinel& want;
    };
    std::vector<Case> cases{
        {"same lesson", source.ID, {s[0]}, source.ID, ErrInvalidMove},
        {"no ids", source.ID, {}, target.ID, ErrInvalidMove},
        {"chapter of the target", source.ID, {s[0], t[0]}, target.ID, ErrNotFound},
        {"chapter of a third lesson", source.ID, {s[0], x[0]}, target.ID, ErrNotFound},
        {"no such chapter", source.ID, {9999, s[1]}, target.ID, ErrNotFound},
        {"no such source", 9999, {s[0]}, target.ID, ErrNotFound},
        {"no such target", source.ID, {s[0]}, 9999, ErrNotFound},
    };
    platform::log::Capture cap;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = chapters.MoveChaptersToLesson(c.from, c.ids, c.to, "admin");
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), c.want)) << r.error().message();
    }
    EXPECT_EQ(orderOf(source.ID), s);
    EXPECT_EQ(orderOf(target.ID), t);
    for (auto id : s) EXPECT_EQ(lessonOf(id), source.ID);
    EXPECT_THAT(linesWithoutTime(cap), IsEmpty());
}

// The check for equal lessons comes before any lookup of the chapter: one in another lesson, one
// already in the target and one that does not exist all give ErrInvalidMove, not ErrNotFound.
TEST_F(MoveTest, SingleMoveWithSameLessonIsInvalidWhereverTheChapterIs) {
    for (auto chapterID : {s[0], t[0], std::int64_t{9999}}) {
        auto r = chapters.MoveToLesson(target.ID, chapterID, target.ID, "admin");
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), ErrInvalidMove)) << r.error().message();
    }
}

TEST_F(MoveTest, MovedChaptersGoOnceInReadingOrderToTheEndOfTheTarget) {
    platform::log::Capture cap;
    // The request's own order and its duplicate do not count: {C3, C1, C3} arrives as C1, C3, the
    // sequence the source's order gives them, behind the chapter the target already had.
    std::vector<std::int64_t> ids{s[2], s[0], s[2]};
    must(chapters.MoveChaptersToLesson(source.ID, ids, target.ID, "admin"));

    EXPECT_THAT(orderOf(source.ID), ElementsAre(s[1]));
    EXPECT_THAT(orderOf(target.ID), ElementsAre(t[0], s[0], s[2]));
    for (auto id : {s[0], s[2]}) {
        auto row = must(q.GetChapter(id));
        EXPECT_EQ(row.LessonID, target.ID);
        EXPECT_EQ(row.LastEditedBy, "admin");
        EXPECT_EQ(row.LastEditedAt, "2024-05-01T10:30:00Z");
    }
    // Both lessons count as edited by the actor, as the order of each has changed.
    for (auto id : {source.ID, target.ID}) {
        auto row = must(q.GetLesson(id));
        EXPECT_EQ(row.LastEditedBy, "admin");
        EXPECT_EQ(row.LastEditedAt, "2024-05-01T10:30:00Z");
    }
    // One line covers the whole move, with ids and titles in the moved order and without the
    // duplicate.
    EXPECT_EQ(linesWithoutTime(cap),
              std::vector<std::string>{
                  R"({"level":"INFO","msg":"chapters moved to lesson","chapter_ids":[)" + std::to_string(s[0]) + "," +
                  std::to_string(s[2]) + R"(],"chapter_titles":["C1","C3"],"from_lesson_id":)" +
                  std::to_string(source.ID) + R"(,"from_lesson_title":"Source","to_lesson_id":)" +
                  std::to_string(target.ID) + R"(,"to_lesson_title":"Target","actor":"admin","actor_name":"Ada"})"});
}

TEST_F(MoveTest, ChaptersTheOrderDoesNotNameFollowInAscendingIds) {
    setOrder(source.ID, {s[1]});
    // The order names just C2, so C2 goes first. C1 and C3 are unknown to it and follow by id,
    // whatever their place in the request, which gives C2, C1, C3.
    must(chapters.MoveChaptersToLesson(source.ID, std::vector<std::int64_t>{s[2], s[0], s[1]}, target.ID, "admin"));
    EXPECT_THAT(orderOf(target.ID), ElementsAre(t[0], s[1], s[0], s[2]));
    EXPECT_THAT(orderOf(source.ID), IsEmpty());
}

TEST_F(MoveTest, IdRepeatedInTheSourceOrderIsRepeatedInTheTarget) {
    // Unlike a duplicate in the request, a duplicate in the stored order survives: both entries of
    // C1 leave the source and both reach the target, and the log lists the chapter twice.
    setOrder(source.ID, {s[0], s[1], s[0], s[2]});
    platform::log::Capture cap;
    must(chapters.MoveToLesson(source.ID, s[0], target.ID, "admin"));
    EXPECT_THAT(orderOf(source.ID), ElementsAre(s[1], s[2]));
    EXPECT_THAT(orderOf(target.ID), ElementsAre(t[0], s[0], s[0]));
    auto lines = linesWithoutTime(cap);
    // Must stop the test when it fails, because lines[0] is read below.
    ASSERT_EQ(lines.size(), 1u);
    auto list = std::to_string(s[0]);
    EXPECT_NE(lines[0].find(R"("chapter_ids":[)" + list + "," + list + R"(],"chapter_titles":["C1","C1"])"),
              std::string::npos)
        << lines[0];
}

TEST_F(MoveTest, MoveResetsCompletionsAndBringsBothLessonsSubscriptionsUpToDate) {
    // r1 finished the target; r2 completed C1 and C2 of the source but not C3;
    // r3 completed only C1 of the source.
    must(subs.Subscribe("r1", target.ID));
    must(subs.CompleteChapter("r1", target.ID, t[0]));
    must(subs.Subscribe("r2", source.ID));
    must(subs.CompleteChapter("r2", source.ID, s[0]));
    must(subs.CompleteChapter("r2", source.ID, s[1]));
    must(subs.Subscribe("r3", source.ID));
    must(subs.CompleteChapter("r3", source.ID, s[0]));
    ASSERT_EQ(status("r1", target.ID), SubscriptionStatus::Completed);

    // Sets the move's time, 10:35, apart from the 10:30 at which the readers completed their
    // chapters.
    advance(5min);
    must(chapters.MoveToLesson(source.ID, s[2], target.ID, "admin"));

    // r1 keeps the completion of the target's own chapter, but the arrival of C3 reopens the
    // lesson.
    EXPECT_EQ(status("r1", target.ID), SubscriptionStatus::InProgress);
    EXPECT_THAT(completedIn("r1", target.ID), ElementsAre(t[0]));
    // With C3 gone, r2 has completed all that is left, so the move itself finishes the lesson and
    // stamps its own time. r3 still lacks C2.
    EXPECT_EQ(status("r2", source.ID), SubscriptionStatus::Completed);
    EXPECT_EQ(completedAt("r2", source.ID), "2024-05-01T10:35:00Z");
    EXPECT_EQ(status("r3", source.ID), SubscriptionStatus::InProgress);

    // A completion of a moved chapter is gone, in either lesson.
    must(subs.Subscribe("r3", target.ID));
    must(subs.CompleteChapter("r3", target.ID, t[0]));
    advance(1min);
    // C1 was completed by r2 and r3 while in the source. The move deletes those completions
    // instead of carrying them over, and r3's completion of the target's first chapter stays.
    must(chapters.MoveToLesson(source.ID, s[0], target.ID, "admin"));
    EXPECT_THAT(completedIn("r3", source.ID), IsEmpty());
    EXPECT_THAT(completedIn("r3", target.ID), ElementsAre(t[0]));
    EXPECT_THAT(completedIn("r2", target.ID), IsEmpty());
}

TEST_F(MoveTest, MovingEveryChapterLeavesTheSourcesSubscriptionsAsTheyWere) {
    must(subs.Subscribe("r1", source.ID));
    must(subs.Subscribe("r2", source.ID));
    // C3 is last in the order, so r2 has finished the lesson before the move. An emptied lesson is
    // not evaluated again: r2 stays Completed although the completion itself is deleted with the
    // move.
    must(subs.CompleteChapter("r2", source.ID, s[2]));
    must(chapters.MoveChaptersToLesson(source.ID, s, target.ID, "admin"));

    EXPECT_THAT(orderOf(source.ID), IsEmpty());
    EXPECT_EQ(status("r1", source.ID), SubscriptionStatus::InProgress);
    EXPECT_EQ(status("r2", source.ID), SubscriptionStatus::Completed);
}

TEST_F(MoveTest, StaleIdsLeftInTheSourceOrderDoNotCompleteItsReaders) {
    // The order still names chapters after the move, but none is left in the
    // lesson: nobody has finished a lesson without chapters.
    setOrder(source.ID, {s[0], s[1], 9999, x[0]});
    must(subs.Subscribe("r1", source.ID));
    // C3 is missing from the order but its row belongs to the source, so it has to be moved as
    // well before the lesson is really empty.
    must(chapters.MoveChaptersToLesson(source.ID, std::vector<std::int64_t>{s[0], s[1], s[2]}, target.ID, "admin"));

    // A move strikes out the ids it moved and leaves other entries alone, even those that name no
    // chapter of this lesson.
    EXPECT_THAT(orderOf(source.ID), ElementsAre(9999, x[0]));
    EXPECT_EQ(status("r1", source.ID), SubscriptionStatus::InProgress);
}

TEST_F(MoveTest, ChapterRowsLeftOutsideAnEmptiedOrderStillCompleteTheirReaders) {
    // C3 stays in the lesson although the order no longer names it.
    setOrder(source.ID, {s[0], s[1]});
    must(subs.Subscribe("r1", source.ID));
    // C3 is not the last chapter of the order, so this does not finish the lesson yet. After the
    // move it is the one chapter row left, and r1 has completed it.
    must(subs.CompleteChapter("r1", source.ID, s[2]));
    must(chapters.MoveChaptersToLesson(source.ID, std::vector<std::int64_t>{s[0], s[1]}, target.ID, "admin"));

    EXPECT_THAT(orderOf(source.ID), IsEmpty());
    EXPECT_EQ(status("r1", source.ID), SubscriptionStatus::Completed);
}

TEST_F(MoveTest, FailureHalfWayRollsEverythingBack) {
    must(subs.Subscribe("r1", source.ID));
    // Gives the roll-back something to restore: moving C1 would delete this completion.
    must(subs.CompleteChapter("r1", source.ID, s[0]));
    platform::log::Capture cap;
    // The actor has no user row, so the first chapter update breaks the foreign key.
    auto r = chapters.MoveChaptersToLesson(source.ID, std::vector<std::int64_t>{s[0], s[1]}, target.ID, "ghost");
    ASSERT_FALSE(r);
    // The prefix shows that the move passed its checks and failed while writing, so the unchanged
    // state below comes from the roll-back.
    EXPECT_TRUE(r.error().message().starts_with("move chapter: ")) << r.error().message();
    EXPECT_EQ(orderOf(source.ID), s);
    EXPECT_EQ(orderOf(target.ID), t);
    EXPECT_EQ(lessonOf(s[0]), source.ID);
    EXPECT_THAT(completedIn("r1", source.ID), ElementsAre(s[0]));
    EXPECT_THAT(linesWithoutTime(cap), IsEmpty());
}

}  // namespace
}  // namespace tamsel::services
