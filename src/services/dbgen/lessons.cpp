/*
 * Runs the statements on the lessons table: create, read, list, update and delete. Full rows come
 * back as the same nine columns in one order, whether from SELECT or RETURNING, so a single reader
 * serves them; the title list has two columns and its own reader. A new column must therefore be
 * added to each of those texts and to the reader together.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

// The id isn't among the inserted columns: SQLite assigns it, and RETURNING brings it back in the
// same statement, without a second query.
constexpr std::string_view createLesson = R"(-- name: CreateLesson :one
INSERT INTO lessons (title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?)
RETURNING id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at
)";

constexpr std::string_view getLesson = R"(-- name: GetLesson :one
SELECT id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at
FROM lessons WHERE id = ?
)";

// Newest first; id DESC settles the order of lessons with the same created_at, so the list doesn't
// change between calls.
constexpr std::string_view listLessonsAll = R"(-- name: ListLessonsAll :many
SELECT id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at
FROM lessons ORDER BY created_at DESC, id DESC
)";

// The same rows with the prolog left empty, for pages that show none: prologs
// are the bulk of a lesson row.
constexpr std::string_view listLessonsAllWithoutProlog = R"(-- name: ListLessonsAllWithoutProlog :many
SELECT id, title, '' AS prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at
FROM lessons ORDER BY created_at DESC, id DESC
)";

constexpr std::string_view listLessonTitles = R"(-- name: ListLessonTitles :many
SELECT id, title
FROM lessons ORDER BY created_at DESC, id DESC
)";

constexpr std::string_view listLessonsPublished = R"(-- name: ListLessonsPublished :many
SELECT id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at
FROM lessons WHERE is_published = 1 ORDER BY created_at DESC, id DESC
)";

// Both flags are needed: a lesson with is_public = 1 but is_published = 0 stays out.
constexpr std::string_view listLessonsPublic = R"(-- name: ListLessonsPublic :many
SELECT id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at
FROM lessons WHERE is_public = 1 AND is_published = 1 ORDER BY created_at DESC, id DESC
)";

// Leaves created_at alone but returns it. If no lesson has the id, RETURNING yields no row.
constexpr std::string_view updateLesson = R"(-- name: UpdateLesson :one
UPDATE lessons
SET title          = ?,
    prolog         = ?,
    is_public      = ?,
    is_published   = ?,
    chapter_order  = ?,
    last_edited_by = ?,
    last_edited_at = ?
WHERE id = ?
RETURNING id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at
)";

constexpr std::string_view deleteLesson = R"(-- name: DeleteLesson :exec
DELETE FROM lessons WHERE id = ?
)";

// Columns 3 and 4 are the integer flags. The reader can't notice a swapped pair of texts, such as
// title and prolog.
Lesson readLesson(const Rows& r) {
    return Lesson{r.int64(0), r.text(1), r.text(2), r.int64(3), r.int64(4), r.text(5), r.text(6), r.text(7), r.text(8)};
}

}  // namespace

Result<Lesson> Queries::CreateLesson(const CreateLessonParams& a) const {
    return detail::one(
        *db_, createLesson,
        {a.Title, a.Prolog, a.IsPublic, a.IsPublished, a.ChapterOrder, a.LastEditedBy, a.LastEditedAt, a.CreatedAt},
        readLesson);
}

Result<Lesson> Queries::GetLesson(std::int64_t id) const { return detail::one(*db_, getLesson, {id}, readLesson); }

Result<std::vector<Lesson>> Queries::ListLessonsAll() const {
    return detail::many(*db_, listLessonsAll, {}, readLesson);
}

Result<std::vector<LessonTitle>> Queries::ListLessonTitles() const {
    return detail::many(*db_, listLessonTitles, {}, [](const Rows& r) { return LessonTitle{r.int64(0), r.text(1)}; });
}

// The query still yields nine columns, so readLesson fits. Don't pass such a lesson's prolog on to
// UpdateLesson: it would overwrite the stored one.
Result<std::vector<Lesson>> Queries::ListLessonsAllWithoutProlog() const {
    return detail::many(*db_, listLessonsAllWithoutProlog, {}, readLesson);
}

Result<std::vector<Lesson>> Queries::ListLessonsPublished() const {
    return detail::many(*db_, listLessonsPublished, {}, readLesson);
}

Result<std::vector<Lesson>> Queries::ListLessonsPublic() const {
    return detail::many(*db_, listLessonsPublic, {}, readLesson);
}

Result<Lesson> Queries::UpdateLesson(const UpdateLessonParams& a) const {
    // The id goes last, because its placeholder stands in the WHERE clause after the seven SET
    // values.
    return detail::one(
        *db_, updateLesson,
        {a.Title, a.Prolog, a.IsPublic, a.IsPublished, a.ChapterOrder, a.LastEditedBy, a.LastEditedAt, a.ID},
        readLesson);
}

Result<void> Queries::DeleteLesson(std::int64_t id) const { return detail::exec(*db_, deleteLesson, {id}); }

}  // namespace tamsel::services::dbgen
