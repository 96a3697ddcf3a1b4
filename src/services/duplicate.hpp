#pragma once
// Copies made out of the lesson, chapter and image services: a whole lesson as a
// private draft, or chosen chapters appended to another lesson. Every copied
// chapter gets fresh copies of the images its body links, so no image is ever
// shared between chapters. Each called operation commits on its own; a copy
// that fails part-way is undone by deleting what it made.

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.hpp"
#include "services/chapter.hpp"
#include "services/image.hpp"
#include "services/lesson.hpp"
#include "services/records.hpp"

namespace tamsel::services {

class DuplicateService {
public:
    DuplicateService(const LessonService& lessons, const ChapterService& chapters, const ImageService& images);

    // A private, unpublished copy titled "<title> (copy)" with the prolog, the
    // tags and every chapter in reading order; attachments, vouchers and
    // progress are not copied. Drafts and private lessons can be duplicated.
    [[nodiscard]] platform::Result<Lesson> Duplicate(std::int64_t lessonID, std::string_view actor) const;

    // Appends copies of the chosen chapters, in the source's reading order, to
    // the target. ErrInvalidMove for the same lesson or no ids; ErrNotFound for
    // a missing lesson or an id that is not a chapter of the source, before
    // anything is written.
    [[nodiscard]] platform::Result<void> CopyChapters(std::int64_t sourceLessonID,
                                                      std::span<const std::int64_t> chapterIDs,
                                                      std::int64_t targetLessonID, std::string_view actor) const;

private:
    [[nodiscard]] platform::Result<std::int64_t> copyChapter(std::int64_t targetLessonID, std::string_view actor,
                                                             const Chapter& source) const;
    [[nodiscard]] platform::Result<std::string> copyImages(std::int64_t chapterID, std::string_view actor,
                                                           std::string_view body) const;
    void removeCopies(std::int64_t targetLessonID, std::span<const std::int64_t> copies, std::string_view actor) const;

    const LessonService* lessons_;
    const ChapterService* chapters_;
    const ImageService* images_;
};

// Made once at start; the three services must outlive it.
[[nodiscard]] DuplicateService NewDuplicateService(const LessonService& lessons, const ChapterService& chapters,
                                                   const ImageService& images);

}  // namespace tamsel::services
