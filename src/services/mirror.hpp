#pragma once
// Mirroring lessons from another instance through its REST API. A run fetches
// everything first (lesson, chapters, and the linked images and attachments
// into a spool on disk, each checked against what the local services will
// demand of it) and touches nothing local until that succeeded. Then it adds
// the source's content to the local lesson (a new private draft, paired with
// the source lesson in the transaction that creates it, or the one an earlier
// run paired) and only then removes what the lesson held before: a failure on
// the way takes back what the run added and leaves the old content in place.
// The remote token is used for the requests of one call and kept nowhere.

#include <cstdint>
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
                  bool allowPrivate, platform::Clock clock = {});

    // The base URL under which a source's pairings are kept (see MirrorClient).
    [[nodiscard]] platform::Result<std::string> NormalizeMirrorURL(std::string_view raw) const;

    // The source's lessons as its API lists them for `token`, each with the
    // local lesson paired with it under this base URL.
    [[nodiscard]] platform::Result<std::vector<RemoteLesson>> ListRemote(const std::stop_token& stop,
                                                                         std::string_view rawURL,
                                                                         std::string_view token) const;

    // Copies the source's lesson `remoteLessonID` into a new private draft, or
    // over the local lesson paired with it (keeping its id, flags, vouchers and
    // subscriptions), every change made in `actor`'s name. `stop` ends the
    // outgoing request in flight (reported as unreachable).
    [[nodiscard]] platform::Result<MirrorResult> Mirror(const std::stop_token& stop, std::string_view actor,
                                                        std::string_view rawURL, std::string_view token,
                                                        std::int64_t remoteLessonID) const;

    // Removes what runs that were killed left in the temporary folder (not
    // the files of runs still going); answers how many spools went. Called
    // once at start.
    [[nodiscard]] platform::Result<int> RemoveLeftoverFiles() const;

private:
    struct Fetched;
    struct LocalContent;
    struct Added;

    [[nodiscard]] platform::Result<void> fetchImages(const std::stop_token& stop, const std::string& base, Spool& spool,
                                                     Fetched& fetched) const;
    [[nodiscard]] platform::Result<void> fetchAttachments(const std::stop_token& stop, const std::string& lessonURL,
                                                          std::string_view token, const std::vector<Attachment>& listed,
                                                          Spool& spool, Fetched& fetched) const;
    [[nodiscard]] dbgen::UpsertLessonMirrorParams pairing(std::int64_t lessonID, const std::string& base,
                                                          std::int64_t remoteID, std::string_view actor) const;
    [[nodiscard]] platform::Result<std::int64_t> localLesson(std::string_view actor, const std::string& base,
                                                             MirrorResult& result, const Lesson& remote) const;
    [[nodiscard]] platform::Result<LocalContent> localContent(std::int64_t lessonID) const;
    [[nodiscard]] platform::Result<void> fill(std::int64_t lessonID, std::string_view actor, const Fetched& fetched,
                                              MirrorResult& result, Added& added) const;
    void takeBack(std::int64_t lessonID, std::string_view actor, const Added& added) const;
    [[nodiscard]] platform::Result<void> clear(std::int64_t lessonID, std::string_view actor,
                                               const LocalContent& before) const;
    [[nodiscard]] platform::Result<void> writeChapter(std::int64_t lessonID, std::string_view actor,
                                                      const Chapter& remote, const Fetched& fetched,
                                                      MirrorResult& result, Added& added) const;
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
};

// Made once at start; the four services must outlive it. Runs spool in
// `tempDir` (the data directory's "tmp"), created when first needed.
// `allowPrivate` lifts the address check and admits plain http sources.
// Cannot fail.
[[nodiscard]] MirrorService NewMirrorService(dbgen::Queries q, const LessonService& lessons,
                                             const ChapterService& chapters, const ImageService& images,
                                             const AttachmentService& attachments, std::string tempDir,
                                             bool allowPrivate, platform::Clock clock = {});

}  // namespace tamsel::services
