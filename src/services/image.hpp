#pragma once
// Chapter images: files under the image directory named by a random id and the
// extension of their sniffed type, one row each. An image belongs to exactly one
// chapter and is never shared.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/dbgen/queries.hpp"
#include "services/records.hpp"

namespace tamsel::services {

// How long an image no body names is kept before a save removes it: longer
// than an editing session, so undoing a cut of its reference finds it again.
inline constexpr std::chrono::hours kOrphanGrace{24};

// The body a save replaces and the time it was stored (the chapter's last
// edit stamp, which every body change sets).
struct PreviousBody {
    std::string_view text;
    platform::Instant since{};
};

// True when the image has been on file and unnamed for longer than
// kOrphanGrace at `now`: it was uploaded before that, and the previous body,
// which did not name it either, was stored before that. An image the previous
// body still named was unnamed only by this very save.
[[nodiscard]] bool orphanedLongEnough(std::string_view name, platform::Instant uploadedAt, const PreviousBody& before,
                                      platform::Instant now);

class ImageService {
public:
    ImageService(dbgen::Queries q, std::string imgDir, platform::Clock clock = {});

    // Stores 1 to 10,485,760 bytes of PNG, JPEG, GIF or WebP for the chapter
    // (ErrInvalidImage otherwise): the whole file first (storeFile), then the
    // row; the file is removed again when the row is refused (a chapter or
    // actor that does not exist; ErrNotFound when the chapter is gone).
    [[nodiscard]] platform::Result<Image> Upload(std::int64_t chapterID, std::string_view actor,
                                                 std::string_view data) const;

    // After a body change: deletes (row, then file) every image of the chapter
    // that `body` does not name and that has gone unnamed for longer than
    // kOrphanGrace. An image the editor may still bring back (undo after a
    // cut that autosave stored) stays; see orphanedLongEnough.
    [[nodiscard]] platform::Result<void> CleanupOrphaned(std::int64_t chapterID, const PreviousBody& before,
                                                         std::string_view body) const;

    // The file names of a chapter's, or of all a lesson's chapters', images.
    // Deleting a chapter or lesson reads them in its transaction, before its
    // rows go (the cascade takes the image rows), and removes the files once
    // the delete is committed.
    [[nodiscard]] platform::Result<std::vector<std::string>> FilesOfChapter(std::int64_t chapterID) const;
    [[nodiscard]] platform::Result<std::vector<std::string>> FilesOfLesson(std::int64_t lessonID) const;
    // Removes the files in order; one already gone counts as removed; the
    // first other failure ends the loop.
    [[nodiscard]] platform::Result<void> RemoveFiles(std::span<const std::string> names) const;

    [[nodiscard]] const std::string& Dir() const { return imgDir_; }

private:
    [[nodiscard]] platform::Result<void> remove(const dbgen::Image& row) const;
    [[nodiscard]] std::string filePath(std::string_view name) const;

    dbgen::Queries q_;
    std::string imgDir_;
    platform::Clock clock_;
};

// Made once at start; creates nothing on disk.
[[nodiscard]] ImageService NewImageService(dbgen::Queries q, std::string imgDir, platform::Clock clock = {});

// The stored row as a record (an unparsable time reads as the zero instant).
[[nodiscard]] Image toImage(const dbgen::Image& row);

}  // namespace tamsel::services
