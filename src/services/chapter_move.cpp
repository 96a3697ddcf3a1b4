// Moving chapters out of one lesson into another. One transaction keeps four
// things consistent: the chapter rows, both reading orders, the readers'
// completions of the moved chapters, and both lessons' subscriptions.

#include <algorithm>
#include <map>
#include <optional>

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

Result<std::optional<dbgen::Chapter>> ChapterService::moveChapters(std::int64_t sourceLessonID,
                                                                   std::span<const std::int64_t> chapterIDs,
                                                                   std::int64_t targetLessonID, std::string_view actor,
                                                                   std::optional<std::int64_t> readBack) const {
    if (sourceLessonID == targetLessonID || chapterIDs.empty()) return platform::fail(ErrInvalidMove);

    auto tx = TRY_WRAP("begin transaction", db_->begin());
    auto txq = q_.WithTx(tx);

    auto source = TRY(subjectRow(txq.GetLesson(sourceLessonID), "get source lesson"));
    auto target = TRY(subjectRow(txq.GetLesson(targetLessonID), "get target lesson"));
    auto sourceOrder = TRY(decodeChapterOrder(source.ChapterOrder));
    auto targetOrder = TRY(decodeChapterOrder(target.ChapterOrder));

    std::vector<std::int64_t> ids(chapterIDs.begin(), chapterIDs.end());
    std::ranges::sort(ids);
    ids.erase(std::ranges::unique(ids).begin(), ids.end());

    // Every chapter is checked before anything is written; one that is
    // missing or not in the source refuses the whole move.
    std::map<std::int64_t, std::string> titles;
    for (auto id : ids) {
        auto chapter = TRY(subjectRow(txq.GetChapter(id), "get chapter"));
        if (chapter.LessonID != sourceLessonID) return platform::fail(ErrNotFound);
        titles.emplace(id, chapter.Title);
    }

    auto moved = movedInOrder(sourceOrder, ids);
    auto stamp = nowString(clock_);
    std::vector<std::string> movedTitles;
    for (auto id : moved) movedTitles.push_back(titles.at(id));
    for (auto id : ids) {
        TRY_WRAP(
            "move chapter",
            txq.MoveChapterToLesson(
                {.LessonID = targetLessonID, .LastEditedBy = std::string(actor), .LastEditedAt = stamp, .ID = id}));
        TRY_WRAP("delete chapter completions", txq.DeleteChapterCompletionsForChapter(id));
    }

    std::vector<std::int64_t> newSourceOrder;
    for (auto id : sourceOrder)
        if (!contains(ids, id)) newSourceOrder.push_back(id);
    std::vector<std::int64_t> newTargetOrder = targetOrder;
    newTargetOrder.insert(newTargetOrder.end(), moved.begin(), moved.end());
    TRY(persistChapterOrder(txq, newSourceOrder, actor, source, clock_));
    TRY(persistChapterOrder(txq, newTargetOrder, actor, target, clock_));

    TRY_WRAP("reopen target subscriptions", txq.ReopenCompletedLessonSubscriptions(targetLessonID));
    // Readers of the source who have completed every chapter left there are
    // done with it. The test is on the chapter rows, not on the reading order:
    // a lesson without chapters would satisfy every open subscription, and an
    // order can still name ids of chapters that are gone.
    auto remaining = TRY_WRAP("list source chapters", txq.ListChaptersByLesson(sourceLessonID));
    if (!remaining.empty()) {
        TRY_WRAP("complete source subscriptions",
                 txq.CompleteSatisfiedLessonSubscriptions({.CompletedAt = stamp, .LessonID = sourceLessonID}));
    }
    // Read before the commit: once it is committed, another writer may move
    // or delete the chapter before it is read.
    std::optional<dbgen::Chapter> movedRow;
    if (readBack) movedRow = TRY(subjectRow(txq.GetChapter(*readBack), "get chapter"));
    TRY_WRAP("commit transaction", tx.commit());
    if (afterMoveCommitted_) afterMoveCommitted_();

    platform::log::info("chapters moved to lesson", {
                                                        {"chapter_ids", moved},
                                                        {"chapter_titles", movedTitles},
                                                        {"from_lesson_id", sourceLessonID},
                                                        {"from_lesson_title", source.Title},
                                                        {"to_lesson_id", targetLessonID},
                                                        {"to_lesson_title", target.Title},
                                                        {"actor", actor},
                                                        {"actor_name", userNameOrEmpty(q_, actor)},
                                                    });
    return movedRow;
}

Result<void> ChapterService::MoveChaptersToLesson(std::int64_t sourceLessonID, std::span<const std::int64_t> chapterIDs,
                                                  std::int64_t targetLessonID, std::string_view actor) const {
    TRY(moveChapters(sourceLessonID, chapterIDs, targetLessonID, actor, std::nullopt));
    return platform::ok();
}

Result<Chapter> ChapterService::MoveToLesson(std::int64_t sourceLessonID, std::int64_t chapterID,
                                             std::int64_t targetLessonID, std::string_view actor) const {
    auto row = TRY(moveChapters(sourceLessonID, std::span(&chapterID, 1), targetLessonID, actor, chapterID));
    return toChapter(std::move(*row));
}

}  // namespace tamsel::services
