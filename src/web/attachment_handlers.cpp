// Downloading a lesson's attachments, and the administrator's attachment panel.

#include "auth/user.hpp"
#include "platform/sizes.hpp"
#include "platform/multipart.hpp"
#include "services/attachment.hpp"
#include "services/errors.hpp"
#include "services/lesson.hpp"
#include "web/attachments.hpp"
#include "web/frame.hpp"
#include "web/handlers.hpp"

namespace tamsel::web {

namespace {

// Room for the multipart framing and the other form parts around a file of
// the largest allowed size.
constexpr std::int64_t kUploadFraming = 1'048'576;
// Parts beyond this go to temporary files, so an upload is never held whole.
constexpr std::size_t kUploadMemory = 33'554'432;

// The attachment panel of the lesson as it stands now, with `message` as a
// danger notice when it is not empty, answered with `status`.
void renderAttachmentsWithError(const services::AttachmentService& attachments, http::Request& req,
                                http::Response& res, std::int64_t lessonID, int status, std::string_view message) {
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
    const auto* user = UserFromContext(req);
    if (auto lesson = Lessons.Get(*lessonID, viewerFor(req, user)); !lesson) {
        if (is(lesson.error(), services::ErrNotFound)) return notFound(res);
        return serverError(res, req, "failed to load lesson", lesson.error());
    }
    auto opened = Attachments.Open(*lessonID, req.pathValue("attachmentId"), user ? user->Sub : "");
    if (!opened) {
        if (is(opened.error(), services::ErrNotFound)) return notFound(res);
        return serverError(res, req, "failed to open attachment", opened.error());
    }
    // The file stays open only as long as the answer needs it.
    services::ServeAttachment(req, res, std::move(opened->file), opened->attachment);
}

void Handlers::HandleAdminAttachmentUpload(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    auto lessonID = lessonIDParam(req);
    if (!lessonID) return notFound(res);
    if (auto lesson = Lessons.Get(*lessonID, viewerFor(req, user)); !lesson) {
        if (is(lesson.error(), services::ErrNotFound)) return notFound(res);
        return serverError(res, req, "failed to load lesson", lesson.error());
    }

    const auto maxBytes = Attachments.MaxBytes();
    req.limitBody(platform::saturatingAdd(maxBytes, kUploadFraming));
    auto form = http::parseMultipart(req, kUploadMemory);
    if (!form) {
        if (is(form.error(), http::ErrBodyTooLarge))
            return renderAttachmentsWithError(Attachments, req, res, *lessonID, 413,
                                              attachmentTooLargeMessage(maxBytes));
        return renderAttachmentsWithError(Attachments, req, res, *lessonID, 400, "Malformed upload.");
    }
    const auto* part = form->file("file");
    if (!part) return renderAttachmentsWithError(Attachments, req, res, *lessonID, 400, "No file was selected.");
    auto content = part->open();
    if (!content) return serverError(res, req, "failed to upload attachment", content.error());

    auto uploaded = Attachments.Upload(*lessonID, user->Sub, part->filename, **content);
    if (!uploaded) {
        if (is(uploaded.error(), services::ErrAttachmentTooLarge))
            return renderAttachmentsWithError(Attachments, req, res, *lessonID, 413,
                                              attachmentTooLargeMessage(maxBytes));
        if (is(uploaded.error(), services::ErrInvalidAttachment))
            return renderAttachmentsWithError(Attachments, req, res, *lessonID, 400, "The file is empty.");
        if (is(uploaded.error(), services::ErrNotFound)) return notFound(res);  // the lesson went meanwhile
        return serverError(res, req, "failed to upload attachment", uploaded.error());
    }
    renderAttachments(Attachments, req, res, *lessonID);
}

void Handlers::HandleAdminAttachmentDelete(http::Request& req, http::Response& res) const {
    const auto* user = requireAdmin(req, res);
    if (!user) return;
    auto lessonID = lessonIDParam(req);
    if (!lessonID) return notFound(res);
    if (auto deleted = Attachments.Delete(*lessonID, req.pathValue("attachmentId"), user->Sub); !deleted) {
        if (is(deleted.error(), services::ErrNotFound)) return notFound(res);
        return serverError(res, req, "failed to delete attachment", deleted.error());
    }
    renderAttachments(Attachments, req, res, *lessonID);
}

}  // namespace tamsel::web
