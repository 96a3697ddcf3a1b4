// The reader's pages: opening a lesson, reading its chapters as pages and as
// htmx fragments, completing a chapter and moving on, and starting or
// abandoning a lesson.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/user.hpp"
#include "services/attachment.hpp"
#include "services/chapter.hpp"
#include "services/errors.hpp"
#include "services/lesson.hpp"
#include "services/subscription.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/layout.hpp"
#include "web/markdown.hpp"
#include "web/reading.hpp"

namespace tamsel::web {

namespace {

using services::ErrConflict;
using services::ErrNotFound;

// A page from this size on is sent from the render cache's own buffer, not
// copied into each answer: a few readers of a large chapter would otherwise
// hold as many copies of it. Smaller ones cost less copied than placed.
constexpr std::size_t kSharedPageBytes = 64 << 10;

bool sharedInAnswer(const markdown::keptPage& page) { return page.deflated() || page.size() >= kSharedPageBytes; }

// What one chapter view gathers; owned by the request.
struct ChapterReading {
    services::Lesson lesson;
    std::vector<services::Chapter> chapters;  // reading order
    std::size_t index = 0;                    // of the chapter being read
    std::int64_t textVersion = 0;             // names its Markdown, which is read only if its page must be had
    markdown::sharedPage page;                // that body rendered and sanitised, as the cache keeps it
    html::SafeHTML html;                      // the page as text, when it is written into the answer
    const auth::User* user = nullptr;         // none for an anonymous reader
    services::Subscription sub;               // the empty record for an anonymous reader

    [[nodiscard]] const services::Chapter& chapter() const { return chapters[index]; }
};

// The lesson under the reader's view, its chapters, the requested one among
// them (a chapter of another lesson is not found) and the reader's progress.
// The chapter list holds ids and titles only, all the pages show of it; of
// the one chapter shown only the version of its body is read, through no
// call that logs. Its page is had afterwards (withChapterPage).
platform::Result<ChapterReading> loadChapterReading(const Handlers& h, const http::Request& req, std::int64_t lessonID,
                                                    std::int64_t chapterID) {
    ChapterReading r;
    r.user = UserFromContext(req);
    r.lesson = TRY(h.Lessons.Get(lessonID, h.viewerFor(req, r.user)));

    r.chapters = TRY(h.Chapters.Outline(r.lesson));
    auto it = std::ranges::find(r.chapters, chapterID, &services::Chapter::ID);
    if (it == r.chapters.end()) return platform::fail(ErrNotFound);
    r.index = static_cast<std::size_t>(it - r.chapters.begin());

    r.textVersion = TRY(h.Chapters.TextVersion(lessonID, chapterID));

    if (r.user) {
        r.sub = TRY(h.Subscriptions.Get(r.user->Sub, lessonID));
    }
    return r;
}

using ReadingAnswer = std::function<void(http::Request&, http::Response&, const ChapterReading&)>;

// The name the render cache knows a chapter's text by: its version, which no
// other text of the database ever has, in the database's space.
std::string chapterTextName(const services::ChapterService& chapters, std::int64_t version) {
    return "chapter text " + std::to_string(chapters.TextVersionSpace()) + "/" + std::to_string(version);
}

// Has the page of the view's chapter and then answers with `answer`. A
// chapter whose page is not kept parks its request: its body is read, and
// its page loaded or rendered, on the renderers' own threads, and the
// request holds no thread meanwhile; a failed read or render is answered as
// a failed load (`failure`).
void withChapterPage(const Handlers& h, http::Request& req, http::Response& res, ChapterReading r,
                     std::string_view failure, ReadingAnswer answer) {
    struct waiting {
        ChapterReading r;
        platform::Result<markdown::sharedPage> page = platform::fail("render not run");
    };
    auto w = std::make_shared<waiting>(waiting{std::move(r)});
    req.park(
        res,
        [w, chapters = &h.Chapters](std::shared_ptr<http::Wakeup> wake) {
            const auto lessonID = w->r.lesson.ID;
            const auto chapterID = w->r.chapter().ID;
            RenderChapterLater(
                chapterTextName(*chapters, w->r.textVersion),
                [chapters, lessonID, chapterID]() -> platform::Result<markdown::renderCache::namedText> {
                    auto text = TRY(chapters->Text(lessonID, chapterID));
                    return markdown::renderCache::namedText{chapterTextName(*chapters, text.Version),
                                                            std::move(text.Body)};
                },
                [w, wake](platform::Result<markdown::sharedPage> page) {
                    w->page = std::move(page);
                    wake->resume();
                });
        },
        [w, failure, answer = std::move(answer)](http::Request& q, http::Response& s) {
            auto html = [&]() -> platform::Result<void> {
                w->r.page = TRY(std::move(w->page));
                if (!sharedInAnswer(*w->r.page)) w->r.html = html::SafeHTML(TRY(w->r.page->text()));
                return platform::ok();
            }();
            if (!html) return answerError(s, q, failure, html.error());
            answer(q, s, w->r);
        });
}

// The view of the path's chapter for the two reading routes, or nullopt once
// answered: 404 for malformed ids and for what the reader may not see (the
// answer does not tell the two apart), 500 for the rest.
std::optional<ChapterReading> pathChapterReading(const Handlers& h, const http::Request& req, http::Response& res) {
    auto ids = chapterPathIDs(req);
    if (!ids) {
        notFound(res);
        return std::nullopt;
    }
    auto r = loadChapterReading(h, req, ids->lesson, ids->chapter);
    if (!r) {
        answerError(res, req, "failed to load chapter", r.error());
        return std::nullopt;
    }
    return std::move(*r);
}

// The lesson if the reader may see it, or nullopt once answered (404 when the
// lesson is missing or hidden, 500 for a failed read).
std::optional<services::Lesson> visibleLesson(const Handlers& h, const http::Request& req, http::Response& res,
                                              std::int64_t lessonID, const auth::User* user) {
    auto lesson = h.Lessons.Get(lessonID, h.viewerFor(req, user));
    if (lesson) return std::move(*lesson);
    answerError(res, req, "failed to load lesson", lesson.error());
    return std::nullopt;
}

// About what a chapter view writes: the page shell, the chapter's HTML and
// some 450 bytes per sidebar row.
std::size_t pageSize(const ChapterReading& r) { return 12 * 1024 + r.html.str().size() + 512 * r.chapters.size(); }

// Renders the answer of a chapter view: `page` writes it around the
// chapter's body, which is written into it, or, when shared, sent from the
// cache's buffer at the place the body marked.
void renderReading(http::Response& res, const ChapterReading& r,
                   const std::function<void(html::Writer&, const ChapterBody&)>& page) {
    if (!sharedInAnswer(*r.page))
        return render(
            res, [&](html::Writer& w) { page(w, ChapterBody(r.html)); }, pageSize(r));
    std::size_t at = std::string::npos;
    const ChapterBody body(at);
    res.body.clear();
    render(
        res, [&](html::Writer& w) { page(w, body); }, pageSize(r));
    auto& text = std::get<std::string>(res.body.back());
    std::string tail = text.substr(at);
    text.resize(at);
    res.body.emplace_back(
        http::SharedText{std::shared_ptr<const std::string>(r.page, &r.page->bytes), r.page->inflatedSize});
    res.body.emplace_back(std::move(tail));
}

void renderSplit(http::Response& res, const std::string& csrfToken, const ChapterReading& r) {
    renderReading(res, r, [&](html::Writer& w, const ChapterBody& body) {
        ChapterReadingSplit(w, r.lesson, r.chapters, r.chapter(), r.sub, body, csrfToken, navUserFrom(r.user));
    });
}

// Sends the browser to `path`: an htmx request gets an empty 200 answer with
// HX-Redirect (a redirect status would be followed inside the swap), any
// other a 303.
void sendTo(http::Response& res, bool htmx, const std::string& path) {
    if (!htmx) return res.redirect(303, path);
    res.status = 200;
    res.headers.set("HX-Redirect", path);
}

// The chapter of the stored reading order where the reader continues: the
// first one not completed for a reader in progress (the first of all when
// every one is), the first of all for everyone else.
std::int64_t continueChapterID(const std::vector<std::int64_t>& order, const services::Subscription* sub) {
    if (!sub || sub->Status != services::SubscriptionStatus::InProgress) return order.front();
    const auto& done = sub->CompletedChapterIDs;
    auto open = std::ranges::find_if(order, [&](std::int64_t id) { return std::ranges::find(done, id) == done.end(); });
    return open == order.end() ? order.front() : *open;
}

// A subscription action's signed-in user and lesson id, once its form
// parsed; nullopt once answered (sign-in redirect, 404, 400).
struct LessonAction {
    const auth::User* user = nullptr;
    std::int64_t lessonID = 0;
};

std::optional<LessonAction> lessonAction(http::Request& req, http::Response& res) {
    const auto* user = requireLogin(req, res);
    if (!user) return std::nullopt;
    auto id = lessonIDParam(req);
    if (!id) {
        notFound(res);
        return std::nullopt;
    }
    if (!req.parseForm()) {
        res.error(400, "bad form");
        return std::nullopt;
    }
    return LessonAction{user, *id};
}

}  // namespace

void Handlers::HandleLessonView(http::Request& req, http::Response& res) const {
    auto id = lessonIDParam(req);
    if (!id) return notFound(res);
    const auto* user = UserFromContext(req);
    auto lesson = visibleLesson(*this, req, res, *id, user);
    if (!lesson) return;

    // The redirect follows the stored order, not the chapter list.
    if (!lesson->ChapterOrder.empty()) {
        std::optional<services::Subscription> sub;
        if (user) {
            auto got = Subscriptions.Get(user->Sub, *id);
            if (!got) return serverError(res, req, "failed to load subscription", got.error());
            sub = std::move(*got);
        }
        return res.redirect(303, chapterPath(*id, continueChapterID(lesson->ChapterOrder, sub ? &*sub : nullptr)));
    }

    auto attachments = Attachments.List(*id);
    if (!attachments) return serverError(res, req, "failed to list attachments", attachments.error());
    render(res,
           [&](html::Writer& w) { LessonViewPage(w, *lesson, *attachments, csrfTokenFor(req), navUserFrom(user)); });
}

void Handlers::HandleChapterReading(http::Request& req, http::Response& res) const {
    auto r = pathChapterReading(*this, req, res);
    if (!r) return;
    auto listed = Attachments.List(r->lesson.ID);
    if (!listed) return serverError(res, req, "failed to list attachments", listed.error());
    withChapterPage(
        *this, req, res, std::move(*r), "failed to load chapter",
        [this, attachments = std::move(*listed)](http::Request& q, http::Response& s, const ChapterReading& v) {
            renderReading(s, v, [&](html::Writer& w, const ChapterBody& body) {
                ChapterReadingPage(w, v.lesson, navUserFrom(v.user), v.sub, v.chapter(), csrfTokenFor(q), attachments,
                                   v.chapters, body);
            });
        });
}

// The same answer with or without HX-Request: the requesting link pushes the
// chapter's URL itself.
void Handlers::HandleChapterReadingFragment(http::Request& req, http::Response& res) const {
    auto r = pathChapterReading(*this, req, res);
    if (!r) return;
    withChapterPage(
        *this, req, res, std::move(*r), "failed to load chapter",
        [this](http::Request& q, http::Response& s, const ChapterReading& v) { renderSplit(s, csrfTokenFor(q), v); });
}

void Handlers::HandleChapterComplete(http::Request& req, http::Response& res) const {
    const auto* user = requireLogin(req, res);
    if (!user) return;
    auto ids = chapterPathIDs(req);
    if (!ids) return notFound(res);
    bool htmx = req.headers.value("HX-Request") == "true";

    auto done = Subscriptions.CompleteChapter(user->Sub, ids->lesson, ids->chapter);
    if (!done) {
        // Not started: back to the chapter, where "Start lesson" is offered.
        if (is(done.error(), ErrConflict)) return sendTo(res, htmx, chapterPath(ids->lesson, ids->chapter));
        return serverError(res, req, "failed to complete chapter", done.error());
    }

    // Where to go next follows the chapter list; whether the lesson is now
    // complete was the subscription service's decision.
    auto chapters = Chapters.Outline(ids->lesson);
    if (!chapters) return serverError(res, req, "failed to list chapters", chapters.error());
    auto next = nextChapterID(*chapters, ids->chapter);
    if (!next) return sendTo(res, htmx, "/");

    auto nextPath = chapterPath(ids->lesson, *next);
    if (!htmx) return res.redirect(303, nextPath);
    auto r = loadChapterReading(*this, req, ids->lesson, *next);
    if (!r) return serverError(res, req, "failed to load next chapter", r.error());
    withChapterPage(*this, req, res, std::move(*r), "failed to load next chapter",
                    [this, nextPath](http::Request& q, http::Response& s, const ChapterReading& v) {
                        s.headers.set("HX-Push-Url", nextPath);
                        renderSplit(s, csrfTokenFor(q), v);
                    });
}

// Starting is offered only on pages the reader may see, and the answer for a
// lesson they may not see is the reading pages' 404, so a post can neither
// follow a draft nor tell hidden lessons from missing ones.
void Handlers::HandleLessonSubscribe(http::Request& req, http::Response& res) const {
    auto action = lessonAction(req, res);
    if (!action) return;
    if (!visibleLesson(*this, req, res, action->lessonID, action->user)) return;
    auto sub = Subscriptions.Subscribe(action->user->Sub, action->lessonID);
    if (!sub) return serverError(res, req, "failed to subscribe", sub.error());
    res.redirect(303, safeNext(req.formValue("next")));
}

void Handlers::HandleLessonAbandon(http::Request& req, http::Response& res) const {
    auto action = lessonAction(req, res);
    if (!action) return;
    // No subscription, or a completed lesson: nothing to abandon, and the page
    // returned to shows the unchanged state.
    auto gone = Subscriptions.Abandon(action->user->Sub, action->lessonID);
    if (!gone && !is(gone.error(), ErrNotFound) && !is(gone.error(), ErrConflict))
        return serverError(res, req, "failed to abandon lesson", gone.error());
    res.redirect(303, safeNext(req.formValue("next")));
}

}  // namespace tamsel::web
