/*
 * Answers the catalog request. HandleCatalog gathers everything the page needs before it starts to
 * render, so a failed load can still become a plain error answer. For a signed-in reader it
 * records a status per listed lesson and asks continueItemFor for the next chapter of lessons in
 * progress; for other visitors both collections stay empty.
 */
#include <algorithm>
#include <utility>

#include "auth/user.hpp"
#include "services/chapter.hpp"
#include "services/lesson.hpp"
#include "services/subscription.hpp"
#include "web/catalog.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"

namespace tamsel::web {

namespace {
// Finished lessons add no item and so do not use up a place: if the second of five lessons in
// progress is finished, the first, third and fourth fill the window.
constexpr std::size_t kMaxContinueItems = 3;
}

// Picks the first chapter in outline order that is not completed, even if later ones are. With
// chapters 11, 12, 13 and completions 11 and 13 the item names 12, Done 2, Total 3. An empty
// optional means that there is no chapter left to read, or none at all; it is not an error.
platform::Result<std::optional<ContinueItem>> Handlers::continueItemFor(const services::Subscription& sub,
                                                                        const services::Lesson& lesson) const {
    auto chapters = TRY(Chapters.Outline(lesson));
    const auto& done = sub.CompletedChapterIDs;
    for (const auto& chapter : chapters) {
        if (std::ranges::find(done, chapter.ID) != done.end()) continue;
        return ContinueItem{.LessonID = lesson.ID,
                            .LessonTitle = lesson.Title,
                            .ChapterID = chapter.ID,
                            .ChapterTitle = chapter.Title,
                            .Done = static_cast<int>(done.size()),
                            .Total = static_cast<int>(chapters.size())};
    }
    return std::nullopt;
}

void Handlers::HandleCatalog(http::Request& req, http::Response& res) const {
    const auto* user = UserFromContext(req);
    auto viewer = viewerFor(req, user);
    auto tag = req.query("tag").value_or("");

    auto lessons = Lessons.List(viewer, tag);
    if (!lessons) return serverError(res, req, "failed to list lessons", lessons.error());
    auto tags = Lessons.ListAllTags();
    if (!tags) return serverError(res, req, "failed to list tags", tags.error());

    StatusByLesson status;
    std::vector<ContinueItem> items;
    if (user) {
        // One statement for every listed lesson's status; only the few lessons
        // that may fill the continue window need their completions.
        auto statuses = Subscriptions.Statuses(user->Sub);
        if (!statuses) return serverError(res, req, "failed to load subscription status", statuses.error());
        for (const auto& lesson : *lessons) {
            auto found = statuses->find(lesson.ID);
            // The default is stored too, so for a signed-in reader each listed lesson has an
            // entry, and a null status in LessonCard means an anonymous visitor.
            auto st = found == statuses->end() ? services::SubscriptionStatus::Untracked : found->second;
            status[lesson.ID] = st;
            // This must continue rather than break: later lessons still need their status entry
            // after the window is full or when a tag is set.
            if (!tag.empty() || st != services::SubscriptionStatus::InProgress || items.size() >= kMaxContinueItems)
                continue;
            auto sub = Subscriptions.Get(user->Sub, lesson.ID);
            if (!sub) return serverError(res, req, "failed to load subscription status", sub.error());
            // The status comes from a second read and may have changed since the first, so it is
            // tested again.
            if (sub->Status != services::SubscriptionStatus::InProgress) continue;
            auto item = continueItemFor(*sub, lesson);
            if (!item) return serverError(res, req, "failed to load chapters", item.error());
            // The outer result held no error; the inner optional may still be empty.
            if (*item) items.push_back(std::move(**item));
        }
    }

    // A page of every lesson goes into the body a piece at a time, so that it
    // costs its size once (with the lessons it is made from).
    render(res, [&](html::Writer& w) {
        CatalogFullPage(w, *lessons, tag, *tags, status, items, csrfTokenFor(req), navUserFrom(user), intoBody(res));
    });
}

}  // namespace tamsel::web
