// Chapter image upload.
#include "api/auth.hpp"
#include "api/json.hpp"
#include "api/problem.hpp"
#include "api/records.hpp"
#include "api/server.hpp"
#include "platform/multipart.hpp"
#include "services/chapter.hpp"
#include "services/errors.hpp"
#include "services/image.hpp"
#include "services/upload_limits.hpp"

namespace tamsel::api {

// The user is checked first, then the chapter under its lesson, and only then is the upload
// parsed, so a chapter that Get refuses is answered before the file is read here.
void Server::UploadChapterImage(Req& req, Res& res, std::int64_t lessonId, std::int64_t chapterId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    auto chapter = Chapters->Get(lessonId, chapterId);
    if (!chapter) return writeError(res, chapter.error());
    auto upload = http::readFileUpload(req, "file", services::kImageRequestBytes);
    if (!upload) {
        if (upload.error() == http::UploadRefusal::NoFile) return writeBadRequest(res, "missing image file");
        return writeBadRequest(res, "image too large or malformed upload");
    }
    // One constant bounds the upload as parsed and this read; BodyLimits returns the same one for
    // this operation, so a change to it moves all three together.
    auto data = upload->file->readAll(static_cast<std::size_t>(services::kImageRequestBytes));
    if (!data) return writeBadRequest(res, "failed to read image file");
    auto image = Images->Upload(chapterId, *actor, *data);
    if (!image) {
        // Tested ahead of writeError so that a refused picture gets a 400 with its reason.
        if (is(image.error(), services::ErrInvalidImage))
            return writeBadRequest(res, "unsupported image type, or file too large");
        return writeError(res, image.error());  // the chapter may have gone meanwhile
    }
    writeJSON(res, 201, toJSON(ImageUploadResult{image->ID, image->Path()}));
}

}  // namespace tamsel::api
