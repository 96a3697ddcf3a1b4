/*
 * Stores which user is subscribed to which lesson and when that subscription was completed. Single
 * rows are addressed by user and lesson together, while two bulk updates work on one lesson's
 * rows, one clearing the completion time and one setting it. Rows that come back pass through
 * readSubscription, so the column lists must keep its order.
 */
#include "services/dbgen/queries.hpp"
#include "services/dbgen/run.hpp"

namespace tamsel::services::dbgen {

using platform::Result;

namespace {

// completed_at is left out of the insert, so a new row takes the column's default and RETURNING
// reports what that is.
constexpr std::string_view createLessonSubscription = R"(-- name: CreateLessonSubscription :one
INSERT INTO lesson_subscriptions (user_id, lesson_id, subscribed_at)
VALUES (?, ?, ?)
RETURNING user_id, lesson_id, subscribed_at, completed_at
)";

constexpr std::string_view getLessonSubscription = R"(-- name: GetLessonSubscription :one
SELECT user_id, lesson_id, subscribed_at, completed_at FROM lesson_subscriptions WHERE user_id = ? AND lesson_id = ?
)";

// There is no ORDER BY, so callers can't rely on the order of the list.
constexpr std::string_view listLessonSubscriptionsByUser = R"(-- name: ListLessonSubscriptionsByUser :many
SELECT user_id, lesson_id, subscribed_at, completed_at FROM lesson_subscriptions WHERE user_id = ?
)";

constexpr std::string_view completeLessonSubscription = R"(-- name: CompleteLessonSubscription :exec
UPDATE lesson_subscriptions SET completed_at = ? WHERE user_id = ? AND lesson_id = ?
)";

constexpr std::string_view deleteLessonSubscription = R"(-- name: DeleteLessonSubscription :exec
DELETE FROM lesson_subscriptions WHERE user_id = ? AND lesson_id = ?
)";

constexpr std::string_view reopenCompletedLessonSubscriptions = R"(-- name: ReopenCompletedLessonSubscriptions :exec
UPDATE lesson_subscriptions SET completed_at = NULL
WHERE lesson_id = ? AND completed_at IS NOT NULL
)";

// An open subscription is complete once its reader has a completion for every
// chapter that belongs to the lesson now.
constexpr std::string_view completeSatisfiedLessonSubscriptions =
    R"(-- name: CompleteSatisfiedLessonSubscriptions :exec
UPDATE lesson_subscriptions SET completed_at = ?
WHERE lesson_subscriptions.lesson_id = ?
  AND lesson_subscriptions.completed_at IS NULL
  AND NOT EXISTS (
    SELECT 1 FROM chapters AS ch
    WHERE ch.lesson_id = lesson_subscriptions.lesson_id
      AND ch.id NOT IN (
        SELECT cc.chapter_id FROM chapter_completions AS cc
        WHERE cc.user_id = lesson_subscriptions.user_id
      )
  )
)";

LessonSubscription readSubscription(const Rows& r) {
    return LessonSubscription{r.text(0), r.int64(1), r.text(2), r.nullableText(3)};
}

}  // namespace

Result<LessonSubscription> Queries::CreateLessonSubscription(const CreateLessonSubscriptionParams& a) const {
    return detail::one(*db_, createLessonSubscription, {a.UserID, a.LessonID, a.SubscribedAt}, readSubscription);
}

Result<LessonSubscription> Queries::GetLessonSubscription(const GetLessonSubscriptionParams& a) const {
    return detail::one(*db_, getLessonSubscription, {a.UserID, a.LessonID}, readSubscription);
}

Result<std::vector<LessonSubscription>> Queries::ListLessonSubscriptionsByUser(std::string_view userID) const {
    return detail::many(*db_, listLessonSubscriptionsByUser, {userID}, readSubscription);
}

// The time is bound first because SET comes before WHERE. A pair with no row changes nothing and
// still returns success.
Result<void> Queries::CompleteLessonSubscription(const CompleteLessonSubscriptionParams& a) const {
    return detail::exec(*db_, completeLessonSubscription, {nullable(a.CompletedAt), a.UserID, a.LessonID});
}

Result<void> Queries::DeleteLessonSubscription(const DeleteLessonSubscriptionParams& a) const {
    return detail::exec(*db_, deleteLessonSubscription, {a.UserID, a.LessonID});
}

Result<void> Queries::ReopenCompletedLessonSubscriptions(std::int64_t lessonID) const {
    return detail::exec(*db_, reopenCompletedLessonSubscriptions, {lessonID});
}

// With chapters 1, 2 and 3 in the lesson, a reader who has completed 1 and 2 stays open, because
// chapter 3 is still found by the inner select. Once 3 is recorded, that select is empty and the
// row gets its time. A lesson with no chapters gives an empty select too, so its open
// subscriptions are completed as well.
Result<void> Queries::CompleteSatisfiedLessonSubscriptions(const CompleteSatisfiedLessonSubscriptionsParams& a) const {
    return detail::exec(*db_, completeSatisfiedLessonSubscriptions, {nullable(a.CompletedAt), a.LessonID});
}

}  // namespace tamsel::services::dbgen
