#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

constexpr std::string_view listChapterKeys = R"(-- name: ListChapterKeys :many
SELECT id, lesson_id
FROM chapters
ORDER BY id
)";

// The version is read from its own table: the body's overflow pages are walked only when the body is asked for.
constexpr std::string_view getChapterTextVersion = R"(-- name: GetChapterTextVersion :one
SELECT v.version
FROM chapter_text_versions v
JOIN chapters c ON c.id = v.chapter_id
WHERE v.chapter_id = ? AND c.lesson_id = ?
)";

// The body and the version naming it, read in one statement so that the two belong together.
constexpr std::string_view getChapterText = R"(-- name: GetChapterText :one
SELECT c.body, v.version
FROM chapters c
JOIN chapter_text_versions v ON v.chapter_id = c.id
WHERE c.id = ? AND c.lesson_id = ?
)";

GetChapterBodyParams readChapterKey(const Rows& r) { return GetChapterBodyParams{r.int64(0), r.int64(1)}; }

ChapterText readChapterText(const Rows& r) { return ChapterText{r.int64(1), r.text(0)}; }

}  // namespace

Result<std::vector<GetChapterBodyParams>> Queries::ListChapterKeys() const {
    return detail::many(*db_, listChapterKeys, {}, readChapterKey);
}

Result<std::int64_t> Queries::GetChapterTextVersion(const GetChapterBodyParams& a) const {
    return detail::one(*db_, getChapterTextVersion, {a.ID, a.LessonID}, detail::readInt64);
}

Result<ChapterText> Queries::GetChapterText(const GetChapterBodyParams& a) const {
    return detail::one(*db_, getChapterText, {a.ID, a.LessonID}, readChapterText);
}

}  // namespace tamsel::services::dbgen
