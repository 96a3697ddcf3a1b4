/*
 * Creates, reads, changes, moves and deletes chapter rows. Queries that return whole chapters
 * share readChapter, while titles and bodies have narrower queries that fetch less. The methods
 * touch only the chapters table, so a caller that moves a chapter must itself bring reading
 * orders, completions and subscriptions into line, in the same transaction.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

constexpr std::string_view createChapter = R"(-- name: CreateChapter :one
INSERT INTO chapters (lesson_id, title, body, last_edited_by, last_edited_at, created_at)
VALUES (?, ?, ?, ?, ?, ?)
RETURNING id, lesson_id, title, body, last_edited_by, last_edited_at, created_at
)";

constexpr std::string_view getChapter = R"(-- name: GetChapter :one
SELECT id, lesson_id, title, body, last_edited_by, last_edited_at, created_at
FROM chapters WHERE id = ?
)";

// No ORDER BY, so callers must not rely on the sequence of the rows; the reading order is kept on
// the lesson.
constexpr std::string_view listChaptersByLesson = R"(-- name: ListChaptersByLesson :many
SELECT id, lesson_id, title, body, last_edited_by, last_edited_at, created_at
FROM chapters WHERE lesson_id = ?
)";

constexpr std::string_view listChapterTitlesByLesson = R"(-- name: ListChapterTitlesByLesson :many
SELECT id, title
FROM chapters WHERE lesson_id = ?
ORDER BY id
)";

// The lesson is part of the key: once chapter 12 has moved from lesson 3 to lesson 5, asking for
// 12 in lesson 3 finds no row.
constexpr std::string_view getChapterBody = R"(-- name: GetChapterBody :one
SELECT body
FROM chapters WHERE id = ? AND lesson_id = ?
)";

// lesson_id and created_at stay as they are. RETURNING gives the row after the change, and an
// unknown id gives no row.
constexpr std::string_view updateChapter = R"(-- name: UpdateChapter :one
UPDATE chapters
SET title          = ?,
    body           = ?,
    last_edited_by = ?,
    last_edited_at = ?
WHERE id = ?
RETURNING id, lesson_id, title, body, last_edited_by, last_edited_at, created_at
)";

// The chapter's present lesson is not tested here, so the caller must check it first, as
// moveChapters does before its first write. Title, body and id stay the same.
constexpr std::string_view moveChapterToLesson = R"(-- name: MoveChapterToLesson :exec
UPDATE chapters
SET lesson_id      = ?,
    last_edited_by = ?,
    last_edited_at = ?
WHERE id = ?
)";

constexpr std::string_view deleteChapter = R"(-- name: DeleteChapter :exec
DELETE FROM chapters WHERE id = ?
)";

// Fields are filled by position, so the column lists of the four queries read with it must stay in
// this order.
Chapter readChapter(const Rows& r) {
    return Chapter{r.int64(0), r.int64(1), r.text(2), r.text(3), r.text(4), r.text(5), r.text(6)};
}

ChapterTitle readChapterTitle(const Rows& r) { return ChapterTitle{r.int64(0), r.text(1)}; }

std::string readText(const Rows& r) { return r.text(0); }

}  // namespace

Result<Chapter> Queries::CreateChapter(const CreateChapterParams& a) const {
    return detail::one(*db_, createChapter, {a.LessonID, a.Title, a.Body, a.LastEditedBy, a.LastEditedAt, a.CreatedAt},
                       readChapter);
}

Result<Chapter> Queries::GetChapter(std::int64_t id) const { return detail::one(*db_, getChapter, {id}, readChapter); }

Result<std::vector<Chapter>> Queries::ListChaptersByLesson(std::int64_t lessonID) const {
    return detail::many(*db_, listChaptersByLesson, {lessonID}, readChapter);
}

Result<std::vector<ChapterTitle>> Queries::ListChapterTitlesByLesson(std::int64_t lessonID) const {
    return detail::many(*db_, listChapterTitlesByLesson, {lessonID}, readChapterTitle);
}

Result<std::string> Queries::GetChapterBody(const GetChapterBodyParams& a) const {
    return detail::one(*db_, getChapterBody, {a.ID, a.LessonID}, readText);
}

Result<Chapter> Queries::UpdateChapter(const UpdateChapterParams& a) const {
    return detail::one(*db_, updateChapter, {a.Title, a.Body, a.LastEditedBy, a.LastEditedAt, a.ID}, readChapter);
}

// The new lesson comes first and the chapter id last, following the placeholders; both are
// integers, so a swap would compile and update the wrong row.
Result<void> Queries::MoveChapterToLesson(const MoveChapterToLessonParams& a) const {
    return detail::exec(*db_, moveChapterToLesson, {a.LessonID, a.LastEditedBy, a.LastEditedAt, a.ID});
}

Result<void> Queries::DeleteChapter(std::int64_t id) const { return detail::exec(*db_, deleteChapter, {id}); }

}  // namespace tamsel::services::dbgen
