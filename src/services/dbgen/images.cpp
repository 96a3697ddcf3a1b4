/*
 * Runs the statements on the images table. Each method passes its SQL text, its arguments in
 * placeholder order and a row reader to a shared helper, which runs them on db_. Statements that
 * return whole images share one reader, so their column lists must stay the same.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

constexpr std::string_view createImage = R"(-- name: CreateImage :one
INSERT INTO images (id, chapter_id, uploaded_by, uploaded_at)
VALUES (?, ?, ?, ?)
RETURNING id, chapter_id, uploaded_by, uploaded_at
)";

constexpr std::string_view listImagesByChapter = R"(-- name: ListImagesByChapter :many
SELECT id, chapter_id, uploaded_by, uploaded_at FROM images WHERE chapter_id = ?
)";

// Images know only their chapter, so the lesson is reached through the join. No ORDER BY: callers
// can't rely on the order.
constexpr std::string_view listImagesByLesson = R"(-- name: ListImagesByLesson :many
SELECT images.id, images.chapter_id, images.uploaded_by, images.uploaded_at FROM images
JOIN chapters ON chapters.id = images.chapter_id
WHERE chapters.lesson_id = ?
)";

constexpr std::string_view deleteImage = R"(-- name: DeleteImage :exec
DELETE FROM images WHERE id = ?
)";

constexpr std::string_view countImagesByID = R"(-- name: CountImagesByID :one
SELECT COUNT(*) FROM images WHERE id = ?
)";

// Reads by position: a column moved in one list would land in the wrong field without an error.
Image readImage(const Rows& r) { return Image{r.text(0), r.int64(1), r.text(2), r.text(3)}; }

}  // namespace

Result<Image> Queries::CreateImage(const CreateImageParams& a) const {
    return detail::one(*db_, createImage, {a.ID, a.ChapterID, a.UploadedBy, a.UploadedAt}, readImage);
}

Result<std::vector<Image>> Queries::ListImagesByChapter(std::int64_t chapterID) const {
    return detail::many(*db_, listImagesByChapter, {chapterID}, readImage);
}

Result<std::vector<Image>> Queries::ListImagesByLesson(std::int64_t lessonID) const {
    return detail::many(*db_, listImagesByLesson, {lessonID}, readImage);
}

// COUNT yields a row even for an unknown id, so the answer is then 0.
Result<std::int64_t> Queries::CountImagesByID(std::string_view id) const {
    return detail::one(*db_, countImagesByID, {id}, detail::readInt64);
}

Result<void> Queries::DeleteImage(std::string_view id) const { return detail::exec(*db_, deleteImage, {id}); }

}  // namespace tamsel::services::dbgen
