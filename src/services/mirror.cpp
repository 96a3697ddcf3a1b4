#include "services/mirror.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <unordered_map>

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/audit.hpp"
#include "services/conventions.hpp"
#include "services/errors.hpp"
#include "services/files.hpp"
#include "services/image_refs.hpp"

namespace tamsel::services {

using platform::Result;

namespace {

struct FetchedAttachment {
    std::string filename;  // as the source names it
    std::string path;      // the temporary file holding its bytes
};

// The run's temporary files, removed when the run returns, whatever it returns.
class TempFiles {
public:
    TempFiles() = default;
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;
    ~TempFiles() {
        for (const auto& p : paths_) ::unlink(p.c_str());
    }
    void add(std::string path) { paths_.push_back(std::move(path)); }

private:
    std::vector<std::string> paths_;
};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

// Everything phase 1 brought in.
struct MirrorService::Fetched {
    Lesson lesson;
    std::vector<Chapter> chapters;
    std::map<std::string, std::string> images;  // file name -> bytes
    std::set<std::string> missing;              // file names the source answered 404 for
    std::vector<FetchedAttachment> attachments;
};

MirrorService::MirrorService(dbgen::Queries q, const LessonService& lessons, const ChapterService& chapters,
                             const ImageService& images, const AttachmentService& attachments, bool allowPrivate,
                             platform::Clock clock)
    : q_(q),
      lessons_(&lessons),
      chapters_(&chapters),
      images_(&images),
      attachments_(&attachments),
      client_(allowPrivate, attachments.MaxBytes()),
      clock_(std::move(clock)) {}

MirrorService NewMirrorService(dbgen::Queries q, const LessonService& lessons, const ChapterService& chapters,
                               const ImageService& images, const AttachmentService& attachments, bool allowPrivate,
                               platform::Clock clock) {
    return MirrorService(q, lessons, chapters, images, attachments, allowPrivate, std::move(clock));
}

Result<std::string> MirrorService::NormalizeMirrorURL(std::string_view raw) const {
    return client_.NormalizeMirrorURL(raw);
}

Result<std::vector<RemoteLesson>> MirrorService::ListRemote(const std::stop_token& stop, std::string_view rawURL,
                                                            std::string_view token) const {
    auto base = client_.NormalizeMirrorURL(rawURL);
    if (!base) return platform::fail(base.error());
    auto remote = client_.getJSON<std::vector<Lesson>>(stop, *base + "/api/lessons", token);
    if (!remote) return platform::fail(remote.error());
    auto pairings = q_.ListLessonMirrorsBySource(*base);
    if (!pairings) return wrapErr("list lesson mirrors", pairings);

    std::unordered_map<std::int64_t, std::int64_t> local;
    for (const auto& row : *pairings) local[row.SourceLessonID] = row.LessonID;
    std::vector<RemoteLesson> out;
    out.reserve(remote->size());
    for (auto& l : *remote) {
        RemoteLesson r{.ID = l.ID,
                       .Title = std::move(l.Title),
                       .IsPublic = l.IsPublic,
                       .IsPublished = l.IsPublished,
                       .Tags = std::move(l.Tags),
                       .ChapterCount = static_cast<int>(l.ChapterOrder.size()),
                       .LocalLessonID = {}};
        if (auto it = local.find(l.ID); it != local.end()) r.LocalLessonID = it->second;
        out.push_back(std::move(r));
    }
    return out;
}

// Each linked name is asked for once per run; a 404 only marks it missing.
Result<void> MirrorService::fetchImages(const std::stop_token& stop, const std::string& base, Fetched& fetched) const {
    for (const auto& chapter : fetched.chapters) {
        for (const auto& name : imageRefs(chapter.Body)) {
            if (fetched.images.contains(name) || fetched.missing.contains(name)) continue;
            auto bytes = client_.fetchImage(stop, base, name);
            if (!bytes) {
                if (!is(bytes.error(), ErrNotFoundOnMirror)) return platform::fail(bytes.error());
                fetched.missing.insert(name);
                continue;
            }
            fetched.images.emplace(name, std::move(*bytes));
        }
    }
    return platform::ok();
}

Result<MirrorResult> MirrorService::Mirror(const std::stop_token& stop, std::string_view actor,
                                           std::string_view rawURL, std::string_view token,
                                           std::int64_t remoteLessonID) const {
    // Phase 1: fetch; nothing local is touched.
    auto base = client_.NormalizeMirrorURL(rawURL);
    if (!base) return platform::fail(base.error());
    const std::string lessonURL = *base + "/api/lessons/" + std::to_string(remoteLessonID);

    Fetched fetched;
    auto lesson = client_.getJSON<Lesson>(stop, lessonURL, token);
    if (!lesson) return platform::fail(lesson.error());
    fetched.lesson = std::move(*lesson);
    auto chapters = client_.getJSON<std::vector<Chapter>>(stop, lessonURL + "/chapters", token);
    if (!chapters) return platform::fail(chapters.error());
    fetched.chapters = std::move(*chapters);
    auto attachments = client_.getJSON<std::vector<Attachment>>(stop, lessonURL + "/attachments", token);
    if (!attachments) return platform::fail(attachments.error());
    if (auto images = fetchImages(stop, *base, fetched); !images) return platform::fail(images.error());

    TempFiles temps;
    for (const auto& a : *attachments) {
        auto path = client_.fetchAttachment(stop, lessonURL + "/attachments/" + platform::pathEscape(a.ID), token);
        if (!path) return platform::fail(path.error());
        temps.add(*path);
        fetched.attachments.push_back({a.Filename, std::move(*path)});
    }

    // Phase 2: write. A failing step ends the run with the service's error.
    MirrorResult result{.LessonID = 0,
                        .Title = fetched.lesson.Title,
                        .Created = false,
                        .Chapters = 0,
                        .Images = 0,
                        .Attachments = 0,
                        .MissingImages = static_cast<int>(fetched.missing.size())};
    auto local = localLesson(actor, *base, result, fetched.lesson);
    if (!local) return platform::fail(local.error());
    result.LessonID = *local;
    if (auto cleared = clearLocal(*local, actor); !cleared) return platform::fail(cleared.error());

    LessonPatch patch{.Title = fetched.lesson.Title, .Prolog = fetched.lesson.Prolog, .Tags = fetched.lesson.Tags};
    if (auto updated = lessons_->Update(*local, actor, patch); !updated) return platform::fail(updated.error());
    for (const auto& chapter : fetched.chapters)
        if (auto written = writeChapter(*local, actor, chapter, fetched, result); !written)
            return platform::fail(written.error());
    for (const auto& a : fetched.attachments) {
        if (auto up = uploadFetchedAttachment(*local, actor, a.filename, a.path); !up) return platform::fail(up.error());
        ++result.Attachments;
    }

    auto paired = q_.UpsertLessonMirror({.LessonID = *local,
                                         .SourceUrl = *base,
                                         .SourceLessonID = fetched.lesson.ID,
                                         .MirroredBy = std::string(actor),
                                         .MirroredAt = nowString(clock_)});
    if (!paired) return wrapErr("record lesson mirror", paired);

    platform::log::info("lesson mirrored", {{"lesson_id", result.LessonID},
                                            {"title", result.Title},
                                            {"source_url", *base},
                                            {"source_lesson_id", fetched.lesson.ID},
                                            {"created", result.Created},
                                            {"chapters", result.Chapters},
                                            {"images", result.Images},
                                            {"attachments", result.Attachments},
                                            {"missing_images", result.MissingImages},
                                            {"actor", actor},
                                            {"actor_name", userNameOrEmpty(q_, actor)}});
    return result;
}

// The lesson paired with the source lesson under this base URL, or a new
// private draft.
Result<std::int64_t> MirrorService::localLesson(std::string_view actor, const std::string& base, MirrorResult& result,
                                                const Lesson& remote) const {
    auto pairing = q_.GetLessonMirrorBySource({.SourceUrl = base, .SourceLessonID = remote.ID});
    if (pairing) return pairing->LessonID;
    if (!is(pairing.error(), dbgen::ErrNoRows)) return wrapErr("get lesson mirror", pairing);
    auto created = lessons_->Create(actor, remote.Title, remote.Prolog);
    if (!created) return platform::fail(created.error());
    result.Created = true;
    return created->ID;
}

// Every chapter (with its images) and every attachment of the local lesson.
Result<void> MirrorService::clearLocal(std::int64_t lessonID, std::string_view actor) const {
    auto chapters = chapters_->ListByLesson(lessonID);
    if (!chapters) return platform::fail(chapters.error());
    for (const auto& c : *chapters)
        if (auto deleted = chapters_->Delete(lessonID, c.ID, actor); !deleted) return deleted;
    auto attachments = attachments_->List(lessonID);
    if (!attachments) return platform::fail(attachments.error());
    for (const auto& a : *attachments)
        if (auto deleted = attachments_->Delete(lessonID, a.ID, actor); !deleted) return deleted;
    return platform::ok();
}

// A new chapter at the end of the reading order, with its own copy of every
// fetched image it links; links to missing images stay as they are.
Result<void> MirrorService::writeChapter(std::int64_t lessonID, std::string_view actor, const Chapter& remote,
                                         const Fetched& fetched, MirrorResult& result) const {
    auto created = chapters_->Create(lessonID, actor, remote.Title, remote.Body);
    if (!created) return platform::fail(created.error());
    ++result.Chapters;
    std::string body = remote.Body;
    for (const auto& name : imageRefs(remote.Body)) {
        auto bytes = fetched.images.find(name);
        if (bytes == fetched.images.end()) continue;
        auto image = images_->Upload(created->ID, actor, bytes->second);
        if (!image) return platform::fail(image.error());
        replaceAll(body, "/img/" + name, image->Path());
        ++result.Images;
    }
    if (body == remote.Body) return platform::ok();
    auto updated = chapters_->Update(lessonID, created->ID, actor, std::nullopt, body);
    if (!updated) return platform::fail(updated.error());
    return platform::ok();
}

Result<void> MirrorService::uploadFetchedAttachment(std::int64_t lessonID, std::string_view actor,
                                                    std::string_view filename, const std::string& path) const {
    std::ifstream content(path, std::ios::binary);
    if (!content) return platform::fail(systemError("open", path, errno).wrap("open downloaded attachment"));
    auto uploaded = attachments_->Upload(lessonID, actor, filename, content);
    if (!uploaded) return platform::fail(uploaded.error());
    return platform::ok();
}

}  // namespace tamsel::services
