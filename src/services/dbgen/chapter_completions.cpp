/*
 * Records which chapters a user has completed. A completion holds only user, chapter and time, so
 * the queries that work by lesson find the lesson through the chapters table, and a completion
 * counts for the lesson its chapter is in now.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

// Completing a chapter again changes nothing: the first completed_at stays.
constexpr std::string_view createChapterCompletion = R"(-- name: CreateChapterCompletion :exec
INSERT INTO chapter_completions (user_id, chapter_id, completed_at)
VALUES (?, ?, ?)
ON CONFLICT (user_id, chapter_id) DO NOTHING
)";

// The inner join also leaves out completions whose chapter row no longer exists.
constexpr std::string_view listCompletedChapterIds = R"(-- name: ListCompletedChapterIds :many
SELECT chapter_completions.chapter_id FROM chapter_completions
JOIN chapters ON chapters.id = chapter_completions.chapter_id
WHERE chapter_completions.user_id = ? AND chapters.lesson_id = ?
)";

// Clears the chapter for all users; a move runs it for each moved chapter, so readers start it
// afresh in the target lesson.
constexpr std::string_view deleteChapterCompletionsForChapter = R"(-- name: DeleteChapterCompletionsForChapter :exec
DELETE FROM chapter_completions WHERE chapter_id = ?
)";

// Clears one user's completions in one lesson; other readers keep theirs.
constexpr std::string_view deleteChapterCompletionsForLesson = R"(-- name: DeleteChapterCompletionsForLesson :exec
DELETE FROM chapter_completions
WHERE user_id = ?
  AND chapter_id IN (SELECT id FROM chapters WHERE lesson_id = ?)
)";

}  // namespace

Result<void> Queries::CreateChapterCompletion(const CreateChapterCompletionParams& a) const {
    return detail::exec(*db_, createChapterCompletion, {a.UserID, a.ChapterID, a.CompletedAt});
}

Result<std::vector<std::int64_t>> Queries::ListCompletedChapterIds(const ListCompletedChapterIdsParams& a) const {
    return detail::many(*db_, listCompletedChapterIds, {a.UserID, a.LessonID}, detail::readInt64);
}

Result<void> Queries::DeleteChapterCompletionsForChapter(std::int64_t chapterID) const {
    return detail::exec(*db_, deleteChapterCompletionsForChapter, {chapterID});
}

Result<void> Queries::DeleteChapterCompletionsForLesson(const DeleteChapterCompletionsForLessonParams& a) const {
    return detail::exec(*db_, deleteChapterCompletionsForLesson, {a.UserID, a.LessonID});
}

}  // namespace tamsel::services::dbgen
