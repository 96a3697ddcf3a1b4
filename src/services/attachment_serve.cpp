#include <sys/stat.h>

#include "services/attachment.hpp"

namespace tamsel::services {

void ServeAttachment(platform::http::Request& req, platform::http::Response& res,
                     std::shared_ptr<platform::http::OpenFile> file, const Attachment& attachment) {
    res.headers.set("Content-Type", "application/octet-stream");
    res.headers.set("Content-Disposition", attachmentDisposition(attachment.Filename));
    res.headers.set("X-Content-Type-Options", "nosniff");
    // The size comes from the open file itself: it is what will be sent.
    struct stat st {};
    std::int64_t size = ::fstat(file->fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : attachment.SizeBytes;
    platform::http::serveContent(req, res, std::move(file), size, attachment.UploadedAt);
}

}  // namespace tamsel::services
