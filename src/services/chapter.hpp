#pragma once
// The chapters of a lesson and its reading order. None of these checks the
// lesson's visibility: callers check it with LessonService::Get where the reader
// matters.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/dbgen/pool.hpp"
#include "services/dbgen/queries.hpp"
#include "services/image.hpp"
#include "services/records.hpp"

namespace tamsel::services {

// Which neighbour Move swaps a chapter with, read from the text a form sends
// by parseMoveDirection: exactly "down" is Down, every other text Up. The text
// itself is kept for the audit line, which names it as given.
struct MoveDirection {
    enum Way { Up, Down } way = Up;
    std::string_view text{};
};
[[nodiscard]] MoveDirection parseMoveDirection(std::string_view text);

// The outline of a lesson with the chapter an editor opens beside it.
struct ChapterPane {
    std::vector<Chapter> outline;
    std::optional<Chapter> shown;  // none for a lesson without chapters
};

class ChapterService {
public:
    ChapterService(dbgen::Pool& db, dbgen::Queries q, const ImageService& images, platform::Clock clock = {});

    // In reading order: the order's ids that are chapters of the lesson (a
    // repeated id listed again), then the unnamed ones by ascending id.
    [[nodiscard]] platform::Result<std::vector<Chapter>> ListByLesson(std::int64_t lessonID) const;

    // What a reading page shows of the chapters of `lesson`, a lesson already
    // read (and checked for the reader) by the caller: ListByLesson's list with
    // ID, LessonID and Title only, the lesson not read again.
    [[nodiscard]] platform::Result<std::vector<Chapter>> Outline(const Lesson& lesson) const;

    // The same list for a lesson known by its id: what a list of the chapters
    // shows (an editor's sidebar, where to go next), without reading a body.
    [[nodiscard]] platform::Result<std::vector<Chapter>> Outline(std::int64_t lessonID) const;

    // The body of one chapter of the lesson (ErrNotFound for another lesson's),
    // read without a log line.
    [[nodiscard]] platform::Result<std::string> Body(std::int64_t lessonID, std::int64_t chapterID) const;

    // The number naming the chapter's body as it stands, new at every change
    // of it by any writer of the database (ErrNotFound for another lesson's
    // chapter), read without reading the body or a log line.
    [[nodiscard]] platform::Result<std::int64_t> TextVersion(std::int64_t lessonID, std::int64_t chapterID) const;

    // Text versions are numbers of one database: this one names the database
    // the service reads among all those services were made for in this
    // process, so that a name made of both names one text in the process.
    [[nodiscard]] std::uint64_t TextVersionSpace() const { return textVersionSpace_; }

    // The body with the version that names it (ErrNotFound for another
    // lesson's chapter), read without a log line.
    [[nodiscard]] platform::Result<dbgen::ChapterText> Text(std::int64_t lessonID, std::int64_t chapterID) const;

    // Outline(lessonID) and, whole, the chapter an editor opens beside it:
    // `activeID` when the outline names it, else its first chapter. Both come
    // from one snapshot of the database: read one after the other, a writer
    // in between could delete or move away the chapter the outline offered,
    // and the editor would answer that a chapter it just listed is not found.
    [[nodiscard]] platform::Result<ChapterPane> Pane(std::int64_t lessonID, std::optional<std::int64_t> activeID) const;

    // For tests: called on the caller's thread once Pane has read the
    // outline, before it reads the chapter shown, so that a test can write
    // there. Set before any caller comes.
    void afterPaneOutline(std::function<void()> hook) { afterPaneOutline_ = std::move(hook); }
    // For tests: called on the caller's thread once a move to another lesson
    // is committed, before it answers. Set before any caller comes.
    void afterMoveCommitted(std::function<void()> hook) { afterMoveCommitted_ = std::move(hook); }

    // One chapter of the lesson (ErrNotFound for another lesson's); logs the read.
    [[nodiscard]] platform::Result<Chapter> Get(std::int64_t lessonID, std::int64_t chapterID) const;

    // Get without the log line, for a page that shows the chapter beside its
    // lesson rather than reading it.
    [[nodiscard]] platform::Result<Chapter> Find(std::int64_t lessonID, std::int64_t chapterID) const;

    // Appends the new chapter to the reading order and reopens the lesson for
    // readers who had completed it, in one transaction.
    [[nodiscard]] platform::Result<Chapter> Create(std::int64_t lessonID, std::string_view actor,
                                                   std::string_view title, std::string_view body) const;

    // Absent values keep the stored ones; nothing is written when nothing
    // differs. `basedOn` is the version (chapterVersion) the caller's text was
    // made from: when given and no longer the stored one, nothing is written
    // and the update fails with ErrConflict. A changed body removes the images
    // that have gone unnamed for a day (ImageService::CleanupOrphaned).
    [[nodiscard]] platform::Result<Updated<Chapter>> Update(std::int64_t lessonID, std::int64_t chapterID,
                                                            std::string_view actor,
                                                            std::optional<std::string_view> title,
                                                            std::optional<std::string_view> body,
                                                            std::optional<std::string_view> basedOn = {}) const;

    // Deletes the chapter and every mention of it in the reading order, then its
    // image files.
    [[nodiscard]] platform::Result<void> Delete(std::int64_t lessonID, std::int64_t chapterID,
                                                std::string_view actor) const;

    // Swaps the chapter with its neighbour in the given direction. At either end
    // nothing changes.
    [[nodiscard]] platform::Result<void> Move(std::int64_t lessonID, std::int64_t chapterID, std::string_view actor,
                                              MoveDirection direction) const;

    // Moving chapters to another lesson (defined with the transfer rules).
    [[nodiscard]] platform::Result<void> MoveChaptersToLesson(std::int64_t sourceLessonID,
                                                              std::span<const std::int64_t> chapterIDs,
                                                              std::int64_t targetLessonID,
                                                              std::string_view actor) const;
    // One chapter, answered as it stands once moved: read in the move's
    // transaction, as no later writer can have changed it yet.
    [[nodiscard]] platform::Result<Chapter> MoveToLesson(std::int64_t sourceLessonID, std::int64_t chapterID,
                                                         std::int64_t targetLessonID, std::string_view actor) const;

private:
    // The move of MoveChaptersToLesson; with `readBack`, that chapter's row
    // as the move leaves it.
    [[nodiscard]] platform::Result<std::optional<dbgen::Chapter>> moveChapters(
        std::int64_t sourceLessonID, std::span<const std::int64_t> chapterIDs, std::int64_t targetLessonID,
        std::string_view actor, std::optional<std::int64_t> readBack) const;

    dbgen::Pool* db_;
    dbgen::Queries q_;
    const ImageService* images_;
    platform::Clock clock_;
    std::uint64_t textVersionSpace_;
    std::function<void()> afterPaneOutline_;
    std::function<void()> afterMoveCommitted_;
};

// Made once at start; `db` and `images` must outlive the service.
[[nodiscard]] ChapterService NewChapterService(dbgen::Pool& db, dbgen::Queries q, const ImageService& images,
                                               platform::Clock clock = {});

[[nodiscard]] Chapter toChapter(dbgen::Chapter row);

}  // namespace tamsel::services
