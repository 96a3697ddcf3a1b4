/*
 * Exercises the chapter operations around the lesson's stored order, a list of ids that may name
 * strangers, repeat a chapter or leave one out. Listing, outline and pane resolve that list into
 * chapters, while creating, moving and deleting rewrite it, so many tests set an order, act, and
 * compare what is stored or listed afterwards. Further tests cover the text version, a writer
 * between the two reads of a pane, edits based on an old version, and image cleanup. Where logging
 * is checked, the capture starts after the setup, and the clock is moved by hand wherever an edit
 * time or an image's age matters.
 */
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "fixture.hpp"
#include "services/edit_version.hpp"

namespace tamsel::services::testing {
namespace {

using Ids = std::vector<std::int64_t>;

class ChapterServiceTest : public ServiceTest {
protected:
    // Writes the order through the lesson service, which accepts ids that do not belong to the
    // lesson; the tests rely on that. The ASSERT ends only this helper, so the calling test goes
    // on after a failure.
    void setOrder(std::int64_t lessonID, Ids order) {
        ASSERT_TRUE(lessons.Update(lessonID, "u1", {.ChapterOrder = std::move(order)}));
    }
    // Returns the order as stored, strangers and repeats included, whereas listed() returns the
    // ids after the service has resolved it.
    Ids storedOrder(std::int64_t lessonID) { return lessons.Get(lessonID, Viewer{true, true, {}})->ChapterOrder; }
    Ids listed(std::int64_t lessonID) {
        auto list = chapters.ListByLesson(lessonID);
        // An EXPECT, because gtest's ASSERT macros return without a value and so need a void
        // function.
        EXPECT_TRUE(list) << list.error().message();
        Ids out;
        for (const auto& c : *list) out.push_back(c.ID);
        return out;
    }
};

TEST_F(ChapterServiceTest, ListFollowsTheOrderSkipsStrangersRepeatsAndAppendsUnnamed) {
    Ids a, b;
    auto lesson = lessonWithChapters("A", 3, &a);
    lessonWithChapters("B", 1, &b);
    setOrder(lesson.ID, {a[2], b[0], a[0], a[2], 987654});
    // Traced through the order: a[2] is taken, b[0] belongs to another lesson and is skipped, a[0]
    // and the second a[2] are taken, 987654 does not exist, and a[1], which the order never names,
    // goes to the end.
    EXPECT_EQ(listed(lesson.ID), (Ids{a[2], a[0], a[2], a[1]}));

    // With an empty order every chapter counts as unnamed, and they come in the order they were
    // created.
    setOrder(lesson.ID, {});
    EXPECT_EQ(listed(lesson.ID), (Ids{a[0], a[1], a[2]}));
    EXPECT_TRUE(is(chapters.ListByLesson(987654).error(), ErrNotFound));
}

TEST_F(ChapterServiceTest, EveryListedChapterIsWholeAlsoWhereTheOrderRepeatsIt) {
    Ids a;
    auto lesson = lessonWithChapters("A", 3, &a);
    setOrder(lesson.ID, {a[1], a[0], a[1], a[1]});
    auto list = chapters.ListByLesson(lesson.ID);
    ASSERT_TRUE(list) << list.error().message();
    // Four entries in the order plus a[2], which it does not name.
    ASSERT_EQ(list->size(), 5U);
    // Compares every entry with a separate read, repeats included. Code that moved a chapter out
    // of its result at the first mention would leave the later mentions blank and fail here.
    for (const auto& c : *list) {
        auto one = chapters.Get(lesson.ID, c.ID);
        ASSERT_TRUE(one) << c.ID;
        EXPECT_EQ(c.Title, one->Title) << c.ID;
        EXPECT_EQ(c.Body, one->Body) << c.ID;
        EXPECT_EQ(c.LastEditedBy, one->LastEditedBy) << c.ID;
        EXPECT_EQ(c.LessonID, lesson.ID) << c.ID;
    }
}

TEST_F(ChapterServiceTest, OutlineIsTheListsIdsAndTitlesAndBodyReadsOneChapterOfTheLessonSilently) {
    Ids a, b;
    auto lesson = lessonWithChapters("A", 3, &a);
    auto other = lessonWithChapters("B", 1, &b);
    setOrder(lesson.ID, {a[2], b[0], a[0], a[2], 987654});
    ASSERT_TRUE(chapters.Update(lesson.ID, a[1], "u1", "Renamed <b>", std::nullopt));
    // Outline works from a lesson already read, so this read has to follow setOrder to carry the
    // new order.
    auto read = lessons.Get(lesson.ID, Viewer{true, true, {}});
    ASSERT_TRUE(read);

    // Started after the update above, whose own log line would otherwise spoil the check for
    // silence at the end.
    platform::log::Capture cap;
    auto full = chapters.ListByLesson(lesson.ID);
    auto outline = chapters.Outline(*read);
    ASSERT_TRUE(full && outline) << (outline ? "" : outline.error().message());
    ASSERT_EQ(outline->size(), full->size());
    for (std::size_t i = 0; i < full->size(); ++i) {
        EXPECT_EQ((*outline)[i].ID, (*full)[i].ID) << i;
        EXPECT_EQ((*outline)[i].LessonID, lesson.ID) << i;
        EXPECT_EQ((*outline)[i].Title, (*full)[i].Title) << i;
        // The outline leaves the text out, so a caller that needs it has to ask Body or
        // ListByLesson.
        EXPECT_EQ((*outline)[i].Body, "") << i;
    }

    EXPECT_EQ(chapters.Body(lesson.ID, a[1]).value_or("?"), "body 2");
    // Three ways to miss: a chapter of another lesson, an id that does not exist, and a real
    // chapter asked for through the wrong lesson.
    for (auto [lessonID, chapterID] : {std::pair{lesson.ID, b[0]}, {lesson.ID, std::int64_t{987654}}, {other.ID, a[0]}})
        EXPECT_TRUE(is(chapters.Body(lessonID, chapterID).error(), ErrNotFound)) << chapterID;
    EXPECT_TRUE(cap.lines().empty());
}

// A chapter's text version names its body as it stands: whatever writes the
// row, through the service or beside it (an operator's SQL), a changed body
// gets a number never given before, and nothing else changes the number. A
// page kept under an old number would otherwise be shown for a new text.
TEST_F(ChapterServiceTest, TheTextVersionIsNewAtEveryChangeOfTheBodyByAnyWriterAndAtNothingElse) {
    Ids a, b;
    auto lesson = lessonWithChapters("A", 2, &a);
    auto other = lessonWithChapters("B", 1, &b);
    // Gives -1 when the read fails, after recording the failure, so the caller can go on
    // comparing.
    auto version = [&](std::int64_t lessonID, std::int64_t chapterID) {
        auto v = chapters.TextVersion(lessonID, chapterID);
        EXPECT_TRUE(v) << v.error().message();
        return v.value_or(-1);
    };
    // Goes straight to the database, past the chapter service. A version counted only in service
    // code would miss these writes.
    auto sql = [&](const std::string& statement) {
        auto r = db.pool().Exec(statement, {});
        EXPECT_TRUE(r) << statement << ": " << (r ? "" : r.error().message());
    };
    const std::string row = " WHERE id = " + std::to_string(a[0]);
    struct Case {
        const char* write;
        std::function<void()> run;
        bool changesText;
    };
    // The cases run in this order on one chapter, each starting from what the one before left.
    // Setting body = body touches the row without altering the text, so it is the changed value
    // that counts, not the write. The last case changes a[1] while a[0] is the one being watched.
    const std::vector<Case> cases = {
        {"body through the service", [&] { ASSERT_TRUE(chapters.Update(lesson.ID, a[0], "u1", std::nullopt, "new")); },
         true},
        {"title through the service",
         [&] { ASSERT_TRUE(chapters.Update(lesson.ID, a[0], "u1", "Retitled", std::nullopt)); }, false},
        {"body through SQL", [&] { sql("UPDATE chapters SET body = 'by hand'" + row); }, true},
        {"the same body again through SQL", [&] { sql("UPDATE chapters SET body = body" + row); }, false},
        {"title and edit time through SQL", [&] { sql("UPDATE chapters SET title = 'T', last_edited_at = 'x'" + row); },
         false},
        {"another chapter's body", [&] { sql("UPDATE chapters SET body = 'x' WHERE id = " + std::to_string(a[1])); },
         false},
    };
    // Holds the versions handed out so far. Starting with three distinct numbers from two lessons
    // shows that the numbering is shared across chapters, not counted per chapter.
    std::set<std::int64_t> given = {version(lesson.ID, a[0]), version(lesson.ID, a[1]), version(other.ID, b[0])};
    EXPECT_EQ(given.size(), 3u) << "chapters share a version";
    for (const auto& c : cases) {
        const auto before = version(lesson.ID, a[0]);
        c.run();
        const auto after = version(lesson.ID, a[0]);
        if (!c.changesText) {
            EXPECT_EQ(after, before) << c.write;
            continue;
        }
        // insert reports false for a number already in the set, so the new version is checked
        // against all recorded ones and not just the one before.
        EXPECT_TRUE(given.insert(after).second) << c.write << ": " << after << " was given before";
        // Text returns version and body together, and both must match what the separate calls say,
        // or a page could be stored under the wrong number.
        auto text = chapters.Text(lesson.ID, a[0]);
        ASSERT_TRUE(text) << c.write;
        EXPECT_EQ(text->Version, after) << c.write;
        EXPECT_EQ(text->Body, chapters.Body(lesson.ID, a[0]).value_or("?")) << c.write;
    }
    // The last case gave a[1] a new body and so a new number that the loop did not record. It has
    // to be in the set before the new chapter's number is checked against it.
    given.insert(version(lesson.ID, a[1]));

    // A chapter moved to another lesson keeps its text's number there; a
    // chapter made after one was deleted gets a number of its own.
    const auto moving = version(lesson.ID, a[1]);
    ASSERT_TRUE(chapters.MoveToLesson(lesson.ID, a[1], other.ID, "u1"));
    // The move changes the lesson but not the text, so the number stays the same.
    EXPECT_EQ(version(other.ID, a[1]), moving);
    ASSERT_TRUE(chapters.Delete(lesson.ID, a[0], "u1"));
    auto made = chapters.Create(lesson.ID, "u1", "Fresh", "fresh");
    ASSERT_TRUE(made);
    // The deleted chapter's numbers are still in the set, so reusing one of them for the new
    // chapter would be caught.
    EXPECT_TRUE(given.insert(version(lesson.ID, made->ID)).second);

    // By now a[0] is deleted, a[1] lives in the other lesson, and the new chapter was never there,
    // so none of the three pairs may resolve.
    for (auto [lessonID, chapterID] : {std::pair{lesson.ID, a[0]}, {lesson.ID, a[1]}, {other.ID, made->ID}}) {
        EXPECT_TRUE(is(chapters.TextVersion(lessonID, chapterID).error(), ErrNotFound)) << chapterID;
        EXPECT_TRUE(is(chapters.Text(lessonID, chapterID).error(), ErrNotFound)) << chapterID;
    }
}

TEST_F(ChapterServiceTest, ThePaneShowsTheAskedChapterListedElseTheFirstAndNoneForAnEmptyLesson) {
    Ids a, b;
    auto lesson = lessonWithChapters("A", 3, &a);
    lessonWithChapters("B", 1, &b);
    auto empty = lessonWithChapters("E", 0);
    // Puts a[2] first so that "first in the order" and "lowest id" give different answers.
    setOrder(lesson.ID, {a[2], a[0], a[1]});
    struct Case {
        std::int64_t lessonID;
        std::optional<std::int64_t> active;
        std::optional<std::int64_t> shown;
    };
    for (auto [lessonID, active, shown] : {
             Case{lesson.ID, a[1], a[1]},
             {lesson.ID, std::nullopt, a[2]},  // first in reading order, not by id
             {lesson.ID, b[0], a[2]},          // another lesson's chapter is not opened here
             {lesson.ID, 987654, a[2]},
             {empty.ID, std::nullopt, std::nullopt},
             {empty.ID, a[0], std::nullopt},
         }) {
        SCOPED_TRACE(::testing::Message() << "lesson " << lessonID << " active " << active.value_or(0));
        auto pane = chapters.Pane(lessonID, active);
        ASSERT_TRUE(pane) << pane.error().message();
        Ids outline;
        for (const auto& c : pane->outline) outline.push_back(c.ID);
        // The outline beside the chapter must be the same resolved list that ListByLesson gives.
        EXPECT_EQ(outline, listed(lessonID));
        ASSERT_EQ(pane->shown.has_value(), shown.has_value());
        // An empty lesson has no chapter to compare, whatever was asked for.
        if (!shown) continue;
        EXPECT_EQ(pane->shown->ID, *shown);
        EXPECT_EQ(pane->shown->Body, chapters.Body(lessonID, *shown).value_or("?"));  // read whole
    }
    // A lesson that does not exist is an error, unlike an empty one, which gives a pane with
    // nothing shown.
    EXPECT_TRUE(is(chapters.Pane(987654, std::nullopt).error(), ErrNotFound));
}

// A writer that takes the chapter away between the two reads of the pane: the
// pane still agrees with itself, and the next one sees the write.
TEST_F(ChapterServiceTest, AWriterBetweenThePanesReadsNeitherHidesItsChapterNorTearsIt) {
    struct Case {
        const char* name;
        bool asked;  // the chapter taken away is asked for, else it is the first one
        // Removes chapterID from lessonID; other is where the moving cases put it, and the
        // deleting cases ignore it.
        std::function<platform::Result<void>(std::int64_t lessonID, std::int64_t chapterID, std::int64_t other)> take;
    };
    const Case cases[] = {
        {"delete the asked one", true,
         [&](auto lessonID, auto chapterID, auto) { return chapters.Delete(lessonID, chapterID, "u1"); }},
        {"delete the first one", false,
         [&](auto lessonID, auto chapterID, auto) { return chapters.Delete(lessonID, chapterID, "u1"); }},
        {"move the asked one away", true,
         [&](auto lessonID, auto chapterID, auto other) {
             return chapters.MoveChaptersToLesson(lessonID, std::span(&chapterID, 1), other, "u1");
         }},
        {"move the first one away", false,
         [&](auto lessonID, auto chapterID, auto other) {
             return chapters.MoveChaptersToLesson(lessonID, std::span(&chapterID, 1), other, "u1");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh lessons for each case, since the case before has taken a chapter out of its own.
        Ids a;
        auto lesson = lessonWithChapters("A", 3, &a);
        auto other = lessonWithChapters("B", 0);
        // Without a chapter asked for, the pane shows the first in the order, which is a[0] here,
        // so that is the one to take away.
        const std::int64_t taken = c.asked ? a[1] : a[0];
        const std::optional<std::int64_t> active = c.asked ? std::optional(a[1]) : std::nullopt;

        int writes = 0;
        // The hook runs inside Pane, after the outline is read and before the shown chapter is,
        // which puts the write exactly between the two.
        chapters.afterPaneOutline([&] {
            // Counts each run of the hook but writes only on the first. The check for 1 below
            // therefore also proves that Pane did not start its reads over.
            if (writes++ > 0) return;
            // This thread holds the pane's snapshot: the writer is another one.
            std::thread writer([&] { EXPECT_TRUE(c.take(lesson.ID, taken, other.ID)); });
            // Joining inside the hook makes sure the write is finished before Pane goes on to its
            // second read.
            writer.join();
        });
        auto pane = chapters.Pane(lesson.ID, active);
        // The hook refers to locals of this loop pass, so it must be gone before they are, and the
        // second Pane below must run without it.
        chapters.afterPaneOutline(nullptr);
        ASSERT_EQ(writes, 1);
        ASSERT_TRUE(pane) << pane.error().message();
        ASSERT_TRUE(pane->shown);
        // The pane still holds the chapter that is gone by now, together with an outline of all
        // three: both reads come from one snapshot.
        EXPECT_EQ(pane->shown->ID, taken);
        EXPECT_EQ(pane->shown->LessonID, lesson.ID);
        EXPECT_EQ(pane->outline.size(), 3U);

        // A new pane takes a new snapshot. If a[1] was asked for, it is no longer listed and the
        // pane falls back to a[0]; if a[0] was first, a[1] takes its place.
        auto after = chapters.Pane(lesson.ID, active);
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(after->outline.size(), 2U);
        ASSERT_TRUE(after->shown);
        EXPECT_NE(after->shown->ID, taken);
        // The write also dropped the id from the stored order, not just from the list made out of
        // it.
        EXPECT_EQ(storedOrder(lesson.ID).size(), 2U);
    }
}

TEST_F(ChapterServiceTest, CreateAppendsToTheOrderAndReopensCompletedReaders) {
    Ids ids;
    auto lesson = lessonWithChapters("A", 2, &ids);
    // Reversed on purpose: the new id must be added behind this order, not trigger a sort by id.
    setOrder(lesson.ID, {ids[1], ids[0]});
    // Builds a finished reader directly in the tables, subscribed and then completed. The new
    // chapter must clear CompletedAt, since there is something unread again.
    ASSERT_TRUE(
        q.CreateLessonSubscription({.UserID = "u1", .LessonID = lesson.ID, .SubscribedAt = "2024-01-01T00:00:00Z"}));
    ASSERT_TRUE(
        q.CompleteLessonSubscription({.CompletedAt = "2024-01-02T00:00:00Z", .UserID = "u1", .LessonID = lesson.ID}));
    ASSERT_TRUE(users.Upsert("u2", "bob@example.com", "Bob"));
    // Moves the clock on so that the edit time checked below can only come from this Create and
    // not from the setup.
    advance(std::chrono::minutes(1));

    platform::log::Capture cap;
    auto c = chapters.Create(lesson.ID, "u2", "Third", "");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(storedOrder(lesson.ID), (Ids{ids[1], ids[0], c->ID}));
    auto stamped = q.GetLesson(lesson.ID);
    // Adding a chapter counts as an edit of the lesson, so both the editor and the time are those
    // of the chapter's creator.
    EXPECT_EQ(stamped->LastEditedBy, "u2");
    EXPECT_EQ(stamped->LastEditedAt, platform::formatRFC3339(*now));
    EXPECT_FALSE(q.GetLessonSubscription({.UserID = "u1", .LessonID = lesson.ID})->CompletedAt.has_value());
    EXPECT_EQ(
        linesWithoutTime(cap),
        std::vector<std::string>{R"({"level":"INFO","msg":"chapter created","lesson_id":)" + std::to_string(lesson.ID) +
                                 R"(,"lesson_title":"A","chapter_id":)" + std::to_string(c->ID) +
                                 R"(,"chapter_title":"Third","actor":"u2","actor_name":"Bob"})"});

    EXPECT_TRUE(is(chapters.Create(999, "u1", "x", "").error(), ErrNotFound));
}

TEST_F(ChapterServiceTest, MoveSwapsNeighboursAndStampsTheLesson) {
    Ids ids;
    auto lesson = lessonWithChapters("A", 3, &ids);
    ASSERT_TRUE(users.Upsert("u2", "bob@example.com", "Bob"));
    advance(std::chrono::minutes(1));

    platform::log::Capture cap;
    // Starting from ids 0, 1, 2, moving the first one down swaps it with its neighbour: 1, 0, 2.
    ASSERT_TRUE(chapters.Move(lesson.ID, ids[0], "u2", parseMoveDirection("down")));
    EXPECT_EQ(storedOrder(lesson.ID), (Ids{ids[1], ids[0], ids[2]}));
    EXPECT_EQ(q.GetLesson(lesson.ID)->LastEditedBy, "u2");
    EXPECT_EQ(
        linesWithoutTime(cap),
        std::vector<std::string>{R"({"level":"INFO","msg":"chapter moved","lesson_id":)" + std::to_string(lesson.ID) +
                                 R"(,"lesson_title":"A","chapter_id":)" + std::to_string(ids[0]) +
                                 R"(,"chapter_title":"C1","actor":"u2","actor_name":"Bob","direction":"down"})"});

    // Only exactly "down" moves down; anything else moves up.
    ASSERT_TRUE(chapters.Move(lesson.ID, ids[2], "u1", parseMoveDirection("DOWN")));
    // Each call builds on the result before it: from 1, 0, 2 the upper-case word moves chapter 2
    // up to 1, 2, 0, and the next call moves it up again to 2, 1, 0.
    EXPECT_EQ(storedOrder(lesson.ID), (Ids{ids[1], ids[2], ids[0]}));
    ASSERT_TRUE(chapters.Move(lesson.ID, ids[2], "u1", parseMoveDirection("")));
    EXPECT_EQ(storedOrder(lesson.ID), (Ids{ids[2], ids[1], ids[0]}));
}

TEST_F(ChapterServiceTest, MoveAtAnEdgeChangesNothingAndLogsNothing) {
    Ids ids;
    auto lesson = lessonWithChapters("A", 2, &ids);
    // A copy of the whole row, kept to show that neither the order nor the edit time is written.
    auto before = *q.GetLesson(lesson.ID);
    advance(std::chrono::minutes(1));

    platform::log::Capture cap;
    // There is no neighbour to swap with, which counts as success, so a caller need not check for
    // the edges first.
    EXPECT_TRUE(chapters.Move(lesson.ID, ids[0], "u1", parseMoveDirection("up")));
    EXPECT_TRUE(chapters.Move(lesson.ID, ids[1], "u1", parseMoveDirection("down")));
    EXPECT_TRUE(cap.lines().empty());
    auto after = *q.GetLesson(lesson.ID);
    EXPECT_EQ(after.ChapterOrder, before.ChapterOrder);
    EXPECT_EQ(after.LastEditedAt, before.LastEditedAt);
}

TEST_F(ChapterServiceTest, MoveOfAChapterTheOrderDoesNotNameIsNotFound) {
    Ids ids;
    auto lesson = lessonWithChapters("A", 2, &ids);
    setOrder(lesson.ID, {ids[0]});
    // The listing still shows ids[1], because unnamed chapters are appended. Move works on the
    // stored order alone and has no position for it there.
    EXPECT_EQ(listed(lesson.ID), (Ids{ids[0], ids[1]}));
    EXPECT_TRUE(is(chapters.Move(lesson.ID, ids[1], "u1", parseMoveDirection("up")).error(), ErrNotFound));
}

TEST_F(ChapterServiceTest, AnUndecodableOrderFailsEveryOrderOperation) {
    Ids ids;
    auto lesson = lessonWithChapters("A", 1, &ids);
    auto row = *q.GetLesson(lesson.ID);
    // Writes the row through the query layer, since setOrder takes a list of ids and could not
    // produce this broken JSON. The other columns are set as well because the query replaces them
    // together.
    ASSERT_TRUE(q.UpdateLesson({.Title = row.Title,
                                .Prolog = row.Prolog,
                                .IsPublic = 0,
                                .IsPublished = 0,
                                .ChapterOrder = "[1,",
                                .LastEditedBy = "u1",
                                .LastEditedAt = row.LastEditedAt,
                                .ID = lesson.ID}));
    // All four operations run before the first message is checked. Each must stop at decoding
    // rather than treat the broken order as empty, which would let Create or Delete overwrite it.
    for (const auto& msg :
         {errorText(chapters.ListByLesson(lesson.ID)), errorText(chapters.Create(lesson.ID, "u1", "x", "")),
          errorText(chapters.Delete(lesson.ID, ids[0], "u1")),
          errorText(chapters.Move(lesson.ID, ids[0], "u1", parseMoveDirection("up")))})
        EXPECT_TRUE(msg.starts_with("decode chapter order: ")) << msg;
    // Delete has failed above, so the chapter's row must still be there.
    EXPECT_TRUE(q.GetChapter(ids[0]));
}

TEST_F(ChapterServiceTest, ChaptersOfAnotherLessonAreNotFound) {
    Ids a, b;
    auto lesson = lessonWithChapters("A", 1, &a);
    lessonWithChapters("B", 1, &b);
    platform::log::Capture cap;
    EXPECT_TRUE(is(chapters.Get(lesson.ID, b[0]).error(), ErrNotFound));
    // The chapter exists, but the lesson it is addressed through is not its own; the id alone must
    // not be enough to read or change it.
    EXPECT_TRUE(is(chapters.Update(lesson.ID, b[0], "u1", "t", std::nullopt).error(), ErrNotFound));
    EXPECT_TRUE(is(chapters.Delete(lesson.ID, b[0], "u1").error(), ErrNotFound));
    EXPECT_TRUE(is(chapters.Get(lesson.ID, 5555).error(), ErrNotFound));
    EXPECT_TRUE(cap.lines().empty());
    // Looks past the service to make sure the refused Delete did not remove the row.
    EXPECT_TRUE(q.GetChapter(b[0]));
}

TEST_F(ChapterServiceTest, GetLogsTheReadWithoutAUser) {
    Ids ids;
    auto lesson = lessonWithChapters("A", 1, &ids);
    platform::log::Capture cap;
    // Get takes no user, so its log line ends after the chapter and has no actor fields, unlike
    // those of the writing calls.
    auto c = chapters.Get(lesson.ID, ids[0]);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Body, "body 1");
    EXPECT_EQ(linesWithoutTime(cap),
              std::vector<std::string>{R"({"level":"INFO","msg":"chapter accessed","lesson_id":)" +
                                       std::to_string(lesson.ID) + R"(,"lesson_title":"A","chapter_id":)" +
                                       std::to_string(ids[0]) + R"(,"chapter_title":"C1"})"});
}

TEST_F(ChapterServiceTest, UpdateWritesOnlyRealChangesAndSweepsImagesOnBodyChange) {
    Ids ids;
    auto lesson = lessonWithChapters("A", 1, &ids);
    // No chapter text mentions this image, so it is an orphan from the start and only the timing
    // of the sweep decides when it goes.
    auto img = images.Upload(ids[0], "u1", "GIF87a..");
    ASSERT_TRUE(img);

    platform::log::Capture cap;
    using Edit = std::pair<std::optional<std::string_view>, std::optional<std::string_view>>;
    // Two kinds of edit that change nothing: no values at all, and values equal to what is stored.
    // Both succeed with changed false and must not log.
    for (const auto& [title, body] : std::vector<Edit>{{std::nullopt, std::nullopt}, {"C1", "body 1"}}) {
        auto u = chapters.Update(lesson.ID, ids[0], "u1", title, body);
        ASSERT_TRUE(u);
        EXPECT_FALSE(u->changed);
    }
    EXPECT_TRUE(cap.lines().empty());

    // A title change leaves the (unreferenced) image alone.
    advance(std::chrono::minutes(1));
    auto t = chapters.Update(lesson.ID, ids[0], "u1", "Renamed", std::nullopt);
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->changed);
    EXPECT_EQ(t->value.LastEditedAt, *now);
    EXPECT_EQ(filesIn(imgDir()), std::vector<std::string>{img->ID});

    // The image was uploaded a minute ago: a body change keeps it for a day.
    auto b = chapters.Update(lesson.ID, ids[0], "u1", std::nullopt, "no pictures");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->value.Title, "Renamed");
    EXPECT_EQ(filesIn(imgDir()), std::vector<std::string>{img->ID});
    // Together with the minute before, the image is now more than a day old. Age alone removes
    // nothing, though: it takes the body change below, with a text that differs from the stored
    // one, to start the sweep.
    advance(std::chrono::hours(25));
    ASSERT_TRUE(chapters.Update(lesson.ID, ids[0], "u1", std::nullopt, "still no pictures"));
    EXPECT_TRUE(filesIn(imgDir()).empty());
    auto lines = linesWithoutTime(cap);
    // Three real updates and one sweep. The deleted image is logged before the update that caused
    // it, hence its place at index 2.
    ASSERT_EQ(lines.size(), 4u);
    // Every expected update line carries the new title, the renaming one included, so the title is
    // logged as it stands after the write.
    const std::string tail = R"(,"lesson_title":"A","chapter_id":)" + std::to_string(ids[0]) +
                             R"(,"chapter_title":"Renamed","actor":"u1","actor_name":"Ann"})";
    const std::string updated =
        R"({"level":"INFO","msg":"chapter updated","lesson_id":)" + std::to_string(lesson.ID) + tail;
    EXPECT_EQ(lines[0], updated);
    EXPECT_EQ(lines[1], updated);
    EXPECT_EQ(lines[2], R"({"level":"INFO","msg":"orphaned image deleted","image_id":")" + img->ID +
                            R"(","chapter_id":)" + std::to_string(ids[0]) + R"(,"chapter_title":"Renamed"})");
    EXPECT_EQ(lines[3], updated);
}

TEST_F(ChapterServiceTest, UpdateBasedOnAnOlderVersionIsRefusedAndWritesNothing) {
    Ids ids;
    auto lesson = lessonWithChapters("A", 1, &ids);
    // The version is worked out from title and body, so a test can name the one an editor loaded
    // without reading the chapter. The first update is based on it and passes, which makes it out
    // of date for the loop below.
    auto loaded = chapterVersion("C1", "body 1");
    auto first = chapters.Update(lesson.ID, ids[0], "u1", "C1", "first", loaded);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(chapterVersion(first->value), chapterVersion("C1", "first"));

    platform::log::Capture cap;
    // A version that was once right and text that never was one get the same conflict; a version
    // that does not match is not taken as a missing one.
    for (auto basedOn : {loaded, std::string(""), std::string("not a version")}) {
        auto stale = chapters.Update(lesson.ID, ids[0], "u1", "C1", "second", basedOn);
        ASSERT_FALSE(stale);
        EXPECT_TRUE(is(stale.error(), ErrConflict)) << stale.error().message();
    }
    EXPECT_TRUE(cap.lines().empty());
    // Read back to show that none of the refused edits reached the row.
    auto stored = chapters.Get(lesson.ID, ids[0]);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Body, "first");

    // Callers without a version (the REST API) keep their own rules.
    ASSERT_TRUE(chapters.Update(lesson.ID, ids[0], "u1", std::nullopt, "third"));
    // The update without a version has just stored "third", so a version made from that text is
    // current again and is accepted.
    EXPECT_TRUE(chapters.Update(lesson.ID, ids[0], "u1", std::nullopt, "fourth", chapterVersion("C1", "third")));
}

TEST_F(ChapterServiceTest, DeleteDropsEveryMentionAndTheImageFiles) {
    Ids ids;
    auto lesson = lessonWithChapters("A", 2, &ids);
    // Names ids[0] twice, so removing only the first mention would leave a dead id in the order.
    setOrder(lesson.ID, {ids[0], ids[1], ids[0]});
    auto kept = images.Upload(ids[1], "u1", "GIF87a..");
    auto gone = images.Upload(ids[0], "u1", "GIF87a..");
    auto missing = images.Upload(ids[0], "u1", "GIF87a..");
    ASSERT_TRUE(kept && gone && missing);
    // Removes one image file by hand. Delete must get past the gap, still remove the other file,
    // and log nothing about it.
    std::filesystem::remove(imgDir() + "/" + missing->ID);

    platform::log::Capture cap;
    ASSERT_TRUE(chapters.Delete(lesson.ID, ids[0], "u1"));
    EXPECT_EQ(storedOrder(lesson.ID), Ids{ids[1]});
    // The image of the other chapter stays, so the cleanup is bound to the deleted chapter and not
    // to the whole directory.
    EXPECT_EQ(filesIn(imgDir()), std::vector<std::string>{kept->ID});
    EXPECT_TRUE(is(q.GetChapter(ids[0]).error(), dbgen::ErrNoRows));
    EXPECT_EQ(
        linesWithoutTime(cap),
        std::vector<std::string>{R"({"level":"INFO","msg":"chapter deleted","lesson_id":)" + std::to_string(lesson.ID) +
                                 R"(,"lesson_title":"A","chapter_id":)" + std::to_string(ids[0]) +
                                 R"(,"chapter_title":"C1","actor":"u1","actor_name":"Ann"})"});
}

}  // namespace
}  // namespace tamsel::services::testing
