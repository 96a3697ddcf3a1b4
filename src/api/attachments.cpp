// Attachment operations.
#include <utility>

#include "api/auth.hpp"
#include "api/json.hpp"
#include "api/problem.hpp"
#include "api/records.hpp"
#include "api/server.hpp"
#include "platform/multipart.hpp"
#include "services/attachment.hpp"
#include "services/errors.hpp"
#include "services/upload_limits.hpp"

namespace tamsel::api {

void Server::ListAttachments(Req& req, Res& res, std::int64_t lessonId) {
    // The gate has already written the refusal when it returns false, so all that is left here is
    // to return.
    if (!checkLessonVisible(req, res, lessonId)) return;
    auto attachments = Attachments->List(lessonId);
    if (!attachments) return writeInternalError(res, attachments.error());
    writeJSONList(res, std::move(*attachments), toAPIAttachment);
}

void Server::UploadAttachment(Req& req, Res& res, std::int64_t lessonId) {
    // The caller is checked before the lesson, so an anonymous request is refused in the same way
    // whatever lesson id it names.
    auto actor = requireUser(req, res);
    if (!actor) return;
    if (!checkLessonVisible(req, res, lessonId)) return;
    // The limit comes from the attachment service and applies to this upload in place of the JSON
    // body limit.
    auto upload = http::readFileUpload(req, "file", services::attachmentRequestBytes(*Attachments));
    if (!upload) {
        if (upload.error() == http::UploadRefusal::TooLarge) return writeAttachmentTooLarge(res);
        if (upload.error() == http::UploadRefusal::NoFile) return writeBadRequest(res, "missing file");
        return writeBadRequest(res, "malformed multipart upload");
    }
    auto content = upload->file->open();
    if (!content) return writeInternalError(res, content.error());
    // The first star unwraps the result, the second the handle inside it. The handle stays in
    // content, so the opened file lives until Upload has returned.
    auto attachment = Attachments->Upload(lessonId, *actor, upload->file->filename, **content);
    if (!attachment) {
        // A request within the limit above can still carry a file the service finds too large;
        // both cases get the same answer.
        if (is(attachment.error(), services::ErrAttachmentTooLarge)) return writeAttachmentTooLarge(res);
        if (is(attachment.error(), services::ErrInvalidAttachment)) return writeBadRequest(res, "the file is empty");
        return writeError(res, attachment.error());  // the lesson may have gone meanwhile
    }
    writeJSON(res, 201, toJSON(toAPIAttachment(*attachment)));
}

void Server::DownloadAttachment(Req& req, Res& res, std::int64_t lessonId, const std::string& attachmentId) {
    if (!checkLessonVisible(req, res, lessonId)) return;
    // Downloading needs no user: an anonymous caller that passed the gate is handed on as an empty
    // id.
    auto opened = Attachments->Open(lessonId, attachmentId, UserIDFromContext(req).value_or(""));
    if (!opened) return writeError(res, opened.error());
    services::ServeAttachment(req, res, opened->file, opened->attachment);
}

void Server::DeleteAttachment(Req& req, Res& res, std::int64_t lessonId, const std::string& attachmentId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    // Both ids go to the service, and whatever it refuses is answered through writeError.
    auto deleted = Attachments->Delete(lessonId, attachmentId, *actor);
    if (!deleted) return writeError(res, deleted.error());
    res.status = 204;
}

}  // namespace tamsel::api
