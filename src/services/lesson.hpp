#pragma once
// Lessons: listing and reading them under the visibility rule, creating,
// updating (texts, flags, reading order and tags in one transaction), deleting
// with their files, and the tag vocabulary.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/attachment.hpp"
#include "services/dbgen/pool.hpp"
#include "services/dbgen/queries.hpp"
#include "services/image.hpp"
#include "services/records.hpp"

namespace tamsel::services {

class LessonService {
public:
    LessonService(dbgen::Pool& db, dbgen::Queries q, const ImageService& images, const AttachmentService& attachments,
                  platform::Clock clock = {});

    // The lessons the viewer may see, newest first; for an anonymous viewer the
    // unlocked published lessons follow in the order of the ids. A non-empty
    // tag keeps only lessons carrying exactly that tag.
    [[nodiscard]] platform::Result<std::vector<Lesson>> List(const Viewer& viewer, std::string_view tag) const;

    // Every lesson as an administrator's List with no tag gives it, the
    // prologs left empty: what an overview that shows none needs, without
    // holding every prolog.
    [[nodiscard]] platform::Result<std::vector<Lesson>> ListWithoutProlog() const;

    // Every lesson, newest first as an administrator's List, with ID and Title
    // only: what a choice of lesson shows, without the cost of whole lessons.
    [[nodiscard]] platform::Result<std::vector<Lesson>> ListTitles() const;

    // ErrNotFound when the lesson is missing or not visible to the viewer.
    [[nodiscard]] platform::Result<Lesson> Get(std::int64_t id, const Viewer& viewer) const;

    // A private, unpublished lesson with an empty reading order and no tags.
    [[nodiscard]] platform::Result<Lesson> Create(std::string_view actor, std::string_view title,
                                                  std::string_view prolog) const;

    // Runs inside the transaction that creates a lesson, with the new row: a
    // failure here is returned as it is and takes the new lesson back with it.
    using AlongWithCreate = std::function<platform::Result<void>(const dbgen::Queries& tx, const dbgen::Lesson& row)>;

    // As Create, with `along` written in the same transaction (mirroring
    // records its pairing so, and a lesson never exists without it).
    [[nodiscard]] platform::Result<Lesson> Create(std::string_view actor, std::string_view title,
                                                  std::string_view prolog, const AlongWithCreate& along) const;

    // Applies the present fields of the patch in one transaction; writes and
    // logs nothing when nothing differs (tags compared as sorted lists).
    [[nodiscard]] platform::Result<Updated<Lesson>> Update(std::int64_t id, std::string_view actor,
                                                           const LessonPatch& patch) const;

    // Deletes the lesson with everything stored under it, then its image and
    // attachment files. A missing lesson is no error.
    [[nodiscard]] platform::Result<void> Delete(std::int64_t id, std::string_view actor) const;

    // Every stored tag name in byte order, used or not.
    [[nodiscard]] platform::Result<std::vector<std::string>> ListAllTags() const;
    [[nodiscard]] platform::Result<std::int64_t> CountUnusedTags() const;
    [[nodiscard]] platform::Result<std::int64_t> DeleteUnusedTags(std::string_view actor) const;

private:
    // The duplicate service has no query handle of its own and reads the names
    // for its audit lines through this one.
    friend class DuplicateService;

    [[nodiscard]] platform::Result<Lesson> toLesson(const dbgen::Lesson& row) const;
    [[nodiscard]] platform::Result<void> mergeUnlockedLessons(std::vector<dbgen::Lesson>& rows,
                                                              const std::vector<std::int64_t>& unlocked) const;

    dbgen::Pool* db_;
    dbgen::Queries q_;
    const ImageService* images_;
    const AttachmentService* attachments_;
    platform::Clock clock_;
};

// Made once at start; `db`, `images` and `attachments` must outlive the service.
[[nodiscard]] LessonService NewLessonService(dbgen::Pool& db, dbgen::Queries q, const ImageService& images,
                                             const AttachmentService& attachments, platform::Clock clock = {});

}  // namespace tamsel::services
