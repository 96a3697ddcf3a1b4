#include "services/lesson.hpp"

#include <algorithm>

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/audit.hpp"
#include "services/chapter_order.hpp"
#include "services/conventions.hpp"
#include "services/edit_version.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

using platform::Result;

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

bool containsTag(const Lesson& lesson, std::string_view tag) { return std::ranges::find(lesson.Tags, tag) != lesson.Tags.end(); }

bool sameTagSet(std::vector<std::string> given, std::vector<std::string> current) {
    std::ranges::sort(given);
    std::ranges::sort(current);
    return given == current;
}

}  // namespace

Result<Lesson> LessonService::toLesson(const dbgen::Lesson& row) const {
    auto order = decodeChapterOrder(row.ChapterOrder);
    if (!order) return platform::fail(order.error());
    auto tags = q_.ListTagsForLesson(row.ID);
    if (!tags) return wrapErr("list lesson tags", tags);
    return Lesson{
        .ID = row.ID,
        .Title = row.Title,
        .Prolog = row.Prolog,
        .IsPublic = row.IsPublic != 0,
        .IsPublished = row.IsPublished != 0,
        .ChapterOrder = std::move(*order),
        .Tags = tagNames(*tags),
        .LastEditedBy = row.LastEditedBy,
        .LastEditedAt = mustParseTime(row.LastEditedAt),
        .CreatedAt = mustParseTime(row.CreatedAt),
    };
}

Result<void> LessonService::mergeUnlockedLessons(std::vector<dbgen::Lesson>& rows,
                                                 const std::vector<std::int64_t>& unlocked) const {
    for (auto id : unlocked) {
        if (std::ranges::any_of(rows, [id](const dbgen::Lesson& l) { return l.ID == id; })) continue;
        auto row = q_.GetLesson(id);
        if (!row && is(row.error(), dbgen::ErrNoRows)) continue;
        if (!row) return wrapErr("get unlocked lesson", row);
        if (row->IsPublished != 0) rows.push_back(std::move(*row));
    }
    return platform::ok();
}

Result<std::vector<Lesson>> LessonService::List(const Viewer& viewer, std::string_view tag) const {
    auto rows = viewer.admin           ? q_.ListLessonsAll()
                : viewer.authenticated ? q_.ListLessonsPublished()
                                       : q_.ListLessonsPublic();
    if (!rows) return wrapErr("list lessons", rows);
    if (!viewer.admin && !viewer.authenticated && !viewer.unlocked.empty()) {
        if (auto r = mergeUnlockedLessons(*rows, viewer.unlocked); !r) return platform::fail(r.error());
    }

    std::vector<Lesson> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        auto lesson = toLesson(row);
        if (!lesson) return platform::fail(lesson.error());
        if (tag.empty() || containsTag(*lesson, tag)) out.push_back(std::move(*lesson));
    }
    return out;
}

Result<Lesson> LessonService::Get(std::int64_t id, const Viewer& viewer) const {
    auto row = subjectRow(q_.GetLesson(id), "get lesson");
    if (!row) return platform::fail(row.error());
    if (!visible(row->ID, row->IsPublic != 0, row->IsPublished != 0, viewer)) return platform::fail(ErrNotFound);
    return toLesson(*row);
}

Result<Lesson> LessonService::Create(std::string_view actor, std::string_view title, std::string_view prolog) const {
    return Create(actor, title, prolog, {});
}

Result<Lesson> LessonService::Create(std::string_view actor, std::string_view title, std::string_view prolog,
                                     const AlongWithCreate& along) const {
    std::string now = nowString(clock_);
    auto tx = db_->begin();
    if (!tx) return wrapErr("begin transaction", tx);
    auto qtx = q_.WithTx(*tx);
    auto row = qtx.CreateLesson({
        .Title = std::string(title),
        .Prolog = std::string(prolog),
        .IsPublic = 0,
        .IsPublished = 0,
        .ChapterOrder = "[]",
        .LastEditedBy = std::string(actor),
        .LastEditedAt = now,
        .CreatedAt = now,
    });
    if (!row) return wrapErr("create lesson", row);
    if (along)
        if (auto r = along(qtx, *row); !r) return platform::fail(r.error());
    if (auto r = tx->commit(); !r) return wrapErr("commit transaction", r);
    platform::log::info("lesson created", {
        {"lesson_id", row->ID},
        {"title", title},
        {"actor", actor},
        {"actor_name", userNameOrEmpty(q_, actor)},
    });
    return toLesson(*row);
}

Result<Updated<Lesson>> LessonService::Update(std::int64_t id, std::string_view actor, const LessonPatch& patch) const {
    auto tx = db_->begin();
    if (!tx) return wrapErr("begin transaction", tx);
    auto qtx = q_.WithTx(*tx);

    auto stored = subjectRow(qtx.GetLesson(id), "get lesson");
    if (!stored) return platform::fail(stored.error());

    dbgen::UpdateLessonParams next{
        .Title = patch.Title.value_or(stored->Title),
        .Prolog = patch.Prolog.value_or(stored->Prolog),
        .IsPublic = patch.IsPublic ? std::int64_t{*patch.IsPublic} : stored->IsPublic,
        .IsPublished = patch.IsPublished ? std::int64_t{*patch.IsPublished} : stored->IsPublished,
        .ChapterOrder = patch.ChapterOrder ? encodeChapterOrder(*patch.ChapterOrder) : stored->ChapterOrder,
        .LastEditedBy = std::string(actor),
        .LastEditedAt = std::string(),
        .ID = id,
    };

    bool tagsChanged = false;
    if (patch.Tags || patch.BasedOn) {
        auto current = qtx.ListTagsForLesson(id);
        if (!current) return wrapErr("list current lesson tags", current);
        auto names = tagNames(*current);
        if (patch.BasedOn && *patch.BasedOn != lessonSettingsVersion(stored->Title, stored->Prolog,
                                                                     stored->IsPublic != 0, stored->IsPublished != 0,
                                                                     names)) {
            (void)tx->rollback();
            return platform::fail(ErrConflict);
        }
        if (patch.Tags) tagsChanged = !sameTagSet(*patch.Tags, std::move(names));
    }
    bool scalarsChanged = next.Title != stored->Title || next.Prolog != stored->Prolog ||
                          next.IsPublic != stored->IsPublic || next.IsPublished != stored->IsPublished ||
                          next.ChapterOrder != stored->ChapterOrder;

    if (!scalarsChanged && !tagsChanged) {
        (void)tx->rollback();
        auto lesson = toLesson(*stored);
        if (!lesson) return platform::fail(lesson.error());
        return Updated<Lesson>{std::move(*lesson), false};
    }

    dbgen::Lesson written = *stored;
    if (scalarsChanged) {
        next.LastEditedAt = nowString(clock_);
        auto row = qtx.UpdateLesson(next);
        if (!row) return wrapErr("update lesson", row);
        written = std::move(*row);
    }
    if (tagsChanged) {
        if (auto r = qtx.UnlinkLessonTags(id); !r) return wrapErr("unlink lesson tags", r);
        for (const auto& name : *patch.Tags) {
            auto tag = qtx.UpsertTag(name);
            if (!tag) return wrapErr("upsert tag " + platform::quote(name), tag);
            if (auto r = qtx.LinkLessonTag({.LessonID = id, .TagID = tag->ID}); !r)
                return wrapErr("link tag " + platform::quote(name), r);
        }
    }
    if (auto r = tx->commit(); !r) return wrapErr("commit transaction", r);

    platform::log::info("lesson updated", {
        {"lesson_id", id},
        {"title", written.Title},
        {"actor", actor},
        {"actor_name", userNameOrEmpty(q_, actor)},
        {"scalars_changed", scalarsChanged},
        {"tags_changed", tagsChanged},
    });
    auto lesson = toLesson(written);
    if (!lesson) return platform::fail(lesson.error());
    return Updated<Lesson>{std::move(*lesson), true};
}

Result<void> LessonService::Delete(std::int64_t id, std::string_view actor) const {
    std::string title = lessonTitleOrEmpty(q_, id);
    // The cascade takes the image and attachment rows with the lesson, so the
    // file names are read first, in the delete's own transaction (the pool
    // runs every statement of this thread in it, the services' included): an
    // upload whose row came before it is listed, and one whose row comes after
    // is refused and removes its file. The files are removed only once the
    // rows are gone, so a failed delete leaves the lesson whole.
    auto tx = db_->begin();
    if (!tx) return wrapErr("begin transaction", tx);
    auto images = images_->FilesOfLesson(id);
    if (!images) return wrapErr("delete lesson images", images);
    auto attachments = attachments_->FilesOfLesson(id);
    if (!attachments) return wrapErr("delete lesson attachments", attachments);
    if (auto r = q_.DeleteLesson(id); !r) return wrapErr("delete lesson", r);
    if (auto r = tx->commit(); !r) return wrapErr("commit transaction", r);

    platform::log::info("lesson deleted", {
        {"lesson_id", id},
        {"title", title},
        {"actor", actor},
        {"actor_name", userNameOrEmpty(q_, actor)},
    });
    if (auto r = images_->RemoveFiles(*images); !r) return wrapErr("delete lesson images", r);
    if (auto r = attachments_->RemoveFiles(*attachments); !r) return wrapErr("delete lesson attachments", r);
    return platform::ok();
}

Result<std::vector<std::string>> LessonService::ListAllTags() const {
    auto tags = q_.ListTags();
    if (!tags) return wrapErr("list tags", tags);
    return tagNames(*tags);
}

Result<std::int64_t> LessonService::CountUnusedTags() const {
    auto n = q_.CountUnusedTags();
    if (!n) return wrapErr("count unused tags", n);
    return *n;
}

Result<std::int64_t> LessonService::DeleteUnusedTags(std::string_view actor) const {
    auto n = q_.DeleteUnusedTags();
    if (!n) return wrapErr("delete unused tags", n);
    platform::log::info("unused tags deleted", {
        {"count", *n},
        {"actor", actor},
        {"actor_name", userNameOrEmpty(q_, actor)},
    });
    return *n;
}

}  // namespace tamsel::services
