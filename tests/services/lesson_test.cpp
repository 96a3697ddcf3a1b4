/*
 * Checks creating, updating, tagging and deleting lessons through LessonService. Several tests
 * read the database row directly as well as through the service, so a correct return value cannot
 * hide a wrong write. Log captures show that a change leaves its line and that an update without
 * effect leaves none. The last test swaps in a query layer that fails on one statement, to check
 * that files outlive a failed delete.
 */
#include <sstream>

#include "fixture.hpp"

namespace tamsel::services::testing {
namespace {

using Tags = std::vector<std::string>;

class LessonServiceTest : public ServiceTest {
protected:
    // Reads the row past the service, with the chapter order still in its stored text form such as
    // "[5,5]".
    dbgen::Lesson row(std::int64_t id) {
        auto r = q.GetLesson(id);
        EXPECT_TRUE(r);
        return *r;
    }
    // A lesson with one chapter that shows one image, and one attachment.
    struct WithFiles {
        Lesson lesson;
        std::int64_t chapterID = 0;
        Image image;
    };
    // The GIF signature is enough for the upload to be accepted. The result holds lesson, chapter
    // id and image in that order, which the delete tests rely on when they unpack it.
    WithFiles lessonWithFiles(std::string_view title) {
        std::vector<std::int64_t> ids;
        auto l = lessonWithChapters(title, 1, &ids);
        auto img = images.Upload(ids[0], "u1", "GIF89a....");
        EXPECT_TRUE(img);
        std::istringstream content("file bytes");
        EXPECT_TRUE(attachments.Upload(l.ID, "u1", "notes.txt", content));
        return {l, ids[0], *img};
    }
    // Reads as an authenticated admin, so that private drafts are visible too.
    Tags storedTags(std::int64_t id) {
        auto l = lessons.Get(id, Viewer{true, true, {}});
        EXPECT_TRUE(l);
        return l->Tags;
    }
};

TEST_F(LessonServiceTest, CreateMakesAPrivateDraftAndLogsIt) {
    platform::log::Capture cap;
    auto l = lessons.Create("u1", "Rust", "prolog");
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_FALSE(l->IsPublic);
    EXPECT_FALSE(l->IsPublished);
    EXPECT_TRUE(l->ChapterOrder.empty());
    EXPECT_TRUE(l->Tags.empty());
    // The clock stands still during the test, so both stamps equal the same instant.
    EXPECT_EQ(l->LastEditedAt, *now);
    EXPECT_EQ(l->CreatedAt, *now);
    EXPECT_EQ(linesWithoutTime(cap),
              std::vector<std::string>{R"({"level":"INFO","msg":"lesson created","lesson_id":)" +
                                       std::to_string(l->ID) + R"(,"title":"Rust","actor":"u1","actor_name":"Ann"})"});
}

TEST_F(LessonServiceTest, CreateByAnUnknownActorIsRefused) {
    auto l = lessons.Create("nobody", "T", "");
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().message().starts_with("create lesson: ")) << l.error().message();
}

TEST_F(LessonServiceTest, UpdatesThatChangeNothingWriteAndLogNothing) {
    auto l = lessons.Create("u1", "T", "P");
    // The order {2, 1} names chapters that were never created: an update stores the list as given.
    ASSERT_TRUE(lessons.Update(
        l->ID, "u1", {.IsPublic = true, .ChapterOrder = std::vector<std::int64_t>{2, 1}, .Tags = Tags{"b", "a"}}));
    // An hour passes so that a needless write would show up as a newer edit stamp.
    advance(std::chrono::hours(1));
    auto before = row(l->ID);

    struct Case {
        const char* name;
        LessonPatch patch;
    };
    // Three ways to ask for nothing: no fields, each scalar with its present value, and the same
    // tags in another order. Order does not count when tags are compared, but repeats do, as
    // TagListsReplaceTheSetExactlyAsGiven shows.
    const Case cases[] = {
        {"empty patch", {}},
        {"stored values",
         {.Title = "T",
          .Prolog = "P",
          .IsPublic = true,
          .IsPublished = false,
          .ChapterOrder = std::vector<std::int64_t>{2, 1}}},
        {"stored tags in another order", {.Tags = Tags{"a", "b"}}},
    };
    for (const auto& c : cases) {
        platform::log::Capture cap;
        auto u = lessons.Update(l->ID, "u1", c.patch);
        ASSERT_TRUE(u) << c.name << ": " << u.error().message();
        EXPECT_FALSE(u->changed) << c.name;
        EXPECT_EQ(u->value.Tags, (Tags{"a", "b"})) << c.name;
        EXPECT_TRUE(cap.lines().empty()) << c.name;
        EXPECT_EQ(row(l->ID).LastEditedAt, before.LastEditedAt) << c.name;
    }
}

TEST_F(LessonServiceTest, UpdateWritesScalarsTagsAndOrderTogether) {
    auto l = lessons.Create("u1", "T", "");
    ASSERT_TRUE(users.Upsert("u2", "bob@example.com", "Bob"));
    advance(std::chrono::minutes(5));
    platform::log::Capture cap;
    // Repeats are treated differently: the order keeps {5, 5}, while the tags zeta, Alpha, zeta
    // come back as Alpha, zeta, each once and sorted.
    auto u = lessons.Update(l->ID, "u2",
                            {.Title = "New",
                             .IsPublished = true,
                             .ChapterOrder = std::vector<std::int64_t>{5, 5},
                             .Tags = Tags{"zeta", "Alpha", "zeta"}});
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_TRUE(u->changed);
    EXPECT_EQ(u->value.Title, "New");
    EXPECT_EQ(u->value.ChapterOrder, (std::vector<std::int64_t>{5, 5}));
    EXPECT_EQ(u->value.Tags, (Tags{"Alpha", "zeta"}));
    EXPECT_EQ(u->value.LastEditedBy, "u2");
    EXPECT_EQ(u->value.LastEditedAt, *now);
    EXPECT_EQ(row(l->ID).ChapterOrder, "[5,5]");
    // Scalars and tags written together make a single line, with a flag for each part.
    EXPECT_EQ(linesWithoutTime(cap), std::vector<std::string>{R"({"level":"INFO","msg":"lesson updated","lesson_id":)" +
                                                              std::to_string(l->ID) +
                                                              R"(,"title":"New","actor":"u2","actor_name":"Bob",)"
                                                              R"("scalars_changed":true,"tags_changed":true})"});
}

// The update by u2 counts as a change and is logged, yet u1 remains the last editor with the old
// time, because a change of tags alone leaves those columns as they were.
TEST_F(LessonServiceTest, TagOnlyUpdateKeepsTheEditStamp) {
    auto l = lessons.Create("u1", "T", "");
    ASSERT_TRUE(users.Upsert("u2", "bob@example.com", "Bob"));
    auto before = row(l->ID);
    advance(std::chrono::hours(1));
    platform::log::Capture cap;
    auto u = lessons.Update(l->ID, "u2", {.Tags = Tags{"go"}});
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->changed);
    EXPECT_EQ(u->value.Tags, Tags{"go"});
    EXPECT_EQ(row(l->ID).LastEditedBy, before.LastEditedBy);
    EXPECT_EQ(row(l->ID).LastEditedAt, before.LastEditedAt);
    auto lines = linesWithoutTime(cap);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(R"("scalars_changed":false,"tags_changed":true})")) << lines[0];
}

TEST_F(LessonServiceTest, TagListsReplaceTheSetExactlyAsGiven) {
    auto l = lessons.Create("u1", "T", "");
    ASSERT_TRUE(lessons.Update(l->ID, "u1", {.Tags = Tags{"go"}}));

    // A name given twice differs from the stored single tag, and links once.
    auto twice = lessons.Update(l->ID, "u1", {.Tags = Tags{"go", "go"}});
    ASSERT_TRUE(twice);
    EXPECT_TRUE(twice->changed);
    EXPECT_EQ(storedTags(l->ID), Tags{"go"});

    // Absent tags keep the set; untrimmed names are kept as they are.
    ASSERT_TRUE(lessons.Update(l->ID, "u1", {.Title = "T2"}));
    EXPECT_EQ(storedTags(l->ID), Tags{"go"});
    ASSERT_TRUE(lessons.Update(l->ID, "u1", {.Tags = Tags{" go "}}));
    EXPECT_EQ(storedTags(l->ID), Tags{" go "});

    // An empty list is a given value and clears the set, unlike an absent one, which leaves it
    // alone.
    ASSERT_TRUE(lessons.Update(l->ID, "u1", {.Tags = Tags{}}));
    EXPECT_EQ(storedTags(l->ID), Tags{});
    // Tags that lost their last link stay known until the clean-up.
    EXPECT_EQ(*lessons.ListAllTags(), (Tags{" go ", "go"}));
}

TEST_F(LessonServiceTest, FailedUpdateLeavesLessonAndTagsAsTheyWere) {
    auto l = lessons.Create("u1", "T", "");
    ASSERT_TRUE(lessons.Update(l->ID, "u1", {.Tags = Tags{"keep"}}));
    // The last editor must be a known user, so the lesson write fails after the
    // transaction has begun and nothing of the patch may remain.
    auto u = lessons.Update(l->ID, "ghost",
                            {.Title = "Changed", .ChapterOrder = std::vector<std::int64_t>{1}, .Tags = Tags{"new"}});
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().message().starts_with("update lesson: ")) << u.error().message();
    EXPECT_EQ(row(l->ID).Title, "T");
    // An empty order is stored as "[]", so the patch's {1} left no trace.
    EXPECT_EQ(row(l->ID).ChapterOrder, "[]");
    EXPECT_EQ(storedTags(l->ID), Tags{"keep"});
    // An unknown lesson is told apart from a failed write by its own error.
    EXPECT_TRUE(is(lessons.Update(999, "u1", {.Title = "x"}).error(), ErrNotFound));
}

TEST_F(LessonServiceTest, UnusedTagsAreCountedAndDeletedWithALineEvenWhenNone) {
    auto l = lessons.Create("u1", "T", "");
    ASSERT_TRUE(lessons.Update(l->ID, "u1", {.Tags = Tags{"a", "b"}}));
    // Drops the link to "a", which leaves that tag unused while "b" stays in use.
    ASSERT_TRUE(lessons.Update(l->ID, "u1", {.Tags = Tags{"b"}}));
    EXPECT_EQ(*lessons.CountUnusedTags(), 1);

    platform::log::Capture cap;
    EXPECT_EQ(*lessons.DeleteUnusedTags("u1"), 1);
    // The second call finds nothing to delete but still logs a line with count 0, and the unknown
    // actor is logged with an empty name instead of being refused.
    EXPECT_EQ(*lessons.DeleteUnusedTags("no-such-user"), 0);
    EXPECT_EQ(linesWithoutTime(cap),
              (std::vector<std::string>{
                  R"({"level":"INFO","msg":"unused tags deleted","count":1,"actor":"u1","actor_name":"Ann"})",
                  R"({"level":"INFO","msg":"unused tags deleted","count":0,"actor":"no-such-user","actor_name":""})",
              }));
    EXPECT_EQ(*lessons.ListAllTags(), Tags{"b"});
}

TEST_F(LessonServiceTest, DeleteRemovesRowsAndFilesAndToleratesAMissingLesson) {
    auto [l, chapterID, img] = lessonWithFiles("Doomed");

    platform::log::Capture cap;
    ASSERT_TRUE(lessons.Delete(l.ID, "u1"));
    // Deleting an id that no lesson has succeeds and is logged with an empty title.
    ASSERT_TRUE(lessons.Delete(4242, "u1"));
    EXPECT_TRUE(filesIn(imgDir()).empty());
    EXPECT_TRUE(filesIn(attachmentDir()).empty());
    EXPECT_TRUE(is(q.GetChapter(chapterID).error(), dbgen::ErrNoRows));
    EXPECT_EQ(
        linesWithoutTime(cap),
        (std::vector<std::string>{
            R"({"level":"INFO","msg":"lesson deleted","lesson_id":)" + std::to_string(l.ID) +
                R"(,"title":"Doomed","actor":"u1","actor_name":"Ann"})",
            R"({"level":"INFO","msg":"lesson deleted","lesson_id":4242,"title":"","actor":"u1","actor_name":"Ann"})",
        }));
}

// Fails the lesson's row delete and passes every other statement on.
class FailingLessonDelete final : public dbgen::DBTX {
public:
    // Keeps only a reference, so the wrapped handle must outlive this object.
    explicit FailingLessonDelete(dbgen::DBTX& inner) : inner_(inner) {}
    platform::Result<dbgen::ExecResult> Exec(std::string_view sql, std::span<const dbgen::Value> args) override {
        // The statement is recognised by the name comment in its SQL text. The trailing space
        // keeps queries whose names merely begin with DeleteLesson from matching. If the query is
        // renamed, nothing fails here any more, and the test below breaks because its delete
        // succeeds.
        if (sql.find("-- name: DeleteLesson ") != std::string_view::npos) return platform::fail("disk I/O error");
        return inner_.Exec(sql, args);
    }
    platform::Result<dbgen::Rows> Query(std::string_view sql, std::span<const dbgen::Value> args) override {
        return inner_.Query(sql, args);
    }
    platform::Result<dbgen::Rows> QueryRow(std::string_view sql, std::span<const dbgen::Value> args) override {
        return inner_.QueryRow(sql, args);
    }

private:
    dbgen::DBTX& inner_;
};

TEST_F(LessonServiceTest, FailedDeleteKeepsTheLessonsFiles) {
    auto [l, chapterID, img] = lessonWithFiles("Kept");

    FailingLessonDelete failing(db.pool());
    // Only the queries of this second service go through the failing wrapper. It shares the image
    // and attachment services with the fixture, so the files checked below are the ones it would
    // have removed.
    auto broken = NewLessonService(db.pool(), dbgen::New(failing), images, attachments, clock);
    platform::log::Capture cap;
    auto r = broken.Delete(l.ID, "u1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "delete lesson: disk I/O error");
    EXPECT_TRUE(cap.lines().empty());
    // A rollback cannot bring files back, so they may be removed only once the row delete has
    // succeeded. Had they gone first, the kept lesson would point at missing files.
    EXPECT_EQ(filesIn(imgDir()), std::vector<std::string>{img.ID});
    EXPECT_EQ(filesIn(attachmentDir()).size(), 1u);
}

}  // namespace
}  // namespace tamsel::services::testing
