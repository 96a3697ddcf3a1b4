// Lesson and tag operations.
#include "api/server.hpp"

#include <utility>

#include "api/auth.hpp"
#include "api/decode.hpp"
#include "api/json.hpp"
#include "api/problem.hpp"
#include "api/records.hpp"
#include "services/duplicate.hpp"
#include "services/lesson.hpp"
#include "services/upload_limits.hpp"

namespace tamsel::api {

// The attachment limit is worked out once and captured by value, so the returned function does not
// refer to `attachments` and does not see a later change of the limit. Operations are matched by
// exact name; renaming either upload operation without changing it here would drop it to the JSON
// limit.
std::function<std::int64_t(std::string_view)> BodyLimits(const services::AttachmentService& attachments) {
    const std::int64_t attachmentRequest = services::attachmentRequestBytes(attachments);
    return [attachmentRequest](std::string_view operation) -> std::int64_t {
        if (operation == "UploadAttachment") return attachmentRequest;
        if (operation == "UploadChapterImage") return services::kImageRequestBytes;
        return static_cast<std::int64_t>(maxJSONBodyBytes);
    };
}

// Open to requests without a user: the viewer from the context goes to the service as it is. An
// absent tag and an empty one both reach List as an empty string. The records are moved into
// writeJSONList, which releases each one once written.
void Server::ListLessons(Req& req, Res& res, const ListLessonsParams& params) {
    auto lessons = Lessons->List(viewerFromContext(req), params.Tag.value_or(""));
    if (!lessons) return writeInternalError(res, lessons.error());
    writeJSONList(res, std::move(*lessons), toAPILesson);
}

void Server::CreateLesson(Req& req, Res& res) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    LessonCreate body;
    if (!readBody(req, res, body)) return;
    // Catches a title sent as "" and one still at its default empty string after decoding.
    if (body.title.empty()) return writeBadRequest(res, "title is required");
    auto lesson = Lessons->Create(*actor, body.title, body.prolog.value_or(""));
    if (!lesson) return writeInternalError(res, lesson.error());
    writeJSON(res, 201, toJSON(toAPILesson(*lesson)));
}

void Server::GetLesson(Req& req, Res& res, std::int64_t lessonId) {
    auto lesson = Lessons->Get(lessonId, viewerFromContext(req));
    // Goes through writeError, not straight to a 500 as in ListLessons, so that a not-found or
    // forbidden lesson keeps its own status.
    if (!lesson) return writeError(res, lesson.error());
    writeJSON(res, 200, toJSON(toAPILesson(*lesson)));
}

void Server::UpdateLesson(Req& req, Res& res, std::int64_t lessonId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    LessonUpdate body;
    if (!readBody(req, res, body)) return;
    // Filled by position in the patch's own order, which is not the alphabetical order of
    // LessonUpdate. Title and prolog share a type, as do the two flags, so a swap would compile.
    services::LessonPatch patch{body.title, body.prolog, body.isPublic, body.isPublished, body.chapterOrder, body.tags};
    auto updated = Lessons->Update(lessonId, *actor, patch);
    if (!updated) return writeError(res, updated.error());
    writeJSON(res, 200, toJSON(toAPILesson(updated->value)));
}

void Server::DeleteLesson(Req& req, Res& res, std::int64_t lessonId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    auto deleted = Lessons->Delete(lessonId, *actor);
    if (!deleted) return writeError(res, deleted.error());
    // Success has no body, so only the status is set.
    res.status = 204;
}

void Server::DuplicateLesson(Req& req, Res& res, std::int64_t lessonId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    auto copy = Duplicates->Duplicate(lessonId, *actor);
    if (!copy) return writeError(res, copy.error());
    // The answer describes the copy, so its id is the new lesson's and not `lessonId`.
    writeJSON(res, 201, toJSON(toAPILesson(*copy)));
}

void Server::ListTags(Req&, Res& res) {
    auto tags = Lessons->ListAllTags();
    if (!tags) return writeInternalError(res, tags.error());
    // Built as one tree and not in pieces like the lesson list; with no tags it is written as [].
    boost::json::array out;
    for (const auto& t : *tags) out.emplace_back(t);
    writeJSON(res, 200, out);
}

}  // namespace tamsel::api
