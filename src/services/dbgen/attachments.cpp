/*
 * Stores and reads the attachment rows of lessons. Each method passes its SQL text and the values
 * for the placeholders, in their order, to a shared runner, and readAttachment turns result rows
 * into Attachment values.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

constexpr std::string_view createAttachment = R"(-- name: CreateAttachment :one
INSERT INTO attachments (id, lesson_id, filename, size_bytes, uploaded_by, uploaded_at)
VALUES (?, ?, ?, ?, ?, ?)
RETURNING id, lesson_id, filename, size_bytes, uploaded_by, uploaded_at
)";

// Both ids must match: an attachment asked for under another lesson gives no row, just as an
// unknown id does.
constexpr std::string_view getAttachment = R"(-- name: GetAttachment :one
SELECT id, lesson_id, filename, size_bytes, uploaded_by, uploaded_at FROM attachments WHERE id = ? AND lesson_id = ?
)";

// Names that differ only in ASCII case sort as equal, and the id then settles their order, so the
// list comes out the same each time.
constexpr std::string_view listAttachmentsByLesson = R"(-- name: ListAttachmentsByLesson :many
SELECT id, lesson_id, filename, size_bytes, uploaded_by, uploaded_at
FROM attachments WHERE lesson_id = ? ORDER BY filename COLLATE NOCASE, id
)";

constexpr std::string_view deleteAttachment = R"(-- name: DeleteAttachment :exec
DELETE FROM attachments WHERE id = ? AND lesson_id = ?
)";

// Columns are read by position, so the three queries that return attachments must keep this column
// order.
Attachment readAttachment(const Rows& r) {
    return Attachment{r.text(0), r.int64(1), r.text(2), r.int64(3), r.text(4), r.text(5)};
}

// Counts across lessons. COUNT(*) gives one row even when nothing matches, so an unknown id yields
// 0.
constexpr std::string_view countAttachmentsByID = R"(-- name: CountAttachmentsByID :one
SELECT COUNT(*) FROM attachments WHERE id = ?
)";

}  // namespace

Result<Attachment> Queries::CreateAttachment(const CreateAttachmentParams& a) const {
    return detail::one(*db_, createAttachment, {a.ID, a.LessonID, a.Filename, a.SizeBytes, a.UploadedBy, a.UploadedAt},
                       readAttachment);
}

Result<Attachment> Queries::GetAttachment(const GetAttachmentParams& a) const {
    return detail::one(*db_, getAttachment, {a.ID, a.LessonID}, readAttachment);
}

Result<std::vector<Attachment>> Queries::ListAttachmentsByLesson(std::int64_t lessonID) const {
    return detail::many(*db_, listAttachmentsByLesson, {lessonID}, readAttachment);
}

Result<void> Queries::DeleteAttachment(const DeleteAttachmentParams& a) const {
    return detail::exec(*db_, deleteAttachment, {a.ID, a.LessonID});
}

Result<std::int64_t> Queries::CountAttachmentsByID(std::string_view id) const {
    return detail::one(*db_, countAttachmentsByID, {id}, detail::readInt64);
}

}  // namespace tamsel::services::dbgen
