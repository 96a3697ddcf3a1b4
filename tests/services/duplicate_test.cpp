/*
 * Checks copying a whole lesson and copying chosen chapters into another lesson, against a
 * migrated database and real image files. Tests build their source through the ordinary services,
 * start a log capture just before the copy, then compare stored chapters, image files and log
 * messages. The capture has to follow the set-up, because creating a source logs the same messages
 * as creating its copy. The failure tests force an error partway and check that nothing half-made
 * is left, or that a failed clean-up is logged.
 */
#include "services/duplicate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "services/chapter_order.hpp"
#include "services/errors.hpp"
#include "fixture.hpp"
#include "must.hpp"

namespace tamsel::services {
namespace {

using testing::filesIn;
using testing::linesWithoutTime;
using testing::must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";

// Messages of the captured lines, in order.
std::vector<std::string> messages(const platform::log::Capture& cap) {
    std::vector<std::string> out;
    for (const auto& line : linesWithoutTime(cap)) {
        // The searched text is 7 characters long, hence at + 7. In {"level":"INFO","msg":"lesson
        // created" it starts at 16, the value runs from 23 to the quote at 37, and 37 - 16 - 7
        // gives its 14 characters. Each line must carry the key, and an escaped quote would cut
        // the message short.
        auto at = line.find(R"("msg":")");
        auto end = line.find('"', at + 7);
        out.push_back(line.substr(at + 7, end - at - 7));
    }
    return out;
}

// Adds an admin user and viewer and the duplicate service. Base members are built first, so the
// services given to NewDuplicateService already exist.
class DuplicateTest : public testing::ServiceTest {
protected:
    // Copies are made as "admin", and a lesson can only be written by a known user, so that user
    // is stored before any test runs.
    DuplicateTest() { must(users.Upsert("admin", "ada@example.com", "Ada")); }

    const Viewer admin{.authenticated = true, .admin = true, .unlocked = {}};

    std::int64_t addChapter(std::int64_t lessonID, std::string_view title, std::string_view body = "") {
        return must(chapters.Create(lessonID, "u1", title, body)).ID;
    }
    Image upload(std::int64_t chapterID, const std::string& data = png) {
        return must(images.Upload(chapterID, "u1", data));
    }
    // Puts a file in the image directory without going through Upload, so it gets no signature
    // check and no database row. The directory is created first, since there may have been no
    // upload yet.
    void writeImageFile(const std::string& name, const std::string& data) {
        std::filesystem::create_directories(imgDir());
        std::ofstream(imgDir() + "/" + name, std::ios::binary) << data;
    }
    // A missing file reads as an empty string, so comparing with the expected bytes also checks
    // that the file exists.
    std::string readImageFile(const std::string& name) {
        std::ifstream in(imgDir() + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::vector<std::string> titlesOf(std::int64_t lessonID) {
        std::vector<std::string> out;
        for (const auto& c : must(chapters.ListByLesson(lessonID))) out.push_back(c.Title);
        return out;
    }
    std::size_t lessonCount() { return must(lessons.List(admin, "")).size(); }

    DuplicateService duplicates = NewDuplicateService(lessons, chapters, images);
};

// The stored order c3, c1, c2 differs from the order of creation, so the copied titles Splice,
// Bowline, Hitch prove that the reading order was followed.
TEST_F(DuplicateTest, DuplicateIsAPrivateDraftWithTagsAndChaptersInReadingOrder) {
    auto source = must(lessons.Create("u1", "Knots", "Tie them."));
    auto c1 = addChapter(source.ID, "Bowline", "loop");
    auto c2 = addChapter(source.ID, "Hitch", "wrap");
    auto c3 = addChapter(source.ID, "Splice", "weave");
    must(lessons.Update(source.ID, "u1",
                        LessonPatch{.IsPublic = true,
                                    .IsPublished = true,
                                    .ChapterOrder = std::vector<std::int64_t>{c3, c1, c2},
                                    .Tags = std::vector<std::string>{"rope", "basics"}}));
    std::istringstream content("handout");
    must(attachments.Upload(source.ID, "u1", "notes.txt", content));
    auto before = must(lessons.Get(source.ID, admin));

    // Without this step the copy's creation time would equal the source's, and the CreatedAt check
    // could not tell a fresh stamp from a copied one.
    advance(std::chrono::minutes(5));
    platform::log::Capture cap;
    auto copy = must(duplicates.Duplicate(source.ID, "admin"));

    EXPECT_NE(copy.ID, source.ID);
    EXPECT_EQ(copy.Title, "Knots (copy)");
    EXPECT_EQ(copy.Prolog, "Tie them.");
    EXPECT_FALSE(copy.IsPublic);
    EXPECT_FALSE(copy.IsPublished);
    EXPECT_THAT(copy.Tags, ElementsAre("basics", "rope"));
    EXPECT_EQ(copy.LastEditedBy, "admin");
    EXPECT_EQ(copy.CreatedAt, *now);
    auto copied = must(chapters.ListByLesson(copy.ID));
    ASSERT_EQ(copied.size(), 3u);
    // The copy's order must name its own new chapters, not those of the source.
    EXPECT_EQ(copy.ChapterOrder, (std::vector<std::int64_t>{copied[0].ID, copied[1].ID, copied[2].ID}));
    EXPECT_EQ(titlesOf(copy.ID), (std::vector<std::string>{"Splice", "Bowline", "Hitch"}));
    EXPECT_EQ(copied[0].Body, "weave");
    for (const auto& c : copied) EXPECT_THAT((std::vector<std::int64_t>{c1, c2, c3}), Not(::testing::Contains(c.ID)));
    EXPECT_THAT(must(attachments.List(copy.ID)), IsEmpty());

    auto after = must(lessons.Get(source.ID, admin));
    EXPECT_EQ(after.ChapterOrder, before.ChapterOrder);
    EXPECT_EQ(after.Tags, before.Tags);
    EXPECT_TRUE(after.IsPublished);

    // No body links an image, so no chapter is updated after its creation.
    EXPECT_THAT(messages(cap), ElementsAre("lesson created", "lesson updated", "chapter created", "chapter created",
                                           "chapter created", "lesson duplicated"));
    // The raw string uses the delimiter x because the title ends in )" and that pair would close a
    // plain raw literal early.
    EXPECT_EQ(linesWithoutTime(cap).back(),
              R"({"level":"INFO","msg":"lesson duplicated","source_lesson_id":)" + std::to_string(source.ID) +
                  R"(,"source_title":"Knots","lesson_id":)" + std::to_string(copy.ID) +
                  R"x(,"title":"Knots (copy)","chapters":3,"actor":"admin","actor_name":"Ada"})x");
}

// With neither tags nor chapters to carry over, the "lesson updated" line of the previous test
// must be missing here.
TEST_F(DuplicateTest, BareLessonIsDuplicatedWithoutTagUpdate) {
    auto source = must(lessons.Create("u1", "Empty", "Just a prolog."));
    platform::log::Capture cap;
    auto copy = must(duplicates.Duplicate(source.ID, "admin"));
    EXPECT_EQ(copy.Title, "Empty (copy)");
    EXPECT_EQ(copy.Prolog, "Just a prolog.");
    EXPECT_THAT(copy.Tags, IsEmpty());
    EXPECT_THAT(copy.ChapterOrder, IsEmpty());
    EXPECT_THAT(messages(cap), ElementsAre("lesson created", "lesson duplicated"));
}

// The order {c, c} lists a single chapter twice, and the copy must read the same way. CopyChapters
// differs: it copies a repeated id once.
TEST_F(DuplicateTest, ChapterListedTwiceInTheOrderIsCopiedTwice) {
    auto source = must(lessons.Create("u1", "Twice", ""));
    auto c = addChapter(source.ID, "Again");
    must(lessons.Update(source.ID, "u1", LessonPatch{.ChapterOrder = std::vector<std::int64_t>{c, c}}));
    auto copy = must(duplicates.Duplicate(source.ID, "admin"));
    EXPECT_EQ(titlesOf(copy.ID), (std::vector<std::string>{"Again", "Again"}));
}

// The empty log matters beside the zero count: a lesson created and then removed again would also
// leave a count of zero, but not an empty log.
TEST_F(DuplicateTest, DuplicatingAMissingLessonCreatesNothing) {
    platform::log::Capture cap;
    auto r = duplicates.Duplicate(9999, "admin");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNotFound)) << r.error().message();
    EXPECT_EQ(lessonCount(), 0u);
    EXPECT_THAT(linesWithoutTime(cap), IsEmpty());
}

TEST_F(DuplicateTest, LinkedImagesAreCopiedOncePerFileAndMissingLinksKept) {
    auto source = must(lessons.Create("u1", "Pictures", ""));
    auto chapterID = addChapter(source.ID, "Shown");
    auto shown = upload(chapterID);
    // Links the same image twice, once by path and once inside an absolute URL, plus a name with
    // no file behind it.
    std::string body = "![a](" + shown.Path() + ") and again https://host.example" + shown.Path() +
                       " but ![gone](/img/missingmissingmissing0.png)";
    must(chapters.Update(source.ID, chapterID, "u1", std::nullopt, body));
    // An image of the chapter that its body does not link.
    upload(chapterID, png + "unlinked");
    ASSERT_EQ(filesIn(imgDir()).size(), 2u);

    platform::log::Capture cap;
    auto copy = must(duplicates.Duplicate(source.ID, "admin"));
    auto copied = must(chapters.ListByLesson(copy.ID));
    ASSERT_EQ(copied.size(), 1u);
    auto rows = must(q.ListImagesByChapter(copied[0].ID));
    // One row proves two things: the second link to the same file made no second copy, and the
    // unlinked image was left out.
    ASSERT_EQ(rows.size(), 1u);
    const auto& fresh = rows[0].ID;
    EXPECT_NE(fresh, shown.ID);
    EXPECT_EQ(rows[0].UploadedBy, "admin");
    EXPECT_EQ(readImageFile(fresh), png);
    EXPECT_EQ(copied[0].Body, "![a](/img/" + fresh + ") and again https://host.example/img/" + fresh +
                                  " but ![gone](/img/missingmissingmissing0.png)");

    // The source keeps its image and body.
    EXPECT_EQ(must(q.GetChapter(chapterID)).Body, body);
    EXPECT_EQ(must(q.ListImagesByChapter(chapterID)).size(), 2u);
    EXPECT_EQ(filesIn(imgDir()).size(), 3u);
    EXPECT_EQ(readImageFile(shown.ID), png);
    // The new image name is known only after the upload, and an upload needs an existing chapter.
    // So the chapter is created first and its body rewritten afterwards, which logs "chapter
    // updated".
    EXPECT_THAT(messages(cap), ElementsAre("lesson created", "chapter created", "image uploaded", "chapter updated",
                                           "lesson duplicated"));
}

// The refused file is the second link of the last chapter, so the failure comes when the new
// lesson already exists. The clean-up must take away everything made up to then.
TEST_F(DuplicateTest, FailedDuplicateRemovesTheNewLessonAndLogsNoSuccess) {
    auto source = must(lessons.Create("u1", "Broken", ""));
    addChapter(source.ID, "Fine", "text");
    auto bad = addChapter(source.ID, "Bad");
    auto good = upload(bad);
    // A file under a stored-looking name whose content is not an image.
    writeImageFile("notanimage.png", "plain text");
    must(chapters.Update(source.ID, bad, "u1", std::nullopt, good.Path() + " /img/notanimage.png"));
    auto filesBefore = filesIn(imgDir());

    platform::log::Capture cap;
    auto r = duplicates.Duplicate(source.ID, "admin");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrInvalidImage)) << r.error().message();
    EXPECT_EQ(lessonCount(), 1u);
    EXPECT_EQ(filesIn(imgDir()), filesBefore);
    auto msgs = messages(cap);
    EXPECT_THAT(msgs, Not(::testing::Contains("lesson duplicated")));
    EXPECT_EQ(msgs.back(), "lesson deleted");
}

TEST_F(DuplicateTest, CopyThatCannotBeReadBackIsNotReportedAsDuplicated) {
    auto source = must(lessons.Create("u1", "Lost", ""));
    addChapter(source.ID, "Only");

    // The database goes away right after the last chapter was copied, before
    // the copy is read back; the clean-up cannot reach it either.
    std::string lines;
    // Set before the close so that lines logged while closing, or afterwards, do not close the
    // pool again.
    bool closing = false;
    // The source's own chapter was logged before this sink was in place, so the first "chapter
    // created" it sees belongs to the copy. The log call serves as a hook into the middle of
    // Duplicate.
    auto previous = platform::log::setSink([&](std::string_view line) {
        lines += line;
        if (!closing && line.find(R"("msg":"chapter created")") != std::string_view::npos) {
            closing = true;
            (void)db.pool().close();
        }
    });
    auto r = duplicates.Duplicate(source.ID, "admin");
    // Restored before the assertions: ASSERT_FALSE returns on failure, and the sink refers to
    // local variables that would then be gone.
    platform::log::setSink(std::move(previous));

    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("get lesson: ")) << r.error().message();
    EXPECT_THAT(lines, Not(HasSubstr("lesson duplicated")));
    // With the pool closed the half-made lesson cannot be removed, and the error line with its id
    // is what tells of it.
    EXPECT_THAT(lines, HasSubstr(R"("level":"ERROR","msg":"remove half-duplicated lesson","lesson_id":)"));
}

// Two is created before Five and so comes first in the source's reading order. Existing marks the
// place after which copies must be appended.
class CopyChaptersTest : public DuplicateTest {
protected:
    CopyChaptersTest() {
        source = must(lessons.Create("u1", "From", "")).ID;
        target = must(lessons.Create("u1", "To", "")).ID;
        two = addChapter(source, "Two", "second");
        five = addChapter(source, "Five", "fifth");
        existing = addChapter(target, "Existing");
    }
    std::int64_t source = 0, target = 0, two = 0, five = 0, existing = 0;
};

// The request {five, two, five} is neither in reading order nor free of repeats. The result is
// Two, then Five, each once, after Existing.
TEST_F(CopyChaptersTest, CopiesGoInTheSourcesReadingOrderToTheEndOfTheTarget) {
    platform::log::Capture cap;
    must(duplicates.CopyChapters(source, std::vector<std::int64_t>{five, two, five}, target, "admin"));

    auto copied = must(chapters.ListByLesson(target));
    ASSERT_EQ(copied.size(), 3u);
    EXPECT_EQ(titlesOf(target), (std::vector<std::string>{"Existing", "Two", "Five"}));
    EXPECT_EQ(copied[1].Body, "second");
    EXPECT_EQ(copied[1].LastEditedBy, "admin");
    EXPECT_EQ(titlesOf(source), (std::vector<std::string>{"Two", "Five"}));
    // The ids are those of the new chapters, and the count is that of the copies made, 2, not of
    // the 3 ids requested.
    EXPECT_EQ(linesWithoutTime(cap).back(),
              R"({"level":"INFO","msg":"chapters copied to lesson","chapter_ids":[)" + std::to_string(copied[1].ID) +
                  "," + std::to_string(copied[2].ID) + R"(],"count":2,"from_lesson_id":)" + std::to_string(source) +
                  R"(,"from_lesson_title":"From","to_lesson_id":)" + std::to_string(target) +
                  R"(,"to_lesson_title":"To","actor":"admin","actor_name":"Ada"})");
}

// The request {two, existing} holds a valid id beside a wrong one, so it shows that a single bad
// id refuses the whole request.
TEST_F(CopyChaptersTest, RefusedCopiesCreateNothing) {
    struct Case {
        std::string name;
        std::int64_t from;
        std::vector<std::int64_t> ids;
        std::int64_t to;
        const platform::Sentinel& want;
    };
    std::vector<Case> cases{
        {"same lesson", source, {two}, source, ErrInvalidMove},
        {"no ids", source, {}, target, ErrInvalidMove},
        {"chapter of the target", source, {two, existing}, target, ErrNotFound},
        {"no such chapter", source, {9999}, target, ErrNotFound},
        {"no such target", source, {two}, 9999, ErrNotFound},
        {"no such source", 9999, {two}, target, ErrNotFound},
    };
    // One capture spans all cases, so a single line from any of them fails the check at the end.
    platform::log::Capture cap;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = duplicates.CopyChapters(c.from, c.ids, c.to, "admin");
        ASSERT_FALSE(r);
        EXPECT_TRUE(is(r.error(), c.want)) << r.error().message();
    }
    EXPECT_EQ(titlesOf(target), std::vector<std::string>{"Existing"});
    EXPECT_THAT(linesWithoutTime(cap), IsEmpty());
}

TEST_F(CopyChaptersTest, FailedCopyRemovesEveryCopyIncludingTheHalfMadeOneWithItsImages) {
    auto image = upload(five);
    writeImageFile("notanimage.png", "plain text");
    // The copy of Five is created and gets its first image before the second is refused.
    must(chapters.Update(source, five, "u1", std::nullopt, image.Path() + " " + "/img/notanimage.png"));
    auto filesBefore = filesIn(imgDir());
    // Saved as well, since a leftover id in the order would point at a deleted chapter.
    auto targetOrder = must(lessons.Get(target, admin)).ChapterOrder;

    platform::log::Capture cap;
    auto r = duplicates.CopyChapters(source, std::vector<std::int64_t>{two, five}, target, "admin");
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrInvalidImage)) << r.error().message();
    EXPECT_EQ(titlesOf(target), std::vector<std::string>{"Existing"});
    EXPECT_EQ(must(lessons.Get(target, admin)).ChapterOrder, targetOrder);
    EXPECT_EQ(filesIn(imgDir()), filesBefore);
    // Both copies are created, the first image of Five is stored, the second is refused, and both
    // copies are deleted. No closing "chapters copied to lesson" line may follow.
    EXPECT_THAT(messages(cap), ElementsAre("chapter created", "chapter created", "image uploaded", "chapter deleted",
                                           "chapter deleted"));
}

TEST_F(CopyChaptersTest, UnreadableImageFileEndsTheCopyNamingTheFile) {
    // A directory under an image name exists but cannot be read as a file. That is an error,
    // unlike a name with nothing behind it, whose link is simply kept.
    std::filesystem::create_directories(imgDir() + "/folder.png");
    must(chapters.Update(source, two, "u1", std::nullopt, "![x](/img/folder.png)"));
    auto r = duplicates.CopyChapters(source, std::vector<std::int64_t>{two}, target, "admin");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(R"(read image "folder.png": )")) << r.error().message();
    EXPECT_EQ(titlesOf(target), std::vector<std::string>{"Existing"});
}

}  // namespace
}  // namespace tamsel::services
