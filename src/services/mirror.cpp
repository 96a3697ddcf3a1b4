#include "services/mirror.hpp"

#include <algorithm>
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
#include "services/mirror_spool.hpp"

namespace tamsel::services {

using platform::Error;
using platform::Result;

namespace {

struct FetchedAttachment {
    std::string filename;  // as the source names it
    std::string path;      // the spooled file holding its bytes
};

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Attachment ids are the random names this system gives its files (16 random
// bytes in unpadded URL-safe Base64); anything else would change the path
// that is asked for next.
bool isAttachmentID(std::string_view id) {
    return id.size() == 22 && std::ranges::all_of(id, [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_';
           });
}

Result<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return platform::fail(systemError("open", path, errno));
    std::string data(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size())))
        return platform::fail("read " + path + ": input stream failed");
    return data;
}

Error unexpected(std::string_view detail) { return mirrorDetail(ErrMirrorUnexpectedResponse, detail); }

}  // namespace

// Everything phase 1 brought in; the bytes wait in the run's spool.
struct MirrorService::Fetched {
    Lesson lesson;
    std::vector<Chapter> chapters;
    std::map<std::string, std::string> images;  // file name -> spooled file
    std::set<std::string> missing;              // file names the source answered 404 for
    std::vector<FetchedAttachment> attachments;
};

// What the local lesson held before the run wrote anything.
struct MirrorService::LocalContent {
    std::vector<std::int64_t> chapters;
    std::vector<std::string> attachments;
};

// What phase 2 added so far, taken back when a later step fails.
struct MirrorService::Added {
    std::vector<std::int64_t> chapters;
    std::vector<std::string> attachments;
};

MirrorService::MirrorService(dbgen::Queries q, const LessonService& lessons, const ChapterService& chapters,
                             const ImageService& images, const AttachmentService& attachments, std::string tempDir,
                             bool allowPrivate, platform::Clock clock)
    : q_(q),
      lessons_(&lessons),
      chapters_(&chapters),
      images_(&images),
      attachments_(&attachments),
      client_(allowPrivate, attachments.MaxBytes()),
      tempDir_(std::move(tempDir)),
      clock_(std::move(clock)) {}

MirrorService NewMirrorService(dbgen::Queries q, const LessonService& lessons, const ChapterService& chapters,
                               const ImageService& images, const AttachmentService& attachments, std::string tempDir,
                               bool allowPrivate, platform::Clock clock) {
    return MirrorService(q, lessons, chapters, images, attachments, std::move(tempDir), allowPrivate, std::move(clock));
}

Result<int> MirrorService::RemoveLeftoverFiles() const { return removeLeftoverSpools(tempDir_); }

Result<std::string> MirrorService::NormalizeMirrorURL(std::string_view raw) const {
    return client_.NormalizeMirrorURL(raw);
}

Result<std::vector<RemoteLesson>> MirrorService::ListRemote(const std::stop_token& stop, std::string_view rawURL,
                                                            std::string_view token) const {
    auto base = TRY(client_.NormalizeMirrorURL(rawURL));
    auto remote = TRY(client_.getJSON<std::vector<Lesson>>(stop, base + "/api/lessons", token));
    auto pairings = TRY_WRAP("list lesson mirrors", q_.ListLessonMirrorsBySource(base));

    std::unordered_map<std::int64_t, std::int64_t> local;
    for (const auto& row : pairings) local[row.SourceLessonID] = row.LessonID;
    std::vector<RemoteLesson> out;
    out.reserve(remote.size());
    for (auto& l : remote) {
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
Result<void> MirrorService::fetchImages(const std::stop_token& stop, const std::string& base, Spool& spool,
                                        Fetched& fetched) const {
    for (const auto& chapter : fetched.chapters) {
        for (const auto& name : imageRefs(chapter.Body)) {
            if (fetched.images.contains(name) || fetched.missing.contains(name)) continue;
            auto file = spool.store([&](int fd, const std::string&) -> Result<void> {
                TRY(client_.fetchImage(stop, base, name, fd));
                return platform::ok();
            });
            if (!file) {
                if (!is(file.error(), ErrNotFoundOnMirror)) return platform::fail(file.error());
                fetched.missing.insert(name);
                continue;
            }
            fetched.images.emplace(name, std::move(*file));
        }
    }
    return platform::ok();
}

// Each attachment is checked against what the attachment service will demand
// of it, so that phase 2 cannot refuse it.
Result<void> MirrorService::fetchAttachments(const std::stop_token& stop, const std::string& lessonURL,
                                             std::string_view token, const std::vector<Attachment>& listed,
                                             Spool& spool, Fetched& fetched) const {
    for (const auto& a : listed) {
        if (!isAttachmentID(a.ID))
            return platform::fail(unexpected("attachment id " + platform::quote(a.ID) + " is not valid"));
        auto file = TRY(spool.store([&](int fd, const std::string&) -> Result<void> {
            auto size = TRY(client_.fetchAttachment(stop, lessonURL + "/attachments/" + a.ID, token, fd));
            if (auto admitted = attachments_->Admits(size); !admitted) {
                if (!is(admitted.error(), ErrInvalidAttachment)) return platform::fail(admitted.error());
                return platform::fail(
                    unexpected("attachment " + platform::quote(a.Filename) + " is empty").also(ErrInvalidAttachment));
            }
            return platform::ok();
        }));
        fetched.attachments.push_back({a.Filename, std::move(file)});
    }
    return platform::ok();
}

Result<MirrorResult> MirrorService::Mirror(const std::stop_token& stop, std::string_view actor, std::string_view rawURL,
                                           std::string_view token, std::int64_t remoteLessonID) const {
    // Phase 1: fetch; nothing local is touched.
    auto base = TRY(client_.NormalizeMirrorURL(rawURL));
    const std::string lessonURL = base + "/api/lessons/" + std::to_string(remoteLessonID);

    Fetched fetched;
    auto lesson = TRY(client_.getJSON<Lesson>(stop, lessonURL, token));
    // The answered id keys the pairing: another one would override the copy
    // of a different lesson.
    if (lesson.ID != remoteLessonID)
        return platform::fail(unexpected("lesson " + std::to_string(remoteLessonID) + " answered as lesson " +
                                         std::to_string(lesson.ID)));
    fetched.lesson = std::move(lesson);
    auto chapters = TRY(client_.getJSON<std::vector<Chapter>>(stop, lessonURL + "/chapters", token));
    fetched.chapters = std::move(chapters);
    auto attachments = TRY(client_.getJSON<std::vector<Attachment>>(stop, lessonURL + "/attachments", token));

    // Images and attachments wait on disk, whatever their number, and go with
    // the spool when the run returns.
    auto spool = Spool::create(tempDir_);
    if (!spool) return platform::fail(spool.error().wrap("create temp file"));
    TRY(fetchImages(stop, base, *spool, fetched));
    TRY(fetchAttachments(stop, lessonURL, token, attachments, *spool, fetched));

    // Phase 2: write. The new content goes in before the old goes out, so a
    // failing step only has to take back what this run added, and the lesson
    // never holds less than before.
    MirrorResult result{.LessonID = 0,
                        .Title = fetched.lesson.Title,
                        .Created = false,
                        .Chapters = 0,
                        .Images = 0,
                        .Attachments = 0,
                        .MissingImages = static_cast<int>(fetched.missing.size())};
    auto local = TRY(localLesson(actor, base, result, fetched.lesson));
    result.LessonID = local;
    auto before = TRY(localContent(local));

    Added added;
    if (auto filled = fill(local, actor, fetched, result, added); !filled) {
        takeBack(local, actor, added);
        return platform::fail(filled.error());
    }
    // Everything new stands; what is left of the old after a failure here goes
    // with the next run.
    TRY(clear(local, actor, before));

    TRY_WRAP("record lesson mirror", q_.UpsertLessonMirror(pairing(local, base, fetched.lesson.ID, actor)));

    platform::log::info("lesson mirrored", {{"lesson_id", result.LessonID},
                                            {"title", result.Title},
                                            {"source_url", base},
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

dbgen::UpsertLessonMirrorParams MirrorService::pairing(std::int64_t lessonID, const std::string& base,
                                                       std::int64_t remoteID, std::string_view actor) const {
    return {.LessonID = lessonID,
            .SourceUrl = base,
            .SourceLessonID = remoteID,
            .MirroredBy = std::string(actor),
            .MirroredAt = nowString(clock_)};
}

// The lesson paired with the source lesson under this base URL, or a new
// private draft paired in the transaction that creates it: a retry after a
// failure finds it again instead of making another.
Result<std::int64_t> MirrorService::localLesson(std::string_view actor, const std::string& base, MirrorResult& result,
                                                const Lesson& remote) const {
    auto paired = q_.GetLessonMirrorBySource({.SourceUrl = base, .SourceLessonID = remote.ID});
    if (paired) return paired->LessonID;
    if (!is(paired.error(), dbgen::ErrNoRows)) return wrapErr("get lesson mirror", paired);
    auto created = TRY(lessons_->Create(
        actor, remote.Title, remote.Prolog, [&](const dbgen::Queries& tx, const dbgen::Lesson& row) -> Result<void> {
            TRY_WRAP("record lesson mirror", tx.UpsertLessonMirror(pairing(row.ID, base, remote.ID, actor)));
            return platform::ok();
        }));
    result.Created = true;
    return created.ID;
}

Result<MirrorService::LocalContent> MirrorService::localContent(std::int64_t lessonID) const {
    LocalContent content;
    auto chapters = TRY(chapters_->ListByLesson(lessonID));
    for (const auto& c : chapters) content.chapters.push_back(c.ID);
    auto attachments = TRY(attachments_->List(lessonID));
    for (const auto& a : attachments) content.attachments.push_back(a.ID);
    return content;
}

// The source's attachments and chapters beside what the lesson holds, then
// the source's title, prolog and tags.
Result<void> MirrorService::fill(std::int64_t lessonID, std::string_view actor, const Fetched& fetched,
                                 MirrorResult& result, Added& added) const {
    for (const auto& a : fetched.attachments) {
        auto up = TRY(uploadFetchedAttachment(lessonID, actor, a.filename, a.path));
        added.attachments.push_back(up);
        ++result.Attachments;
    }
    for (const auto& chapter : fetched.chapters) TRY(writeChapter(lessonID, actor, chapter, fetched, result, added));
    LessonPatch patch{.Title = fetched.lesson.Title, .Prolog = fetched.lesson.Prolog, .Tags = fetched.lesson.Tags};
    TRY(lessons_->Update(lessonID, actor, patch));
    return platform::ok();
}

// Best effort: the failure that led here is what the caller reports.
void MirrorService::takeBack(std::int64_t lessonID, std::string_view actor, const Added& added) const {
    for (auto id : added.chapters) (void)chapters_->Delete(lessonID, id, actor);
    for (const auto& id : added.attachments) (void)attachments_->Delete(lessonID, id, actor);
}

// The chapters (with their images) and attachments the lesson held before.
Result<void> MirrorService::clear(std::int64_t lessonID, std::string_view actor, const LocalContent& before) const {
    for (auto id : before.chapters)
        if (auto deleted = chapters_->Delete(lessonID, id, actor); !deleted) return deleted;
    for (const auto& id : before.attachments)
        if (auto deleted = attachments_->Delete(lessonID, id, actor); !deleted) return deleted;
    return platform::ok();
}

// A new chapter at the end of the reading order, with its own copy of every
// fetched image it links; links to missing images stay as they are. One image
// at a time is read back from the spool.
Result<void> MirrorService::writeChapter(std::int64_t lessonID, std::string_view actor, const Chapter& remote,
                                         const Fetched& fetched, MirrorResult& result, Added& added) const {
    auto created = TRY(chapters_->Create(lessonID, actor, remote.Title, remote.Body));
    added.chapters.push_back(created.ID);
    ++result.Chapters;
    std::string body = remote.Body;
    for (const auto& name : imageRefs(remote.Body)) {
        auto spooled = fetched.images.find(name);
        if (spooled == fetched.images.end()) continue;
        auto bytes = readWhole(spooled->second);
        if (!bytes) return platform::fail(bytes.error().wrap("read fetched image"));
        auto image = TRY(images_->Upload(created.ID, actor, *bytes));
        replaceAll(body, "/img/" + name, image.Path());
        ++result.Images;
    }
    if (body == remote.Body) return platform::ok();
    TRY(chapters_->Update(lessonID, created.ID, actor, std::nullopt, body));
    return platform::ok();
}

Result<std::string> MirrorService::uploadFetchedAttachment(std::int64_t lessonID, std::string_view actor,
                                                           std::string_view filename, const std::string& path) const {
    std::ifstream content(path, std::ios::binary);
    if (!content) return platform::fail(systemError("open", path, errno).wrap("open downloaded attachment"));
    auto uploaded = TRY(attachments_->Upload(lessonID, actor, filename, content));
    return uploaded.ID;
}

}  // namespace tamsel::services
