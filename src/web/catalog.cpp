/*
 * Writes the catalog page as HTML: the heading, the continue window, the tag bar and the grid of
 * lesson cards. CatalogFullPage places CatalogPage inside the site layout, and the sink is handed
 * down unchanged until Cards gives it to writeRows along with the lessons. Nothing is loaded here;
 * the caller supplies lessons, tags, statuses and continue items. Literal markup goes through
 * raw(), while titles and tags go through el() or text(), a split that new markup has to keep.
 */
#include "web/catalog.hpp"

#include "platform/strings.hpp"
#include "web/frame.hpp"
#include "web/subscriptions.hpp"

namespace tamsel::web {
namespace {

// Passes LessonCard a pointer into the status map, so the map must not change while the rows are
// written. A lesson without an entry gets null, which leaves out its subscription badge.
void Cards(html::Writer& w, std::span<const services::Lesson> lessons, const StatusByLesson& status,
           const PageSink& sink) {
    writeRows(
        w, lessons,
        [&](html::Writer& out, const services::Lesson& lesson) {
            auto it = status.find(lesson.ID);
            LessonCard(out, lesson, it == status.end() ? nullptr : &it->second);
        },
        sink);
}

}  // namespace

// Done 3 and Total 12 give "3 of 12 chapters".
std::string continueProgressText(const ContinueItem& item) {
    return std::to_string(item.Done) + " of " + std::to_string(item.Total) + " chapters";
}

void CatalogFullPage(html::Writer& w, std::span<const services::Lesson> lessons, std::string_view currentTag,
                     std::span<const std::string> tags, const StatusByLesson& status,
                     std::span<const ContinueItem> items, std::string_view csrfToken,
                     const std::optional<NavUser>& user, const PageSink& sink) {
    Layout(w, "Lessons", "lessons", csrfToken, user,
           [&](html::Writer& body) { CatalogPage(body, lessons, currentTag, tags, status, items, sink); });
}

void CatalogPage(html::Writer& w, std::span<const services::Lesson> lessons, std::string_view currentTag,
                 std::span<const std::string> tags, const StatusByLesson& status, std::span<const ContinueItem> items,
                 const PageSink& sink) {
    w.raw(R"(<div class="row" style="justify-content:space-between;align-items:center"><h1>Lessons</h1></div>)");
    if (!items.empty()) ContinueWindow(w, items);

    if (!tags.empty()) {
        w.raw(R"(<div class="row">)");
        w.el("a", {{"href", "/"}, {"class", currentTag.empty() ? "tag current" : "tag"}}, "All").raw(" ");
        // The match is exact, so a requested tag that is not in the list leaves no link marked,
        // "All" included. Without the query escape, a tag such as "a&b" would end at the ampersand
        // and the link would ask for "a".
        for (const auto& tag : tags) {
            w.el(
                "a",
                {{"href", "/?tag=" + platform::queryEscape(tag)}, {"class", tag == currentTag ? "tag current" : "tag"}},
                tag);
        }
        w.raw("</div>");
    }

    // Any tag bar is complete by now, so a tag without lessons still leaves the reader a link back
    // to "All".
    if (lessons.empty()) {
        w.raw(R"~(<p style="color:var(--text-secondary)">No lessons yet.</p>)~");
        return;
    }
    w.raw(R"(<div class="card-grid">)");
    Cards(w, lessons, status, sink);
    w.raw("</div>");
}

void ContinueWindow(html::Writer& w, std::span<const ContinueItem> items) {
    w.raw(R"(<section class="window continue-window" aria-label="Continue where you left off">)"
          R"(<div class="window-title"><h2>Continue where you left off</h2></div><div class="window-body">)");
    for (const auto& item : items) {
        auto lessonPath = platform::linkPath("/lessons/", item.LessonID);
        w.raw(R"(<div class="continue-item"><div class="continue-info">)");
        w.el("a", {{"href", lessonPath}, {"class", "link continue-lesson"}}, item.LessonTitle).raw(" ");
        w.open("span", {{"class", "continue-next"}}).raw("Next: ").text(item.ChapterTitle).close("span");
        w.raw(R"(</div><div class="continue-progress">)");
        // HTML wants a max above 0 here. The items from HandleCatalog meet that, because
        // continueItemFor builds one only while looping over the lesson's chapters, so Total is at
        // least 1.
        w.empty("progress", {{"value", itoa(item.Done)}, {"max", itoa(item.Total)}, {"aria-label", "Lesson progress"}})
            .raw("</progress> ");
        w.el("span", {}, continueProgressText(item));
        w.raw("</div>");
        w.el("a",
             {{"href", platform::linkPath("/lessons/", item.LessonID, "/chapters/", item.ChapterID)},
              {"class", "btn primary"}},
             "Continue");
        w.raw("</div>");
    }
    w.raw("</div></section>");
}

void LessonCard(html::Writer& w, const services::Lesson& lesson, const services::SubscriptionStatus* status) {
    w.open("a", {{"class", "lesson-card"}, {"href", platform::linkPath("/lessons/", lesson.ID)}});
    w.raw(R"(<div class="window-title top-row">)");
    // The card titles sit right under the page heading (the continue window, an h2,
    // is often absent), so they are announced as the second level.
    w.el("h3", {{"aria-level", "2"}}, lesson.Title);
    w.raw(R"(<div class="row">)");
    VisibilityBadges(w, lesson.IsPublic, lesson.IsPublished);
    if (status) SubscriptionBadge(w, *status);
    w.raw("</div></div>");
    // Both parts are optional; with neither, the card ends after its title row instead of carrying
    // an empty body.
    if (!lesson.Prolog.empty() || !lesson.Tags.empty()) {
        w.raw(R"(<div class="window-body">)");
        if (!lesson.Prolog.empty()) w.el("p", {{"class", "prolog"}}, lesson.Prolog);
        if (!lesson.Tags.empty()) {
            w.raw(R"(<div class="tags">)");
            // The whole card is already a link and HTML does not allow links inside links, so the
            // tags are plain spans here, unlike those in the tag bar.
            for (const auto& tag : lesson.Tags) w.el("span", {{"class", "tag"}}, tag);
            w.raw("</div>");
        }
        w.raw("</div>");
    }
    w.close("a");
}

void VisibilityBadges(html::Writer& w, bool isPublic, bool isPublished) {
    // Tested first, so a lesson that is public but still unpublished shows the draft badge alone.
    if (!isPublished) {
        w.raw(R"(<span class="badge admin" title="Draft">✎</span>)");
    } else if (isPublic) {
        w.raw(R"(<span class="badge public" title="Public">P</span>)");
    }
}

}  // namespace tamsel::web
