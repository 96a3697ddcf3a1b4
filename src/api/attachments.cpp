// Attachment operations.
#include "api/auth.hpp"
#include "api/json.hpp"
#include "api/problem.hpp"
#include "api/records.hpp"
#include "api/server.hpp"
#include "api/upload.hpp"
#include "platform/sizes.hpp"
#include "platform/multipart.hpp"
#include "services/attachment.hpp"
#include "services/errors.hpp"

namespace tamsel::api {
namespace {

// Room for the multipart framing around a file of the largest allowed size.
constexpr std::int64_t formOverhead = 1'048'576;
// Larger parts go to temporary files, so an upload is never held whole.
constexpr std::size_t formMemoryLimit = 33'554'432;

}  // namespace

void Server::ListAttachments(Req& req, Res& res, std::int64_t lessonId) {
    if (!checkLessonVisible(req, res, lessonId)) return;
    auto attachments = Attachments->List(lessonId);
    if (!attachments) return writeInternalError(res, attachments.error());
    writeJSON(res, 200, toJSONList(*attachments, toAPIAttachment));
}

void Server::UploadAttachment(Req& req, Res& res, std::int64_t lessonId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    if (!checkLessonVisible(req, res, lessonId)) return;
    req.limitBody(platform::saturatingAdd(Attachments->MaxBytes(), formOverhead));
    auto form = http::parseMultipart(req, formMemoryLimit);
    if (!form) {
        if (is(form.error(), http::ErrBodyTooLarge)) return writeAttachmentTooLarge(res);
        return writeBadRequest(res, "malformed multipart upload");
    }
    const auto* part = form->file("file");
    if (part == nullptr) return writeBadRequest(res, "missing file");
    auto content = openPart(*part);
    if (!content) return writeInternalError(res, content.error());
    auto attachment = Attachments->Upload(lessonId, *actor, part->filename, **content);
    if (!attachment) {
        if (is(attachment.error(), services::ErrAttachmentTooLarge)) return writeAttachmentTooLarge(res);
        if (is(attachment.error(), services::ErrInvalidAttachment)) return writeBadRequest(res, "the file is empty");
        return writeError(res, attachment.error());  // the lesson may have gone meanwhile
    }
    writeJSON(res, 201, toJSON(toAPIAttachment(*attachment)));
}

void Server::DownloadAttachment(Req& req, Res& res, std::int64_t lessonId, const std::string& attachmentId) {
    if (!checkLessonVisible(req, res, lessonId)) return;
    auto opened = Attachments->Open(lessonId, attachmentId, UserIDFromContext(req).value_or(""));
    if (!opened) return writeError(res, opened.error());
    services::ServeAttachment(req, res, opened->file, opened->attachment);
}

void Server::DeleteAttachment(Req& req, Res& res, std::int64_t lessonId, const std::string& attachmentId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    auto deleted = Attachments->Delete(lessonId, attachmentId, *actor);
    if (!deleted) return writeError(res, deleted.error());
    res.status = 204;
}

}  // namespace tamsel::api
