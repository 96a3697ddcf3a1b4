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

namespace tamsel::api {
namespace {

// The whole request, and the in-memory share of the form, of one image upload.
constexpr std::size_t imageRequestLimit = 11'534'336;

}  // namespace

void Server::UploadChapterImage(Req& req, Res& res, std::int64_t lessonId, std::int64_t chapterId) {
    auto actor = requireUser(req, res);
    if (!actor) return;
    auto chapter = Chapters->Get(lessonId, chapterId);
    if (!chapter) return writeError(res, chapter.error());
    req.limitBody(imageRequestLimit);
    auto form = http::parseMultipart(req, imageRequestLimit);
    if (!form) return writeBadRequest(res, "image too large or malformed upload");
    const auto* part = form->file("file");
    if (part == nullptr) return writeBadRequest(res, "missing image file");
    auto data = part->readAll(imageRequestLimit);
    if (!data) return writeBadRequest(res, "failed to read image file");
    auto image = Images->Upload(chapterId, *actor, *data);
    if (!image) {
        if (is(image.error(), services::ErrInvalidImage))
            return writeBadRequest(res, "unsupported image type, or file too large");
        return writeError(res, image.error());  // the chapter may have gone meanwhile
    }
    writeJSON(res, 201, toJSON(ImageUploadResult{image->ID, image->Path()}));
}

}  // namespace tamsel::api
