/*
 * Reads and writes tags and the rows of lesson_tags that link them to lessons. UpsertTag gives the
 * id for a name, new or known, which LinkLessonTag can then bind. UnlinkLessonTags removes links
 * only, and a tag left without links stays until DeleteUnusedTags takes it away.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

constexpr std::string_view listTags = R"(-- name: ListTags :many
SELECT id, name FROM tags ORDER BY name
)";

constexpr std::string_view listTagsForLesson = R"(-- name: ListTagsForLesson :many
SELECT tags.id, tags.name FROM tags
JOIN lesson_tags ON lesson_tags.tag_id = tags.id
WHERE lesson_tags.lesson_id = ?
ORDER BY tags.name
)";

// Gives one row per link, so a lesson with three tags comes back as three adjacent rows. A lesson
// without tags doesn't appear.
constexpr std::string_view listLessonTagNames = R"(-- name: ListLessonTagNames :many
SELECT lesson_tags.lesson_id, tags.name FROM lesson_tags
JOIN tags ON tags.id = lesson_tags.tag_id
ORDER BY lesson_tags.lesson_id, tags.name
)";

// The update looks idle but is needed: with DO NOTHING a conflict would return no row, and one
// would report ErrNoRows instead of the existing tag.
constexpr std::string_view upsertTag = R"(-- name: UpsertTag :one
INSERT INTO tags (name) VALUES (?)
ON CONFLICT (name) DO UPDATE SET name = excluded.name
RETURNING id, name
)";

// Linking the same pair twice succeeds and leaves a single row.
constexpr std::string_view linkLessonTag = R"(-- name: LinkLessonTag :exec
INSERT INTO lesson_tags (lesson_id, tag_id) VALUES (?, ?)
ON CONFLICT (lesson_id, tag_id) DO NOTHING
)";

constexpr std::string_view unlinkLessonTags = R"(-- name: UnlinkLessonTags :exec
DELETE FROM lesson_tags WHERE lesson_id = ?
)";

// The condition matches the one in deleteUnusedTags, so the count tells what that delete would
// remove. Change both together.
constexpr std::string_view countUnusedTags = R"(-- name: CountUnusedTags :one
SELECT COUNT(*) FROM tags WHERE id NOT IN (SELECT tag_id FROM lesson_tags)
)";

constexpr std::string_view deleteUnusedTags = R"(-- name: DeleteUnusedTags :execrows
DELETE FROM tags WHERE id NOT IN (SELECT tag_id FROM lesson_tags)
)";

Tag readTag(const Rows& r) { return Tag{r.int64(0), r.text(1)}; }

}  // namespace

Result<std::vector<Tag>> Queries::ListTags() const { return detail::many(*db_, listTags, {}, readTag); }

Result<std::vector<Tag>> Queries::ListTagsForLesson(std::int64_t lessonID) const {
    return detail::many(*db_, listTagsForLesson, {lessonID}, readTag);
}

Result<std::vector<LessonTagName>> Queries::ListLessonTagNames() const {
    return detail::many(*db_, listLessonTagNames, {}, [](const Rows& r) {
        return LessonTagName{r.int64(0), r.text(1)};
    });
}

Result<Tag> Queries::UpsertTag(std::string_view name) const { return detail::one(*db_, upsertTag, {name}, readTag); }

Result<void> Queries::LinkLessonTag(const LinkLessonTagParams& a) const {
    return detail::exec(*db_, linkLessonTag, {a.LessonID, a.TagID});
}

Result<void> Queries::UnlinkLessonTags(std::int64_t lessonID) const {
    return detail::exec(*db_, unlinkLessonTags, {lessonID});
}

Result<std::int64_t> Queries::CountUnusedTags() const {
    return detail::one(*db_, countUnusedTags, {}, detail::readInt64);
}

Result<std::int64_t> Queries::DeleteUnusedTags() const { return detail::execRows(*db_, deleteUnusedTags, {}); }

}  // namespace tamsel::services::dbgen
