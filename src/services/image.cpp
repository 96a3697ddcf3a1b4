/*
 * Keeps each uploaded image as a file plus a database row, and deletes images that chapter bodies
 * have stopped naming. The file name is also the row's ID, so a row is enough to find its file,
 * and searching a body for the ID tells whether the image is still used. Files stand outside
 * transactions, so the order of steps matters: an upload writes the file before the row, and a
 * removal deletes the row before the file.
 */
#include "services/image.hpp"

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/audit.hpp"
#include "services/conventions.hpp"
#include "services/errors.hpp"
#include "services/files.hpp"
#include "services/image_types.hpp"

namespace tamsel::services {

using platform::Result;

ImageService::ImageService(dbgen::Queries q, std::string imgDir, platform::Clock clock)
    : q_(q), imgDir_(std::move(imgDir)), clock_(std::move(clock)) {}

ImageService NewImageService(dbgen::Queries q, std::string imgDir, platform::Clock clock) {
    return ImageService(q, std::move(imgDir), std::move(clock));
}

Image toImage(const dbgen::Image& row) {
    return Image{
        .ID = row.ID,
        .ChapterID = row.ChapterID,
        .UploadedBy = row.UploadedBy,
        .UploadedAt = mustParseTime(row.UploadedAt),
    };
}

std::string ImageService::filePath(std::string_view name) const { return platform::joinPath({imgDir_, name}); }

Result<Image> ImageService::Upload(std::int64_t chapterID, std::string_view actor, std::string_view data) const {
    if (data.size() < minImageBytes || data.size() > maxImageBytes) return platform::fail(ErrInvalidImage);
    // The type, and with it the extension, comes from the bytes alone; nothing the uploader calls
    // the file reaches the path.
    auto type = sniffImage(data);
    if (!type) return platform::fail(ErrInvalidImage);

    // Done on each upload because the constructor creates nothing; when the folder exists this
    // costs one stat.
    TRY_WRAP("create image directory", makeDirectories(imgDir_));
    std::string name = randomID(16) + std::string(type->extension);
    std::string path = filePath(name);
    TRY_WRAP("write image file", storeFile(path, data));

    // The row only after the whole file: a chapter delete that lists its
    // images in its transaction finds every file whose row came first, and a
    // row refused because the chapter went meanwhile takes its file with it.
    auto row = q_.CreateImage({
        .ID = name,
        .ChapterID = chapterID,
        .UploadedBy = std::string(actor),
        .UploadedAt = nowString(clock_),
    });
    // Without a row nothing would list this file again, so it goes at once. A failure to remove it
    // is ignored, and the caller gets the insert's error.
    if (!row) {
        (void)removeFileIfExists(path);
        // The chapter is looked up only after a refusal, to tell a chapter that is gone from other
        // causes such as an unknown actor. If the lookup itself fails in another way, the insert's
        // error is still the one returned.
        if (auto gone = q_.GetChapter(chapterID); !gone && is(gone.error(), dbgen::ErrNoRows))
            return platform::fail(ErrNotFound);
        return wrapErr("create image record", row);
    }

    platform::log::info("image uploaded", {
                                              {"image_id", name},
                                              {"chapter_id", chapterID},
                                              {"chapter_title", chapterTitleOrEmpty(q_, chapterID)},
                                              {"actor", actor},
                                              {"actor_name", userNameOrEmpty(q_, actor)},
                                              {"bytes", data.size()},
                                          });
    return toImage(*row);
}

bool orphanedLongEnough(std::string_view name, platform::Instant uploadedAt, const PreviousBody& before,
                        platform::Instant now) {
    // With now at Tuesday 12:00 the cutoff is Monday 12:00. An image uploaded on Sunday and absent
    // from a body stored Monday 11:00 may go; had that body been stored Tuesday 09:00, the image
    // would stay. Both comparisons are strict, so exactly 24 hours is not yet long enough.
    auto cutoff = now - kOrphanGrace;
    return before.text.find(name) == std::string_view::npos && before.since < cutoff && uploadedAt < cutoff;
}

Result<void> ImageService::CleanupOrphaned(std::int64_t chapterID, const PreviousBody& before,
                                           std::string_view body) const {
    auto rows = TRY_WRAP("list chapter images", q_.ListImagesByChapter(chapterID));
    // Read once, so that all rows are measured against the same cutoff.
    auto now = clock_.now();
    for (const auto& row : rows) {
        // A plain text search: the name appearing anywhere in the new body, even outside a link,
        // keeps the image whatever its age.
        if (body.find(row.ID) != std::string_view::npos) continue;
        if (!orphanedLongEnough(row.ID, mustParseTime(row.UploadedAt), before, now)) continue;
        // The first failure ends the clean-up. Images removed before it stay removed, and the rows
        // not reached are listed again by the next call.
        if (auto r = remove(row); !r) return r;
        platform::log::info("orphaned image deleted", {
                                                          {"image_id", row.ID},
                                                          {"chapter_id", chapterID},
                                                          {"chapter_title", chapterTitleOrEmpty(q_, chapterID)},
                                                      });
    }
    return platform::ok();
}

Result<void> ImageService::remove(const dbgen::Image& row) const {
    // Row first: if the file then cannot be removed, a stray file is left rather than a row whose
    // file is missing.
    TRY_WRAP("delete image record", q_.DeleteImage(row.ID));
    TRY_WRAP("remove image file " + platform::quote(row.ID), removeFileIfExists(filePath(row.ID)));
    return platform::ok();
}

namespace {

std::vector<std::string> fileNames(const std::vector<dbgen::Image>& rows) {
    std::vector<std::string> names;
    names.reserve(rows.size());
    for (const auto& row : rows) names.push_back(row.ID);
    return names;
}

}  // namespace

Result<std::vector<std::string>> ImageService::FilesOfChapter(std::int64_t chapterID) const {
    auto rows = TRY_WRAP("list chapter images", q_.ListImagesByChapter(chapterID));
    return fileNames(rows);
}

Result<std::vector<std::string>> ImageService::FilesOfLesson(std::int64_t lessonID) const {
    auto rows = TRY_WRAP("list lesson images", q_.ListImagesByLesson(lessonID));
    return fileNames(rows);
}

// Takes names instead of rows because the rows are already deleted when this runs. Repeating the
// call after a failure is harmless, since files already gone are passed over.
Result<void> ImageService::RemoveFiles(std::span<const std::string> names) const {
    for (const auto& name : names)
        TRY_WRAP("remove image file " + platform::quote(name), removeFileIfExists(filePath(name)));
    return platform::ok();
}

}  // namespace tamsel::services
