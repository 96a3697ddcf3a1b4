/*
 * Reads and writes lessons and their tags through the database queries. Lists of whole lessons
 * pass their rows through withTags, which fetches the tag names of all lessons at once, while
 * single lessons go through toLesson, which looks up one lesson's tags; both end in lessonOf,
 * where a row becomes a Lesson. Create, Update and Delete each open a transaction, commit it and
 * only then write their log line. Delete also removes files from disk, as its last step, after the
 * commit. The methods keep no state in the service between calls.
 */
#include "services/lesson.hpp"

#include <algorithm>
#include <map>

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/audit.hpp"
#include "services/chapter_order.hpp"
#include "services/conventions.hpp"
#include "services/edit_version.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

using platform::Result;

// `db`, `images` and `attachments` are kept as addresses, while `q` is held as the service's own
// copy.
LessonService::LessonService(dbgen::Pool& db, dbgen::Queries q, const ImageService& images,
                             const AttachmentService& attachments, platform::Clock clock)
    : db_(&db), q_(q), images_(&images), attachments_(&attachments), clock_(std::move(clock)) {}

LessonService NewLessonService(dbgen::Pool& db, dbgen::Queries q, const ImageService& images,
                               const AttachmentService& attachments, platform::Clock clock) {
    return LessonService(db, q, images, attachments, std::move(clock));
}

namespace {

std::vector<std::string> tagNames(const std::vector<dbgen::Tag>& tags) {
    std::vector<std::string> names;
    names.reserve(tags.size());
    for (const auto& t : tags) names.push_back(t.Name);
    return names;
}

// Takes the row by value, so a list can move its rows in while toLesson passes a copy. A stored
// reading order that does not decode fails the whole conversion.
Result<Lesson> lessonOf(dbgen::Lesson row, std::vector<std::string> tags) {
    auto order = TRY(decodeChapterOrder(row.ChapterOrder));
    return Lesson{
        .ID = row.ID,
        .Title = std::move(row.Title),
        .Prolog = std::move(row.Prolog),
        .IsPublic = row.IsPublic != 0,
        .IsPublished = row.IsPublished != 0,
        .ChapterOrder = std::move(order),
        .Tags = std::move(tags),
        .LastEditedBy = std::move(row.LastEditedBy),
        .LastEditedAt = mustParseTime(row.LastEditedAt),
        .CreatedAt = mustParseTime(row.CreatedAt),
    };
}

// Every lesson's tag names, read in one statement: a list of lessons would
// otherwise cost one look-up per listed lesson.
Result<std::map<std::int64_t, std::vector<std::string>>> tagNamesByLesson(const dbgen::Queries& q) {
    auto rows = TRY_WRAP("list lesson tags", q.ListLessonTagNames());
    std::map<std::int64_t, std::vector<std::string>> out;
    // A lesson without tags gets no entry here, so a look-up by lesson id has to allow for a miss.
    for (auto& row : rows) out[row.LessonID].push_back(std::move(row.Name));
    return out;
}

bool containsTag(const Lesson& lesson, std::string_view tag) {
    return std::ranges::find(lesson.Tags, tag) != lesson.Tags.end();
}

// The rows as lessons with their tags, in the rows' order; a non-empty tag
// keeps only lessons carrying it. The rows' texts are moved, not copied.
Result<std::vector<Lesson>> withTags(const dbgen::Queries& q, std::vector<dbgen::Lesson> rows, std::string_view tag) {
    auto tags = TRY(tagNamesByLesson(q));
    std::vector<Lesson> out;
    out.reserve(rows.size());
    for (auto& row : rows) {
        auto named = tags.find(row.ID);
        // The names are moved out of the map, so a lesson id may occur only once in `rows`: a
        // second row with the same id would find its list already taken. mergeUnlockedLessons
        // keeps to this by skipping ids that are present.
        auto lesson =
            TRY(lessonOf(std::move(row), named == tags.end() ? std::vector<std::string>{} : std::move(named->second)));
        // The filter runs after the conversion, so a row whose reading order does not decode fails
        // the list even if its tags would not have matched.
        if (tag.empty() || containsTag(lesson, tag)) out.push_back(std::move(lesson));
    }
    return out;
}

// Both lists are copies because they are sorted here. Given {"b","a"} against current {"a","b"} is
// equal; duplicates count, so {"a","a"} against {"a"} is a difference.
bool sameTagSet(std::vector<std::string> given, std::vector<std::string> current) {
    std::ranges::sort(given);
    std::ranges::sort(current);
    return given == current;
}

}  // namespace

// Reads the tags through `q_`, not through a transaction's handle; Create and Update call it once
// their transaction has ended.
Result<Lesson> LessonService::toLesson(const dbgen::Lesson& row) const {
    auto tags = TRY_WRAP("list lesson tags", q_.ListTagsForLesson(row.ID));
    return lessonOf(row, tagNames(tags));
}

Result<void> LessonService::mergeUnlockedLessons(std::vector<dbgen::Lesson>& rows,
                                                 const std::vector<std::int64_t>& unlocked) const {
    for (auto id : unlocked) {
        // The search also covers rows appended by earlier rounds, so an id that stands twice in
        // `unlocked` is added once.
        if (std::ranges::any_of(rows, [id](const dbgen::Lesson& l) { return l.ID == id; })) continue;
        auto row = q_.GetLesson(id);
        // An unlocked id may outlive its lesson; that is skipped, while any other error ends the
        // listing.
        if (!row && is(row.error(), dbgen::ErrNoRows)) continue;
        if (!row) return wrapErr("get unlocked lesson", row);
        // Unlocking does not override publication: an unpublished lesson stays out of the list.
        if (row->IsPublished != 0) rows.push_back(std::move(*row));
    }
    return platform::ok();
}

Result<std::vector<Lesson>> LessonService::List(const Viewer& viewer, std::string_view tag) const {
    // The admin flag is tested first, so it decides whatever `authenticated` says.
    auto rows = TRY_WRAP("list lessons", viewer.admin           ? q_.ListLessonsAll()
                                         : viewer.authenticated ? q_.ListLessonsPublished()
                                                                : q_.ListLessonsPublic());
    if (!viewer.admin && !viewer.authenticated && !viewer.unlocked.empty()) {
        TRY(mergeUnlockedLessons(rows, viewer.unlocked));
    }

    return withTags(q_, std::move(rows), tag);
}

Result<std::vector<Lesson>> LessonService::ListWithoutProlog() const {
    return withTags(q_, TRY_WRAP("list lessons", q_.ListLessonsAllWithoutProlog()), "");
}

Result<std::vector<Lesson>> LessonService::ListTitles() const {
    auto rows = TRY_WRAP("list lessons", q_.ListLessonTitles());
    std::vector<Lesson> out;
    out.reserve(rows.size());
    // Flags, tags, reading order and times keep their defaults here and say nothing about the
    // stored lesson.
    for (auto& row : rows) out.push_back(Lesson{.ID = row.ID, .Title = std::move(row.Title)});
    return out;
}

Result<Lesson> LessonService::Get(std::int64_t id, const Viewer& viewer) const {
    auto row = TRY(subjectRow(q_.GetLesson(id), "get lesson"));
    // A hidden lesson gives the same error as a missing one, so the answer does not reveal that it
    // exists.
    if (!visible(row.ID, row.IsPublic != 0, row.IsPublished != 0, viewer)) return platform::fail(ErrNotFound);
    return toLesson(row);
}

Result<Lesson> LessonService::Create(std::string_view actor, std::string_view title, std::string_view prolog) const {
    // The empty braces make an empty function, which the other overload tests for and skips.
    return Create(actor, title, prolog, {});
}

Result<Lesson> LessonService::Create(std::string_view actor, std::string_view title, std::string_view prolog,
                                     const AlongWithCreate& along) const {
    // The clock is read once, so a new lesson's LastEditedAt equals its CreatedAt.
    std::string now = nowString(clock_);
    auto tx = TRY_WRAP("begin transaction", db_->begin());
    auto qtx = q_.WithTx(tx);
    auto row = TRY_WRAP("create lesson", qtx.CreateLesson({
                                             .Title = std::string(title),
                                             .Prolog = std::string(prolog),
                                             .IsPublic = 0,
                                             .IsPublished = 0,
                                             .ChapterOrder = "[]",
                                             .LastEditedBy = std::string(actor),
                                             .LastEditedAt = now,
                                             .CreatedAt = now,
                                         }));
    // Runs after the insert, so the row already has its ID, and before the commit, so an error
    // returned here leaves the lesson uncommitted. The mirror service records its pairing and its
    // journal at this point.
    if (along) TRY(along(qtx, row));
    TRY_WRAP("commit transaction", tx.commit());
    platform::log::info("lesson created", {
                                              {"lesson_id", row.ID},
                                              {"title", title},
                                              {"actor", actor},
                                              {"actor_name", userNameOrEmpty(q_, actor)},
                                          });
    return toLesson(row);
}

Result<Updated<Lesson>> LessonService::Update(std::int64_t id, std::string_view actor, const LessonPatch& patch) const {
    auto tx = TRY_WRAP("begin transaction", db_->begin());
    auto qtx = q_.WithTx(tx);

    auto stored = TRY(subjectRow(qtx.GetLesson(id), "get lesson"));

    // Every column is filled, absent patch fields with the stored value, so comparing `next` with
    // `stored` later shows what really changed. With IsPublic stored as 0, a patch holding true
    // gives 1 and one without the field gives 0. LastEditedAt stays empty until a change is
    // certain.
    dbgen::UpdateLessonParams next{
        .Title = patch.Title.value_or(stored.Title),
        .Prolog = patch.Prolog.value_or(stored.Prolog),
        .IsPublic = patch.IsPublic ? std::int64_t{*patch.IsPublic} : stored.IsPublic,
        .IsPublished = patch.IsPublished ? std::int64_t{*patch.IsPublished} : stored.IsPublished,
        .ChapterOrder = patch.ChapterOrder ? encodeChapterOrder(*patch.ChapterOrder) : stored.ChapterOrder,
        .LastEditedBy = std::string(actor),
        .LastEditedAt = std::string(),
        .ID = id,
    };

    bool tagsChanged = false;
    // The current tags are needed for the version check as well as for the comparison, so a patch
    // with neither skips the query.
    if (patch.Tags || patch.BasedOn) {
        auto current = TRY_WRAP("list current lesson tags", qtx.ListTagsForLesson(id));
        auto names = tagNames(current);
        // The version covers title, prolog, both flags and the tags, but not the reading order:
        // chapters reordered meanwhile cause no conflict. It is checked before any comparison, so
        // an outdated base is refused even when the patch would change nothing.
        if (patch.BasedOn && *patch.BasedOn != lessonSettingsVersion(stored.Title, stored.Prolog, stored.IsPublic != 0,
                                                                     stored.IsPublished != 0, names)) {
            (void)tx.rollback();
            return platform::fail(ErrConflict);
        }
        // `names` is moved away here, so this has to stay after the version check that reads it.
        if (patch.Tags) tagsChanged = !sameTagSet(*patch.Tags, std::move(names));
    }
    bool scalarsChanged = next.Title != stored.Title || next.Prolog != stored.Prolog ||
                          next.IsPublic != stored.IsPublic || next.IsPublished != stored.IsPublished ||
                          next.ChapterOrder != stored.ChapterOrder;

    if (!scalarsChanged && !tagsChanged) {
        (void)tx.rollback();
        auto lesson = TRY(toLesson(stored));
        return Updated<Lesson>{std::move(lesson), false};
    }

    // When only tags change, this copy of the stored row is what is returned, and LastEditedBy and
    // LastEditedAt keep their old values.
    dbgen::Lesson written = stored;
    if (scalarsChanged) {
        next.LastEditedAt = nowString(clock_);
        auto row = TRY_WRAP("update lesson", qtx.UpdateLesson(next));
        written = std::move(row);
    }
    if (tagsChanged) {
        // All links are dropped and made anew from the patch, so an empty list leaves the lesson
        // without tags. `tagsChanged` is set only where patch.Tags is present, which makes the
        // dereference below valid.
        TRY_WRAP("unlink lesson tags", qtx.UnlinkLessonTags(id));
        for (const auto& name : *patch.Tags) {
            auto tag = TRY_WRAP("upsert tag " + platform::quote(name), qtx.UpsertTag(name));
            TRY_WRAP("link tag " + platform::quote(name), qtx.LinkLessonTag({.LessonID = id, .TagID = tag.ID}));
        }
    }
    TRY_WRAP("commit transaction", tx.commit());

    platform::log::info("lesson updated", {
                                              {"lesson_id", id},
                                              {"title", written.Title},
                                              {"actor", actor},
                                              {"actor_name", userNameOrEmpty(q_, actor)},
                                              {"scalars_changed", scalarsChanged},
                                              {"tags_changed", tagsChanged},
                                          });
    // The tags are read back from the database, so they come in the query's order rather than the
    // patch's.
    auto lesson = TRY(toLesson(written));
    return Updated<Lesson>{std::move(lesson), true};
}

Result<void> LessonService::Delete(std::int64_t id, std::string_view actor) const {
    // Read before the delete, since the log line needs the title once the row is gone.
    std::string title = lessonTitleOrEmpty(q_, id);
    // The cascade takes the image and attachment rows with the lesson, so the
    // file names are read first, in the delete's own transaction (the pool
    // runs every statement of this thread in it, the services' included): an
    // upload whose row came before it is listed, and one whose row comes after
    // is refused and removes its file. The files are removed only once the
    // rows are gone, so a failed delete leaves the lesson whole.
    auto tx = TRY_WRAP("begin transaction", db_->begin());
    auto images = TRY_WRAP("delete lesson images", images_->FilesOfLesson(id));
    auto attachments = TRY_WRAP("delete lesson attachments", attachments_->FilesOfLesson(id));
    TRY_WRAP("delete lesson", q_.DeleteLesson(id));
    TRY_WRAP("commit transaction", tx.commit());

    // Logged before the files are removed, so the deletion is on record even if a removal fails.
    platform::log::info("lesson deleted", {
                                              {"lesson_id", id},
                                              {"title", title},
                                              {"actor", actor},
                                              {"actor_name", userNameOrEmpty(q_, actor)},
                                          });
    // An error from here on is returned although the rows are already gone, and a failure with the
    // images ends the call before the attachments' files.
    TRY_WRAP("delete lesson images", images_->RemoveFiles(images));
    TRY_WRAP("delete lesson attachments", attachments_->RemoveFiles(attachments));
    return platform::ok();
}

Result<std::vector<std::string>> LessonService::ListAllTags() const {
    auto tags = TRY_WRAP("list tags", q_.ListTags());
    return tagNames(tags);
}

Result<std::int64_t> LessonService::CountUnusedTags() const {
    auto n = TRY_WRAP("count unused tags", q_.CountUnusedTags());
    return n;
}

Result<std::int64_t> LessonService::DeleteUnusedTags(std::string_view actor) const {
    auto n = TRY_WRAP("delete unused tags", q_.DeleteUnusedTags());
    // Written even when nothing was unused, with a count of 0.
    platform::log::info("unused tags deleted", {
                                                   {"count", n},
                                                   {"actor", actor},
                                                   {"actor_name", userNameOrEmpty(q_, actor)},
                                               });
    return n;
}

}  // namespace tamsel::services
