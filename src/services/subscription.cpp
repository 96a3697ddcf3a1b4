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
    auto ids = q.ListCompletedChapterIds({.UserID = std::string(userID), .LessonID = lessonID});
    if (!ids) return wrapErr("list completed chapters", ids);
    return ids;
}

Result<dbgen::LessonSubscription> subscriptionRow(const dbgen::Queries& q, std::string_view userID,
                                                  std::int64_t lessonID) {
    return q.GetLessonSubscription({.UserID = std::string(userID), .LessonID = lessonID});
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
    auto ids = completedChapterIDs(q_, userID, lessonID);
    if (!ids) return platform::fail(ids.error());
    return withIDs(row->CompletedAt ? SubscriptionStatus::Completed : SubscriptionStatus::InProgress, std::move(*ids));
}

Result<Subscription> SubscriptionService::Subscribe(std::string_view userID, std::int64_t lessonID) const {
    // A failed read does not stop the insert: should a subscription exist after
    // all, the insert fails on the primary key and reports that.
    auto current = Get(userID, lessonID);
    if (current && current->Status != SubscriptionStatus::Untracked) return current;

    auto row = q_.CreateLessonSubscription(
        {.UserID = std::string(userID), .LessonID = lessonID, .SubscribedAt = nowString(clock_)});
    if (!row) return wrapErr("create lesson subscription", row);
    platform::log::info("lesson subscription created", {
        {"user_id", userID},
        {"user_name", userNameOrEmpty(q_, userID)},
        {"lesson_id", lessonID},
        {"lesson_title", lessonTitleOrEmpty(q_, lessonID)},
    });
    return withIDs(SubscriptionStatus::InProgress, {});
}

Result<void> SubscriptionService::Abandon(std::string_view userID, std::int64_t lessonID) const {
    auto tx = db_->begin();
    if (!tx) return wrapErr("begin transaction", tx);
    auto txq = q_.WithTx(*tx);

    auto row = subjectRow(subscriptionRow(txq, userID, lessonID), "get lesson subscription");
    if (!row) return platform::fail(row.error());
    if (row->CompletedAt) return platform::fail(ErrConflict);
    if (auto r = txq.DeleteChapterCompletionsForLesson({.UserID = std::string(userID), .LessonID = lessonID}); !r)
        return wrapErr("delete chapter completions", r);
    if (auto r = txq.DeleteLessonSubscription({.UserID = std::string(userID), .LessonID = lessonID}); !r)
        return wrapErr("delete lesson subscription", r);
    if (auto r = tx->commit(); !r) return wrapErr("commit transaction", r);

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
    auto tx = db_->begin();
    if (!tx) return wrapErr("begin transaction", tx);
    auto txq = q_.WithTx(*tx);

    auto row = subscriptionRow(txq, userID, lessonID);
    if (!row) {
        if (is(row.error(), dbgen::ErrNoRows)) return platform::fail(ErrConflict);
        return wrapErr("get lesson subscription", row);
    }
    if (row->CompletedAt) {
        // Nothing is recorded once the lesson is completed; the transaction,
        // which wrote nothing, is rolled back.
        auto ids = completedChapterIDs(txq, userID, lessonID);
        if (!ids) return platform::fail(ids.error());
        return withIDs(SubscriptionStatus::Completed, std::move(*ids));
    }

    if (auto r = txq.CreateChapterCompletion(
            {.UserID = std::string(userID), .ChapterID = chapterID, .CompletedAt = nowString(clock_)});
        !r)
        return wrapErr("create chapter completion", r);
    auto lesson = txq.GetLesson(lessonID);
    if (!lesson) return wrapErr("get lesson", lesson);
    auto order = decodeChapterOrder(lesson->ChapterOrder);
    if (!order) return platform::fail(order.error());

    // Only the reading order's last id completes the lesson, whatever else the
    // reader has completed.
    bool lessonCompleted = !order->empty() && order->back() == chapterID;
    if (lessonCompleted) {
        if (auto r = txq.CompleteLessonSubscription(
                {.CompletedAt = nowString(clock_), .UserID = std::string(userID), .LessonID = lessonID});
            !r)
            return wrapErr("complete lesson subscription", r);
    }
    auto ids = completedChapterIDs(txq, userID, lessonID);
    if (!ids) return platform::fail(ids.error());
    if (auto r = tx->commit(); !r) return wrapErr("commit transaction", r);

    platform::log::info(lessonCompleted ? "lesson completed" : "chapter completed", {
        {"user_id", userID},
        {"user_name", userNameOrEmpty(q_, userID)},
        {"lesson_id", lessonID},
        {"lesson_title", lesson->Title},
        {"chapter_id", chapterID},
        {"chapter_title", chapterTitleOrEmpty(q_, chapterID)},
    });
    return withIDs(lessonCompleted ? SubscriptionStatus::Completed : SubscriptionStatus::InProgress, std::move(*ids));
}

}  // namespace tamsel::services
