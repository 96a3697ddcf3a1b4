/*
 * Checks how images are recognised, how their links are found in a chapter body, and how they are
 * stored and cleaned up. The plain tests call sniffImage, imageRefs and orphanedLongEnough
 * directly and need no database. The ImageServiceTest ones go through ImageService with a real
 * directory and a clock moved by hand. A successful upload leaves both a row and a file, so they
 * check that the two appear and vanish together.
 */
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>

#include "fixture.hpp"
#include "services/image_refs.hpp"
#include "services/image_types.hpp"

namespace tamsel::services::testing {
namespace {

const std::string png = "\x89PNG\r\n\x1A\n";

// The umask can only be read by setting a new one, so this sets 0 and puts the old value back. No
// other thread may create files in between.
mode_t currentUmask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

// Keeps the permission bits and drops the file type: 0100644 becomes 0644. If stat fails, the
// zero-initialised struct gives 0.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

TEST(ImageSniffing, AcceptsTheFourTypesBySignatureOnly) {
    struct Case {
        const char* name;
        std::string data;
        const char* ext;  // nullptr: refused
    };
    // Data holding zero bytes gets an explicit length, since the const char* constructor would
    // stop at the first zero. The avif literal is split because \x1C followed directly by f would
    // be read as one longer hex escape. The last two rows are near misses: a signature shifted by
    // one byte, and 7 of the 8 PNG bytes.
    const Case cases[] = {
        {"png", png + "rest", ".png"},
        {"jpeg", "\xFF\xD8\xFF\xE0", ".jpg"},
        {"gif87a", "GIF87a", ".gif"},
        {"gif89a", "GIF89a...", ".gif"},
        {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), ".webp"},
        {"riff without webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), nullptr},
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", nullptr},
        {"bmp", std::string("BM\x36\0\0\0", 6), nullptr},
        {"avif",
         std::string("\0\0\0\x1C"
                     "ftypavif",
                     12),
         nullptr},
        {"png signature not at the start", " " + png, nullptr},
        {"truncated png", png.substr(0, 7), nullptr},
    };
    for (const auto& c : cases) {
        auto t = sniffImage(c.data);
        if (c.ext == nullptr) {
            EXPECT_FALSE(t) << c.name;
        } else {
            ASSERT_TRUE(t) << c.name;
            EXPECT_EQ(t->extension, c.ext) << c.name;
        }
    }
}

TEST(ImageRefs, ListsLinkedNamesOnceInFirstSeenOrder) {
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> want;
    };
    // /img/pic.pngxyz gives pic.png because a name ends with its extension, whatever follows.
    // /img/a.b.png gives nothing, as a dot may only start the extension. In /img//img/ok.gif the
    // first prefix is followed by a slash and fails, and the scan must still catch the second.
    const Case cases[] = {
        {"repeat and second image", "![](/img/aa.png) x ![](/img/b_-9.gif) ![](/img/aa.png)", {"aa.png", "b_-9.gif"}},
        {"jpeg extension, inner dot, upper-case extension",
         "/img/a.jpeg /img/a.b.png /img/A.PNG /img/.png /img/x.Jpg",
         {}},
        {"absolute url and longer path",
         "https://h.example/x/img/abc.webp and /assets/img/d.jpg",
         {"abc.webp", "d.jpg"}},
        {"extension followed by more name characters", "/img/pic.pngxyz", {"pic.png"}},
        {"restart after a failed prefix", "/img//img/ok.gif", {"ok.gif"}},
        {"no links", "plain text", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(imageRefs(c.body), c.want) << c.name;
}

TEST(ImageRefs, ScansAHugeBodyWithoutRecursion) {
    // The first name holds 8,388,608 letters, so a matcher that recursed for each character would
    // run out of stack. The short name after it shows that the scan went on.
    std::string body(8 * 1024 * 1024, 'a');
    body.insert(0, "/img/");
    body += ".png /img/end.gif";
    auto refs = imageRefs(body);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[1], "end.gif");
}

// 200,000 distinct names, each linked twice: every name once, in order, and
// well within the watchdog (a look-up per name in the names found so far
// takes half a minute here; a linear scan a fraction of a second, sanitizers
// included).
TEST(ImageRefs, ListsTwoHundredThousandNamesInLinearTime) {
    constexpr int count = 200'000;
    std::string body;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < count; ++i) body += "![](/img/n" + std::to_string(i) + ".png) ";
    // The scan runs in its own thread so that the wait can time out. If it does, the future's
    // destructor still blocks until the scan ends, so body, declared earlier, outlives it.
    auto scan = std::async(std::launch::async, [&] { return imageRefs(body); });
    ASSERT_EQ(scan.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "imageRefs took over 10 s";
    auto refs = scan.get();
    ASSERT_EQ(refs.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(refs.front(), "n0.png");
    EXPECT_EQ(refs[12'345], "n12345.png");
    EXPECT_EQ(refs.back(), "n199999.png");
}

// Gives each test one lesson with one chapter, "C1", to upload images to.
class ImageServiceTest : public ServiceTest {
protected:
    void SetUp() override {
        lesson = lessonWithChapters("L", 1, &chapterIDs);
        chapter = chapterIDs[0];
    }
    Lesson lesson;
    std::vector<std::int64_t> chapterIDs;
    std::int64_t chapter = 0;
};

TEST_F(ImageServiceTest, SizeBoundsAreOneByteToTenMebibytes) {
    // The signature counts towards the limit, so the filler is the maximum less its 8 bytes.
    std::string largest = png + std::string(maxImageBytes - png.size(), 'x');
    auto stored = images.Upload(chapter, "u1", largest);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_TRUE(is(images.Upload(chapter, "u1", largest + "x").error(), ErrInvalidImage));
    EXPECT_TRUE(is(images.Upload(chapter, "u1", "").error(), ErrInvalidImage));
    // A single byte is within the bounds but matches no signature.
    EXPECT_TRUE(is(images.Upload(chapter, "u1", "\xFF").error(), ErrInvalidImage));
    EXPECT_TRUE(images.Upload(chapter, "u1", "\xFF\xD8\xFF"));
    EXPECT_EQ(filesIn(imgDir()).size(), 2u);
}

TEST_F(ImageServiceTest, UploadStoresTheFileUnderARandomNameAndLogs) {
    ASSERT_TRUE(users.Upsert("u2", "bob@example.com", "Bob"));
    platform::log::Capture cap;
    auto img = images.Upload(chapter, "u2", "\xFF\xD8\xFF\xE0 jpeg");
    ASSERT_TRUE(img) << img.error().message();
    ASSERT_EQ(img->ID.size(), 22u + 4u);
    EXPECT_TRUE(img->ID.ends_with(".jpg"));
    // The first character outside the listed set is the dot at index 22, so the whole random part
    // uses only characters that need no escaping in a URL.
    EXPECT_EQ(img->ID.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), 22u);
    EXPECT_EQ(img->Path(), "/img/" + img->ID);
    EXPECT_EQ(img->ChapterID, chapter);
    EXPECT_EQ(img->UploadedAt, *now);

    const std::string path = imgDir() + "/" + img->ID;
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xFF\xD8\xFF\xE0 jpeg");
    // The umask is taken off the expected mode so the test passes under any setting: with 027 the
    // file gets 0640 and the directory 0750.
    EXPECT_EQ(modeOf(path), 0644 & ~currentUmask());
    EXPECT_EQ(modeOf(imgDir()), 0755 & ~currentUmask());
    EXPECT_EQ(linesWithoutTime(cap),
              std::vector<std::string>{R"({"level":"INFO","msg":"image uploaded","image_id":")" + img->ID +
                                       R"(","chapter_id":)" + std::to_string(chapter) +
                                       R"(,"chapter_title":"C1","actor":"u2","actor_name":"Bob","bytes":9})"});
}

// Both uploads carry a valid signature and fail only on the database row, first for an unknown
// chapter, then for an unknown user.
TEST_F(ImageServiceTest, ARefusedRowLeavesNoFile) {
    auto img = images.Upload(987654, "u1", png);
    ASSERT_FALSE(img);
    EXPECT_TRUE(is(img.error(), ErrNotFound)) << img.error().message();
    auto actor = images.Upload(chapter, "nobody", png);
    ASSERT_FALSE(actor);
    EXPECT_TRUE(actor.error().message().starts_with("create image record: ")) << actor.error().message();
    EXPECT_TRUE(filesIn(imgDir()).empty());
}

TEST_F(ImageServiceTest, CleanupKeepsNamesThatOccurAnywhereAndDeletesTheRest) {
    auto linked = images.Upload(chapter, "u1", png);
    auto mentioned = images.Upload(chapter, "u1", png);
    auto orphan = images.Upload(chapter, "u1", png);
    auto orphanWithoutFile = images.Upload(chapter, "u1", png);
    ASSERT_TRUE(linked && mentioned && orphan && orphanWithoutFile);
    // Leaves a row without a file; the clean-up must still delete and log it.
    std::filesystem::remove(imgDir() + "/" + orphanWithoutFile->ID);

    advance(std::chrono::hours(25));
    platform::log::Capture cap;
    std::string body = "![](" + linked->Path() + ") and the name " + mentioned->ID + " as text";
    // The images are 25 hours old and the empty previous body has left them unnamed for as long,
    // so the grace of a day is over. Only the new body can save them, and a bare mention of the
    // name does so as well as a link.
    ASSERT_TRUE(images.CleanupOrphaned(chapter, {.text = "", .since = *now - std::chrono::hours(25)}, body));

    std::vector<std::string> wantFiles{linked->ID, mentioned->ID};
    std::ranges::sort(wantFiles);
    EXPECT_EQ(filesIn(imgDir()), wantFiles);
    auto rows = q.ListImagesByChapter(chapter);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 2u);

    auto lines = linesWithoutTime(cap);
    ASSERT_EQ(lines.size(), 2u);
    std::vector<std::string> want;
    for (const auto& img : {*orphan, *orphanWithoutFile})
        want.push_back(R"({"level":"INFO","msg":"orphaned image deleted","image_id":")" + img.ID +
                       R"(","chapter_id":)" + std::to_string(chapter) + R"(,"chapter_title":"C1"})");
    // Image names are random, so both lists are sorted before comparing.
    std::ranges::sort(lines);
    std::ranges::sort(want);
    EXPECT_EQ(lines, want);
}

TEST(OrphanGrace, AnImageGoesOnlyOnceItWasUnnamedForLongerThanADay) {
    const auto now = at("2024-05-10T12:00:00Z");
    const auto day = std::chrono::hours(24);
    struct Case {
        const char* name;
        std::string previousBody;
        platform::Instant previousSince, uploadedAt;
        bool gone;
    };
    // Both the time since the previous body was saved and the age of the upload must exceed a day,
    // and a previous body that still names the image keeps it. The limit is strict: exactly 24
    // hours is kept, 24 hours and one second is gone.
    const Case cases[] = {
        {"cut by this save (undo may bring it back)", "![](/img/a.png)", now - 3 * day, now - 3 * day, false},
        {"unnamed since a save an hour ago", "text", now - std::chrono::hours(1), now - 3 * day, false},
        {"uploaded an hour ago, never named", "text", now - 3 * day, now - std::chrono::hours(1), false},
        {"unnamed for exactly a day", "text", now - day, now - day, false},
        {"unnamed for more than a day", "text", now - day - std::chrono::seconds(1), now - 3 * day, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orphanedLongEnough("a.png", c.uploadedAt, {.text = c.previousBody, .since = c.previousSince}, now),
                  c.gone)
            << c.name;
}

}  // namespace
}  // namespace tamsel::services::testing
