/*
 * Tracks a reader's progress in a lesson through three states: no subscription row, a row without
 * CompletedAt, and a row with it. Get and Statuses read through the service's own handle, while
 * Abandon and CompleteChapter check and write on a handle bound to one transaction, so that an
 * early return before the commit changes nothing. Subscribe makes a single insert and relies on
 * the table's primary key, not on a transaction. Log entries are written only after the insert or
 * commit has succeeded.
 */
#include "services/subscription.hpp"

#include "platform/log.hpp"
#include "services/audit.hpp"
#include "services/chapter_order.hpp"
#include "services/conventions.hpp"
#include "services/errors.hpp"

namespace tamsel::services {

using platform::Result;

SubscriptionService::SubscriptionService(dbgen::Pool& db, dbgen::Queries q, platform::Clock clock)
    : db_(&db), q_(q), clock_(std::move(clock)) {}

SubscriptionService NewSubscriptionService(dbgen::Pool& db, dbgen::Queries q, platform::Clock clock) {
    return SubscriptionService(db, q, std::move(clock));
}

namespace {

// The reader's completions of chapters that belong to the lesson now, read
// through `q` (the service's own handle or one bound to a transaction).
Result<std::vector<std::int64_t>> completedChapterIDs(const dbgen::Queries& q, std::string_view userID,
                                                      std::int64_t lessonID) {
    auto ids = TRY_WRAP("list completed chapters",
                        q.ListCompletedChapterIds({.UserID = std::string(userID), .LessonID = lessonID}));
    return ids;
}

// Hands back the query's error unwrapped, because callers give dbgen::ErrNoRows different
// meanings: Get reads it as untracked, CompleteChapter as ErrConflict, and Abandon lets subjectRow
// turn it into ErrNotFound.
Result<dbgen::LessonSubscription> subscriptionRow(const dbgen::Queries& q, std::string_view userID,
                                                  std::int64_t lessonID) {
    return q.GetLessonSubscription({.UserID = std::string(userID), .LessonID = lessonID});
}

// What a stored subscription means for its reader.
SubscriptionStatus statusOf(const dbgen::LessonSubscription& row) {
    // Needs an existing row, so it never yields None or Untracked; a missing row has to be handled
    // by the caller.
    return row.CompletedAt ? SubscriptionStatus::Completed : SubscriptionStatus::InProgress;
}

Subscription withIDs(SubscriptionStatus status, std::vector<std::int64_t> ids) {
    return Subscription{.Status = status, .CompletedChapterIDs = std::move(ids)};
}

}  // namespace

Result<Subscription> SubscriptionService::Get(std::string_view userID, std::int64_t lessonID) const {
    auto row = subscriptionRow(q_, userID, lessonID);
    if (!row) {
        if (is(row.error(), dbgen::ErrNoRows)) return withIDs(SubscriptionStatus::Untracked, {});
        return wrapErr("get lesson subscription", row);
    }
    auto ids = TRY(completedChapterIDs(q_, userID, lessonID));
    return withIDs(statusOf(*row), std::move(ids));
}

Result<std::map<std::int64_t, SubscriptionStatus>> SubscriptionService::Statuses(std::string_view userID) const {
    auto rows = TRY_WRAP("list lesson subscriptions", q_.ListLessonSubscriptionsByUser(userID));
    std::map<std::int64_t, SubscriptionStatus> out;
    // The primary key allows one row per user and lesson, so emplace meets no second status for
    // the same lesson.
    for (const auto& row : rows) out.emplace(row.LessonID, statusOf(row));
    return out;
}

Result<Subscription> SubscriptionService::Subscribe(std::string_view userID, std::int64_t lessonID) const {
    // A failed read does not stop the insert: should a subscription exist after
    // all, the insert fails on the primary key and reports that.
    auto current = Get(userID, lessonID);
    // A subscription in progress or completed is returned with its ids, so subscribing again
    // neither resets progress nor writes a log entry.
    if (current && current->Status != SubscriptionStatus::Untracked) return current;

    TRY_WRAP("create lesson subscription",
             q_.CreateLessonSubscription(
                 {.UserID = std::string(userID), .LessonID = lessonID, .SubscribedAt = nowString(clock_)}));
    platform::log::info("lesson subscription created", {
                                                           {"user_id", userID},
                                                           {"user_name", userNameOrEmpty(q_, userID)},
                                                           {"lesson_id", lessonID},
                                                           {"lesson_title", lessonTitleOrEmpty(q_, lessonID)},
                                                       });
    return withIDs(SubscriptionStatus::InProgress, {});
}

Result<void> SubscriptionService::Abandon(std::string_view userID, std::int64_t lessonID) const {
    auto tx = TRY_WRAP("begin transaction", db_->begin());
    // Every query up to the commit has to go through `txq`; one made on `q_` would run outside the
    // transaction and would not be undone with it.
    auto txq = q_.WithTx(tx);

    auto row = TRY(subjectRow(subscriptionRow(txq, userID, lessonID), "get lesson subscription"));
    // Tested before anything is deleted, so a completed lesson keeps both its row and its chapter
    // completions.
    if (row.CompletedAt) return platform::fail(ErrConflict);
    // The two deletes succeed or fail together. Without the shared transaction, a failure of the
    // second would leave a subscription whose completions are already gone.
    TRY_WRAP("delete chapter completions",
             txq.DeleteChapterCompletionsForLesson({.UserID = std::string(userID), .LessonID = lessonID}));
    TRY_WRAP("delete lesson subscription",
             txq.DeleteLessonSubscription({.UserID = std::string(userID), .LessonID = lessonID}));
    TRY_WRAP("commit transaction", tx.commit());

    // The transaction is over by now, so the names for the log are looked up through `q_`.
    platform::log::info("lesson subscription abandoned", {
                                                             {"user_id", userID},
                                                             {"user_name", userNameOrEmpty(q_, userID)},
                                                             {"lesson_id", lessonID},
                                                             {"lesson_title", lessonTitleOrEmpty(q_, lessonID)},
                                                         });
    return platform::ok();
}

Result<Subscription> SubscriptionService::CompleteChapter(std::string_view userID, std::int64_t lessonID,
                                                          std::int64_t chapterID) const {
    auto tx = TRY_WRAP("begin transaction", db_->begin());
    auto txq = q_.WithTx(tx);

    auto row = subscriptionRow(txq, userID, lessonID);
    if (!row) {
        if (is(row.error(), dbgen::ErrNoRows)) return platform::fail(ErrConflict);
        return wrapErr("get lesson subscription", row);
    }
    if (row->CompletedAt) {
        // Nothing is recorded once the lesson is completed; the transaction,
        // which wrote nothing, is rolled back.
        auto ids = TRY(completedChapterIDs(txq, userID, lessonID));
        return withIDs(SubscriptionStatus::Completed, std::move(ids));
    }

    // The completion is written before the reading order is known. Should reading the lesson or
    // decoding its order fail, the early return drops this insert as well.
    TRY_WRAP("create chapter completion",
             txq.CreateChapterCompletion(
                 {.UserID = std::string(userID), .ChapterID = chapterID, .CompletedAt = nowString(clock_)}));
    auto lesson = TRY_WRAP("get lesson", txq.GetLesson(lessonID));
    auto order = TRY(decodeChapterOrder(lesson.ChapterOrder));

    // Only the reading order's last id completes the lesson, whatever else the
    // reader has completed.
    bool lessonCompleted = !order.empty() && order.back() == chapterID;
    if (lessonCompleted) {
        TRY_WRAP("complete lesson subscription",
                 txq.CompleteLessonSubscription(
                     {.CompletedAt = nowString(clock_), .UserID = std::string(userID), .LessonID = lessonID}));
    }
    // Read through `txq` after the insert, since `q_` would not see the uncommitted completion.
    // Reading before the commit also means that a failure here still undoes everything.
    auto ids = TRY(completedChapterIDs(txq, userID, lessonID));
    TRY_WRAP("commit transaction", tx.commit());

    platform::log::info(lessonCompleted ? "lesson completed" : "chapter completed",
                        {
                            {"user_id", userID},
                            {"user_name", userNameOrEmpty(q_, userID)},
                            {"lesson_id", lessonID},
                            {"lesson_title", lesson.Title},
                            {"chapter_id", chapterID},
                            {"chapter_title", chapterTitleOrEmpty(q_, chapterID)},
                        });
    // The status comes from the flag because `row` was read before the update: statusOf(*row)
    // would still say InProgress for a lesson completed just now.
    return withIDs(lessonCompleted ? SubscriptionStatus::Completed : SubscriptionStatus::InProgress, std::move(ids));
}

}  // namespace tamsel::services
