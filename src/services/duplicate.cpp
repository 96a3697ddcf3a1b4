/*
 * Copies a whole lesson, or chosen chapters of one, into new chapters with images of their own.
 * Both ways go through copyChapter, which creates the chapter, has copyImages upload the linked
 * files again under it, and then saves the rewritten body. A failure is undone by deleting what
 * was created so far; a delete that fails is only logged, and the caller gets the error that
 * started the undo.
 */
#include "services/duplicate.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/audit.hpp"
#include "services/errors.hpp"
#include "services/files.hpp"
#include "services/image_refs.hpp"

namespace tamsel::services {

using platform::Result;

// Keeps only the addresses of the three services, so they must outlive this object.
DuplicateService::DuplicateService(const LessonService& lessons, const ChapterService& chapters,
                                   const ImageService& images)
    : lessons_(&lessons), chapters_(&chapters), images_(&images) {}

DuplicateService NewDuplicateService(const LessonService& lessons, const ChapterService& chapters,
                                     const ImageService& images) {
    return DuplicateService(lessons, chapters, images);
}

namespace {

// Copies read drafts and private lessons too.
const Viewer adminView{.authenticated = true, .admin = true, .unlocked = {}};

// The whole file, or nullopt when it does not exist.
Result<std::optional<std::string>> readFileIfExists(const std::string& path) {
    // The deleter closes the file on each return path and isn't run when fopen gave null.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) {
        if (errno == ENOENT) return std::optional<std::string>();
        return platform::fail(systemError("open", path, errno));
    }
    std::string data;
    char buf[1 << 16];
    while (auto n = std::fread(buf, 1, sizeof buf, file.get())) data.append(buf, n);
    // fread returns 0 both at the end of the file and on an error. Without this check a file read
    // in part would be stored as a whole image.
    if (std::ferror(file.get())) return platform::fail(systemError("read", path, errno));
    return std::optional<std::string>(std::move(data));
}

// The search goes on behind the inserted text, so a `to` that contains `from` can't loop:
// replacing "ab" by "xabx" in "ab" resumes at position 4 and ends. `from` must not be empty, as an
// empty string is found at every position.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

}  // namespace

// Stores a new image of the chapter for every linked file that exists and
// returns the body with those links pointing at the new images. Links to
// missing files stay as they are.
Result<std::string> DuplicateService::copyImages(std::int64_t chapterID, std::string_view actor,
                                                 std::string_view body) const {
    std::string out(body);
    // The names come from the untouched body while the edits go to `out`, so links to the new
    // images are not taken for links to copy.
    for (const auto& name : imageRefs(body)) {
        auto data = readFileIfExists(platform::joinPath({images_->Dir(), name}));
        if (!data) return platform::fail(data.error().wrap("read image " + platform::quote(name)));
        if (!*data) continue;
        auto image = TRY(images_->Upload(chapterID, actor, **data));
        replaceAll(out, "/img/" + name, image.Path());
    }
    return out;
}

// A copy that fails after its chapter was created deletes that chapter again,
// with the images already made for it, so no half-made copy keeps links to the
// source chapter's images.
Result<std::int64_t> DuplicateService::copyChapter(std::int64_t targetLessonID, std::string_view actor,
                                                   const Chapter& source) const {
    // The chapter has to exist first, because its images are uploaded under its id. Until the
    // update below it holds the source's links.
    auto created = TRY(chapters_->Create(targetLessonID, actor, source.Title, source.Body));
    auto undo = [&](platform::Error e) {
        removeCopies(targetLessonID, std::span(&created.ID, 1), actor);
        return platform::fail(std::move(e));
    };

    auto body = copyImages(created.ID, actor, source.Body);
    if (!body) return undo(body.error());
    // When no link was rewritten the body is already right, and the second write is skipped.
    if (*body != source.Body) {
        auto updated = chapters_->Update(targetLessonID, created.ID, actor, std::nullopt, *body);
        if (!updated) return undo(updated.error());
    }
    return created.ID;
}

// Goes on after a chapter that can't be deleted, so one failure doesn't leave the others behind.
void DuplicateService::removeCopies(std::int64_t targetLessonID, std::span<const std::int64_t> copies,
                                    std::string_view actor) const {
    for (auto id : copies) {
        if (auto r = chapters_->Delete(targetLessonID, id, actor); !r)
            platform::log::error("remove half-copied chapter", {{"chapter_id", id}, {"error", r.error()}});
    }
}

// Reads the source lesson and its chapters before writing anything, then creates the lesson, its
// tags and its chapters in turn. A lesson titled "Intro" becomes "Intro (copy)". Once the new
// lesson exists, a failing step must return through undo, or the half-made lesson would remain;
// undo deletes the lesson and has no step of its own for chapters already copied.
Result<Lesson> DuplicateService::Duplicate(std::int64_t lessonID, std::string_view actor) const {
    auto source = TRY(lessons_->Get(lessonID, adminView));
    auto sourceChapters = TRY(chapters_->ListByLesson(lessonID));
    std::string title = source.Title + " (copy)";
    auto created = TRY(lessons_->Create(actor, title, source.Prolog));

    auto undo = [&](platform::Error e) {
        if (auto r = lessons_->Delete(created.ID, actor); !r)
            platform::log::error("remove half-duplicated lesson", {{"lesson_id", created.ID}, {"error", r.error()}});
        return platform::fail(std::move(e));
    };
    // Create is given only the title and prolog, so the tags need an update of their own.
    if (!source.Tags.empty()) {
        auto tagged = lessons_->Update(created.ID, actor, LessonPatch{.Tags = source.Tags});
        if (!tagged) return undo(tagged.error());
    }
    for (const auto& chapter : sourceChapters) {
        if (auto copied = copyChapter(created.ID, actor, chapter); !copied) return undo(copied.error());
    }
    // Success is logged only once the copy has been read back; a copy that
    // cannot be read is removed like any other half-made one.
    auto copy = lessons_->Get(created.ID, adminView);
    if (!copy) return undo(copy.error());

    platform::log::info("lesson duplicated", {
                                                 {"source_lesson_id", lessonID},
                                                 {"source_title", source.Title},
                                                 {"lesson_id", created.ID},
                                                 {"title", title},
                                                 {"chapters", sourceChapters.size()},
                                                 {"actor", actor},
                                                 {"actor_name", userNameOrEmpty(lessons_->q_, actor)},
                                             });
    return copy;
}

// Checks the whole request before the first write. Copying a lesson into itself or passing no ids
// gives ErrInvalidMove, and an id that isn't in the source lesson gives ErrNotFound.
Result<void> DuplicateService::CopyChapters(std::int64_t sourceLessonID, std::span<const std::int64_t> chapterIDs,
                                            std::int64_t targetLessonID, std::string_view actor) const {
    if (sourceLessonID == targetLessonID || chapterIDs.empty()) return platform::fail(ErrInvalidMove);
    auto target = TRY(lessons_->Get(targetLessonID, adminView));
    auto sourceChapters = TRY(chapters_->ListByLesson(sourceLessonID));

    auto chosen = [&](std::int64_t id) { return std::ranges::find(chapterIDs, id) != chapterIDs.end(); };
    std::vector<Chapter> selected;
    // Walking the source rather than the ids keeps the source's order and drops duplicates: with
    // chapters 1, 2, 3, a request for 3, 1, 3 copies 1 and then 3.
    for (const auto& chapter : sourceChapters)
        if (chosen(chapter.ID)) selected.push_back(chapter);
    for (auto id : chapterIDs) {
        auto inSource = [id](const Chapter& c) { return c.ID == id; };
        if (std::ranges::none_of(selected, inSource)) return platform::fail(ErrNotFound);
    }

    std::vector<std::int64_t> copies;
    for (const auto& chapter : selected) {
        auto copied = copyChapter(targetLessonID, actor, chapter);
        if (!copied) {
            // The chapter that failed was already removed by copyChapter. If the third copy fails,
            // `copies` holds the first two, and those are deleted here.
            removeCopies(targetLessonID, copies, actor);
            return platform::fail(copied.error());
        }
        copies.push_back(*copied);
    }

    platform::log::info("chapters copied to lesson",
                        {
                            {"chapter_ids", copies},
                            {"count", copies.size()},
                            {"from_lesson_id", sourceLessonID},
                            {"from_lesson_title", lessonTitleOrEmpty(lessons_->q_, sourceLessonID)},
                            {"to_lesson_id", targetLessonID},
                            {"to_lesson_title", target.Title},
                            {"actor", actor},
                            {"actor_name", userNameOrEmpty(lessons_->q_, actor)},
                        });
    return platform::ok();
}

}  // namespace tamsel::services
