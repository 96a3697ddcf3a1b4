/*
 * Runs lesson mirroring against a fake instance on loopback and checks what the local stores,
 * folders and log hold afterwards. The fixture serves one standard lesson; a test changes single
 * answers of it, calls mirror() and compares the result, the database rows and the files on disk.
 * Failing runs are judged by snapshots taken before them, and the spool folder has to be empty
 * after them. Later tests drive the HTTP client alone against small loopback servers (address
 * check, URL form, redirects, size bounds), and the last one feeds JSON straight to the record
 * decoder.
 */
#include "services/mirror.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/file.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "fixture.hpp"
#include "must.hpp"
#include "support/fake_instance.hpp"
#include "services/errors.hpp"
#include "services/image_types.hpp"
#include "services/mirror_spool.hpp"
#include "services/remote_records.hpp"

namespace tamsel::services {
namespace {

namespace json = boost::json;
using tamsel::testing::attachmentJSON;
using tamsel::testing::chapterJSON;
using tamsel::testing::FakeInstance;
using tamsel::testing::httpResponse;
using tamsel::testing::lessonJSON;
using tamsel::testing::ok;
using tamsel::testing::okJSON;
using tamsel::testing::LoopbackServer;
using tamsel::testing::RawRequest;
using platform::Result;
using testing::errorText;
using testing::filesIn;
using testing::linesWithoutTime;
using testing::must;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// 8 signature bytes and 6 more make 14. The byte limits further down are computed from this length
// and from the 8 bytes of the JPEG, so changing either string changes those sums.
const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + "pixels";
const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jfif";
const std::string token = "remote-token";

// Attachment ids as this system makes them (16 random bytes, URL-safe Base64).
const std::string att1 = "AAAAAAAAAAAAAAAAAAAAA1";
// Holds a '-', which belongs to the URL-safe alphabet, so that an id with punctuation goes through
// the id check and the request path too.
const std::string att2 = "BBBBBBBBBBBBBBBBBBBB-2";

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Under a sanitizer the resident size is not the program's own: ThreadSanitizer
// keeps shadow memory for every byte touched, AddressSanitizer holds freed
// blocks in quarantine. The sanitizer's allocator tells the heap's peak
// exactly instead, through hooks on every allocation.
extern "C" {
// Declared by hand with C linkage, so the enclosing namespaces do not change the symbol the
// sanitizer runtime is linked by.
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*onMalloc)(const volatile void*, std::size_t),
                                              void (*onFree)(const volatile void*));
}

// How far this process's heap rose above where it stood at start().
class PeakMemory {
public:
    // Installs the hooks once per process through the function-local static; a later call only
    // takes a new baseline. Both values are taken after the hooks are in place, so the growth
    // counts from this call. Returns false when the runtime refuses the hooks, and the test then
    // skips.
    bool start() {
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(allocated, freed) != 0;
        base_ = live_.load();
        peak_ = base_;
        return installed;
    }
    // A shift by 20 turns bytes into whole MiB, rounding down: 83886080 bytes give 80.
    [[nodiscard]] long growthMiB() const { return static_cast<long>((peak_.load() - base_) >> 20); }

private:
    // Called by the allocator on whichever thread allocates, so it works on atomics and allocates
    // nothing itself.
    static void allocated(const volatile void*, std::size_t n) {
        auto now = live_ += static_cast<std::int64_t>(n);
        // Raises the peak to this thread's total unless it is already higher. A failed exchange
        // reloads p with the current peak, so the loop ends either when the exchange succeeds or
        // when another thread has stored a larger value.
        for (auto p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {}
    }
    // The hook is given no size, so it asks the allocator for the block's. Blocks allocated before
    // the hooks were installed are subtracted without having been added, so the total can fall
    // below zero; that is why the counters are signed and only differences are used.
    static void freed(const volatile void* p) { live_ -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(p)); }
    // Static because the hooks are plain functions without an object; all instances therefore
    // share one running total and one peak, and start() resets the peak for all of them.
    static inline std::atomic<std::int64_t> live_{0}, peak_{0};
    std::int64_t base_ = 0;
};
#else
// How far this process's resident size rose above where it stood at start().
class PeakMemory {
public:
    // Resets the kernel's high-water mark first and reads the current size second, so that an
    // older, higher peak from an earlier test does not count as growth.
    bool start() {
        // The flush pushes the write out inside the condition. Without it the bytes would leave
        // the buffer only in the destructor, and a kernel that refuses the write would go
        // unnoticed.
        if (!(std::ofstream("/proc/self/clear_refs") << "5" << std::flush)) return false;  // resets VmHWM
        base_ = residentKiB("VmRSS:");
        return true;
    }
    // The status file gives KiB, so dividing by 1024 gives MiB. The high-water mark keeps a peak
    // that has already passed, which the current resident size would miss.
    [[nodiscard]] long growthMiB() const { return (residentKiB("VmHWM:") - base_) / 1024; }

private:
    // The key includes its colon and the number follows after blanks; std::stol skips the blanks
    // and stops before the unit.
    static long residentKiB(std::string_view key) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(key)) return std::stol(line.substr(key.size()));
        // A missing line counts as 0 KiB, not as an error.
        return 0;
    }
    long base_ = 0;
};
#endif

// Every test starts with the standard lesson already served and no local copy of it. A test that
// needs another remote replaces or drops single answers before it calls mirror().
class MirrorTest : public testing::ServiceTest {
protected:
    MirrorTest() { serveKnots(); }

    // Remote lesson 7 "Knots": image a.png linked twice in the first chapter
    // and again in the second, b.png (JPEG bytes) by an absolute URL in the
    // second, gone.png missing from both, a third chapter without images,
    // and two attachments.
    void serveKnots() {
        // Lesson 8 appears in this list only: it has no answer under its own path, so listing
        // shows it while a run for it fails.
        remote.set("/api/lessons",
                   okJSON(json::array{lessonJSON(7, "Knots", "Tie them.", {"rope", "basics"}, {70, 71, 72}),
                                      lessonJSON(8, "Sails", "", {}, {}, true)}));
        remote.set("/api/lessons/7", okJSON(lessonJSON(7, "Knots", "Tie them.", {"rope", "basics"}, {70, 71, 72})));
        // No answer is set for gone.png, so a request for it ends as not found, which a run counts
        // as a missing image and not as a failure.
        remote.set("/api/lessons/7/chapters",
                   okJSON(json::array{
                       chapterJSON(70, 7, "Bowline", "![a](/img/a.png) then ![a](/img/a.png) and ![x](/img/gone.png)"),
                       chapterJSON(71, 7, "Hitch",
                                   "![b](https://elsewhere.example/img/b.png) ![a](/img/a.png) ![x](/img/gone.png)"),
                       chapterJSON(72, 7, "Plain", "no pictures"),
                   }));
        // The listed sizes 7 and 6 are the lengths of "handout" and "slides" served below. They
        // have to agree, since a run refuses an attachment that is shorter or longer than its
        // listing says.
        remote.set("/api/lessons/7/attachments", okJSON(json::array{attachmentJSON(att1, 7, "notes.txt", 7),
                                                                    attachmentJSON(att2, 7, "slides.pdf", 6)}));
        remote.set("/api/lessons/7/attachments/" + att1, ok("handout"));
        remote.set("/api/lessons/7/attachments/" + att2, ok("slides"));
        remote.set("/img/a.png", ok(png));
        remote.set("/img/b.png", ok(jpeg));
    }

    // An empty url stands for the fake instance's own address, because a default argument cannot
    // refer to a member object. The empty stop token means that nothing cancels the run.
    Result<MirrorResult> mirror(std::int64_t id = 7, std::string_view url = {}) const {
        return service.Mirror({}, "u1", url.empty() ? remote.url() : url, token, id);
    }

    // Reads as an admin, so private drafts are included; an empty list therefore means that no
    // lesson was left behind, not that one is hidden.
    [[nodiscard]] std::vector<Lesson> localLessons() const { return must(lessons.List(admin, "")); }

    // A file that cannot be opened reads as an empty string, so a lost attachment shows up as a
    // difference in the comparison and not as an exception.
    std::string readFile(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The one image of a chapter (fails the test when there are more).
    std::string onlyImageOf(std::int64_t chapterID) const {
        // Uses EXPECT and not ASSERT, since ASSERT returns without a value and this method has to
        // return one. With no file it records the failure and gives "", so the caller goes on
        // without touching an empty vector.
        auto files = must(images.FilesOfChapter(chapterID));
        EXPECT_THAT(files, SizeIs(1));
        return files.empty() ? "" : files.front();
    }

    // What a local lesson consists of, to compare before and after a run.
    struct Copy {
        Lesson lesson;
        // The ids are part of the comparison: a run gives the chapters it writes new ids, so even
        // a rewrite with identical text counts as a change.
        std::vector<std::pair<std::int64_t, std::string>> chapters;    // id, body
        // The bytes come from the files on disk, so a row that survived while its file was lost or
        // overwritten still makes two copies unequal.
        std::vector<std::pair<std::string, std::string>> attachments;  // name, bytes
        std::string mirroredAt;
        // Compares content, chapter ids and mirror time. The public and published flags are left
        // out; the test of a repeated run checks those itself.
        bool operator==(const Copy& o) const {
            return lesson.Title == o.lesson.Title && lesson.Prolog == o.lesson.Prolog && lesson.Tags == o.lesson.Tags &&
                   chapters == o.chapters && attachments == o.attachments && mirroredAt == o.mirroredAt;
        }
        // GoogleTest finds this operator and prints both copies in readable form when a comparison
        // fails.
        friend std::ostream& operator<<(std::ostream& out, const Copy& c) {
            out << c.lesson.Title << ", " << c.chapters.size() << " chapters:";
            for (const auto& [id, body] : c.chapters) out << " " << id;
            out << ", attachments:";
            for (const auto& [name, bytes] : c.attachments) out << " " << name << "=" << bytes;
            return out << ", mirrored at " << c.mirroredAt;
        }
    };
    // Gathers the snapshot through the same services the application uses, and reads each
    // attachment from the folder under its id, which is its file name there.
    Copy copyOf(std::int64_t lessonID) const {
        Copy c{.lesson = must(lessons.Get(lessonID, admin)), .chapters = {}, .attachments = {}, .mirroredAt = {}};
        for (const auto& ch : must(chapters.ListByLesson(lessonID))) c.chapters.emplace_back(ch.ID, ch.Body);
        for (const auto& a : must(attachments.List(lessonID)))
            c.attachments.emplace_back(a.Filename, readFile(attachmentDir() + "/" + a.ID));
        // Looks the pairing up by its source (base URL and remote lesson 7), not by the local id
        // passed in. Without a pairing the time stays empty, so a pairing that vanished also makes
        // two copies differ.
        if (auto row = q.GetLessonMirrorBySource({.SourceUrl = remote.url(), .SourceLessonID = 7}))
            c.mirroredAt = row->MirroredAt;
        return c;
    }

    // The mirror's temporary folder: what runs left there.
    [[nodiscard]] std::vector<std::string> spooled() const { return filesIn(tempDir()); }
    // The fixture's service and the ones that tests build with their own limits all get this
    // folder, so one look at it covers the leftovers of every run.
    [[nodiscard]] std::string tempDir() const { return db.dataDir() + "/tmp"; }

    const Viewer admin{.authenticated = true, .admin = true, .unlocked = {}};
    FakeInstance remote;
    MirrorService service = NewMirrorService(q, lessons, chapters, images, attachments, tempDir(), true, clock);
};

// Goes through everything one successful first run leaves behind: result counts, lesson, rewritten
// links, image and attachment files, pairing and log line.
TEST_F(MirrorTest, FirstRunCreatesAPrivateDraftWithChaptersImagesAndAttachments) {
    // Has to exist before the run, as it collects the log lines the run writes.
    platform::log::Capture cap;
    auto result = mirror();
    ASSERT_TRUE(result) << result.error().message();

    EXPECT_TRUE(result->Created);
    EXPECT_EQ(result->Title, "Knots");
    EXPECT_EQ(result->Chapters, 3);
    EXPECT_EQ(result->Images, 3);  // a.png in both chapters, b.png once
    EXPECT_EQ(result->Attachments, 2);
    // gone.png is linked from two chapters but counts once, since missing images are counted by
    // name and not by link.
    EXPECT_EQ(result->MissingImages, 1);

    auto lesson = must(lessons.Get(result->LessonID, admin));
    EXPECT_EQ(lesson.Title, "Knots");
    EXPECT_EQ(lesson.Prolog, "Tie them.");
    // The source sent "rope" before "basics"; the local lesson gives its tags in sorted order.
    EXPECT_THAT(lesson.Tags, ElementsAre("basics", "rope"));
    EXPECT_FALSE(lesson.IsPublic);
    EXPECT_FALSE(lesson.IsPublished);

    auto local = must(chapters.ListByLesson(result->LessonID));
    ASSERT_THAT(local, SizeIs(3));
    EXPECT_EQ(local[0].Title, "Bowline");
    EXPECT_EQ(local[1].Title, "Hitch");
    EXPECT_EQ(local[2].Title, "Plain");

    // Both links of one chapter point at its one copy; the missing image's
    // link stays; only the "/img/<name>" part of an absolute link changes.
    auto a1 = onlyImageOf(local[0].ID);
    EXPECT_THAT(a1, ::testing::MatchesRegex("[A-Za-z0-9_-]{22}\\.png"));
    EXPECT_EQ(local[0].Body, "![a](/img/" + a1 + ") then ![a](/img/" + a1 + ") and ![x](/img/gone.png)");
    auto second = must(images.FilesOfChapter(local[1].ID));
    // Stops the test here if the number differs, because the next two lines index both entries.
    ASSERT_THAT(second, SizeIs(2));
    // The stored names are random, so the order of the two files says nothing about which is
    // which; the extension tells them apart.
    std::string b = second[0].ends_with(".jpg") ? second[0] : second[1];
    std::string a2 = second[0].ends_with(".jpg") ? second[1] : second[0];
    EXPECT_THAT(b, ::testing::EndsWith(".jpg"));  // named by its bytes, not by the source's name
    // The two chapters show the same remote image but get a file each, so one chapter's image can
    // be deleted without breaking the other chapter.
    EXPECT_NE(a2, a1);
    EXPECT_EQ(local[1].Body, "![b](https://elsewhere.example/img/" + b + ") ![a](/img/" + a2 + ") ![x](/img/gone.png)");
    EXPECT_EQ(local[2].Body, "no pictures");
    EXPECT_EQ(readFile(imgDir() + "/" + a1), png);
    EXPECT_EQ(readFile(imgDir() + "/" + b), jpeg);

    auto files = must(attachments.List(result->LessonID));
    ASSERT_THAT(files, SizeIs(2));
    EXPECT_EQ(files[0].Filename, "notes.txt");
    EXPECT_EQ(readFile(attachmentDir() + "/" + files[0].ID), "handout");
    EXPECT_EQ(files[1].Filename, "slides.pdf");
    EXPECT_EQ(readFile(attachmentDir() + "/" + files[1].ID), "slides");

    // The pairing is keyed by base URL and remote lesson id. A later run finds the lesson to
    // override through this row.
    auto pairing = must(q.GetLessonMirrorBySource({.SourceUrl = remote.url(), .SourceLessonID = 7}));
    EXPECT_EQ(pairing.LessonID, result->LessonID);
    EXPECT_EQ(pairing.MirroredBy, "u1");
    EXPECT_EQ(pairing.MirroredAt, "2024-05-01T09:30:00Z");

    auto lines = linesWithoutTime(cap);
    // Needed before lines.back(), which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    // Compares the whole line, so the order of the fields and their names are fixed by this test
    // as well.
    EXPECT_EQ(lines.back(), R"({"level":"INFO","msg":"lesson mirrored","lesson_id":)" +
                                std::to_string(result->LessonID) + R"(,"title":"Knots","source_url":")" + remote.url() +
                                R"(","source_lesson_id":7,"created":true,"chapters":3,"images":3,)"
                                R"("attachments":2,"missing_images":1,"actor":"u1","actor_name":"Ann"})");
    // Only chapters whose links changed are written a second time.
    EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.find("\"chapter updated\"") != l.npos; }), 2);
    EXPECT_THAT(spooled(), IsEmpty());
}

// a.png is linked three times in two chapters, yet one request serves them all; a missing image is
// not asked for again either.
TEST_F(MirrorTest, EachImageIsRequestedOnceAndOnlyTheApiGetsTheToken) {
    ASSERT_TRUE(mirror());
    EXPECT_EQ(remote.count("/img/a.png"), 1);
    EXPECT_EQ(remote.count("/img/b.png"), 1);
    EXPECT_EQ(remote.count("/img/gone.png"), 1);
    for (const auto& r : remote.requests()) {
        EXPECT_EQ(r.method, "GET") << r.target;
        // Image requests carry no token at all, while every other request has to carry it.
        if (r.target.starts_with("/img/"))
            EXPECT_FALSE(r.hasHeader("Authorization")) << r.target;
        else
            EXPECT_EQ(r.header("Authorization"), "Bearer " + token) << r.target;
    }
}

TEST_F(MirrorTest, ARepeatedRunOverridesTheSameLessonAndKeepsItsFlags) {
    auto first = must(mirror());
    auto oldChapters = must(chapters.ListByLesson(first.LessonID));
    // Sets the two flags locally, since the source does not decide them: the next run has to leave
    // them as they are while it replaces title, prolog, tags, chapters and attachments.
    must(lessons.Update(first.LessonID, "u1", {.IsPublic = true, .IsPublished = true}));

    // The source now has one chapter with a new id, other tags and no attachments, so leftovers of
    // the first copy would show in any of the checks below.
    remote.set("/api/lessons/7", okJSON(lessonJSON(7, "Knots, revised", "New prolog.", {"sailing"}, {75})));
    remote.set("/api/lessons/7/chapters", okJSON(json::array{chapterJSON(75, 7, "Only", "![a](/img/a.png)")}));
    remote.set("/api/lessons/7/attachments", okJSON(json::array{}));
    // Moves the test clock from 09:30 to 10:30, so that the mirror time at the end proves the
    // pairing was written again.
    advance(std::chrono::hours(1));

    auto second = mirror();
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(second->Created);
    EXPECT_EQ(second->LessonID, first.LessonID);
    EXPECT_EQ(second->Chapters, 1);
    EXPECT_EQ(second->Images, 1);
    EXPECT_EQ(second->Attachments, 0);
    EXPECT_EQ(second->MissingImages, 0);

    auto lesson = must(lessons.Get(first.LessonID, admin));
    EXPECT_EQ(lesson.Title, "Knots, revised");
    EXPECT_EQ(lesson.Prolog, "New prolog.");
    EXPECT_THAT(lesson.Tags, ElementsAre("sailing"));
    EXPECT_TRUE(lesson.IsPublic);
    EXPECT_TRUE(lesson.IsPublished);

    auto now = must(chapters.ListByLesson(first.LessonID));
    ASSERT_THAT(now, SizeIs(1));
    // The old chapters are replaced, not edited in place, so none of their ids may come back.
    for (const auto& old : oldChapters) EXPECT_NE(now[0].ID, old.ID);
    // The folder holds exactly the one new file: the three images of the first run went with their
    // chapters.
    EXPECT_THAT(filesIn(imgDir()), ElementsAre(onlyImageOf(now[0].ID)));
    EXPECT_THAT(must(attachments.List(first.LessonID)), IsEmpty());
    EXPECT_THAT(filesIn(attachmentDir()), IsEmpty());
    // Still a single lesson, so the second run did not create another beside the first.
    EXPECT_THAT(localLessons(), SizeIs(1));
    EXPECT_EQ(must(q.GetLessonMirrorBySource({.SourceUrl = remote.url(), .SourceLessonID = 7})).MirroredAt,
              "2024-05-01T10:30:00Z");
}

// Deleting the lesson ends its pairing too. Otherwise the next run would look for a lesson that is
// gone instead of creating one.
TEST_F(MirrorTest, AfterThePairedLessonWasDeletedTheNextRunCreatesANewOne) {
    auto first = must(mirror());
    must(lessons.Delete(first.LessonID, "u1"));
    auto second = must(mirror());
    EXPECT_TRUE(second.Created);
    EXPECT_NE(second.LessonID, first.LessonID);
}

TEST_F(MirrorTest, ALessonWithoutChaptersOrAttachmentsLeavesTheLocalCopyEmpty) {
    // A JSON null in place of the list reads as an empty list and not as a malformed answer.
    remote.set("/api/lessons/7/chapters", okJSON(nullptr));
    remote.set("/api/lessons/7/attachments", okJSON(json::array{}));
    auto result = must(mirror());
    EXPECT_EQ(result.Chapters, 0);
    EXPECT_THAT(must(chapters.ListByLesson(result.LessonID)), IsEmpty());
    EXPECT_THAT(must(attachments.List(result.LessonID)), IsEmpty());
}

TEST_F(MirrorTest, ListRemoteShowsThePairingOfThisBaseURLOnly) {
    // The prefixed instance also has a lesson 7, so the remote id alone would match the pairing;
    // only the differing base URL keeps the two sources apart.
    remote.set("/prefix/api/lessons", okJSON(json::array{lessonJSON(7, "Knots", "", {}, {})}));
    auto before = must(service.ListRemote({}, remote.url(), token));
    ASSERT_THAT(before, SizeIs(2));
    EXPECT_EQ(before[0].ID, 7);
    EXPECT_EQ(before[0].Title, "Knots");
    EXPECT_THAT(before[0].Tags, ElementsAre("rope", "basics"));  // as answered
    // Three chapter ids (70, 71, 72) in the listed lesson give the count; lesson 8 lists none and
    // gives 0.
    EXPECT_EQ(before[0].ChapterCount, 3);
    // Empty until a run has made the pairing; afterwards the same entry carries the id of the
    // local lesson.
    EXPECT_FALSE(before[0].LocalLessonID);
    EXPECT_EQ(before[1].ID, 8);
    EXPECT_TRUE(before[1].IsPublic);
    EXPECT_TRUE(before[1].IsPublished);
    EXPECT_EQ(before[1].ChapterCount, 0);

    auto made = must(mirror());
    // Another way of writing the same base URL shares its pairings.
    auto after = must(service.ListRemote({}, "  HTTP://127.0.0.1:" + std::to_string(remote.port()) + "//  ", token));
    // The address passed above has an upper-case scheme, blanks around it and trailing slashes.
    // Normalizing removes all of these, so the lookup finds the row stored under the plain form.
    EXPECT_EQ(after[0].LocalLessonID, made.LessonID);
    EXPECT_FALSE(after[1].LocalLessonID);
    // A path prefix makes another source.
    auto prefixed = must(service.ListRemote({}, remote.url("/prefix"), token));
    ASSERT_THAT(prefixed, SizeIs(1));
    EXPECT_FALSE(prefixed[0].LocalLessonID);
}

// Both spellings of "no lessons" succeed with an empty list, so a caller needs no special case for
// a fresh instance.
TEST_F(MirrorTest, ListRemoteOfAnEmptyOrNullListIsEmpty) {
    for (const auto* body : {"[]", "null"}) {
        remote.set("/api/lessons", ok(body));
        auto list = service.ListRemote({}, remote.url(), token);
        ASSERT_TRUE(list) << body << ": " << list.error().message();
        EXPECT_THAT(*list, IsEmpty()) << body;
    }
}

// Nesting of `depth` arrays, as a value of a key the records lack.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A remote that misbehaves. Every case fails in the fetch phase: neither a
// first run nor a run over an existing copy changes anything local, and no
// temporary file stays.
struct Misbehaviour {
    std::string name;
    // Applied on top of a freshly served standard lesson, so a case states only what differs from
    // it.
    std::function<void(FakeInstance&)> change;
    // Points at the sentinel that the error has to match; the text is compared separately and in
    // full.
    const platform::Sentinel* kind;
    std::string text;
};

// Most cases break one answer and leave the rest intact, so the expected error can only come from
// that answer. A new kind of bad answer is covered for first runs and for repeated runs by adding
// one entry here.
std::vector<Misbehaviour> misbehaviours() {
    // The id is captured by value because the returned function is called long after this helper
    // has returned.
    auto attachmentsWithID = [](std::string id) {
        return [id](FakeInstance& r) {
            r.set("/api/lessons/7/attachments", okJSON(json::array{attachmentJSON(id, 7, "notes.txt", 7)}));
        };
    };
    const std::string unexpected = "unexpected response from mirror source: ";
    return {
        {"lesson refused", [](auto& r) { r.set("/api/lessons/7", httpResponse(401, "")); }, &ErrMirrorTokenRejected,
         "mirror source rejected the token"},
        {"lesson not visible", [](auto& r) { r.drop("/api/lessons/7"); }, &ErrMirrorUnexpectedResponse,
         unexpected + "not found"},
        {"lesson answered under another id",
         [](auto& r) { r.set("/api/lessons/7", okJSON(lessonJSON(8, "Sails", "", {}, {}))); },
         &ErrMirrorUnexpectedResponse, unexpected + "lesson 7 answered as lesson 8"},
        {"chapters fail", [](auto& r) { r.set("/api/lessons/7/chapters", httpResponse(500, "")); },
         &ErrMirrorUnexpectedResponse, unexpected + "status 500"},
        {"chapters not a list", [](auto& r) { r.set("/api/lessons/7/chapters", ok(R"({"id":1})")); },
         &ErrMirrorUnexpectedResponse, unexpected + "invalid JSON"},
        {"chapters nested past the limit",
         [](auto& r) { r.set("/api/lessons/7/chapters", ok(R"([{"title":"T","extra":)" + nested(520) + "}]")); },
         &ErrMirrorUnexpectedResponse, unexpected + "invalid JSON"},
        {"image forbidden", [](auto& r) { r.set("/img/b.png", httpResponse(403, "")); }, &ErrMirrorTokenRejected,
         "mirror source rejected the token"},
        {"image is SVG", [](auto& r) { r.set("/img/a.png", ok("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")); },
         &ErrMirrorUnexpectedResponse, unexpected + "image a.png is not a supported format"},
        {"image is empty", [](auto& r) { r.set("/img/a.png", ok("")); }, &ErrMirrorUnexpectedResponse,
         unexpected + "image a.png has an unsupported size"},
        {"second attachment too large",
         [](auto& r) {
             // Listing and body both say one byte over the limit, so the refusal comes from the
             // limit and not from a size mismatch. The first attachment is in order, so the
             // failure strikes in the middle of the list.
             r.set("/api/lessons/7/attachments",
                   okJSON(json::array{attachmentJSON(att1, 7, "notes.txt", 7),
                                      attachmentJSON(att2, 7, "slides.pdf", testing::testAttachmentLimit + 1)}));
             r.set("/api/lessons/7/attachments/" + att2, ok(std::string(testing::testAttachmentLimit + 1, 'x')));
         },
         &ErrAttachmentTooLarge, "attachment too large"},
        {"second attachment empty",
         [](auto& r) {
             // Listed size and body agree on zero bytes, so what is refused is the emptiness
             // itself.
             r.set("/api/lessons/7/attachments", okJSON(json::array{attachmentJSON(att1, 7, "notes.txt", 7),
                                                                    attachmentJSON(att2, 7, "slides.pdf", 0)}));
             r.set("/api/lessons/7/attachments/" + att2, ok(""));
         },
         &ErrMirrorUnexpectedResponse, unexpected + "attachment \"slides.pdf\" is empty"},
        {"attachment shorter than listed", [](auto& r) { r.set("/api/lessons/7/attachments/" + att2, ok("slid")); },
         &ErrMirrorUnexpectedResponse, unexpected + "attachment \"slides.pdf\" is shorter than its listed size"},
        {"attachment longer than listed", [](auto& r) { r.set("/api/lessons/7/attachments/" + att2, ok("slides!")); },
         &ErrMirrorUnexpectedResponse, unexpected + "attachment \"slides.pdf\" is longer than its listed size"},
        {"attachment cut off",
         [](auto& r) {
             // A raw answer that announces 6 bytes, sends 2 and closes, hence the 4 bytes
             // remaining in the error. It differs from the "shorter than listed" case, where the
             // HTTP answer is complete and only the listing disagrees.
             r.set("/api/lessons/7/attachments/" + att2,
                   "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsl");
         },
         &ErrMirrorCutOff, "mirror source unreachable: transfer closed with 4 bytes remaining to read"},
        {"attachment listed twice",
         [](auto& r) {
             // Two names under one id: the second entry is refused because ids, not names, have to
             // be unique within a lesson.
             r.set("/api/lessons/7/attachments", okJSON(json::array{attachmentJSON(att1, 7, "notes.txt", 7),
                                                                    attachmentJSON(att1, 7, "again.txt", 7)}));
         },
         &ErrMirrorUnexpectedResponse, unexpected + "attachment id \"" + att1 + "\" is listed twice"},
        {"lesson without a title",
         [](auto& r) {
             r.set("/api/lessons/7", okJSON(lessonJSON(7, "", "Tie them.", {}, {70, 71, 72})));
         },
         &ErrMirrorUnexpectedResponse, unexpected + "lesson 7 has no title"},
        {"lesson title holding NUL",
         [](auto& r) {
             // The explicit length 6 keeps the NUL inside the string; building it from the literal
             // alone would stop after "Kn".
             r.set("/api/lessons/7", okJSON(lessonJSON(7, std::string("Kn\0ots", 6), "", {}, {70, 71, 72})));
         },
         &ErrMirrorUnexpectedResponse, unexpected + "lesson 7 has a title holding NUL"},
        {"chapter without a title",
         [](auto& r) {
             // The error names the chapter by its place in the list, counted from 1, so the
             // chapter with id 71 is reported as chapter 2.
             r.set("/api/lessons/7/chapters",
                   okJSON(json::array{chapterJSON(70, 7, "Bowline", "b"), chapterJSON(71, 7, "", "untitled")}));
         },
         &ErrMirrorUnexpectedResponse, unexpected + "chapter 2 has no title"},
        {"attachment gone", [](auto& r) { r.drop("/api/lessons/7/attachments/" + att2); }, &ErrMirrorUnexpectedResponse,
         unexpected + "attachment not found"},
        {"attachment id climbs up", attachmentsWithID(".."), &ErrMirrorUnexpectedResponse,
         unexpected + "attachment id \"..\" is not valid"},
        {"attachment id with a slash", attachmentsWithID("a/b"), &ErrMirrorUnexpectedResponse,
         unexpected + "attachment id \"a/b\" is not valid"},
        {"attachment id escaped", attachmentsWithID("%2e%2e%2fchapters%2e%2e%2e%2e"), &ErrMirrorUnexpectedResponse,
         unexpected + "attachment id \"%2e%2e%2fchapters%2e%2e%2e%2e\" is not valid"},
        {"attachment id empty", attachmentsWithID(""), &ErrMirrorUnexpectedResponse,
         unexpected + "attachment id \"\" is not valid"},
    };
}

// Runs the whole table twice, first with no local copy and then over an existing one. The callback
// says what "unchanged" means in each pass.
TEST_F(MirrorTest, AMisbehavingRemoteChangesNothingLocally) {
    auto runAll = [&](const std::function<void(const std::string&)>& expectUnchanged) {
        for (const auto& c : misbehaviours()) {
            // Changes made by one case stay in the fake instance, so the full standard lesson is
            // served again before the next.
            serveKnots();
            c.change(remote);
            auto result = mirror();
            EXPECT_FALSE(result) << c.name;
            // A run that wrongly succeeds has no error to read, so the remaining checks of that
            // case are skipped after the failure is recorded.
            if (result) continue;
            EXPECT_TRUE(is(result.error(), *c.kind)) << c.name << ": " << result.error().message();
            EXPECT_EQ(result.error().message(), c.text) << c.name;
            expectUnchanged(c.name);
            EXPECT_THAT(spooled(), IsEmpty()) << c.name;
        }
    };

    // A first run creates nothing.
    runAll([&](const std::string& name) { EXPECT_THAT(localLessons(), IsEmpty()) << name; });
    EXPECT_THAT(filesIn(imgDir()), IsEmpty());
    EXPECT_THAT(filesIn(attachmentDir()), IsEmpty());

    // A run over an existing copy leaves all of it.
    serveKnots();
    auto first = must(mirror());
    auto before = copyOf(first.LessonID);
    // The snapshot follows rows to their files and cannot see a file that no row names; comparing
    // the folder listings catches such files.
    auto files = std::make_pair(filesIn(imgDir()), filesIn(attachmentDir()));
    // With the clock moved on, a pairing rewritten by a failing run would carry another time and
    // break the comparison.
    advance(std::chrono::hours(1));
    runAll([&](const std::string& name) {
        EXPECT_THAT(localLessons(), SizeIs(1)) << name;
        EXPECT_EQ(copyOf(first.LessonID), before) << name;
        EXPECT_EQ(std::make_pair(filesIn(imgDir()), filesIn(attachmentDir())), files) << name;
    });
    // No crafted id made its way into a request.
    for (const auto& r : remote.requests()) EXPECT_THAT(r.target, Not(HasSubstr(".."))) << r.target;
}

// The listed size and the served body both equal the limit, which is therefore inclusive; one byte
// more is among the refused cases above.
TEST_F(MirrorTest, AnAttachmentOfExactlyTheMaximumIsMirrored) {
    remote.set("/api/lessons/7/attachments",
               okJSON(json::array{attachmentJSON(att1, 7, "notes.txt", testing::testAttachmentLimit),
                                  attachmentJSON(att2, 7, "slides.pdf", 6)}));
    remote.set("/api/lessons/7/attachments/" + att1, ok(std::string(testing::testAttachmentLimit, 'x')));
    auto result = mirror();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Attachments, 2);
}

TEST_F(MirrorTest, AnswersNestedDeeplyWithinTheLimitAreRead) {
    // 500 arrays inside the outer list and the record make 502 levels and are read; the 520 of the
    // refused case make 522. The unknown key itself does no harm.
    remote.set("/api/lessons/7/chapters", ok(R"([{"title":"Deep","body":"b","extra":)" + nested(500) + "}]"));
    auto result = mirror();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Chapters, 1);
}

// A failure of this instance while writing takes back what the run added: the
// lesson keeps everything it held and its pairing, and the next run, once the
// fault is gone, overrides it.
TEST_F(MirrorTest, AFailureWhileWritingLeavesTheLocalCopyAsItWas) {
    // The first copy has no images, so the image folder does not exist yet; a
    // file in its place fails the second run after it has written the
    // attachments and a chapter.
    remote.set("/api/lessons/7/chapters", okJSON(json::array{chapterJSON(70, 7, "Words", "no pictures")}));
    auto first = must(mirror());
    auto before = copyOf(first.LessonID);
    auto attachmentFiles = filesIn(attachmentDir());
    // A regular file where the folder belongs makes creating the folder fail regardless of the
    // user's permissions, unlike a folder that is merely made read-only.
    std::ofstream(imgDir()) << "not a folder";
    // Serves the chapters with images again; the run without images would not need the folder and
    // would succeed.
    serveKnots();
    advance(std::chrono::hours(1));

    auto second = mirror();
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().message(), HasSubstr("create image directory"));
    // The chapter ids are compared as well, so the old chapters must have been kept, not deleted
    // and written anew.
    EXPECT_EQ(copyOf(first.LessonID), before);
    // The second run had already stored its attachments when it failed, so their files have to be
    // gone again.
    EXPECT_EQ(filesIn(attachmentDir()), attachmentFiles);
    EXPECT_THAT(spooled(), IsEmpty());

    std::filesystem::remove(imgDir());
    auto third = must(mirror());
    EXPECT_FALSE(third.Created);
    EXPECT_EQ(third.LessonID, first.LessonID);
    EXPECT_EQ(third.Chapters, 3);
    // Two and not four: neither the failed run nor the first copy leaves attachments beside the
    // new ones.
    EXPECT_THAT(must(attachments.List(first.LessonID)), SizeIs(2));
    EXPECT_THAT(filesIn(attachmentDir()), SizeIs(2));
    EXPECT_THAT(localLessons(), SizeIs(1));
}

// A first run that fails while writing takes its lesson back whole, pairing
// included; the retry, once the fault is gone, creates the lesson.
TEST_F(MirrorTest, AFirstRunThatFailsWhileWritingLeavesNoLesson) {
    std::ofstream(imgDir()) << "not a folder";
    // The second attempt starts from what the first one left. It fails for the same reason, and
    // the checks below then hold after two failures in a row.
    for (int attempt = 0; attempt < 2; ++attempt) ASSERT_FALSE(mirror()) << attempt;
    EXPECT_THAT(localLessons(), IsEmpty());
    // A pairing left behind would point at a lesson that no longer exists.
    EXPECT_FALSE(q.GetLessonMirrorBySource({.SourceUrl = remote.url(), .SourceLessonID = 7}));
    EXPECT_THAT(filesIn(attachmentDir()), IsEmpty());

    std::filesystem::remove(imgDir());
    auto retry = must(mirror());
    // The retry still counts as a first run, because the failed attempts left no pairing to find.
    EXPECT_TRUE(retry.Created);
    EXPECT_EQ(retry.Chapters, 3);
    EXPECT_THAT(localLessons(), SizeIs(1));
}

// Holds the answers of a fake instance until released, and tells when the
// first one waits.
class Gate {
public:
    // Blocks the calling server thread until release(). The gate does not close again, so calls
    // after the release pass straight through.
    void wait() {
        std::unique_lock lock(mu_);
        ++waiting_;
        // One condition variable serves both directions, the test waiting for an arrival and the
        // arrivals waiting for the release, so everyone is woken and checks their own condition.
        cv_.notify_all();
        cv_.wait(lock, [&] { return open_; });
    }
    bool waitForWaiter() {
        std::unique_lock lock(mu_);
        // The ten-second bound turns a run that never reaches the gate into a failed check instead
        // of a hanging test. The predicate also covers an arrival that came before this call.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ > 0; });
    }
    void release() {
        {
            // The flag changes under the mutex. Set without it, the change could fall between a
            // waiter's check and its sleep, and that waiter would miss the wake-up.
            std::lock_guard lock(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

// A second run of a source lesson while one is under way is refused at once,
// and so is any run past the number allowed at once; the run under way makes
// the lesson once.
TEST_F(MirrorTest, RunsOfOneSourceLessonAreOneAtATimeAndFewRunAtOnce) {
    auto first = must(mirror());
    // Takes the fixed answer away so that the handler set below answers for this path.
    remote.drop("/img/a.png");
    auto limited =
        NewMirrorService(q, lessons, chapters, images, attachments, tempDir(), true, clock, {.concurrentRuns = 1});
    // One gate per service, since a released gate stays open. They live outside the loop because
    // the handlers hold them by reference.
    std::array<Gate, 2> gates;
    for (const auto* svc : {&service, &limited}) {
        auto& gate = gates[svc == &service ? 0 : 1];
        remote.setPrefix("/img/a.png", [&gate](const RawRequest&) {
            gate.wait();
            return ok(png);
        });
        auto running = std::async(std::launch::async, [&] { return svc->Mirror({}, "u1", remote.url(), token, 7); });
        // Once the image request waits at the gate, the first run is certainly under way and stays
        // so; without this the two runs below could start before it.
        ASSERT_TRUE(gate.waitForWaiter());
        // Both get up to two seconds to answer while the first run is held. A run that queued up
        // instead of being refused would go on after the release and succeed, and the check for a
        // refusal would then fail.
        auto second = std::async(std::launch::async, [&] { return svc->Mirror({}, "u1", remote.url(), token, 7); });
        auto other = std::async(std::launch::async, [&] { return svc->Mirror({}, "u1", remote.url(), token, 8); });
        (void)second.wait_for(std::chrono::seconds(2));
        (void)other.wait_for(std::chrono::seconds(2));
        gate.release();
        auto done = running.get();
        ASSERT_TRUE(done) << done.error().message();
        auto refused = second.get();
        ASSERT_FALSE(refused);
        // Expected for both services: even where a single run is allowed, a second run of lesson 7
        // is told that the lesson is busy and not that there are too many runs.
        EXPECT_TRUE(is(refused.error(), ErrMirrorBusy)) << refused.error().message();
        EXPECT_EQ(refused.error().message(), "mirror source lesson busy: lesson 7 is being mirrored by another run");
        auto third = other.get();
        ASSERT_FALSE(third);  // lesson 8 has no lesson answer, or is refused for the number of runs
        // Only the service limited to one run has to refuse lesson 8 for the number of runs; with
        // the other, lesson 8 fails simply because the source has no answer for it.
        if (svc == &limited) {
            EXPECT_TRUE(is(third.error(), ErrMirrorTooManyRuns)) << third.error().message();
            EXPECT_EQ(third.error().message(), "too many mirror runs: at most 1 at once");
        }
        auto held = must(chapters.ListByLesson(first.LessonID));
        // Three chapters and not six, so the refused run wrote nothing beside the run that went
        // through.
        ASSERT_THAT(held, SizeIs(3));
        EXPECT_EQ(held[0].Title, "Bowline");
        EXPECT_THAT(must(attachments.List(first.LessonID)), SizeIs(2));
    }
}

// An edit of the local copy while a run writes (a chapter deleted, another
// added, as the run uploads its first attachment) leaves the run's result,
// not a mix, and does not fail the run.
TEST_F(MirrorTest, AnEditWhileARunWritesLeavesTheRunsResult) {
    auto first = must(mirror());
    auto old = must(chapters.ListByLesson(first.LessonID));
    // Two attachments are uploaded and each logs a line; this flag lets only the first of them
    // trigger the edit.
    bool edited = false;
    // The edit runs from the log line of the upload, on the run's thread
    // between two of its steps; it logs nothing, as the sink may not log.
    auto previous = platform::log::setSink([&](std::string_view line) {
        if (edited || line.find("\"attachment uploaded\"") == std::string_view::npos) return;
        edited = true;
        // Goes straight to the database queries, as the services would log the change and so call
        // the sink from within itself.
        EXPECT_TRUE(q.DeleteChapter(old[1].ID));
        EXPECT_TRUE(q.CreateChapter({.LessonID = first.LessonID,
                                     .Title = "Added meanwhile",
                                     .Body = "text",
                                     .LastEditedBy = "u1",
                                     .LastEditedAt = "2024-05-01T10:00:00Z",
                                     .CreatedAt = "2024-05-01T10:00:00Z"}));
    });
    auto done = mirror();
    // Puts the old sink back before the first ASSERT. An early return would otherwise leave a sink
    // that refers to local variables already gone.
    platform::log::setSink(previous);
    // Without this check the test would pass even if the log line changed its wording and the edit
    // never took place.
    ASSERT_TRUE(edited);
    ASSERT_TRUE(done) << done.error().message();

    std::vector<std::string> titles;
    for (const auto& c : must(chapters.ListByLesson(first.LessonID))) titles.push_back(c.Title);
    // The chapter added meanwhile is gone, and the one deleted meanwhile did not make the run fail
    // when it came to clear the old chapters.
    EXPECT_THAT(titles, ElementsAre("Bowline", "Hitch", "Plain"));
    EXPECT_THAT(must(attachments.List(first.LessonID)), SizeIs(2));
    EXPECT_THAT(filesIn(attachmentDir()), SizeIs(2));
}

// Every limit of a run is checked before the bytes it bounds are fetched:
// no attachment is downloaded, nothing local is made, and the refusal names
// the limit.
TEST_F(MirrorTest, ARunOverALimitIsRefusedBeforeItsBytesAreFetched) {
    struct Case {
        std::string name;
        // Names just the limit under test; the others keep their defaults.
        MirrorLimits limits;
        std::string text;
        int imageRequests;  // of a.png and b.png
    };
    // Knots: 3 chapters, 5 image links (a.png twice, b.png, gone.png twice),
    // attachments of 7 and 6 bytes; a.png is 14 bytes, b.png 8.
    const std::vector<Case> cases = {
        {"chapters", {.chapters = 2}, "mirror run over a limit: at most 2 chapters per run", 0},
        {"images", {.images = 4}, "mirror run over a limit: at most 4 images per run", 0},
        {"attachments", {.attachments = 1}, "mirror run over a limit: at most 1 attachments per run", 0},
        {"attachment bytes", {.bytes = 12}, "mirror run over a limit: at most 12 bytes per run", 0},
        // a.png would be stored twice (two chapters show it): 13 + 28 > 40.
        {"a shared image", {.bytes = 40}, "mirror run over a limit: at most 40 bytes per run", 1},
    };
    // The fake instance keeps counting over all cases, so each case compares the difference and
    // not the total.
    auto imageRequests = [&] { return remote.count("/img/a.png") + remote.count("/img/b.png"); };
    for (const auto& c : cases) {
        auto imagesBefore = imageRequests();
        // The limits are fixed when a service is made, so each case builds its own on the same
        // stores and folders.
        auto svc = NewMirrorService(q, lessons, chapters, images, attachments, tempDir(), true, clock, c.limits);
        auto result = svc.Mirror({}, "u1", remote.url(), token, 7);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(is(result.error(), ErrMirrorLimit)) << c.name << ": " << result.error().message();
        EXPECT_EQ(result.error().message(), c.text) << c.name;
        EXPECT_EQ(imageRequests() - imagesBefore, c.imageRequests) << c.name;
        // Holds even for the byte limit: the sizes come from the listing, so the sum 7 + 6 = 13 is
        // known to exceed 12 without a download.
        EXPECT_EQ(remote.count("/api/lessons/7/attachments/" + att1), 0) << c.name;
        EXPECT_THAT(localLessons(), IsEmpty()) << c.name;
        EXPECT_THAT(spooled(), IsEmpty()) << c.name;
    }
    // Within all of them the run goes through.
    auto svc = NewMirrorService(q, lessons, chapters, images, attachments, tempDir(), true, clock,
                                {.chapters = 3, .images = 5, .attachments = 2, .bytes = 13 + 28 + 8});
    // Every limit here equals what the lesson needs, with 13 + 28 + 8 = 49 bytes, so the limits
    // are inclusive. The image limit counts the 5 links, while the result counts the 3 stored
    // files.
    auto result = svc.Mirror({}, "u1", remote.url(), token, 7);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Images, 3);
}

// The list of an instance's lessons is bounded before its entries are
// decoded, and every entry needs an id and a title.
TEST_F(MirrorTest, TheLessonListIsBoundedAndItsEntriesChecked) {
    struct Case {
        std::string name;
        std::string answer;
        const platform::Sentinel* kind;
        std::string text;
    };
    std::string many = "[";
    // Four entries with neither id nor title. The expected error is the one for the number of
    // lessons, which shows that the count is checked before an entry is looked at.
    for (int i = 0; i < 4; ++i) many += std::string(i ? "," : "") + "{}";
    const std::vector<Case> cases = {
        {"too many", ok(many + "]"), &ErrMirrorLimit, "mirror run over a limit: at most 3 lessons listed"},
        {"no id", ok(R"([{"id":1,"title":"A"},{"title":"B"}])"), &ErrMirrorUnexpectedResponse,
         "unexpected response from mirror source: lesson list entry 2 has no valid id"},
        {"no title", ok(R"([{"id":1,"title":"A"},{"id":2}])"), &ErrMirrorUnexpectedResponse,
         "unexpected response from mirror source: lesson 2 has no title"},
    };
    // Allows three listed lessons; the other cases stay below that and so reach the check of the
    // entries.
    auto svc =
        NewMirrorService(q, lessons, chapters, images, attachments, tempDir(), true, clock, {.listedLessons = 3});
    for (const auto& c : cases) {
        remote.set("/api/lessons", c.answer);
        auto listed = svc.ListRemote({}, remote.url(), token);
        ASSERT_FALSE(listed) << c.name;
        EXPECT_TRUE(is(listed.error(), *c.kind)) << c.name << ": " << listed.error().message();
        EXPECT_EQ(listed.error().message(), c.text) << c.name;
    }
    // Exactly three entries pass, so the limit itself is still allowed.
    remote.set("/api/lessons", ok(R"([{"id":1,"title":"A"},{"id":2,"title":"B"},{"id":3,"title":"C"}])"));
    EXPECT_THAT(must(svc.ListRemote({}, remote.url(), token)), SizeIs(3));
}

// A run's requests together end by its deadline: an image that answers late
// stops the run then, not when the answer would have come.
TEST_F(MirrorTest, ARunEndsAtItsDeadline) {
    // The fixed answer has to go, so that the slow handler answers for this image.
    remote.drop("/img/a.png");
    remote.setPrefix("/img/a.png", [&](const RawRequest&) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return ok(png);
    });
    auto svc = NewMirrorService(q, lessons, chapters, images, attachments, tempDir(), true, clock,
                                {.runTime = std::chrono::seconds(1)});
    // Measures real time with the steady clock, as the fixture's own clock moves only when a test
    // advances it.
    auto started = std::chrono::steady_clock::now();
    auto result = svc.Mirror({}, "u1", remote.url(), token, 7);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_TRUE(is(result.error(), ErrMirrorRunOutOfTime)) << result.error().message();
    // The error matches two sentinels, the specific one above and the general one, so callers that
    // only know "unreachable" handle it too.
    EXPECT_TRUE(is(result.error(), ErrMirrorUnreachable));
    EXPECT_EQ(result.error().message(), "mirror source unreachable: the run's time ran out");
    // Lies between the deadline of 1 second and the answer after 3 seconds: a run that waited for
    // the image would take too long, while a slow machine still has 1.5 seconds to spare.
    EXPECT_LT(took, std::chrono::milliseconds(2500));
    EXPECT_THAT(localLessons(), IsEmpty());
}

// Fetched images wait on disk: twenty images of 10 MiB raise the process's
// peak memory by far less than their 200 MiB.
TEST_F(MirrorTest, FetchedImagesWaitOnDiskNotInMemory) {
    // Filled up to exactly the largest image size allowed, with a PNG signature in front so that
    // the format check accepts it.
    const std::string big = png + std::string(maxImageBytes - png.size(), 'p');
    std::string body;
    // Twenty different names, because one name repeated would be fetched once and prove nothing
    // about twenty images.
    for (int i = 0; i < 20; ++i) body += "![](/img/big" + std::to_string(i) + ".png) ";
    remote.set("/api/lessons/7/chapters", okJSON(json::array{chapterJSON(70, 7, "Big", body)}));
    remote.set("/api/lessons/7/attachments", okJSON(json::array{}));
    remote.setPrefix("/img/big", [&](const RawRequest&) { return ok(big); });

    // Starts after the large string and the answers were built, so their memory belongs to the
    // baseline.
    PeakMemory memory;
    if (!memory.start()) GTEST_SKIP() << "the peak memory cannot be measured here";
    auto result = mirror();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Images, 20);
    auto peakGrowthMiB = memory.growthMiB();
    // The fake instance answers from this same process and copies an image for each answer, so the
    // bound leaves room for several images in flight, yet stays far below all twenty together.
    EXPECT_LT(peakGrowthMiB, 80) << "peak grew by " << peakGrowthMiB << " MiB";
    EXPECT_THAT(spooled(), IsEmpty());
}

// What a killed run left is removed at start; the spool of a run still going
// (here or in another process on the same data directory) and other files stay.
TEST_F(MirrorTest, LeftoverSpoolsOfKilledRunsAreRemovedAndLiveOnesKept) {
    // No run has taken place in this test, so the folder may not exist yet.
    std::filesystem::create_directories(tempDir());
    pid_t child = ::fork();
    // The child leaves through _exit, which runs no destructors: its spool file stays on disk,
    // just as after a kill.
    if (child == 0) {  // a run that dies holding its spool
        auto spool = Spool::create(tempDir());
        if (spool) (void)spool->store([](int, const std::string&) { return platform::ok(); });
        ::_exit(spool ? 0 : 1);
    }
    int status = 0;
    // Waits until the child is really gone, since its file counts as a leftover only once nobody
    // holds it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::ofstream(tempDir() + "/tamsel-mirror-stray") << "from a run before";
    std::ofstream(tempDir() + "/notes.txt") << "not the mirror's";
    // Shares the beginning "tamsel-mirror" but lacks the dash after it, so a prefix check that is
    // too short would delete this file.
    std::ofstream(tempDir() + "/tamsel-mirrored") << "not the mirror's either";
    auto live = must(Spool::create(tempDir()));
    auto liveFile = must(live.store([](int, const std::string&) { return platform::ok(); }));
    // The dead child's file, the stray one, two that are not the mirror's and the live one.
    ASSERT_THAT(spooled(), SizeIs(5));

    // Removes the child's file and the stray one; the live spool has the same prefix but is still
    // held.
    EXPECT_EQ(must(service.RemoveLeftoverFiles()), 2);
    auto left = spooled();
    ASSERT_THAT(left, SizeIs(3));
    EXPECT_EQ(left[0], "notes.txt");
    // The prefix is 14 characters long, so putting it back before the rest gives the same name
    // only if the name began with it. The dash sorts before the 'e' of "tamsel-mirrored", which
    // puts the live file second.
    EXPECT_EQ(left[1], "tamsel-mirror-" + left[1].substr(14));  // the live one
    EXPECT_EQ(left[2], "tamsel-mirrored");
    EXPECT_TRUE(std::filesystem::exists(liveFile));
}

// At start, the image and attachment folders keep only files a row names:
// partial files nobody writes and files without a row (a process killed
// between writing a file and its row, or between a row's delete and its
// file's) go; a partial file a live writer holds stays.
TEST_F(MirrorTest, LeftoverFilesOfKilledWritesAreRemovedAtStart) {
    auto made = must(mirror());
    auto imageFiles = filesIn(imgDir());
    auto attachmentFiles = filesIn(attachmentDir());
    ASSERT_THAT(imageFiles, SizeIs(3));
    // Two leftovers in each folder and one more image below make the five that the child expects
    // to be removed.
    for (const auto& dir : {imgDir(), attachmentDir()}) {
        std::ofstream(dir + "/AAAAAAAAAAAAAAAAAAAAAA.png.partial") << "killed while writing";
        std::ofstream(dir + "/BBBBBBBBBBBBBBBBBBBBBB") << "no row";
    }
    std::ofstream(imgDir() + "/CCCCCCCCCCCCCCCCCCCCCC.png") << "no row either";
    const std::string held = attachmentDir() + "/DDDDDDDDDDDDDDDDDDDDDD.partial";
    std::ofstream(held) << "being written";
    int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The exclusive lock is what marks a partial file as being written; without it this file would
    // be removed like the other partial ones.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    pid_t child = ::fork();  // another process, which sees the lock
    // The child reports through its exit status, as a failed expectation recorded there would not
    // reach the parent's test result.
    if (child == 0) {
        auto removed = service.RemoveLeftoverFiles();
        ::_exit(removed && *removed == 5 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ::close(fd);
    EXPECT_EQ(filesIn(imgDir()), imageFiles);
    auto expected = attachmentFiles;
    expected.push_back("DDDDDDDDDDDDDDDDDDDDDD.partial");
    // The ids in the folder are random, so the appended name need not be the last; sorting brings
    // the list into the order of the folder listing.
    std::ranges::sort(expected);
    EXPECT_EQ(filesIn(attachmentDir()), expected);
    EXPECT_THAT(must(chapters.ListByLesson(made.LessonID)), SizeIs(3));
}

TEST_F(MirrorTest, PrivateAddressesAndPlainHttpAreRefusedUnlessAllowed) {
    // The false turns on both checks, the one on the address and the one on the scheme.
    auto guarded = NewMirrorService(q, lessons, chapters, images, attachments, tempDir(), false, clock);
    // With https the URL itself is valid, so the refusal has to come from the address check. No
    // TLS server is needed, as no connection is made.
    auto https = "https://127.0.0.1:" + std::to_string(remote.port());
    auto listed = guarded.ListRemote({}, https, token);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(is(listed.error(), ErrMirrorHostNotAllowed)) << listed.error().message();
    EXPECT_EQ(listed.error().message(), "mirror source host is not allowed");
    auto mirrored = guarded.Mirror({}, "u1", https, token, 7);
    ASSERT_FALSE(mirrored);
    EXPECT_TRUE(is(mirrored.error(), ErrMirrorHostNotAllowed));

    auto plain = guarded.ListRemote({}, remote.url(), token);
    ASSERT_FALSE(plain);
    // Plain HTTP already fails as an invalid URL, before any address is looked at.
    EXPECT_TRUE(is(plain.error(), ErrInvalidMirrorURL));
    // Covers all three calls above: not one of them reached the instance.
    EXPECT_THAT(remote.requests(), IsEmpty());
}

// --- The guarded client on its own ---

TEST(MirrorClient, TheAddressCheckRefusesEveryLocalClassUnlessPrivateIsAllowed) {
    const MirrorClient guarded(false, 16);
    const MirrorClient open(true, 16);
    // Addresses from each refused class. Mapped and translated forms are judged by the IPv4
    // address inside: in 64:ff9b::7f00:1 the last 32 bits are 7f00 0001, which is 127.0.0.1. A
    // text that is no address is refused too.
    for (const auto* ip :
         {"127.0.0.1", "127.255.255.254", "::1", "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "fc00::1",
          "fdff::1", "169.254.169.254", "fe80::1", "fe80::1%eth0", "224.0.0.251", "ff02::1", "ff12::1", "239.1.1.1",
          "ff05::2", "0.0.0.0", "::", "100.64.0.1", "100.127.255.255", "::ffff:10.0.0.1", "::ffff:127.0.0.1",
          // benchmarking and reserved (broadcast included)
          "198.18.0.1", "198.19.255.255", "240.0.0.1", "255.255.255.255", "::ffff:198.18.0.1",
          // NAT64 and IPv4-compatible forms carry the IPv4 address they reach
          "64:ff9b::7f00:1", "64:ff9b::10.0.0.1", "64:ff9b::192.168.1.1", "64:ff9b::a9fe:a9fe", "::127.0.0.1",
          "::10.1.2.3", "::172.16.0.1", "::169.254.169.254", "::100.64.0.1", "not-an-ip", ""}) {
        auto r = guarded.checkDial(ip, 443);
        ASSERT_FALSE(r) << ip;
        EXPECT_TRUE(is(r.error(), ErrMirrorHostNotAllowed)) << ip;
        // The same addresses all pass when private ones are allowed, so the refusals above come
        // from that setting alone.
        EXPECT_TRUE(open.checkDial(ip, 443)) << ip;
    }
    for (const auto* ip :
         {"93.184.216.34", "100.63.255.255", "100.128.0.0", "172.32.0.1", "172.15.255.255", "192.169.0.1", "8.8.8.8",
          "2001:db8::1", "2606:4700::1111", "::ffff:8.8.8.8", "198.17.255.255", "198.20.0.0", "223.255.255.255",
          "64:ff9b::8.8.8.8", "::8.8.8.8", "64:ff9b:1::a00:1"}) {
        EXPECT_TRUE(guarded.checkDial(ip, 443)) << ip;
    }
}

TEST(MirrorClient, NormalizesTheInstanceURL) {
    const MirrorClient guarded(false, 16);
    const MirrorClient open(true, 16);
    struct Case {
        std::string raw;
        std::string base;  // "" for ErrInvalidMirrorURL
        bool allowPrivate = false;
    };
    // The first case shows all the rules at once: blanks trimmed, scheme and host in lower case,
    // port and the path's case kept, trailing slashes, query and fragment dropped. Credentials in
    // the URL and schemes other than http and https are refused even when private addresses are
    // allowed.
    const std::vector<Case> cases = {
        {"  HTTPS://Example.ORG:8443/Sub/Path///?q=1#top  ", "https://example.org:8443/Sub/Path"},
        {"https://example.org/", "https://example.org"},
        {"https://example.org?", "https://example.org"},
        {"https://example.org", "https://example.org"},
        {"http://example.org", ""},
        {"http://example.org/x/", "http://example.org/x", true},
        {"https://user:pw@example.org", ""},
        {"https://user:pw@example.org", "", true},
        {"https:///just/a/path", ""},
        {"example.org", ""},
        {"ftp://example.org", "", true},
        {"https://exa mple.org", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto got = (c.allowPrivate ? open : guarded).NormalizeMirrorURL(c.raw);
        if (c.base.empty()) {
            // Stops on an unexpected success, since the next lines read an error that would not be
            // there.
            ASSERT_FALSE(got) << c.raw << " gave " << *got;
            EXPECT_TRUE(is(got.error(), ErrInvalidMirrorURL)) << c.raw;
            EXPECT_EQ(got.error().message(), "invalid mirror source URL");
        } else {
            // On a failure the error's text stands in for the URL, so the message shows why
            // normalizing failed.
            EXPECT_EQ(got.value_or(errorText(got)), c.base) << c.raw;
        }
    }
}

TEST(MirrorClient, FollowsThreeRedirectsOnTheSameHostWithTheTokenAndNoMore) {
    LoopbackServer server([](const RawRequest& r) {
        if (r.target.starts_with("/hop/")) {
            // Five characters are skipped for "/hop/". Each hop points to the next one, so this
            // chain has no end of its own.
            int n = std::stoi(r.target.substr(5));
            return httpResponse(302, "", {{"Location", "/hop/" + std::to_string(n + 1)}});
        }
        return httpResponse(302, "", {{"Location", "/hop/1"}});
    });
    const MirrorClient client(true, 16);
    // /start, /hop/1, /hop/2, /hop/3: three redirects followed, the fourth refused.
    auto res = client.get({}, server.url("/start"), "tok");
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrMirrorUnreachable));
    EXPECT_EQ(res.error().message(), "mirror source unreachable: too many redirects");
    auto seen = server.requests();
    // /start and three hops were asked for; the answer of /hop/3 points to /hop/4, which is not
    // requested.
    ASSERT_THAT(seen, SizeIs(4));
    for (const auto& r : seen) EXPECT_EQ(r.header("Authorization"), "Bearer tok") << r.target;

    // Exactly three redirects, with the codes 301, 307 and 308, end at a page, so the limit does
    // not cut off a chain of allowed length.
    LoopbackServer chain([&](const RawRequest& r) {
        if (r.target == "/1") return httpResponse(301, "", {{"Location", "/2"}});
        if (r.target == "/2") return httpResponse(307, "", {{"Location", "/3"}});
        if (r.target == "/3") return httpResponse(308, "", {{"Location", "/done"}});
        return httpResponse(200, "landed");
    });
    auto followed = client.get({}, chain.url("/1"), "tok");
    ASSERT_TRUE(followed) << followed.error().message();
    EXPECT_EQ(followed->body, "landed");
}

TEST(MirrorClient, RedirectsStayWithinTheFirstRequestsOrigin) {
    struct Case {
        std::string from, to;
        std::string refusal;  // "" when followed
    };
    // Scheme, host and port all have to match the first request. An upgrade from http to https
    // counts as another scheme and is refused as well.
    const std::vector<Case> cases = {
        {"https://a.example/x", "https://a.example/y", ""},
        {"https://a.example/x", "https://A.Example:443/y", ""},  // the default port, written out
        {"http://a.example:8080/x", "http://a.example:8080/y", ""},
        {"https://a.example/x", "http://a.example/y", "redirect to another scheme (http) refused"},
        {"https://a.example:8443/x", "http://a.example:8443/y", "redirect to another scheme (http) refused"},
        {"http://a.example/x", "https://a.example/y", "redirect to another scheme (https) refused"},
        {"https://a.example/x", "https://a.example:8443/y", "redirect to another host (a.example:8443) refused"},
        {"https://a.example/x", "https://b.example/y", "redirect to another host (b.example) refused"},
        {"https://a.example/x", "ftp://a.example/y", "redirect to another scheme (ftp) refused"},
    };
    for (const auto& c : cases) {
        // Holds the URLs requested so far; with one entry, the redirect under test is the first.
        const std::vector<std::string> via{c.from};
        auto r = MirrorClient::checkRedirect(c.to, via);
        EXPECT_EQ(errorText(r), c.refusal.empty() ? "<no error>" : c.refusal) << c.from << " -> " << c.to;
    }
    // Four entries are the first request and three redirects already followed, so one more is too
    // many even though it stays on the same host.
    const std::vector<std::string> four(4, "https://a.example/x");
    EXPECT_EQ(errorText(MirrorClient::checkRedirect("https://a.example/y", four)), "too many redirects");
}

TEST(MirrorClient, RefusesARedirectToAnotherHostOrPort) {
    LoopbackServer other([](const RawRequest&) { return httpResponse(200, "[]"); });
    auto otherHost = "127.0.0.1:" + std::to_string(other.port());
    LoopbackServer server([&](const RawRequest&) { return httpResponse(302, "", {{"Location", other.url("/x")}}); });
    const MirrorClient client(true, 16);
    auto res = client.getJSON<std::vector<Lesson>>({}, server.url("/api/lessons"), "tok");
    ASSERT_FALSE(res);
    EXPECT_TRUE(is(res.error(), ErrMirrorUnreachable));
    EXPECT_EQ(res.error().message(), "mirror source unreachable: redirect to another host (" + otherHost + ") refused");
    // The refusal comes before the request, so the token does not reach the other server.
    EXPECT_THAT(other.requests(), IsEmpty());
}

// An empty token leaves the header out altogether instead of sending "Bearer" with nothing after
// it.
TEST(MirrorClient, SendsNoAuthorizationWithoutAToken) {
    LoopbackServer server([](const RawRequest&) { return httpResponse(200, "[]"); });
    const MirrorClient client(true, 16);
    ASSERT_TRUE(client.getJSON<std::vector<Lesson>>({}, server.url("/api/lessons"), ""));
    ASSERT_THAT(server.requests(), SizeIs(1));
    EXPECT_FALSE(server.requests()[0].hasHeader("Authorization"));
}

TEST(MirrorClient, MapsStatusesAndTransportFailures) {
    std::map<std::string, std::string> answers = {
        {"/304", httpResponse(304, "")}, {"/500", httpResponse(500, "boom")},
        {"/401", httpResponse(401, "")}, {"/403", httpResponse(403, "")},
        {"/404", httpResponse(404, "")}, {"/302", httpResponse(302, "")},  // no Location: not followed
    };
    // at() throws for a path that is not in the table, so a mistyped path in this test does not
    // pass as an ordinary answer.
    LoopbackServer server([&](const RawRequest& r) { return answers.at(r.target); });
    const MirrorClient client(true, 16);
    auto text = [&](std::string_view path) { return errorText(client.get({}, server.url(path), "t")); };
    EXPECT_EQ(text("/304"), "unexpected response from mirror source: status 304");
    EXPECT_EQ(text("/500"), "unexpected response from mirror source: status 500");
    EXPECT_EQ(text("/302"), "unexpected response from mirror source: status 302");
    EXPECT_EQ(text("/401"), "mirror source rejected the token");
    EXPECT_EQ(text("/403"), "mirror source rejected the token");
    EXPECT_EQ(text("/404"), "not found on mirror source");
    // Not found has a sentinel of its own, since a run treats a missing image differently from
    // other failures.
    EXPECT_TRUE(is(client.get({}, server.url("/404"), "t").error(), ErrNotFoundOnMirror));

    auto closed = std::string("http://127.0.0.1:1/api/lessons");  // nothing listens on port 1
    auto down = client.get({}, closed, "t");
    ASSERT_FALSE(down);
    EXPECT_TRUE(is(down.error(), ErrMirrorUnreachable));
    EXPECT_THAT(down.error().message(), StartsWith("mirror source unreachable: "));
    EXPECT_THAT(down.error().message(), Not(HasSubstr("http://")));  // the URL stays out of the text

    std::stop_source stop;
    // Stopped before the request begins. The path would answer with status 500, so getting
    // "unreachable" instead shows that the stop took effect.
    stop.request_stop();
    auto cancelled = client.get(stop.get_token(), server.url("/500"), "t");
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(is(cancelled.error(), ErrMirrorUnreachable)) << cancelled.error().message();
}

TEST(MirrorClient, BoundsJSONAndImagesAtTenMebibytes) {
    const std::size_t max = 10 * 1024 * 1024;
    // Two brackets and max - 2 blanks make valid JSON, an empty list, of exactly the allowed size.
    // One more blank keeps it valid, so the larger answer can be refused only for its size.
    std::string exactJSON = "[" + std::string(max - 2, ' ') + "]";
    // The signature counts towards the size; the rest is filled with NUL bytes, as the format is
    // judged by the first bytes.
    std::string exactImage = png + std::string(max - png.size(), '\0');
    LoopbackServer server([&](const RawRequest& r) {
        if (r.target == "/json/exact") return httpResponse(200, exactJSON);
        if (r.target == "/json/over") return httpResponse(200, exactJSON + " ");
        if (r.target == "/img/exact.png") return httpResponse(200, exactImage);
        if (r.target == "/img/over.png") return httpResponse(200, exactImage + "x");
        if (r.target == "/img/jpeg.png") return httpResponse(200, jpeg);
        // Serves page.png: an HTML page under an image name, which has to be recognised by its
        // content.
        return httpResponse(200, "<!doctype html><html><body>hello</body></html>");
    });
    const MirrorClient client(true, 16);
    auto exact = client.getJSON<std::vector<Lesson>>({}, server.url("/json/exact"), "");
    EXPECT_EQ(errorText(exact), "<no error>");
    EXPECT_EQ(errorText(client.getJSON<std::vector<Lesson>>({}, server.url("/json/over"), "")),
              "unexpected response from mirror source: response too large");

    // Each image streams into a file of its own.
    const std::string dir = tamsel::testing::makeTempDir();
    int files = 0;
    // Opens the file itself and closes it after the call; the client only writes to the descriptor
    // it is given. The counter gives each fetch a new file, so the first one is always "0".
    auto fetch = [&](std::string_view name) -> Result<std::size_t> {
        auto path = dir + "/" + std::to_string(files++);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        auto got = client.fetchImage({}, server.url(), name, fd);
        ::close(fd);
        return got;
    };
    auto image = fetch("exact.png");
    ASSERT_TRUE(image) << image.error().message();
    EXPECT_EQ(*image, max);
    // The returned size and the file's size have to agree, which shows that all bytes reached the
    // disk.
    EXPECT_EQ(std::filesystem::file_size(dir + "/0"), max);
    EXPECT_EQ(errorText(fetch("over.png")),
              "unexpected response from mirror source: image over.png has an unsupported size");
    EXPECT_TRUE(fetch("jpeg.png"));  // the name's extension is not compared
    EXPECT_EQ(errorText(fetch("page.png")),
              "unexpected response from mirror source: image page.png is not a supported format");

    // A name is asked for only when it is an image file name, so that it
    // cannot change the path.
    const auto asked = server.requests().size();
    for (const auto* name : {"../api/lessons.png", "a/b.png", "a.png/..", "..", "%2e%2e.png", "a.png?x", "a.svg", ""})
        EXPECT_EQ(errorText(fetch(name)),
                  "unexpected response from mirror source: image " + std::string(name) + " is not a valid image name");
    EXPECT_EQ(server.requests().size(), asked);
    std::filesystem::remove_all(dir);
}

TEST(MirrorClient, SanitizingDropsTheRequestedURL) {
    // The URL contains an escaped quote, so the end of the quoted part is the first quote without
    // a backslash before it. Stopping at the escaped one would leave the rest of the URL in the
    // message.
    EXPECT_EQ(sanitizeURLError(platform::Error(R"(Get "http://h/a\"b?c=d": dial tcp 1.2.3.4:80: boom)")),
              "dial tcp 1.2.3.4:80: boom");
    // A text without the leading method and quoted URL comes back unchanged.
    EXPECT_EQ(sanitizeURLError(platform::Error("plain failure")), "plain failure");
}

TEST(RemoteRecords, DecodeLikeAGeneralJSONReader) {
    Lesson l;
    // Keys match whatever their case, so "TITLE" and "title" fill the same field one after the
    // other. A null leaves a field at its default, and unknown keys are passed over however deep
    // their values go.
    ASSERT_TRUE(decodeRemote(json::parse(R"({"ID":5,"TITLE":"Upper","title":"later","Prolog":null,)"
                                         R"("tags":["a",null],"unknown":{"deep":[1,2]},"chapterorder":[3,4]})"),
                             l));
    EXPECT_EQ(l.ID, 5);
    EXPECT_EQ(l.Title, "later");  // the last matching key wins
    EXPECT_EQ(l.Prolog, "");
    // A null inside the list does not vanish: it becomes an empty string, and the list keeps its
    // length.
    EXPECT_THAT(l.Tags, ElementsAre("a", ""));
    EXPECT_THAT(l.ChapterOrder, ElementsAre(3, 4));

    struct Case {
        std::string json;
        bool ok;
    };
    // A null is accepted for the list and for an entry, but a value of the wrong type is refused,
    // not converted. 9223372036854775808 is one more than the largest 64-bit signed integer, so it
    // is refused instead of wrapping to a negative id.
    const std::vector<Case> lessons = {
        {"null", true},
        {"[]", true},
        {R"([null,{"id":1}])", true},
        {R"([{"createdAt":"2024-01-01T00:00:00+02:00"}])", true},
        {R"({"id":1})", false},
        {R"([{"id":"1"}])", false},
        {R"([{"id":1.5}])", false},
        {R"([{"id":9223372036854775808}])", false},
        {R"([{"isPublic":"true"}])", false},
        {R"([{"tags":"a"}])", false},
        {R"([{"chapterOrder":[1,"2"]}])", false},
        {R"([{"createdAt":"yesterday"}])", false},
        {R"([{"lastEditedAt":12}])", false},
        {"[1]", false},
    };
    for (const auto& c : lessons) {
        // A new vector for each case, so that entries decoded earlier cannot influence the next
        // one.
        std::vector<Lesson> out;
        EXPECT_EQ(decodeRemote(json::parse(c.json), out), c.ok) << c.json;
    }
    std::vector<Attachment> atts;
    ASSERT_TRUE(decodeRemote(json::parse(R"([{"id":"x","Filename":"f.txt","path":"/p","sizeBytes":3}])"), atts));
    EXPECT_EQ(atts[0].Filename, "f.txt");
    // Attachment ids are strings, unlike the numeric ids of lessons and chapters, so a number is
    // refused here and a string in the chapter below.
    EXPECT_FALSE(decodeRemote(json::parse(R"([{"id":7}])"), atts));
    std::vector<Chapter> chs;
    EXPECT_FALSE(decodeRemote(json::parse(R"([{"lessonId":"7"}])"), chs));
}

}  // namespace
}  // namespace tamsel::services
