// Downloading a lesson's attachments, and the administrator's attachment panel.

#include "auth/user.hpp"
#include "platform/multipart.hpp"
#include "services/attachment.hpp"
#include "services/errors.hpp"
#include "services/lesson.hpp"
#include "services/upload_limits.hpp"
#include "web/attachments.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"

namespace tamsel::web {

namespace {

// The attachment panel of the lesson as it stands now, with `message` as a
// danger notice when it is not empty, answered with `status`.
void renderAttachmentsWithError(const services::AttachmentService& attachments, http::Request& req, http::Response& res,
                                std::int64_t lessonID, int status, std::string_view message) {
    // The list is read anew for each answer, so the panel shows the state after an upload or
    // deletion. The status is set only once the list is there: if reading fails, the server error
    // replaces the caller's status and message.
    auto list = attachments.List(lessonID);
    if (!list) return serverError(res, req, "failed to list attachments", list.error());
    res.status = status;
    render(res, [&](html::Writer& w) { AttachmentsSection(w, lessonID, *list, attachments.MaxBytes(), message); });
}

void renderAttachments(const services::AttachmentService& attachments, http::Request& req, http::Response& res,
                       std::int64_t lessonID) {
    renderAttachmentsWithError(attachments, req, res, lessonID, 200, "");
}

}  // namespace

void Handlers::HandleAttachmentDownload(http::Request& req, http::Response& res) const {
    auto lessonID = lessonIDParam(req);
    if (!lessonID) return notFound(res);
    // There may be no user here: viewerFor takes the null pointer as it is, and Open gets an empty
    // subject.
    const auto* user = UserFromContext(req);
    // The lesson is loaded for this viewer only to see whether that succeeds. An error ends the
    // request before the attachment is opened.
    if (auto lesson = Lessons.Get(*lessonID, viewerFor(req, user)); !lesson)
        return answerError(res, req, "failed to load lesson", lesson.error());
    auto opened = Attachments.Open(*lessonID, req.pathValue("attachmentId"), user ? user->Sub : "");
    if (!opened) return answerError(res, req, "failed to open attachment", opened.error());
    // The file stays open only as long as the answer needs it.
    services::ServeAttachment(req, res, std::move(opened->file), opened->attachment);
}

void Handlers::HandleAdminAttachmentUpload(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    // Nothing is written here on null, as requireAdmin was given the response to answer itself.
    if (!user) return;
    auto lessonID = lessonIDParam(req);
    if (!lessonID) return notFound(res);
    // Comes before the body is parsed, so an upload to a lesson that cannot be loaded stores
    // nothing.
    if (auto lesson = Lessons.Get(*lessonID, viewerFor(req, user)); !lesson)
        return answerError(res, req, "failed to load lesson", lesson.error());

    // Refusals the administrator can act on come back as the panel with a notice, while other
    // failures go through serverError or answerError. Capturing by reference works because the
    // lambda is called only within this handler.
    auto refuse = [&](int status, std::string_view message) {
        renderAttachmentsWithError(Attachments, req, res, *lessonID, status, message);
    };
    const auto tooLarge = attachmentTooLargeMessage(Attachments.MaxBytes());
    // This cap covers the whole request, not the file. With a maximum of 52,428,800 bytes,
    // 53,477,376 may be read, so a file slightly over the maximum can get past this step; the
    // ErrAttachmentTooLarge case below answers it with the same 413 and message.
    auto upload = http::readFileUpload(req, "file", services::attachmentRequestBytes(Attachments));
    if (!upload) {
        if (upload.error() == http::UploadRefusal::TooLarge) return refuse(413, tooLarge);
        if (upload.error() == http::UploadRefusal::NoFile) return refuse(400, "No file was selected.");
        return refuse(400, "Malformed upload.");
    }
    auto content = upload->file->open();
    if (!content) return serverError(res, req, "failed to upload attachment", content.error());

    // The filename is passed on as the browser sent it, and the content is read from the opened
    // upload, which has to stay in scope until this call returns.
    auto uploaded = Attachments.Upload(*lessonID, user->Sub, upload->file->filename, **content);
    if (!uploaded) {
        if (is(uploaded.error(), services::ErrAttachmentTooLarge)) return refuse(413, tooLarge);
        if (is(uploaded.error(), services::ErrInvalidAttachment)) return refuse(400, "The file is empty.");
        return answerError(res, req, "failed to upload attachment", uploaded.error());
    }
    renderAttachments(Attachments, req, res, *lessonID);
}

void Handlers::HandleAdminAttachmentDelete(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    auto lessonID = lessonIDParam(req);
    if (!lessonID) return notFound(res);
    // The lesson is not loaded first, unlike in the upload. Both ids go to Delete, and its error
    // decides the answer.
    if (auto deleted = Attachments.Delete(*lessonID, req.pathValue("attachmentId"), user->Sub); !deleted)
        return answerError(res, req, "failed to delete attachment", deleted.error());
    // Reached only after a successful deletion, so the fresh list no longer has the attachment.
    renderAttachments(Attachments, req, res, *lessonID);
}

}  // namespace tamsel::web
