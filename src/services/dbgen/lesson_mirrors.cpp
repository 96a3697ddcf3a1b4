/*
 * Stores and looks up which source lesson each lesson mirrors. Both lookups return the same five
 * columns through one reader, while the upsert writes them and returns no row. Arguments are bound
 * by position, so each list must follow its placeholders.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

constexpr std::string_view getLessonMirrorBySource = R"(-- name: GetLessonMirrorBySource :one
SELECT lesson_id, source_url, source_lesson_id, mirrored_by, mirrored_at FROM lesson_mirrors WHERE source_url = ? AND source_lesson_id = ?
)";

constexpr std::string_view listLessonMirrorsBySource = R"(-- name: ListLessonMirrorsBySource :many
SELECT lesson_id, source_url, source_lesson_id, mirrored_by, mirrored_at FROM lesson_mirrors WHERE source_url = ?
)";

// The conflict target is lesson_id alone: a second upsert for lesson 7 overwrites the other four
// columns of its row. A clash with another constraint would still fail.
constexpr std::string_view upsertLessonMirror = R"(-- name: UpsertLessonMirror :exec
INSERT INTO lesson_mirrors (lesson_id, source_url, source_lesson_id, mirrored_by, mirrored_at)
VALUES (?, ?, ?, ?, ?)
ON CONFLICT (lesson_id) DO UPDATE
SET source_url       = excluded.source_url,
    source_lesson_id = excluded.source_lesson_id,
    mirrored_by      = excluded.mirrored_by,
    mirrored_at      = excluded.mirrored_at
)";

// Positions 0 and 2 are integers, the rest texts; the order must match both SELECT lists.
LessonMirror readMirror(const Rows& r) { return LessonMirror{r.int64(0), r.text(1), r.int64(2), r.text(3), r.text(4)}; }

}  // namespace

Result<LessonMirror> Queries::GetLessonMirrorBySource(const GetLessonMirrorBySourceParams& a) const {
    return detail::one(*db_, getLessonMirrorBySource, {a.SourceUrl, a.SourceLessonID}, readMirror);
}

Result<std::vector<LessonMirror>> Queries::ListLessonMirrorsBySource(std::string_view sourceUrl) const {
    return detail::many(*db_, listLessonMirrorsBySource, {sourceUrl}, readMirror);
}

Result<void> Queries::UpsertLessonMirror(const UpsertLessonMirrorParams& a) const {
    return detail::exec(*db_, upsertLessonMirror,
                        {a.LessonID, a.SourceUrl, a.SourceLessonID, a.MirroredBy, a.MirroredAt});
}

}  // namespace tamsel::services::dbgen
