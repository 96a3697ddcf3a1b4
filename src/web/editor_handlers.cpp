// The chapter editor's requests: adding, opening, autosaving, deleting and
// reordering chapters, previewing a body and uploading an image into it.
// Every answer is a fragment of the lesson edit page.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "auth/user.hpp"
#include "platform/multipart.hpp"
#include "platform/strings.hpp"
#include "services/chapter.hpp"
#include "services/edit_version.hpp"
#include "services/errors.hpp"
#include "services/image.hpp"
#include "services/lesson.hpp"
#include "services/upload_limits.hpp"
#include "web/chapter_preview.hpp"
#include "web/editor.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"
#include "web/lesson_admin.hpp"
#include "web/markdown.hpp"
#include "web/transfer.hpp"

namespace tamsel::web {

namespace {

using services::ErrInvalidImage;

bool wantsJSON(const http::Request& req) {
    return req.headers.value("Accept").find("application/json") != std::string::npos;
}

}  // namespace

// The lesson itself is dropped, since it is no destination for its own chapters. The result may be
// empty when there is no other lesson.
platform::Result<std::vector<services::Lesson>> Handlers::moveTargets(std::int64_t lessonID) const {
    auto lessons = TRY(Lessons.ListTitles());
    std::erase_if(lessons, [&](const services::Lesson& l) { return l.ID == lessonID; });
    return lessons;
}

// The common answer after creating, moving or deleting a chapter. It reads the chapters again, so
// callers must make their change first; a load that fails here gives an error answer but does not
// undo that change. Both loads come before render, while an error answer is still possible.
void Handlers::renderChapterEditorSplit(http::Request& req, http::Response& res, std::int64_t lessonID,
                                        std::int64_t activeID) const {
    auto pane = Chapters.Pane(lessonID, activeID);
    if (!pane) return answerError(res, req, "failed to load chapters", pane.error());
    auto targets = moveTargets(lessonID);
    if (!targets) return serverError(res, req, "failed to list lessons", targets.error());
    render(res, [&](html::Writer& w) {
        // The active id is derived from the chapter actually shown and not from the one asked for,
        // so the marked row and the form agree even if the two differ.
        const services::Chapter* shown = pane->shown ? &*pane->shown : nullptr;
        ChapterEditorSplit(w, lessonID, pane->outline, activeChapterID(shown), shown);
        // Built from the same outline as the sidebar, and sent along so that the move panel does
        // not keep the chapters or order from before the change.
        MoveChapterSection(w, lessonID, pane->outline, *targets, true);
    });
}

// Like the other handlers here that call adminTarget, it returns without writing anything when
// there is no target, because adminTarget was given the response to answer with. The chapter
// starts with an empty body and is passed on as the active one.
void Handlers::HandleChapterCreate(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Lesson);
    if (!t) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    auto chapter = Chapters.Create(t->lessonID, t->user->Sub, req.formValue("title"), "");
    if (!chapter) return answerError(res, req, "failed to create chapter", chapter.error());
    renderChapterEditorSplit(req, res, t->lessonID, chapter->ID);
}

void Handlers::HandleChapterEditFragment(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Chapter);
    if (!t) return;
    auto chapter = Chapters.Get(t->lessonID, t->chapterID);
    if (!chapter) return answerError(res, req, "failed to load chapter", chapter.error());
    render(res, [&](html::Writer& w) { ChapterPaneContent(w, t->lessonID, &*chapter); });
}

// Saves title and body against the version the page was made from. A version conflict gets its own
// answer, apart from other errors, and a success hands the page a new version.
void Handlers::HandleChapterAutosave(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Chapter);
    if (!t) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    // An absent body keeps the stored one: read as empty it would also delete
    // every image of the chapter. An absent version matches none, so a page
    // without one cannot overwrite what others saved.
    auto updated = Chapters.Update(t->lessonID, t->chapterID, t->user->Sub, sentFormValue(req, "title"),
                                   sentFormValue(req, "body"), req.formValue("version"));
    if (!updated) {
        if (is(updated.error(), services::ErrConflict)) return answerConflict(res, kChapterForm);
        return answerError(res, req, "failed to save chapter", updated.error());
    }
    // The version is computed from the chapter as just saved. If the page kept the one it had
    // sent, its next save after a change would conflict with its own previous one.
    answerVersionedSave(res, kChapterForm, updated->changed, services::chapterVersion(updated->value));
}

void Handlers::HandleChapterDelete(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Chapter);
    if (!t) return;
    if (auto r = Chapters.Delete(t->lessonID, t->chapterID, t->user->Sub); !r)
        return answerError(res, req, "failed to delete chapter", r.error());
    // The deleted chapter can no longer be named, so 0 is passed and Chapters.Pane settles what is
    // shown instead.
    renderChapterEditorSplit(req, res, t->lessonID, 0);
}

void Handlers::HandleChapterMove(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Chapter);
    if (!t) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    if (auto r = Chapters.Move(t->lessonID, t->chapterID, t->user->Sub,
                               services::parseMoveDirection(req.formValue("direction")));
        !r)
        return answerError(res, req, "failed to reorder chapter", r.error());
    // The sidebar sends the row's own id; a missing or unreadable value falls back to the moved
    // chapter, which is the same one.
    auto active = platform::parseInt64(req.formValue("active")).value_or(t->chapterID);
    renderChapterEditorSplit(req, res, t->lessonID, active);
}

// Takes no lesson or chapter from the route, as it neither loads nor stores one: the admin check
// and the posted body are enough.
void Handlers::HandleChapterPreview(http::Request& req, http::Response& res) const {
    if (!requireAdmin(req, res)) return;
    if (!req.parseForm()) return res.error(400, "bad form");
    auto html = RenderMarkdown(req.formValue("body"));
    if (!html) return serverError(res, req, "failed to render preview", html.error());
    render(res, [&](html::Writer& w) { ChapterPreview(w, *html); });
}

// Stores the image for a chapter and answers in one of two ways: JSON with its id and path for
// callers that ask for it, or the chapter form with the reference added. The chapter is loaded
// before the upload is read, so a request for a missing chapter ends before its file is handled.
void Handlers::HandleChapterImageUpload(http::Request& req, http::Response& res) const {
    auto t = adminTarget(req, res, TargetRoute::Chapter);
    if (!t) return;
    auto chapter = Chapters.Get(t->lessonID, t->chapterID);
    if (!chapter) return answerError(res, req, "failed to load chapter", chapter.error());

    auto upload = http::readFileUpload(req, "file", services::kImageRequestBytes);
    if (!upload) {
        if (upload.error() == http::UploadRefusal::NoFile) return res.error(400, "missing image file");
        return res.error(400, "image too large or malformed upload");
    }
    // The file is one part of the request, so the limit for the whole request also covers it.
    auto data = upload->file->readAll(static_cast<std::size_t>(services::kImageRequestBytes));
    if (!data) return res.error(400, "failed to read image file");

    auto image = Images.Upload(chapter->ID, t->user->Sub, *data);
    if (!image) {
        if (is(image.error(), ErrInvalidImage)) return res.error(400, "unsupported image type, or file too large");
        return answerError(res, req, "failed to upload image", image.error());  // the chapter may have gone meanwhile
    }

    if (wantsJSON(req)) {
        return writeJSON(res, 201, boost::json::object{{"id", image->ID}, {"path", image->Path()}});
    }
    // The form again with the reference added to the posted body; nothing is
    // stored here, the next autosave saves it.
    // The form keeps the version the posted text was made from, so that a
    // stale tab stays stale.
    auto version = upload->form.value("version").value_or(services::chapterVersion(*chapter));
    // Moves the loaded chapter out, so the version above has to be worked out first. The copy is
    // changed for display and is not saved here.
    auto shown = std::move(*chapter);
    auto title = upload->form.value("title").value_or("");
    // A missing or cleared title field keeps the stored title in the form.
    if (!title.empty()) shown.Title = std::move(title);
    shown.Body = upload->form.value("body").value_or("");
    // The blank line makes the image a Markdown paragraph of its own: the body "Intro" becomes
    // "Intro", an empty line and the reference. An empty body gets no leading blank lines.
    if (!shown.Body.empty()) shown.Body += "\n\n";
    shown.Body += "![](" + image->Path() + ")\n";
    render(res, [&](html::Writer& w) { ChapterEditorForm(w, t->lessonID, shown, version); });
}

}  // namespace tamsel::web
