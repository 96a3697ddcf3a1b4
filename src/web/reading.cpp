/*
 * Writes the HTML of the lesson reading pages into the writer the caller passes, so the order of
 * calls is the order of the markup. ChapterReadingPage puts the lesson header and attachments
 * above ChapterReadingSplit, and the handlers also send that split alone when a reader moves
 * between chapters in place. Chapter links and the completion form therefore carry two routes: a
 * plain href or action for a full page load, and hx attributes that replace the split. A chapter's
 * position in the list passed in decides what comes next, while the nav user and the subscription
 * status decide which controls are drawn.
 */
#include "web/reading.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>

#include "web/catalog.hpp"
#include "web/chapter_preview.hpp"
#include "web/frame.hpp"
#include "web/subscriptions.hpp"

namespace tamsel::web {

namespace {

// Must stay in step with the id that ChapterReadingSplit writes; with another id htmx finds
// nothing to replace.
constexpr html::Literal kSplitTarget = "#chapter-reading-split";
// The answer contains the split element itself, so the old one is replaced whole; an inner swap
// would nest one split inside another. The show part scrolls the window up so that the new chapter
// starts at its top.
constexpr html::Literal kSplitSwap = "outerHTML show:window:top";

bool isTracked(services::SubscriptionStatus status) {
    return status == services::SubscriptionStatus::InProgress || status == services::SubscriptionStatus::Completed;
}

// A linear scan, run once per chapter by both the count and the sidebar rows, so the work grows
// with chapters times completed ids.
bool contains(std::span<const std::int64_t> ids, std::int64_t id) { return std::ranges::find(ids, id) != ids.end(); }

// A chapter's page path and its fragment path ("/lessons/L/chapters/C" and
// the same + "/fragment"), written into one buffer on the stack: the sidebar
// writes both for every row, and no row needs a string of its own.
class ChapterLinks {
public:
    // Lesson 7 and chapter 12 give "/lessons/7/chapters/12", so pageSize_ is 22 and, with the 9
    // characters of "/fragment", fragmentSize_ is 31. The results of to_chars are used without
    // looking at their error code because the buffer holds the longest possible ids; longer route
    // text needs a larger buf_.
    ChapterLinks(std::int64_t lessonID, std::int64_t chapterID) {
        char* p = buf_.data();
        p = append(p, "/lessons/");
        p = std::to_chars(p, buf_.data() + buf_.size(), lessonID).ptr;
        p = append(p, "/chapters/");
        p = std::to_chars(p, buf_.data() + buf_.size(), chapterID).ptr;
        // Taken before the suffix is appended: the page path is simply the first part of the
        // fragment path.
        pageSize_ = static_cast<std::size_t>(p - buf_.data());
        p = append(p, "/fragment");
        fragmentSize_ = static_cast<std::size_t>(p - buf_.data());
    }
    // Both views point into this object's buffer, so the ChapterLinks must outlive every use of
    // them.
    [[nodiscard]] std::string_view page() const { return {buf_.data(), pageSize_}; }
    [[nodiscard]] std::string_view fragment() const { return {buf_.data(), fragmentSize_}; }

private:
    // Returns the position just after the copied text, where the next piece goes. It checks no
    // bound and writes no terminator; the stored sizes mark the ends.
    static char* append(char* p, std::string_view s) { return std::ranges::copy(s, p).out; }
    // Two ids of at most 20 characters each and 28 of route text.
    std::array<char, 68> buf_;
    std::size_t pageSize_ = 0;
    std::size_t fragmentSize_ = 0;
};

// The two hidden fields both subscription forms carry.
void returnFields(html::Writer& w, std::string_view csrfToken, std::string_view next) {
    w.empty("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", csrfToken}});
    // The subscribe and abandon handlers read this field back and pass it through safeNext before
    // redirecting to it.
    w.empty("input", {{"type", "hidden"}, {"name", "next"}, {"value", next}});
}

}  // namespace

// Each constructor sets one of the two pointers, so html_ being null means that at_ is set. In
// that case nothing is written and only the current length is stored: after 5000 bytes of markup
// the offset is 5000, and renderReading later cuts the text there and puts the shared page between
// the halves. A page must therefore write its body exactly once, since a second call would move
// the mark.
void ChapterBody::write(html::Writer& w) const {
    if (html_)
        w.html(*html_);
    else
        *at_ = w.str().size();
}

std::string chapterPath(std::int64_t lessonID, std::int64_t chapterID) {
    // The temporary lives until the end of the full expression, long enough for its view to be
    // copied into the returned string.
    return std::string(ChapterLinks(lessonID, chapterID).page());
}

std::string_view chapterRowClass(std::int64_t rowID, std::int64_t activeID) {
    return rowID == activeID ? "chapter-row active" : "chapter-row";
}

// Walks the chapters rather than the completed ids, so the result cannot exceed the number of
// chapters: chapters 3, 5, 8 with completed 5, 9 give 1.
int countCompleted(std::span<const services::Chapter> chapters, std::span<const std::int64_t> completed) {
    return static_cast<int>(
        std::ranges::count_if(chapters, [&](const services::Chapter& c) { return contains(completed, c.ID); }));
}

std::optional<std::int64_t> nextChapterID(std::span<const services::Chapter> chapters, std::int64_t chapterID) {
    auto it = std::ranges::find(chapters, chapterID, &services::Chapter::ID);
    // The end check has to come first, because advancing an end iterator is undefined. For
    // chapters 3, 5, 8 the id 5 gives 8, while 8 and an unlisted 4 both give nothing.
    if (it == chapters.end() || std::next(it) == chapters.end()) return std::nullopt;
    return std::next(it)->ID;
}

void LessonViewPage(html::Writer& w, const services::Lesson& lesson, std::span<const services::Attachment> attachments,
                    std::string_view csrfToken, const std::optional<NavUser>& user) {
    Layout(w, lesson.Title, "lessons", csrfToken, user, [&](html::Writer& body) {
        body.raw(R"(<div class="row" style="justify-content:space-between;align-items:center"><div class="row">)"
                 R"(<a href="/" class="btn secondary">← Back to catalog</a>)");
        body.el("h1", {}, lesson.Title);
        body.raw("</div>");
        VisibilityBadges(body, lesson.IsPublic, lesson.IsPublished);
        body.raw("</div>");
        // Without tags the wrapper is left out too, so no empty box appears.
        if (!lesson.Tags.empty()) {
            body.raw(R"(<div class="tags">)");
            for (const auto& tag : lesson.Tags) body.el("span", {{"class", "tag"}}, tag);
            body.raw("</div>");
        }
        if (!lesson.Prolog.empty()) body.el("p", {}, lesson.Prolog);
        AttachmentList(body, attachments);
        // The raw string needs the ~ delimiter because the style value ends in a parenthesis
        // followed by a quote, which would close a plain raw literal early.
        body.raw(R"~(<p style="color:var(--text-secondary)">This lesson has no chapters yet.</p>)~");
    });
}

void ChapterReadingPage(html::Writer& w, const services::Lesson& lesson, const std::optional<NavUser>& user,
                        const services::Subscription& sub, const services::Chapter& chapter, std::string_view csrfToken,
                        std::span<const services::Attachment> attachments, std::span<const services::Chapter> chapters,
                        const ChapterBody& chapterHTML) {
    Layout(w, lesson.Title + " · " + chapter.Title, "lessons", csrfToken, user, [&](html::Writer& body) {
        body.raw(R"(<div class="row" style="justify-content:space-between;align-items:center"><div class="row">)");
        body.el("h1", {}, lesson.Title);
        body.raw(R"(</div><div class="row">)");
        VisibilityBadges(body, lesson.IsPublic, lesson.IsPublished);
        // The controls, like the rest of this header and the attachments, lie outside the split,
        // so a fragment answer does not carry them.
        if (user) SubscriptionControls(body, lesson.ID, sub.Status, chapterPath(lesson.ID, chapter.ID), csrfToken);
        body.raw(R"(<a href="/" class="btn secondary">Back to catalog</a></div></div>)");
        AttachmentList(body, attachments);
        ChapterReadingSplit(body, lesson, chapters, chapter, sub, chapterHTML, csrfToken, user);
    });
}

void ChapterReadingSplit(html::Writer& w, const services::Lesson& lesson, std::span<const services::Chapter> chapters,
                         const services::Chapter& chapter, const services::Subscription& sub,
                         const ChapterBody& chapterHTML, std::string_view csrfToken,
                         const std::optional<NavUser>& user) {
    w.raw(R"(<div id="chapter-reading-split" class="split windows">)");
    // The sidebar gets the tracked flag rather than the status, so the choice of who sees progress
    // stays in isTracked.
    ReadingSidebar(w, lesson.ID, chapters, chapter.ID, sub.CompletedChapterIDs, isTracked(sub.Status));
    ReadingContentPane(w, lesson, chapters, chapter, sub, chapterHTML, csrfToken, user);
    w.raw("</div>");
}

void ReadingSidebar(html::Writer& w, std::int64_t lessonID, std::span<const services::Chapter> chapters,
                    std::int64_t activeID, std::span<const std::int64_t> completed, bool tracked) {
    // Both numbers are formatted once because the visible count and the bar use them: two of five
    // chapters show as "2 / 5" and fill the bar with value 2 of max 5.
    auto done = itoa(countCompleted(chapters, completed));
    auto total = itoa(static_cast<std::int64_t>(chapters.size()));
    w.raw(R"(<div class="sidebar"><div class="lesson-title window-title"><span>Chapters</span> )");
    if (tracked) w.el("span", {{"class", "chapter-progress-count"}}, done + " / " + total);
    w.raw("</div>");
    if (tracked) {
        // A progress element is not void in HTML, so its end tag has to be written by hand after
        // the start tag.
        w.empty("progress",
                {{"class", "chapter-progress"}, {"max", total}, {"value", done}, {"aria-label", "Completed chapters"}})
            .raw("</progress>");
    }
    w.raw(R"(<div class="window-body">)");
    for (const auto& chapter : chapters) {
        const ChapterLinks links(lessonID, chapter.ID);
        bool active = chapter.ID == activeID;
        // The href serves opening in a new tab and browsers without scripts, while htmx loads the
        // fragment instead. The pushed URL is the page path, not the fragment path, so a reload or
        // bookmark gets a full page.
        w.open("a", {{"href", links.page()},
                     {"class", chapterRowClass(chapter.ID, activeID)},
                     html::when(active, {"aria-current", "page"}),
                     {"hx-get", links.fragment()},
                     {"hx-target", kSplitTarget},
                     {"hx-swap", kSplitSwap},
                     {"hx-push-url", links.page()}});
        // For an untracked reader the open chapter keeps the "Not read yet" mark; the active class
        // alone shows where they are.
        ChapterStatusIcon(w, contains(completed, chapter.ID), tracked && active);
        w.el("span", {{"class", "chapter-row-title"}}, chapter.Title);
        w.close("a");
    }
    w.raw("</div></div>");
}

void ChapterStatusIcon(html::Writer& w, bool completed, bool current) {
    // Completed is tested first, so a finished chapter keeps its full mark while it is being read
    // again.
    if (completed) {
        w.raw(R"(<span class="chapter-status complete" title="Completed">●</span>)");
    } else if (current) {
        w.raw(R"(<span class="chapter-status progress" title="In progress">◐</span>)");
    } else {
        w.raw(R"(<span class="chapter-status untracked" title="Not read yet">○</span>)");
    }
}

void ReadingContentPane(html::Writer& w, const services::Lesson& lesson, std::span<const services::Chapter> chapters,
                        const services::Chapter& chapter, const services::Subscription& sub,
                        const ChapterBody& chapterHTML, std::string_view csrfToken,
                        const std::optional<NavUser>& user) {
    w.raw(R"(<div class="content"><div class="window-title">)");
    w.el("h2", {}, chapter.Title);
    w.raw(R"(</div><div class="window-body">)");
    // The body is handed over as a callback so that it is written, or its place marked, at the
    // point where ChapterPreview calls it.
    ChapterPreview(w, [&](html::Writer& inner) { chapterHTML.write(inner); });
    w.raw(R"(<div class="row">)");
    // A signed-in reader who has not started the lesson gets no button here, since "Start lesson"
    // stands in the page header. A completed lesson still gets the form. The braces matter:
    // without them the else below would bind to the inner status test and anonymous readers would
    // lose their link.
    if (user) {
        if (sub.Status != services::SubscriptionStatus::Untracked)
            NextChapterAction(w, lesson.ID, chapter.ID, chapters, csrfToken);
    } else if (auto next = nextChapterID(chapters, chapter.ID)) {
        const ChapterLinks links(lesson.ID, *next);
        w.el("a",
             {{"href", links.page()},
              {"class", "btn primary"},
              {"hx-get", links.fragment()},
              {"hx-target", kSplitTarget},
              {"hx-swap", kSplitSwap},
              {"hx-push-url", links.page()}},
             "Next chapter →");
    } else {
        // Reached by anonymous readers on the last chapter, where there is no next id; nothing is
        // recorded for them, so a plain link is enough.
        w.raw(R"(<a href="/" class="btn primary">Finish · Back to lessons</a>)");
    }
    w.raw("</div></div></div>");
}

void NextChapterAction(html::Writer& w, std::int64_t lessonID, std::int64_t chapterID,
                       std::span<const services::Chapter> chapters, std::string_view csrfToken) {
    // Both submit routes post to this one path. HandleChapterComplete tells them apart by the
    // HX-Request header: htmx receives the next chapter's split, a plain post a 303 to its page,
    // and after the last chapter both are sent to "/".
    auto action = chapterPath(lessonID, chapterID) + "/complete";
    w.open("form", {{"method", "post"},
                    {"action", action},
                    {"hx-post", action},
                    {"hx-target", kSplitTarget},
                    {"hx-swap", kSplitSwap}});
    w.empty("input", {{"type", "hidden"}, {"name", "csrf_token"}, {"value", csrfToken}});
    // The label comes from the same nextChapterID rule the handler applies after completion, so it
    // announces the step the reader will get as long as the chapter list has not changed in
    // between.
    w.el("button", {{"type", "submit"}, {"class", "btn primary"}},
         nextChapterID(chapters, chapterID) ? "Next chapter →" : "Finish · Mark lesson complete");
    w.close("form");
}

void SubscriptionControls(html::Writer& w, std::int64_t lessonID, services::SubscriptionStatus status,
                          std::string_view next, std::string_view csrfToken) {
    auto lessonPath = platform::linkPath("/lessons/", lessonID);
    w.raw(R"(<div class="row" style="align-items:center">)");
    SubscriptionBadge(w, status);
    if (status == services::SubscriptionStatus::Untracked) {
        // Neither subscription form has hx attributes: the redirect loads a whole page, which
        // redraws the badge and controls here along with the sidebar's progress.
        w.open("form", {{"method", "post"}, {"action", lessonPath + "/subscribe"}});
        returnFields(w, csrfToken, next);
        w.raw(R"(<button type="submit" class="btn primary">Start lesson</button></form>)");
    } else if (status == services::SubscriptionStatus::InProgress) {
        // Declining the prompt makes onsubmit return false, which cancels the post. It is only a
        // browser prompt; the handler does not ask again.
        w.open("form",
               {{"method", "post"},
                {"action", lessonPath + "/abandon"},
                {"onsubmit", "return confirm('Abandon this lesson? Your chapter progress will be discarded.')"}});
        returnFields(w, csrfToken, next);
        w.raw(R"(<button type="submit" class="btn destructive">Abandon</button></form>)");
    }
    w.raw("</div>");
}

void AttachmentList(html::Writer& w, std::span<const services::Attachment> attachments) {
    // Returns before the section is opened, so a lesson without files shows no empty "Attachments"
    // window.
    if (attachments.empty()) return;
    w.raw(R"(<section class="attachment-list window" aria-label="Attachments">)"
          R"(<div class="window-title"><h2>Attachments</h2></div><div class="window-body"><ul>)");
    for (const auto& a : attachments) {
        w.raw("<li>");
        // The download flag asks the browser to save the file instead of navigating to it.
        w.el("a", {{"href", a.Path()}, {"class", "link"}, html::flag("download")}, a.Filename);
        w.raw(" ");
        w.el("span", {{"class", "attachment-size"}}, humanSize(a.SizeBytes));
        w.raw("</li>");
    }
    w.raw("</ul></div></section>");
}

}  // namespace tamsel::web
