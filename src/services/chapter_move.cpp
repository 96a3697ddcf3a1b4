// Moving chapters out of one lesson into another. One transaction keeps four
// things consistent: the chapter rows, both reading orders, the readers'
// completions of the moved chapters, and both lessons' subscriptions.

#include <algorithm>
#include <map>

#include "platform/log.hpp"
#include "services/audit.hpp"
#include "services/chapter.hpp"
#include "services/chapter_order.hpp"
#include "services/conventions.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

using platform::Result;

namespace {

bool contains(const std::vector<std::int64_t>& sortedIDs, std::int64_t id) {
    return std::ranges::binary_search(sortedIDs, id);
}

// The moved chapters in their new reading order: the source order's entries
// that are moved (repeats kept), then the moved chapters it did not name, by
// ascending id.
std::vector<std::int64_t> movedInOrder(const std::vector<std::int64_t>& sourceOrder,
                                       const std::vector<std::int64_t>& sortedIDs) {
    std::vector<std::int64_t> moved;
    for (auto id : sourceOrder)
        if (contains(sortedIDs, id)) moved.push_back(id);
    for (auto id : sortedIDs)
        if (std::ranges::find(sourceOrder, id) == sourceOrder.end()) moved.push_back(id);
    return moved;
}

}  // namespace

Result<void> ChapterService::MoveChaptersToLesson(std::int64_t sourceLessonID,
                                                  std::span<const std::int64_t> chapterIDs,
                                                  std::int64_t targetLessonID, std::string_view actor) const {
    if (sourceLessonID == targetLessonID || chapterIDs.empty()) return platform::fail(ErrInvalidMove);

    auto tx = db_->begin();
    if (!tx) return wrapErr("begin transaction", tx);
    auto txq = q_.WithTx(*tx);

    auto source = subjectRow(txq.GetLesson(sourceLessonID), "get source lesson");
    if (!source) return platform::fail(source.error());
    auto target = subjectRow(txq.GetLesson(targetLessonID), "get target lesson");
    if (!target) return platform::fail(target.error());
    auto sourceOrder = decodeChapterOrder(source->ChapterOrder);
    if (!sourceOrder) return platform::fail(sourceOrder.error());
    auto targetOrder = decodeChapterOrder(target->ChapterOrder);
    if (!targetOrder) return platform::fail(targetOrder.error());

    std::vector<std::int64_t> ids(chapterIDs.begin(), chapterIDs.end());
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());

    // Every chapter is checked before anything is written; one that is
    // missing or not in the source refuses the whole move.
    std::map<std::int64_t, std::string> titles;
    for (auto id : ids) {
        auto chapter = subjectRow(txq.GetChapter(id), "get chapter");
        if (!chapter) return platform::fail(chapter.error());
        if (chapter->LessonID != sourceLessonID) return platform::fail(ErrNotFound);
        titles.emplace(id, chapter->Title);
    }

    auto moved = movedInOrder(*sourceOrder, ids);
    auto stamp = nowString(clock_);
    std::vector<std::string> movedTitles;
    for (auto id : moved) movedTitles.push_back(titles.at(id));
    for (auto id : ids) {
        if (auto r = txq.MoveChapterToLesson(
                {.LessonID = targetLessonID, .LastEditedBy = std::string(actor), .LastEditedAt = stamp, .ID = id});
            !r)
            return wrapErr("move chapter", r);
        if (auto r = txq.DeleteChapterCompletionsForChapter(id); !r) return wrapErr("delete chapter completions", r);
    }

    std::vector<std::int64_t> newSourceOrder;
    for (auto id : *sourceOrder)
        if (!contains(ids, id)) newSourceOrder.push_back(id);
    std::vector<std::int64_t> newTargetOrder = *targetOrder;
    newTargetOrder.insert(newTargetOrder.end(), moved.begin(), moved.end());
    if (auto r = persistChapterOrder(txq, newSourceOrder, actor, *source, clock_); !r) return r;
    if (auto r = persistChapterOrder(txq, newTargetOrder, actor, *target, clock_); !r) return r;

    if (auto r = txq.ReopenCompletedLessonSubscriptions(targetLessonID); !r)
        return wrapErr("reopen target subscriptions", r);
    // Readers of the source who have completed every chapter left there are
    // done with it. The test is on the chapter rows, not on the reading order:
    // a lesson without chapters would satisfy every open subscription, and an
    // order can still name ids of chapters that are gone.
    auto remaining = txq.ListChaptersByLesson(sourceLessonID);
    if (!remaining) return wrapErr("list source chapters", remaining);
    if (!remaining->empty()) {
        if (auto r = txq.CompleteSatisfiedLessonSubscriptions({.CompletedAt = stamp, .LessonID = sourceLessonID}); !r)
            return wrapErr("complete source subscriptions", r);
    }
    if (auto r = tx->commit(); !r) return wrapErr("commit transaction", r);

    platform::log::info("chapters moved to lesson", {
        {"chapter_ids", moved},
        {"chapter_titles", movedTitles},
        {"from_lesson_id", sourceLessonID},
        {"from_lesson_title", source->Title},
        {"to_lesson_id", targetLessonID},
        {"to_lesson_title", target->Title},
        {"actor", actor},
        {"actor_name", userNameOrEmpty(q_, actor)},
    });
    return platform::ok();
}

Result<void> ChapterService::MoveToLesson(std::int64_t sourceLessonID, std::int64_t chapterID,
                                          std::int64_t targetLessonID, std::string_view actor) const {
    return MoveChaptersToLesson(sourceLessonID, std::span(&chapterID, 1), targetLessonID, actor);
}

}  // namespace tamsel::services
