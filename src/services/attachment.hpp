#pragma once
// Lesson attachments: files of any type under the attachment directory, named
// by a random id without extension, with a row holding the sanitised display
// name. Whether a reader may see the lesson is the callers' check.

#include <cstdint>
#include <istream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/http.hpp"
#include "platform/time.hpp"
#include "services/attachment_name.hpp"
#include "services/dbgen/queries.hpp"
#include "services/records.hpp"

namespace tamsel::services {

struct OpenedAttachment {
    Attachment attachment;
    std::shared_ptr<platform::http::OpenFile> file;  // read-only
};

class AttachmentService {
public:
    AttachmentService(dbgen::Queries q, std::string dir, std::int64_t maxBytes, platform::Clock clock = {});

    // Streams at most MaxBytes()+1 bytes of `content` into a new file, then
    // inserts the row. More than MaxBytes() is ErrAttachmentTooLarge, nothing at
    // all ErrInvalidAttachment, a lesson gone meanwhile ErrNotFound; a refused
    // upload leaves no file (storeFile).
    [[nodiscard]] platform::Result<Attachment> Upload(std::int64_t lessonID, std::string_view actor,
                                                      std::string_view filename, std::istream& content) const;

    // What Upload demands of a file's size: ErrAttachmentTooLarge past
    // MaxBytes(), ErrInvalidAttachment for nothing at all. Every display name
    // is usable (it is cleaned, and an empty one becomes "attachment"). Callers
    // that hold a file before they upload it (mirroring) ask this first.
    [[nodiscard]] platform::Result<void> Admits(std::int64_t sizeBytes) const;

    // By display name (ASCII letters case-insensitive), then id.
    [[nodiscard]] platform::Result<std::vector<Attachment>> List(std::int64_t lessonID) const;

    // The attachment with that id in that lesson (ErrNotFound otherwise), with
    // its file open for reading; logs the download. `actor` is "" for an
    // anonymous reader.
    [[nodiscard]] platform::Result<OpenedAttachment> Open(std::int64_t lessonID, std::string_view attachmentID,
                                                          std::string_view actor) const;

    // Row first, then file; a file already gone counts as removed.
    [[nodiscard]] platform::Result<void> Delete(std::int64_t lessonID, std::string_view attachmentID,
                                                std::string_view actor) const;

    // The file names of a lesson's attachments, read before the lesson's rows
    // go (the cascade takes the attachment rows); RemoveFiles removes them once
    // the delete succeeded.
    [[nodiscard]] platform::Result<std::vector<std::string>> FilesOfLesson(std::int64_t lessonID) const;
    [[nodiscard]] platform::Result<void> RemoveFiles(std::span<const std::string> names) const;

    [[nodiscard]] std::int64_t MaxBytes() const { return maxBytes_; }
    [[nodiscard]] const std::string& Dir() const { return dir_; }

private:
    [[nodiscard]] std::string filePath(std::string_view name) const;
    void logAttachment(std::string_view msg, const dbgen::Attachment& row, std::string_view actor,
                       const std::string& actorName) const;

    dbgen::Queries q_;
    std::string dir_;
    std::int64_t maxBytes_;
    platform::Clock clock_;
};

// Made once at start; creates nothing on disk.
[[nodiscard]] AttachmentService NewAttachmentService(dbgen::Queries q, std::string dir, std::int64_t maxBytes,
                                                     platform::Clock clock = {});

[[nodiscard]] Attachment toAttachment(const dbgen::Attachment& row);

// Writes the download answer: opaque type, attachment disposition, nosniff, and
// the file's bytes with ranges and conditional requests against the upload time.
void ServeAttachment(platform::http::Request& req, platform::http::Response& res,
                     std::shared_ptr<platform::http::OpenFile> file, const Attachment& attachment);

}  // namespace tamsel::services
