// The administrator's lesson pages: the lesson table, creating a lesson, the
// lesson edit page, the settings autosave, deleting and duplicating.

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/user.hpp"
#include "requrl/requrl.hpp"
#include "services/attachment.hpp"
#include "services/chapter.hpp"
#include "services/duplicate.hpp"
#include "services/edit_version.hpp"
#include "services/errors.hpp"
#include "services/lesson.hpp"
#include "services/voucher.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/layout.hpp"
#include "web/lesson_admin.hpp"

namespace tamsel::web {

namespace {

// A checkbox followed by a hidden "false" of the same name: the first value
// is "true" exactly when the box is ticked.
bool checkboxFlag(http::Request& req, std::string_view name) { return req.formValue(name) == "true"; }

}  // namespace

// A null user ends the handler before any lesson is read, and nothing is written here in that
// case, so the check has to stay the first step.
void Handlers::HandleAdminLessons(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    auto lessons = Lessons.ListWithoutProlog();  // the page shows no prolog
    if (!lessons) return serverError(res, req, "failed to list lessons", lessons.error());
    render(res, [&](html::Writer& w) { AdminLessonsPage(w, *lessons, csrfTokenFor(req), navUserFrom(user)); });
}

void Handlers::HandleLessonNewPage(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    render(res, [&](html::Writer& w) { LessonNewPage(w, csrfTokenFor(req), navUserFrom(user)); });
}

void Handlers::HandleLessonCreate(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    auto lesson = Lessons.Create(user->Sub, req.formValue("title"), req.formValue("prolog"));
    if (!lesson) return serverError(res, req, "failed to create lesson", lesson.error());
    // A 303 makes the browser fetch the edit page with GET, so reloading that page does not post
    // the form again and create a second lesson.
    res.redirect(303, lessonEditPath(lesson->ID));
}

// Makes its five reads before render is called, so a failed one is answered as an error and not in
// the middle of a half-written page.
void Handlers::HandleLessonEditPage(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Lesson);
    if (!t) return;
    auto id = t->lessonID;
    auto lesson = Lessons.Get(id, viewerFor(req, t->user));
    if (!lesson) return answerError(res, req, "failed to load lesson", lesson.error());
    // The sidebar shows titles; only the chapter open in the editor is read whole.
    auto pane = Chapters.Pane(id, std::nullopt);
    if (!pane) return answerError(res, req, "failed to load chapters", pane.error());
    auto vouchers = Vouchers.ListByLesson(id);
    if (!vouchers) return serverError(res, req, "failed to list vouchers", vouchers.error());
    auto attachments = Attachments.List(id);
    if (!attachments) return serverError(res, req, "failed to list attachments", attachments.error());
    auto targets = moveTargets(id);
    if (!targets) return serverError(res, req, "failed to list lessons", targets.error());

    render(res, [&](html::Writer& w) {
        // A pane with no chapter shown gives the page a null pointer. The lambda refers to this
        // handler's locals, so it must run before the handler returns.
        LessonEditPage(w, *lesson, pane->outline, pane->shown ? &*pane->shown : nullptr, csrfTokenFor(req), *targets,
                       *vouchers, requrl::Origin(req), *attachments, Attachments.MaxBytes(), navUserFrom(t->user));
    });
}

void Handlers::HandleLessonUpdate(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Lesson);
    if (!t) return;
    if (!req.parseForm()) return res.error(400, "bad form");

    services::LessonPatch patch;
    patch.Title = sentFormValue(req, "title");
    patch.Prolog = sentFormValue(req, "prolog");
    // Both flags are set on every save: any first value other than "true" puts false in the patch,
    // so a form that leaves a box out altogether switches that flag off.
    patch.IsPublic = checkboxFlag(req, "isPublic");
    patch.IsPublished = checkboxFlag(req, "isPublished");
    // Split only when the field was sent; otherwise patch.Tags keeps its default.
    if (auto tags = sentFormValue(req, "tags")) patch.Tags = splitTags(*tags);
    // An absent version matches none: a page without one cannot overwrite.
    patch.BasedOn = req.formValue("version");

    auto updated = Lessons.Update(t->lessonID, t->user->Sub, patch);
    if (!updated) {
        // A conflict is sorted out before the general errors because its answer is tied to the
        // settings form.
        if (is(updated.error(), services::ErrConflict)) return answerConflict(res, kLessonSettingsForm);
        return answerError(res, req, "failed to save lesson", updated.error());
    }
    // The version is computed from the lesson as just saved. The form has to send this one back
    // with its next save, since the old one no longer describes the stored settings.
    answerVersionedSave(res, kLessonSettingsForm, updated->changed, services::lessonSettingsVersion(updated->value));
}

void Handlers::HandleLessonDelete(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Lesson);
    if (!t) return;
    // Deleting an id that does not exist succeeds, so every failure is a 500.
    if (auto r = Lessons.Delete(t->lessonID, t->user->Sub); !r)
        return serverError(res, req, "failed to delete lesson", r.error());
    // htmx swaps on a 200 even when the body is empty but not on a 204, so this status lets the
    // page replace an element with nothing.
    res.status = 200;
}

void Handlers::HandleLessonDuplicate(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Lesson);
    if (!t) return;
    auto copy = Duplicates.Duplicate(t->lessonID, t->user->Sub);
    if (!copy) return answerError(res, req, "failed to duplicate lesson", copy.error());
    // The browser follows a 3xx itself and htmx would get the edit page as content to swap in. A
    // 200 with this header makes htmx navigate to the copy's edit page instead.
    res.headers.set("HX-Redirect", lessonEditPath(copy->ID));
    res.status = 200;
}

}  // namespace tamsel::web
