#include "services/mirror.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/audit.hpp"
#include "services/conventions.hpp"
#include "services/errors.hpp"
#include "services/files.hpp"
#include "services/image_refs.hpp"
#include "services/mirror_journal.hpp"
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

Error overLimit(std::string_view detail) { return mirrorDetail(ErrMirrorLimit, detail); }

// Bytes as a person reads them: whole mebibytes where they are that.
std::string bytesText(std::uint64_t bytes) {
    constexpr std::uint64_t mib = std::uint64_t{1} << 20;
    if (bytes >= mib && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    if (bytes >= 16 * mib) return std::to_string(bytes / mib) + " MiB";
    return std::to_string(bytes) + " bytes";
}

// Titles follow the rules for local ones: never empty. A NUL would be stored
// and written out as it stands, so it is refused too.
Result<void> checkTitle(std::string_view what, std::string_view title) {
    if (title.empty()) return platform::fail(unexpected(std::string(what) + " has no title"));
    if (title.find('\0') != std::string_view::npos)
        return platform::fail(unexpected(std::string(what) + " has a title holding NUL"));
    return platform::ok();
}

}  // namespace

namespace {

// A stop requested when either of two is.
class EitherStop {
public:
    EitherStop(const std::stop_token& a, const std::stop_token& b)
        : onA_(a, Request{&source_}), onB_(b, Request{&source_}) {}
    [[nodiscard]] std::stop_token token() const { return source_.get_token(); }

private:
    struct Request {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    std::stop_source source_;
    std::stop_callback<Request> onA_, onB_;
};

}  // namespace

// The runs under way, shared by every copy of the service.
struct MirrorService::Runs {
    std::mutex mu;
    std::set<std::pair<std::string, std::int64_t>> lessons;  // base URL, source lesson id
};

// A run's place among those under way, given back when the run returns.
class MirrorService::RunTicket {
public:
    static Result<RunTicket> take(const std::shared_ptr<Runs>& runs, const MirrorLimits& limits, std::string base,
                                  std::int64_t id) {
        std::lock_guard lock(runs->mu);
        auto key = std::make_pair(std::move(base), id);
        if (runs->lessons.contains(key))
            return platform::fail(
                mirrorDetail(ErrMirrorBusy, "lesson " + std::to_string(id) + " is being mirrored by another run"));
        if (runs->lessons.size() >= limits.concurrentRuns)
            return platform::fail(
                mirrorDetail(ErrMirrorTooManyRuns, "at most " + std::to_string(limits.concurrentRuns) + " at once"));
        runs->lessons.insert(key);
        return RunTicket(runs, std::move(key));
    }
    RunTicket(RunTicket&& o) noexcept : runs_(std::move(o.runs_)), key_(std::move(o.key_)) {}
    RunTicket(const RunTicket&) = delete;
    RunTicket& operator=(const RunTicket&) = delete;
    RunTicket& operator=(RunTicket&&) = delete;
    ~RunTicket() {
        if (!runs_) return;
        std::lock_guard lock(runs_->mu);
        runs_->lessons.erase(key_);
    }

private:
    RunTicket(std::shared_ptr<Runs> runs, std::pair<std::string, std::int64_t> key)
        : runs_(std::move(runs)), key_(std::move(key)) {}
    std::shared_ptr<Runs> runs_;
    std::pair<std::string, std::int64_t> key_;
};

// Everything phase 1 brought in; the bytes wait in the run's spool.
struct MirrorService::Fetched {
    Lesson lesson;
    std::vector<Chapter> chapters;
    std::vector<std::vector<std::string>> refs;         // per chapter, the image names it links
    std::vector<std::string> names;                     // every linked name once, in order
    std::unordered_map<std::string, std::size_t> uses;  // name -> chapters linking it
    std::map<std::string, std::string> images;          // file name -> spooled file
    std::set<std::string> missing;                      // file names the source answered 404 for
    std::vector<FetchedAttachment> attachments;
    std::uint64_t bytes = 0;  // what the run will store, as far as known
};

// What phase 2 added so far, taken back when a later step fails.
struct MirrorService::Added {
    std::vector<std::int64_t> chapters;
    std::vector<std::string> attachments;
};

MirrorService::MirrorService(dbgen::Queries q, const LessonService& lessons, const ChapterService& chapters,
                             const ImageService& images, const AttachmentService& attachments, std::string tempDir,
                             bool allowPrivate, platform::Clock clock, MirrorLimits limits)
    : q_(q),
      lessons_(&lessons),
      chapters_(&chapters),
      images_(&images),
      attachments_(&attachments),
      client_(allowPrivate, attachments.MaxBytes()),
      tempDir_(std::move(tempDir)),
      clock_(std::move(clock)),
      limits_(limits),
      runs_(std::make_shared<Runs>()) {}

MirrorService NewMirrorService(dbgen::Queries q, const LessonService& lessons, const ChapterService& chapters,
                               const ImageService& images, const AttachmentService& attachments, std::string tempDir,
                               bool allowPrivate, platform::Clock clock, MirrorLimits limits) {
    return MirrorService(q, lessons, chapters, images, attachments, std::move(tempDir), allowPrivate, std::move(clock),
                         limits);
}

Result<int> MirrorService::RemoveLeftoverFiles() const {
    int removed = TRY(removeLeftoverSpools(tempDir_, [&](const std::string& text) { return recover(text); }));
    removed += TRY(removeUnnamedFiles(images_->Dir(), [&](const std::string& name) -> Result<bool> {
        return TRY_WRAP("count images", q_.CountImagesByID(name)) > 0;
    }));
    removed += TRY(removeUnnamedFiles(attachments_->Dir(), [&](const std::string& name) -> Result<bool> {
        return TRY_WRAP("count attachments", q_.CountAttachmentsByID(name)) > 0;
    }));
    return removed;
}

Result<std::string> MirrorService::NormalizeMirrorURL(std::string_view raw) const {
    return client_.NormalizeMirrorURL(raw);
}

Result<std::vector<RemoteLesson>> MirrorService::ListRemote(const std::stop_token& stop, std::string_view rawURL,
                                                            std::string_view token) const {
    auto base = TRY(client_.NormalizeMirrorURL(rawURL));
    EitherStop either(stop, processStop_);
    auto remote = TRY(client_.getJSON<std::vector<Lesson>>(either.token(), base + "/api/lessons", token,
                                                           limits_.listedLessons, "lessons listed"));
    for (std::size_t i = 0; i < remote.size(); ++i) {
        if (remote[i].ID <= 0)
            return platform::fail(unexpected("lesson list entry " + std::to_string(i + 1) + " has no valid id"));
        TRY(checkTitle("lesson " + std::to_string(remote[i].ID), remote[i].Title));
    }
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

// The run's images and the bytes it will store, as far as the lists tell
// them, before anything is fetched: the attachments' listed sizes; images
// count once per chapter that links them.
Result<void> MirrorService::checkCosts(const std::vector<Attachment>& listed, Fetched& fetched) const {
    std::size_t imageRows = 0;
    for (const auto& chapter : fetched.chapters) {
        auto refs = imageRefs(chapter.Body);
        imageRows += refs.size();
        if (imageRows > limits_.images)
            return platform::fail(overLimit("at most " + std::to_string(limits_.images) + " images per run"));
        for (const auto& name : refs)
            if (fetched.uses[name]++ == 0) fetched.names.push_back(name);
        fetched.refs.push_back(std::move(refs));
    }
    // One download per id: a list that names an id twice is the source's fault.
    std::unordered_set<std::string_view> ids;
    for (const auto& a : listed) {
        if (!isAttachmentID(a.ID))
            return platform::fail(unexpected("attachment id " + platform::quote(a.ID) + " is not valid"));
        if (!ids.insert(a.ID).second)
            return platform::fail(unexpected("attachment id " + platform::quote(a.ID) + " is listed twice"));
        if (auto admitted = attachments_->Admits(a.SizeBytes); !admitted) {
            if (!is(admitted.error(), ErrInvalidAttachment)) return platform::fail(admitted.error());
            return platform::fail(
                unexpected("attachment " + platform::quote(a.Filename) + " is empty").also(ErrInvalidAttachment));
        }
        fetched.bytes += static_cast<std::uint64_t>(a.SizeBytes);
    }
    return checkRoom(fetched.bytes);
}

// Whether a run that stores `total` bytes stays within the byte limit and,
// twice over (the spool, then the data directory), within the data
// directory's free space.
Result<void> MirrorService::checkRoom(std::uint64_t total) const {
    if (total > limits_.bytes) return platform::fail(overLimit("at most " + bytesText(limits_.bytes) + " per run"));
    auto dataDir = std::filesystem::path(tempDir_).parent_path().string();
    struct statvfs fs {};
    if (::statvfs(dataDir.c_str(), &fs) != 0) return platform::fail(systemError("statvfs", dataDir, errno));
    auto free = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (total > free / 2)
        return platform::fail(
            overLimit("the data directory has " + bytesText(free) + " free, the run needs " + bytesText(2 * total)));
    return platform::ok();
}

// Each linked name is asked for once per run; a 404 only marks it missing. An
// image may take no more than the byte limit leaves for it, as often as
// chapters link it.
Result<void> MirrorService::fetchImages(const MirrorCall& call, const std::string& base, Spool& spool,
                                        Fetched& fetched) const {
    for (const auto& name : fetched.names) {
        auto uses = fetched.uses.at(name);
        auto left = limits_.bytes - std::min(limits_.bytes, fetched.bytes);
        auto room = static_cast<std::size_t>(std::min<std::uint64_t>(left / uses, maxImageBytes));
        auto full = overLimit("at most " + bytesText(limits_.bytes) + " per run");
        if (room < minImageBytes) return platform::fail(std::move(full));
        std::size_t size = 0;
        auto file = spool.store([&](int fd, const std::string&) -> Result<void> {
            size = TRY(client_.fetchImage(call, base, name, fd, room));
            return platform::ok();
        });
        if (!file) {
            if (is(file.error(), platform::http::ErrResponseTooLarge)) return platform::fail(std::move(full));
            if (!is(file.error(), ErrNotFoundOnMirror)) return platform::fail(file.error());
            fetched.missing.insert(name);
            continue;
        }
        fetched.bytes += static_cast<std::uint64_t>(size) * uses;
        TRY(checkRoom(fetched.bytes));
        fetched.images.emplace(name, std::move(*file));
    }
    return platform::ok();
}

// Each attachment must arrive with the size listed for it, with which the
// costs were checked.
Result<void> MirrorService::fetchAttachments(const MirrorCall& call, const std::string& lessonURL,
                                             std::string_view token, const std::vector<Attachment>& listed,
                                             Spool& spool, Fetched& fetched) const {
    for (const auto& a : listed) {
        auto file = TRY(spool.store([&](int fd, const std::string&) -> Result<void> {
            TRY(client_.fetchAttachment(call, lessonURL + "/attachments/" + a.ID, token, fd, a.Filename, a.SizeBytes));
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
    auto ticket = TRY(RunTicket::take(runs_, limits_, base, remoteLessonID));
    EitherStop either(stop, processStop_);
    const MirrorCall call(either.token(), MirrorCall::Clock::now() + limits_.runTime);
    const std::string lessonURL = base + "/api/lessons/" + std::to_string(remoteLessonID);

    Fetched fetched;
    auto lesson = TRY(client_.getJSON<Lesson>(call, lessonURL, token));
    // The answered id keys the pairing: another one would override the copy
    // of a different lesson.
    if (lesson.ID != remoteLessonID)
        return platform::fail(unexpected("lesson " + std::to_string(remoteLessonID) + " answered as lesson " +
                                         std::to_string(lesson.ID)));
    TRY(checkTitle("lesson " + std::to_string(lesson.ID), lesson.Title));
    fetched.lesson = std::move(lesson);
    auto chapters = TRY(client_.getJSON<std::vector<Chapter>>(call, lessonURL + "/chapters", token, limits_.chapters,
                                                              "chapters per run"));
    for (std::size_t i = 0; i < chapters.size(); ++i)
        TRY(checkTitle("chapter " + std::to_string(i + 1), chapters[i].Title));
    fetched.chapters = std::move(chapters);
    auto attachments = TRY(client_.getJSON<std::vector<Attachment>>(call, lessonURL + "/attachments", token,
                                                                    limits_.attachments, "attachments per run"));
    TRY(checkCosts(attachments, fetched));

    // Images and attachments wait on disk, whatever their number, and go with
    // the spool when the run returns.
    auto spool = Spool::create(tempDir_);
    if (!spool) return platform::fail(spool.error().wrap("create temp file"));
    TRY(fetchImages(call, base, *spool, fetched));
    TRY(fetchAttachments(call, lessonURL, token, attachments, *spool, fetched));

    // A stop that came while the last answer arrived: nothing local is begun.
    if (call.stop.stop_requested())
        return platform::fail(mirrorDetail(ErrMirrorUnreachable, std::string(platform::ErrCanceled.text)));

    // Phase 2: write. The new content goes in before the old goes out, so a
    // failing step only has to take back what this run added, and the lesson
    // never holds less than before; the journal tells a start after a kill
    // which of the two to do.
    MirrorResult result{.LessonID = 0,
                        .Title = fetched.lesson.Title,
                        .Created = false,
                        .Chapters = 0,
                        .Images = 0,
                        .Attachments = 0,
                        .MissingImages = static_cast<int>(fetched.missing.size())};
    MirrorJournal journal;
    journal.actor = std::string(actor);
    journal.base = base;
    journal.source = fetched.lesson.ID;
    journal.mirroredAt = nowString(clock_);
    auto local = TRY(localLesson(actor, base, result, fetched.lesson, *spool, journal));
    result.LessonID = local;

    Added added;
    auto written = fill(local, actor, fetched, result, added);
    if (written) {
        // From here a start after a kill finishes the run instead of taking it back.
        journal.written = true;
        written = spool->record(encodeJournal(journal));
    }
    if (written) written = clear(local, actor, added);
    if (written) {
        if (auto paired = q_.UpsertLessonMirror(pairing(journal)); !paired)
            written = wrapErr("record lesson mirror", paired);
    }
    if (!written) {
        takeBack(local, actor, result, added);
        return platform::fail(written.error());
    }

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

// The pairing row a run records, from the journal that names the lesson.
dbgen::UpsertLessonMirrorParams MirrorService::pairing(const MirrorJournal& j) {
    return {.LessonID = j.lesson,
            .SourceUrl = j.base,
            .SourceLessonID = j.source,
            .MirroredBy = j.actor,
            .MirroredAt = j.mirroredAt};
}

// The lesson paired with the source lesson under this base URL, or a new
// private draft paired in the transaction that creates it: a retry after a
// failure finds it again instead of making another.
Result<std::int64_t> MirrorService::localLesson(std::string_view actor, const std::string& base, MirrorResult& result,
                                                const Lesson& remote, Spool& spool, MirrorJournal& journal) const {
    auto paired = q_.GetLessonMirrorBySource({.SourceUrl = base, .SourceLessonID = remote.ID});
    if (!paired && !is(paired.error(), dbgen::ErrNoRows)) return wrapErr("get lesson mirror", paired);
    if (paired) {
        // What the lesson holds now, for a start after a kill to give back.
        journal.lesson = paired->LessonID;
        auto lesson = TRY(lessons_->Get(journal.lesson, {.authenticated = true, .admin = true, .unlocked = {}}));
        journal.title = lesson.Title;
        journal.prolog = lesson.Prolog;
        journal.tags = lesson.Tags;
        for (const auto& c : TRY(chapters_->ListByLesson(journal.lesson))) journal.chapters.push_back(c.ID);
        for (const auto& a : TRY(attachments_->List(journal.lesson))) journal.attachments.push_back(a.ID);
        TRY_WRAP("record mirror journal", spool.record(encodeJournal(journal)));
        return journal.lesson;
    }
    // The journal names the lesson before it is committed: a kill right after
    // the commit still finds it.
    auto created = TRY(lessons_->Create(actor, remote.Title, remote.Prolog,
                                        [&](const dbgen::Queries& tx, const dbgen::Lesson& row) -> Result<void> {
                                            journal.lesson = row.ID;
                                            journal.created = true;
                                            TRY_WRAP("record lesson mirror", tx.UpsertLessonMirror(pairing(journal)));
                                            TRY_WRAP("record mirror journal", spool.record(encodeJournal(journal)));
                                            return platform::ok();
                                        }));
    result.Created = true;
    return created.ID;
}

// A start after a kill: what the journal's run did not finish writing is taken
// back, what it had written is made the lesson's whole content.
Result<void> MirrorService::recover(const std::string& text) const {
    auto j = decodeJournal(text);
    if (!j || j->lesson == 0) return platform::ok();
    auto gone = [](const Result<void>& r) { return r || is(r.error(), ErrNotFound); };
    const bool finish = j->written;
    if (j->created) {
        if (!finish)
            if (auto deleted = lessons_->Delete(j->lesson, j->actor); !gone(deleted)) return deleted;
    } else if (finish) {
        for (auto id : j->chapters)
            if (auto deleted = chapters_->Delete(j->lesson, id, j->actor); !gone(deleted)) return deleted;
        for (const auto& id : j->attachments)
            if (auto deleted = attachments_->Delete(j->lesson, id, j->actor); !gone(deleted)) return deleted;
        TRY_WRAP("record lesson mirror", q_.UpsertLessonMirror(pairing(*j)));
    } else {
        Added added;
        std::unordered_set<std::int64_t> oldChapters(j->chapters.begin(), j->chapters.end());
        std::unordered_set<std::string> oldAttachments(j->attachments.begin(), j->attachments.end());
        for (const auto& c : TRY(chapters_->ListByLesson(j->lesson)))
            if (!oldChapters.contains(c.ID)) added.chapters.push_back(c.ID);
        for (const auto& a : TRY(attachments_->List(j->lesson)))
            if (!oldAttachments.contains(a.ID)) added.attachments.push_back(a.ID);
        for (auto id : added.chapters)
            if (auto deleted = chapters_->Delete(j->lesson, id, j->actor); !gone(deleted)) return deleted;
        for (const auto& id : added.attachments)
            if (auto deleted = attachments_->Delete(j->lesson, id, j->actor); !gone(deleted)) return deleted;
        auto restored =
            lessons_->Update(j->lesson, j->actor, {.Title = j->title, .Prolog = j->prolog, .Tags = j->tags});
        if (!restored && !is(restored.error(), ErrNotFound)) return platform::fail(restored.error());
    }
    platform::log::info("killed mirror run recovered",
                        {{"lesson_id", j->lesson}, {"created", j->created}, {"finished", finish}});
    return platform::ok();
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
    for (std::size_t i = 0; i < fetched.chapters.size(); ++i)
        TRY(writeChapter(lessonID, actor, i, fetched, result, added));
    LessonPatch patch{.Title = fetched.lesson.Title, .Prolog = fetched.lesson.Prolog, .Tags = fetched.lesson.Tags};
    TRY(lessons_->Update(lessonID, actor, patch));
    return platform::ok();
}

// Best effort: the failure that led here is what the caller reports. A
// lesson the run created goes whole, its pairing with it.
void MirrorService::takeBack(std::int64_t lessonID, std::string_view actor, const MirrorResult& result,
                             const Added& added) const {
    if (result.Created) {
        (void)lessons_->Delete(lessonID, actor);
        return;
    }
    for (auto id : added.chapters) (void)chapters_->Delete(lessonID, id, actor);
    for (const auto& id : added.attachments) (void)attachments_->Delete(lessonID, id, actor);
}

// Every chapter (with its images) and attachment of the lesson that the run
// did not add, read now: also what an edit added while the run fetched, and
// without failing over what an edit removed meanwhile.
Result<void> MirrorService::clear(std::int64_t lessonID, std::string_view actor, const Added& added) const {
    std::unordered_set<std::int64_t> newChapters(added.chapters.begin(), added.chapters.end());
    std::unordered_set<std::string_view> newAttachments(added.attachments.begin(), added.attachments.end());
    for (const auto& c : TRY(chapters_->ListByLesson(lessonID))) {
        if (newChapters.contains(c.ID)) continue;
        if (auto deleted = chapters_->Delete(lessonID, c.ID, actor); !deleted && !is(deleted.error(), ErrNotFound))
            return deleted;
    }
    for (const auto& a : TRY(attachments_->List(lessonID))) {
        if (newAttachments.contains(a.ID)) continue;
        if (auto deleted = attachments_->Delete(lessonID, a.ID, actor); !deleted && !is(deleted.error(), ErrNotFound))
            return deleted;
    }
    return platform::ok();
}

// A new chapter at the end of the reading order, with its own copy of every
// fetched image it links; links to missing images stay as they are. One image
// at a time is read back from the spool.
Result<void> MirrorService::writeChapter(std::int64_t lessonID, std::string_view actor, std::size_t index,
                                         const Fetched& fetched, MirrorResult& result, Added& added) const {
    const auto& remote = fetched.chapters[index];
    auto created = TRY(chapters_->Create(lessonID, actor, remote.Title, remote.Body));
    added.chapters.push_back(created.ID);
    ++result.Chapters;
    std::string body = remote.Body;
    for (const auto& name : fetched.refs[index]) {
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
