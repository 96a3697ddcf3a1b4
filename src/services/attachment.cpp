/*
 * Keeps lesson attachments as files in one directory, named by random ID, with a database row for
 * each holding the display name, size and uploader. The order of steps ties the two together:
 * Upload writes the file before the row, and Delete removes the row before the file, so an
 * interruption between the two leaves a file without a row rather than a row without its file.
 * Open and Delete find the row by attachment and lesson together and take the path from it.
 * FilesOfLesson reads names from the rows, so it must be called while they still exist;
 * RemoveFiles can then delete the files afterwards.
 */
#include "services/attachment.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "platform/sizes.hpp"
#include "platform/strings.hpp"
#include "services/audit.hpp"
#include "services/conventions.hpp"
#include "services/errors.hpp"
#include "services/files.hpp"

namespace tamsel::services {

using platform::Result;

AttachmentService::AttachmentService(dbgen::Queries q, std::string dir, std::int64_t maxBytes, platform::Clock clock)
    : q_(q), dir_(std::move(dir)), maxBytes_(maxBytes), clock_(std::move(clock)) {}

AttachmentService NewAttachmentService(dbgen::Queries q, std::string dir, std::int64_t maxBytes,
                                       platform::Clock clock) {
    return AttachmentService(q, std::move(dir), maxBytes, std::move(clock));
}

Attachment toAttachment(const dbgen::Attachment& row) {
    return Attachment{
        .ID = row.ID,
        .LessonID = row.LessonID,
        .Filename = row.Filename,
        .SizeBytes = row.SizeBytes,
        .UploadedBy = row.UploadedBy,
        .UploadedAt = mustParseTime(row.UploadedAt),
    };
}

// Expects a stored ID, not a display name: joinPath resolves any ".." in the name against dir_.
std::string AttachmentService::filePath(std::string_view name) const { return platform::joinPath({dir_, name}); }

// The line of a download or a deletion; the lesson's title is looked up now.
void AttachmentService::logAttachment(std::string_view msg, const dbgen::Attachment& row, std::string_view actor,
                                      const std::string& actorName) const {
    platform::log::info(msg, {
                                 {"attachment_id", row.ID},
                                 {"filename", row.Filename},
                                 {"lesson_id", row.LessonID},
                                 {"lesson_title", lessonTitleOrEmpty(q_, row.LessonID)},
                                 {"actor", actor},
                                 {"actor_name", actorName},
                             });
}

namespace {

// Copies at most `limit` bytes from `in` to `fd`; answers how many were copied.
Result<std::int64_t> copyLimited(std::istream& in, int fd, std::int64_t limit, const std::string& path) {
    std::array<char, 64 * 1024> buf{};
    std::int64_t total = 0;
    while (total < limit) {
        // Asks for no more than is left of the limit, so the total cannot pass it even with a
        // larger buffer.
        auto want = static_cast<std::streamsize>(std::min<std::int64_t>(buf.size(), limit - total));
        in.read(buf.data(), want);
        auto got = in.gcount();
        // The last short read sets eofbit and failbit, which is normal; badbit alone means the
        // stream itself broke.
        if (in.bad()) return platform::fail("read upload: input stream failed");
        // write may take fewer bytes than offered, so the rest is offered again from done; a call
        // interrupted by a signal is simply repeated.
        for (std::streamsize done = 0; done < got;) {
            auto n = ::write(fd, buf.data() + done, static_cast<std::size_t>(got - done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return platform::fail(systemError("write", path, errno));
            done += n;
        }
        total += got;
        if (got < want) break;  // end of the stream
    }
    return total;
}

std::vector<Attachment> toAttachments(const std::vector<dbgen::Attachment>& rows) {
    std::vector<Attachment> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(toAttachment(row));
    return out;
}

}  // namespace

Result<Attachment> AttachmentService::Upload(std::int64_t lessonID, std::string_view actor, std::string_view filename,
                                             std::istream& content) const {
    TRY_WRAP("create attachment directory", makeDirectories(dir_));
    std::string id = randomID(16);
    std::string path = filePath(id);
    std::int64_t size = 0;
    TRY(storeFile(path, [&](int fd, const std::string& partial) -> Result<void> {
        // One byte over the limit is enough to tell a file that is too large from one that just
        // fits: with maxBytes_ 10, a 12-byte upload stops at 11 and is refused, a 10-byte one
        // counts 10 and passes. The saturating sum keeps a limit at the largest 64-bit value from
        // wrapping to a negative one, which would copy nothing.
        auto copied = copyLimited(content, fd, platform::saturatingAdd(maxBytes_, 1), partial);
        if (!copied) return platform::fail(copied.error().wrap("write attachment file"));
        size = *copied;
        // Judged on the bytes counted, not on a size the client stated. Inside the callback a
        // refusal becomes a failure of storeFile, so no row is created.
        return Admits(size);
    }));

    // The row only after the whole file, as for images (see ImageService::Upload).
    auto row = q_.CreateAttachment({
        .ID = id,
        .LessonID = lessonID,
        .Filename = SanitizeAttachmentFilename(filename),
        .SizeBytes = size,
        .UploadedBy = std::string(actor),
        .UploadedAt = nowString(clock_),
    });
    if (!row) {
        (void)removeFileIfExists(path);
        // The file just stored is removed, and a failure of that is ignored in favour of the
        // insert's error. The lesson may have vanished during the upload; a lookup that finds no
        // row turns the failure into ErrNotFound, and any other cause is reported as the insert's
        // own.
        if (auto gone = q_.GetLesson(lessonID); !gone && is(gone.error(), dbgen::ErrNoRows))
            return platform::fail(ErrNotFound);
        return wrapErr("create attachment record", row);
    }

    platform::log::info("attachment uploaded", {
                                                   {"attachment_id", row->ID},
                                                   {"filename", row->Filename},
                                                   {"lesson_id", lessonID},
                                                   {"lesson_title", lessonTitleOrEmpty(q_, lessonID)},
                                                   {"actor", actor},
                                                   {"actor_name", userNameOrEmpty(q_, actor)},
                                                   {"bytes", row->SizeBytes},
                                               });
    return toAttachment(*row);
}

// The limit is inclusive: a size equal to maxBytes_ passes. An empty file is refused as invalid.
Result<void> AttachmentService::Admits(std::int64_t sizeBytes) const {
    if (sizeBytes > maxBytes_) return platform::fail(ErrAttachmentTooLarge);
    if (sizeBytes <= 0) return platform::fail(ErrInvalidAttachment);
    return platform::ok();
}

Result<std::vector<Attachment>> AttachmentService::List(std::int64_t lessonID) const {
    auto rows = TRY_WRAP("list attachments", q_.ListAttachmentsByLesson(lessonID));
    return toAttachments(rows);
}

Result<OpenedAttachment> AttachmentService::Open(std::int64_t lessonID, std::string_view attachmentID,
                                                 std::string_view actor) const {
    auto row =
        TRY(subjectRow(q_.GetAttachment({.ID = std::string(attachmentID), .LessonID = lessonID}), "get attachment"));

    // The file is the one the row names, never a name taken from the request.
    std::string path = filePath(row.ID);
    // O_CLOEXEC keeps the descriptor out of programs this process may execute. Once open, the
    // content stays readable even if the file is unlinked meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return platform::fail(systemError("open", path, errno).wrap("open attachment file " + platform::quote(row.ID)));
    auto file = std::make_shared<platform::http::OpenFile>(fd);

    // An empty actor is allowed here and is logged without a name, sparing the user lookup.
    logAttachment("attachment downloaded", row, actor, actor.empty() ? std::string() : userNameOrEmpty(q_, actor));
    return OpenedAttachment{toAttachment(row), std::move(file)};
}

Result<void> AttachmentService::Delete(std::int64_t lessonID, std::string_view attachmentID,
                                       std::string_view actor) const {
    auto row =
        TRY(subjectRow(q_.GetAttachment({.ID = std::string(attachmentID), .LessonID = lessonID}), "get attachment"));

    // If removing the file fails after this, the caller gets the error although the attachment is
    // already gone from listings.
    TRY_WRAP("delete attachment record", q_.DeleteAttachment({.ID = row.ID, .LessonID = lessonID}));
    TRY_WRAP("remove attachment file " + platform::quote(row.ID), removeFileIfExists(filePath(row.ID)));

    // Uses the copy of the row read before the deletion, as the database no longer has it.
    logAttachment("attachment deleted", row, actor, userNameOrEmpty(q_, actor));
    return platform::ok();
}

Result<std::vector<std::string>> AttachmentService::FilesOfLesson(std::int64_t lessonID) const {
    auto rows = TRY_WRAP("list lesson attachments", q_.ListAttachmentsByLesson(lessonID));
    std::vector<std::string> names;
    names.reserve(rows.size());
    // The ID is the name on disk; Filename is for display and would not lead to the file.
    for (const auto& row : rows) names.push_back(row.ID);
    return names;
}

// Stops at the first file that cannot be removed and leaves the later names untouched, so after an
// error some of the files may remain.
Result<void> AttachmentService::RemoveFiles(std::span<const std::string> names) const {
    for (const auto& name : names)
        TRY_WRAP("remove attachment file " + platform::quote(name), removeFileIfExists(filePath(name)));
    return platform::ok();
}

}  // namespace tamsel::services
