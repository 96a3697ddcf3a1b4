#pragma once
// The reader's side of a lesson: the page of a lesson without chapters, the
// chapter page with its reading split (chapter list with progress beside the
// chapter), the next-chapter action, the start and abandon controls and the
// attachment list. Every component is a pure function of its arguments.
//
// Four kinds of reader are told apart by the nav user and the subscription
// status: anonymous (no nav user, empty status), signed in and "untracked",
// "inProgress" or "completed". Only the last two are tracked: they see their
// progress and the form that completes a chapter.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "services/records.hpp"
#include "web/html.hpp"
#include "web/layout.hpp"

namespace tamsel::web {

// A chapter's rendered body on its way into a page: its HTML written there,
// or, for a large page that the render cache shares with every answer, only
// its place marked (the offset into the writer's text), where the answer
// sends the cache's own buffer instead of a copy.
class ChapterBody {
public:
    ChapterBody(const html::SafeHTML& html) : html_(&html) {}  // NOLINT(google-explicit-constructor)
    explicit ChapterBody(std::size_t& placeAt) : at_(&placeAt) {}
    void write(html::Writer& w) const;

private:
    const html::SafeHTML* html_ = nullptr;
    std::size_t* at_ = nullptr;
};

// "/lessons/<lesson id>/chapters/<chapter id>": a chapter's full page. Its
// fragment is that path + "/fragment", its completion that path + "/complete".
std::string chapterPath(std::int64_t lessonID, std::int64_t chapterID);

// The class of a row in both chapter sidebars (reading and editor).
std::string_view chapterRowClass(std::int64_t rowID, std::int64_t activeID);

// The entries of `chapters` whose id is among `completed`: an entry listed
// twice counts twice, a completed id that names no entry adds nothing.
int countCompleted(std::span<const services::Chapter> chapters, std::span<const std::int64_t> completed);

// The id of the entry after the first entry with `chapterID`; none when that
// entry is the last one or there is none.
std::optional<std::int64_t> nextChapterID(std::span<const services::Chapter> chapters, std::int64_t chapterID);

// The page of a lesson whose reading order is empty: title, badges, tags, the
// prolog as plain text, the attachments and "This lesson has no chapters yet."
void LessonViewPage(html::Writer& w, const services::Lesson& lesson, std::span<const services::Attachment> attachments,
                    std::string_view csrfToken, const std::optional<NavUser>& user);

// The chapter page: the header (with SubscriptionControls for a signed-in
// reader, returning to this page), the attachments, then the split.
void ChapterReadingPage(html::Writer& w, const services::Lesson& lesson, const std::optional<NavUser>& user,
                        const services::Subscription& sub, const services::Chapter& chapter, std::string_view csrfToken,
                        std::span<const services::Attachment> attachments, std::span<const services::Chapter> chapters,
                        const ChapterBody& chapterHTML);

// The element every in-page move between chapters replaces whole
// (id "chapter-reading-split"): ReadingSidebar beside ReadingContentPane.
void ChapterReadingSplit(html::Writer& w, const services::Lesson& lesson, std::span<const services::Chapter> chapters,
                         const services::Chapter& chapter, const services::Subscription& sub,
                         const ChapterBody& chapterHTML, std::string_view csrfToken,
                         const std::optional<NavUser>& user);

// The chapter list: one fragment-loading link per chapter, the active one
// marked; for a tracked reader the count and the bar of completed chapters.
void ReadingSidebar(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
                    std::int64_t activeID, std::span<const std::int64_t> completed, bool tracked);

// A row's mark: completed, else in progress when current, else not read yet.
void ChapterStatusIcon(html::Writer& w, bool completed, bool current);

// The chapter's title and body, then the reader's next step.
void ReadingContentPane(html::Writer& w, const services::Lesson& lesson, std::span<const services::Chapter> chapters,
                        const services::Chapter& chapter, const services::Subscription& sub,
                        const ChapterBody& chapterHTML, std::string_view csrfToken, const std::optional<NavUser>& user);

// The form that completes the chapter and moves on, as a plain post and
// through htmx alike.
void NextChapterAction(html::Writer& w, std::int64_t lessonID, std::int64_t chapterID,
                       std::span<const services::Chapter> chapters, std::string_view csrfToken);

// The status badge and, for "untracked", the "Start lesson" form; for
// "inProgress" the "Abandon" form (confirmed in the browser); nothing more for
// any other status. Both forms return to `next`.
void SubscriptionControls(html::Writer& w, std::int64_t lessonID, services::SubscriptionStatus status,
                          std::string_view next, std::string_view csrfToken);

// The lesson's downloads with their sizes; nothing at all for none.
void AttachmentList(html::Writer& w, std::span<const services::Attachment> attachments);

}  // namespace tamsel::web
