#pragma once
// Which signed-in readers follow which lessons, and which chapters each has
// completed. Completing the last chapter of a lesson's reading order completes
// the lesson; abandoning an unfinished lesson forgets the reader's progress in it.

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/dbgen/pool.hpp"
#include "services/dbgen/queries.hpp"
#include "services/records.hpp"

namespace tamsel::services {

class SubscriptionService {
public:
    SubscriptionService(dbgen::Pool& db, dbgen::Queries q, platform::Clock clock = {});

    // "untracked" with no ids when the reader has no subscription; the ids are
    // the reader's completions of chapters that belong to the lesson now.
    [[nodiscard]] platform::Result<Subscription> Get(std::string_view userID, std::int64_t lessonID) const;

    // The reader's status in every lesson they follow, read in one statement
    // for pages that show many lessons; a lesson missing from it is untracked.
    [[nodiscard]] platform::Result<std::map<std::int64_t, SubscriptionStatus>> Statuses(std::string_view userID) const;

    // Starts the lesson when untracked; otherwise returns the state unchanged.
    // Neither visibility nor publication is checked.
    [[nodiscard]] platform::Result<Subscription> Subscribe(std::string_view userID, std::int64_t lessonID) const;

    // Forgets the subscription and the reader's completions of the lesson's
    // chapters. ErrNotFound without a subscription, ErrConflict once completed.
    [[nodiscard]] platform::Result<void> Abandon(std::string_view userID, std::int64_t lessonID) const;

    // Records the completion (a repeated one keeps its first stamp) and completes
    // the lesson when the chapter is the last of its reading order. ErrConflict
    // without a subscription; a completed lesson is returned as it is.
    [[nodiscard]] platform::Result<Subscription> CompleteChapter(std::string_view userID, std::int64_t lessonID,
                                                                 std::int64_t chapterID) const;

private:
    dbgen::Pool* db_;
    dbgen::Queries q_;
    platform::Clock clock_;
};

// Made once at start; `db` must outlive the service.
[[nodiscard]] SubscriptionService NewSubscriptionService(dbgen::Pool& db, dbgen::Queries q, platform::Clock clock = {});

}  // namespace tamsel::services
