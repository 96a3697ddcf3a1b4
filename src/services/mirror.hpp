#pragma once
// Mirroring lessons from another instance through its REST API. A run fetches
// everything first (lesson, chapters, and the linked images and attachments
// into a spool on disk, each checked against what the local services will
// demand of it) and touches nothing local until that succeeded. Then it adds
// the source's content to the local lesson (a new private draft, paired with
// the source lesson in the transaction that creates it, or the one an earlier
// run paired) and only then removes what the lesson held before: a failure on
// the way takes back what the run added (a lesson it created included) and
// leaves the old content in place; a journal in the run's spool lets the next
// start take back or finish a run that was killed (mirror_journal.hpp). A
// run costs what the lesson holds within
// MirrorLimits, checked before the bytes are fetched, and one source lesson
// has one run at a time. The remote token is used for the requests of one
// call and kept nowhere.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/time.hpp"
#include "services/attachment.hpp"
#include "services/chapter.hpp"
#include "services/dbgen/queries.hpp"
#include "services/image.hpp"
#include "services/lesson.hpp"
#include "services/mirror_client.hpp"
#include "services/records.hpp"

namespace tamsel::services {

class Spool;
struct MirrorJournal;

// A run refused because the same source lesson is being mirrored, or because
// as many runs as the limit allows are under way.
inline constexpr platform::Sentinel ErrMirrorBusy{"mirror source lesson busy"};
inline constexpr platform::Sentinel ErrMirrorTooManyRuns{"too many mirror runs"};

// What one run may cost. Every count and the bytes are checked before the
// bytes they stand for are fetched.
struct MirrorLimits {
    std::size_t chapters = 1000;
    std::size_t images = 5000;  // stored images: one per chapter and linked image
    std::size_t attachments = 500;
    std::uint64_t bytes = std::uint64_t{1} << 30;  // images as stored plus attachments
    std::size_t listedLessons = 10'000;            // entries of an instance's lesson list
    std::chrono::seconds runTime{600};             // all requests of a run together
    std::size_t concurrentRuns = 4;                // runs of all administrators at once
};

// A lesson the other instance offers. No JSON form.
struct RemoteLesson {
    std::int64_t ID = 0;
    std::string Title{};
    bool IsPublic = false;
    bool IsPublished = false;
    std::vector<std::string> Tags{};              // as answered
    int ChapterCount = 0;                         // entries of its chapter order
    std::optional<std::int64_t> LocalLessonID{};  // the local copy made from this base URL, if any
};

// What a successful run did. No JSON form.
struct MirrorResult {
    std::int64_t LessonID = 0;  // local
    std::string Title{};        // the source's, which the local lesson now bears
    bool Created = false;       // a new local lesson was made
    int Chapters = 0;
    int Images = 0;  // one per chapter and linked image
    int Attachments = 0;
    int MissingImages = 0;  // distinct names the source answered 404 for
};

class MirrorService {
public:
    MirrorService(dbgen::Queries q, const LessonService& lessons, const ChapterService& chapters,
                  const ImageService& images, const AttachmentService& attachments, std::string tempDir,
                  bool allowPrivate, platform::Clock clock = {}, MirrorLimits limits = {});

    // The base URL under which a source's pairings are kept (see MirrorClient).
    [[nodiscard]] platform::Result<std::string> NormalizeMirrorURL(std::string_view raw) const;

    // The source's lessons as its API lists them for `token`, each with the
    // local lesson paired with it under this base URL. More entries than the
    // limit, or an entry without an id or a title, is the source's fault.
    [[nodiscard]] platform::Result<std::vector<RemoteLesson>> ListRemote(const std::stop_token& stop,
                                                                         std::string_view rawURL,
                                                                         std::string_view token) const;

    // Copies the source's lesson `remoteLessonID` into a new private draft, or
    // over the local lesson paired with it (keeping its id, flags, vouchers and
    // subscriptions), every change made in `actor`'s name. `stop` ends the
    // outgoing request in flight (reported as unreachable). ErrMirrorBusy
    // while the same source lesson is being mirrored, ErrMirrorTooManyRuns
    // while as many runs as the limit allows are under way.
    [[nodiscard]] platform::Result<MirrorResult> Mirror(const std::stop_token& stop, std::string_view actor,
                                                        std::string_view rawURL, std::string_view token,
                                                        std::int64_t remoteLessonID) const;

    // Runs and lists end (as unreachable) when `stop` is requested too, as
    // when the process is told to stop: a run then undoes its work instead
    // of holding up the shutdown. Set once, before requests are served.
    void StopWith(std::stop_token stop) { processStop_ = std::move(stop); }

    // Removes what runs that were killed left: their spools in the temporary
    // folder (not those of runs still going), and partial files and files no
    // row names in the image and attachment folders. Answers how many spools
    // and files went. Called once at start, before requests are served.
    [[nodiscard]] platform::Result<int> RemoveLeftoverFiles() const;

private:
    struct Fetched;
    struct Added;
    struct Runs;
    class RunTicket;

    [[nodiscard]] platform::Result<void> checkCosts(const std::vector<Attachment>& listed, Fetched& fetched) const;
    [[nodiscard]] platform::Result<void> checkRoom(std::uint64_t total) const;
    [[nodiscard]] platform::Result<void> fetchImages(const MirrorCall& call, const std::string& base, Spool& spool,
                                                     Fetched& fetched) const;
    [[nodiscard]] platform::Result<void> fetchAttachments(const MirrorCall& call, const std::string& lessonURL,
                                                          std::string_view token, const std::vector<Attachment>& listed,
                                                          Spool& spool, Fetched& fetched) const;
    [[nodiscard]] static dbgen::UpsertLessonMirrorParams pairing(const MirrorJournal& j);
    [[nodiscard]] platform::Result<std::int64_t> localLesson(std::string_view actor, const std::string& base,
                                                             MirrorResult& result, const Lesson& remote, Spool& spool,
                                                             MirrorJournal& journal) const;
    [[nodiscard]] platform::Result<void> recover(const std::string& journal) const;
    [[nodiscard]] platform::Result<void> fill(std::int64_t lessonID, std::string_view actor, const Fetched& fetched,
                                              MirrorResult& result, Added& added) const;
    void takeBack(std::int64_t lessonID, std::string_view actor, const MirrorResult& result, const Added& added) const;
    [[nodiscard]] platform::Result<void> clear(std::int64_t lessonID, std::string_view actor, const Added& added) const;
    [[nodiscard]] platform::Result<void> writeChapter(std::int64_t lessonID, std::string_view actor, std::size_t index,
                                                      const Fetched& fetched, MirrorResult& result, Added& added) const;
    [[nodiscard]] platform::Result<std::string> uploadFetchedAttachment(std::int64_t lessonID, std::string_view actor,
                                                                        std::string_view filename,
                                                                        const std::string& path) const;

    dbgen::Queries q_;
    const LessonService* lessons_;
    const ChapterService* chapters_;
    const ImageService* images_;
    const AttachmentService* attachments_;
    MirrorClient client_;
    std::string tempDir_;  // where runs spool what they fetch
    platform::Clock clock_;
    MirrorLimits limits_;
    std::shared_ptr<Runs> runs_;  // the runs under way
    std::stop_token processStop_;
};

// Made once at start; the four services must outlive it. Runs spool in
// `tempDir` (the data directory's "tmp"), created when first needed.
// `allowPrivate` lifts the address check and admits plain http sources.
// Cannot fail.
[[nodiscard]] MirrorService NewMirrorService(dbgen::Queries q, const LessonService& lessons,
                                             const ChapterService& chapters, const ImageService& images,
                                             const AttachmentService& attachments, std::string tempDir,
                                             bool allowPrivate, platform::Clock clock = {}, MirrorLimits limits = {});

}  // namespace tamsel::services
