/*
 * Reads and edits the chapters of a lesson, whose reading order is stored on the lesson row as a
 * list of ids, apart from the chapter rows. Reads fetch both and merge them in inReadingOrder,
 * which tolerates a list and rows that disagree. Create, Delete and Move read the list, change it
 * and write it back inside one transaction, so the list and the rows change together. Audit lines
 * are written after the commit, and image files are touched only then, since a rollback could not
 * bring them back.
 */
#include "services/chapter.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/log.hpp"
#include "services/audit.hpp"
#include "services/chapter_order.hpp"
#include "services/conventions.hpp"
#include "services/edit_version.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

using platform::Result;

namespace {

// Starts at 1 and is atomic, so services constructed on different threads still get different
// numbers. Only the ChapterService constructor shown here draws one; a copied service keeps the
// number of its source.
std::uint64_t newTextVersionSpace() {
    static std::atomic<std::uint64_t> made = 0;
    return ++made;
}

}  // namespace

ChapterService::ChapterService(dbgen::Pool& db, dbgen::Queries q, const ImageService& images, platform::Clock clock)
    : db_(&db), q_(q), images_(&images), clock_(std::move(clock)), textVersionSpace_(newTextVersionSpace()) {}

ChapterService NewChapterService(dbgen::Pool& db, dbgen::Queries q, const ImageService& images, platform::Clock clock) {
    return ChapterService(db, q, images, std::move(clock));
}

// Takes the row by value: a caller done with its row moves it in and the body is not copied, while
// one that still needs it passes it plainly.
Chapter toChapter(dbgen::Chapter row) {
    return Chapter{
        .ID = row.ID,
        .LessonID = row.LessonID,
        .Title = std::move(row.Title),
        .Body = std::move(row.Body),
        .LastEditedBy = std::move(row.LastEditedBy),
        .LastEditedAt = mustParseTime(row.LastEditedAt),
        .CreatedAt = mustParseTime(row.CreatedAt),
    };
}

namespace {

// The chapter when it belongs to the lesson; another lesson's chapter is
// reported like a missing one.
Result<dbgen::Chapter> chapterOfLesson(const dbgen::Queries& q, std::int64_t lessonID, std::int64_t chapterID) {
    // A failed lookup is passed on as subjectRow gave it; the lesson test applies only to a row
    // that was found.
    auto row = subjectRow(q.GetChapter(chapterID), "get chapter");
    if (row && row->LessonID != lessonID) return platform::fail(ErrNotFound);
    return row;
}

Result<void> commit(dbgen::Tx& tx) {
    TRY_WRAP("commit transaction", tx.commit());
    return platform::ok();
}

// The lesson's chapter rows in reading order, each made into a record by
// `make`: the order's ids that are among the rows (a repeated id again), then
// the rows it leaves unnamed by ascending id. A row is moved into its last
// record (copied into any earlier one), so that the rows and the records
// made of them are never both held whole.
template <class Row, class Make>
auto inReadingOrder(std::span<const std::int64_t> order, std::vector<Row>& rows, Make make) {
    // Both later passes depend on this order: lower_bound needs sorted ids, and the unnamed rows
    // are appended in index order, which is ascending id only once sorted.
    std::ranges::sort(rows, {}, &Row::ID);  // a no-op for rows read in id order
    std::vector<std::size_t> picks;         // indices into rows, in reading order
    picks.reserve(std::max(order.size(), rows.size()));
    std::vector<bool> listed(rows.size());
    // Worked example: order 7, 3, 7, 9 over rows 3, 5, 7 gives indices 2, 0, 2 here, as 9 has no
    // row and is skipped without error. The loop after it adds index 1 for the unlisted 5, so the
    // result reads 7, 3, 7, 5.
    for (auto id : order) {
        auto it = std::ranges::lower_bound(rows, id, {}, &Row::ID);
        if (it == rows.end() || it->ID != id) continue;
        picks.push_back(static_cast<std::size_t>(it - rows.begin()));
        listed[picks.back()] = true;
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!listed[i]) picks.push_back(i);
    // Each row has been picked at least once by now, so each entry gets set, and later picks
    // overwrite earlier ones. In the example above, row 7 is picked at positions 0 and 2 and its
    // entry ends as 2.
    std::vector<std::size_t> lastPick(rows.size());
    for (std::size_t k = 0; k < picks.size(); ++k) lastPick[picks[k]] = k;

    std::vector<decltype(make(Row{}))> out;
    out.reserve(picks.size());
    for (std::size_t k = 0; k < picks.size(); ++k) {
        auto& row = rows[picks[k]];
        // Moving at an earlier pick would leave a repeated chapter with an emptied title and body
        // at its next position, so earlier picks work on a copy.
        out.push_back(lastPick[picks[k]] == k ? make(std::move(row)) : make(Row(row)));
    }
    return out;
}

// The chapters' ids and titles in reading order, no body read.
Result<std::vector<Chapter>> outline(const dbgen::Queries& q, std::int64_t lessonID,
                                     std::span<const std::int64_t> order) {
    auto rows = TRY_WRAP("list chapters", q.ListChapterTitlesByLesson(lessonID));
    return inReadingOrder(order, rows, [&](const dbgen::ChapterTitle& row) {
        return Chapter{.ID = row.ID, .LessonID = lessonID, .Title = row.Title};
    });
}

}  // namespace

// The lesson is read first, so a failed lesson lookup is reported instead of passing for a lesson
// without chapters. The two reads share no snapshot: a chapter created in between is listed last
// as unnamed, and one deleted in between is left out.
Result<std::vector<Chapter>> ChapterService::ListByLesson(std::int64_t lessonID) const {
    auto lesson = TRY(subjectRow(q_.GetLesson(lessonID), "get lesson"));
    auto order = TRY(decodeChapterOrder(lesson.ChapterOrder));
    auto rows = TRY_WRAP("list chapters", q_.ListChaptersByLesson(lessonID));
    return inReadingOrder(order, rows, toChapter);
}

// Uses the order held in the caller's record, which may be older than the titles read now;
// inReadingOrder absorbs the difference as it does for ListByLesson.
Result<std::vector<Chapter>> ChapterService::Outline(const Lesson& lesson) const {
    return outline(q_, lesson.ID, lesson.ChapterOrder);
}

Result<std::vector<Chapter>> ChapterService::Outline(std::int64_t lessonID) const {
    auto lesson = TRY(subjectRow(q_.GetLesson(lessonID), "get lesson"));
    auto order = TRY(decodeChapterOrder(lesson.ChapterOrder));
    return outline(q_, lessonID, order);
}

Result<ChapterPane> ChapterService::Pane(std::int64_t lessonID, std::optional<std::int64_t> activeID) const {
    auto snapshot = TRY_WRAP("begin snapshot", db_->snapshot());
    // The lesson, the outline and the chapter shown must all be read through this handle, as that
    // is what ties them to the one snapshot.
    auto qs = q_.WithTx(snapshot);
    auto lesson = TRY(subjectRow(qs.GetLesson(lessonID), "get lesson"));
    auto order = TRY(decodeChapterOrder(lesson.ChapterOrder));
    ChapterPane pane{.outline = TRY(outline(qs, lessonID, order)), .shown = std::nullopt};
    // The hook is empty unless a test set it, and calling an empty std::function throws.
    if (afterPaneOutline_) afterPaneOutline_();
    // Has to come before the choice below, which calls front() and needs at least one chapter.
    if (pane.outline.empty()) return pane;
    // An id the outline lacks is treated like no id at all. With outline 4, 9, an activeID of 9
    // shows 9, while 12 or none shows 4.
    auto it = activeID ? std::ranges::find(pane.outline, *activeID, &Chapter::ID) : pane.outline.end();
    const auto& shown = it != pane.outline.end() ? *it : pane.outline.front();
    // Outline entries carry no body or edit data, so the chosen chapter is read again in full.
    pane.shown = toChapter(TRY(chapterOfLesson(qs, lessonID, shown.ID)));
    return pane;
}

// Passes the lesson id into the query together with the chapter id, so no chapterOfLesson check
// follows; TextVersion and Text do the same.
Result<std::string> ChapterService::Body(std::int64_t lessonID, std::int64_t chapterID) const {
    return subjectRow(q_.GetChapterBody({.ID = chapterID, .LessonID = lessonID}), "get chapter");
}

Result<std::int64_t> ChapterService::TextVersion(std::int64_t lessonID, std::int64_t chapterID) const {
    return subjectRow(q_.GetChapterTextVersion({.ID = chapterID, .LessonID = lessonID}), "get chapter text version");
}

Result<dbgen::ChapterText> ChapterService::Text(std::int64_t lessonID, std::int64_t chapterID) const {
    return subjectRow(q_.GetChapterText({.ID = chapterID, .LessonID = lessonID}), "get chapter");
}

// Leaves the lookup and the lesson check to Find, so a refused or missing chapter writes no access
// line. The lesson title costs one more query, made just for the log.
Result<Chapter> ChapterService::Get(std::int64_t lessonID, std::int64_t chapterID) const {
    auto chapter = TRY(Find(lessonID, chapterID));
    platform::log::info("chapter accessed", {
                                                {"lesson_id", lessonID},
                                                {"lesson_title", lessonTitleOrEmpty(q_, lessonID)},
                                                {"chapter_id", chapter.ID},
                                                {"chapter_title", chapter.Title},
                                            });
    return chapter;
}

Result<Chapter> ChapterService::Find(std::int64_t lessonID, std::int64_t chapterID) const {
    return toChapter(TRY(chapterOfLesson(q_, lessonID, chapterID)));
}

Result<Chapter> ChapterService::Create(std::int64_t lessonID, std::string_view actor, std::string_view title,
                                       std::string_view body) const {
    auto tx = TRY_WRAP("begin transaction", db_->begin());
    auto qtx = q_.WithTx(tx);

    auto lesson = TRY(subjectRow(qtx.GetLesson(lessonID), "get lesson"));
    // Taken once, so that a new chapter's creation and last edit carry the same time.
    std::string now = nowString(clock_);
    auto row = TRY_WRAP("create chapter", qtx.CreateChapter({
                                              .LessonID = lessonID,
                                              .Title = std::string(title),
                                              .Body = std::string(body),
                                              .LastEditedBy = std::string(actor),
                                              .LastEditedAt = now,
                                              .CreatedAt = now,
                                          }));

    // The append must follow the insert, because the new id is known only from the returned row.
    // An order that fails to decode ends the call before the commit, so the inserted chapter is
    // not committed either.
    auto order = TRY(decodeChapterOrder(lesson.ChapterOrder));
    order.push_back(row.ID);
    TRY(persistChapterOrder(qtx, order, actor, lesson, clock_));
    // Stays before the commit, so that no one sees the new chapter while the lesson still counts
    // as completed.
    TRY_WRAP("reopen completed subscriptions", qtx.ReopenCompletedLessonSubscriptions(lessonID));
    TRY(commit(tx));

    platform::log::info("chapter created", {
                                               {"lesson_id", lessonID},
                                               {"lesson_title", lesson.Title},
                                               {"chapter_id", row.ID},
                                               {"chapter_title", title},
                                               {"actor", actor},
                                               {"actor_name", userNameOrEmpty(q_, actor)},
                                           });
    // The row is given away last, since the log call above still reads its id.
    return toChapter(std::move(row));
}

Result<Updated<Chapter>> ChapterService::Update(std::int64_t lessonID, std::int64_t chapterID, std::string_view actor,
                                                std::optional<std::string_view> title,
                                                std::optional<std::string_view> body,
                                                std::optional<std::string_view> basedOn) const {
    // One transaction from the version check to the write, so that of two
    // saves made from the same version only the first is taken.
    auto tx = TRY_WRAP("begin transaction", db_->begin());
    auto qtx = q_.WithTx(tx);

    auto stored = TRY(chapterOfLesson(qtx, lessonID, chapterID));
    // The version is computed from title and body together, so a changed title alone is also a
    // conflict. A caller that gives no basedOn skips the check and overwrites whatever is stored.
    if (basedOn && *basedOn != chapterVersion(stored.Title, stored.Body)) return platform::fail(ErrConflict);
    // Absent and empty differ here: an absent title or body falls back to the stored text, while
    // an empty one that is present replaces it.
    std::string newTitle(title.value_or(stored.Title));
    std::string newBody(body.value_or(stored.Body));
    // Saving identical text leaves the last editor and edit time as they were, and the false in
    // the answer tells the caller that nothing was written.
    if (newTitle == stored.Title && newBody == stored.Body) {
        (void)tx.rollback();
        return Updated<Chapter>{toChapter(stored), false};
    }

    auto row = TRY_WRAP("update chapter", qtx.UpdateChapter({
                                              .Title = newTitle,
                                              .Body = newBody,
                                              .LastEditedBy = std::string(actor),
                                              .LastEditedAt = nowString(clock_),
                                              .ID = chapterID,
                                          }));
    TRY(commit(tx));
    // Runs only after the commit, so a save that fails cannot cost the stored chapter its images,
    // and a title-only change skips it. An error from the cleanup reaches the caller but does not
    // undo the save.
    if (newBody != stored.Body) {
        // The old body is paired with the edit time the row had before this save, so both values
        // must come from stored and not from row, which already holds the new ones.
        auto before = PreviousBody{.text = stored.Body, .since = mustParseTime(stored.LastEditedAt)};
        TRY_WRAP("cleanup orphaned images", images_->CleanupOrphaned(chapterID, before, newBody));
    }

    platform::log::info("chapter updated", {
                                               {"lesson_id", lessonID},
                                               {"lesson_title", lessonTitleOrEmpty(q_, lessonID)},
                                               {"chapter_id", chapterID},
                                               {"chapter_title", row.Title},
                                               {"actor", actor},
                                               {"actor_name", userNameOrEmpty(q_, actor)},
                                           });
    return Updated<Chapter>{toChapter(row), true};
}

Result<void> ChapterService::Delete(std::int64_t lessonID, std::int64_t chapterID, std::string_view actor) const {
    auto tx = TRY_WRAP("begin transaction", db_->begin());
    auto qtx = q_.WithTx(tx);

    auto chapter = TRY(chapterOfLesson(qtx, lessonID, chapterID));
    auto lesson = TRY_WRAP("get lesson", qtx.GetLesson(lessonID));
    auto order = TRY(decodeChapterOrder(lesson.ChapterOrder));
    // Removes each mention, not just the first: 3, 7, 3 without chapter 3 becomes 7. A chapter the
    // order never named leaves the list unchanged.
    std::erase(order, chapterID);

    // The image rows go with the chapter by cascade, so their file names are
    // read first, in this transaction (the pool runs the image service's
    // statement in it): an upload whose row came before is listed, one whose
    // row comes after is refused. The files themselves are removed only once
    // the delete is committed, so a failed delete leaves the chapter with its images.
    auto files = TRY_WRAP("delete chapter images", images_->FilesOfChapter(chapterID));
    TRY_WRAP("delete chapter", qtx.DeleteChapter(chapterID));
    TRY(persistChapterOrder(qtx, order, actor, lesson, clock_));
    TRY(commit(tx));

    platform::log::info("chapter deleted", {
                                               {"lesson_id", lessonID},
                                               {"lesson_title", lesson.Title},
                                               {"chapter_id", chapterID},
                                               {"chapter_title", chapter.Title},
                                               {"actor", actor},
                                               {"actor_name", userNameOrEmpty(q_, actor)},
                                           });
    // Comes after the audit line, so the deletion is on record even when removing a file fails;
    // the caller then gets the error although the chapter is gone.
    TRY_WRAP("delete chapter images", images_->RemoveFiles(files));
    return platform::ok();
}

// The result keeps a view of the text, so the caller's string must live until Move has written its
// log line.
MoveDirection parseMoveDirection(std::string_view text) {
    return {text == "down" ? MoveDirection::Down : MoveDirection::Up, text};
}

Result<void> ChapterService::Move(std::int64_t lessonID, std::int64_t chapterID, std::string_view actor,
                                  MoveDirection direction) const {
    auto tx = TRY_WRAP("begin transaction", db_->begin());
    auto qtx = q_.WithTx(tx);

    auto lesson = TRY(subjectRow(qtx.GetLesson(lessonID), "get lesson"));
    auto order = TRY(decodeChapterOrder(lesson.ChapterOrder));
    // Searches the stored order, not the chapter rows: a chapter that the lists show only because
    // its row exists gives ErrNotFound here. Of a repeated id, the first mention is the one that
    // moves.
    auto at = std::ranges::find(order, chapterID);
    if (at == order.end()) return platform::fail(ErrNotFound);

    auto pos = at - order.begin();
    // The positions are signed, so going up from 0 gives -1 and is caught below. In the order 4,
    // 9, 2, moving 9 up swaps positions 1 and 0 into 9, 4, 2, while moving 2 down targets 3, the
    // size, and changes nothing.
    auto target = direction.way == MoveDirection::Down ? pos + 1 : pos - 1;
    // At either end there is nothing to do; the transaction wrote nothing.
    if (target < 0 || target >= static_cast<std::ptrdiff_t>(order.size())) return tx.commit();

    std::swap(order[static_cast<std::size_t>(pos)], order[static_cast<std::size_t>(target)]);
    TRY(persistChapterOrder(qtx, order, actor, lesson, clock_));
    TRY(commit(tx));

    // This method reads no chapter row, so the title is looked up just for the audit line and is
    // empty if that lookup fails.
    platform::log::info("chapter moved", {
                                             {"lesson_id", lessonID},
                                             {"lesson_title", lesson.Title},
                                             {"chapter_id", chapterID},
                                             {"chapter_title", chapterTitleOrEmpty(q_, chapterID)},
                                             {"actor", actor},
                                             {"actor_name", userNameOrEmpty(q_, actor)},
                                             {"direction", direction.text},
                                         });
    return platform::ok();
}

}  // namespace tamsel::services
