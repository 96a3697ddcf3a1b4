/*
 * Follows an attachment from the client's file name to the download: cleaning the name, choosing
 * the Content-Disposition form, storing the bytes under an ID, then opening, serving and deleting
 * them. The first two tests run plain functions over tables. The others share a fixture with one
 * lesson and an upload helper, and compare the returned attachment, the files in attachmentDir()
 * and the captured log lines, which have to agree. A log capture starts only after the setup, so
 * that setup calls do not show up in the expected lines.
 */
#include <fstream>
#include <sstream>

#include "fixture.hpp"
#include "services/attachment_name.hpp"

namespace tamsel::services::testing {
namespace {

TEST(AttachmentFilename, SanitisesToASafeDisplayName) {
    // λ takes two bytes in UTF-8, so 300 of them are 600 bytes. The limit of 255 falls inside the
    // 128th letter, which is dropped whole: 127 letters, or 254 bytes, remain.
    std::string greek300;
    for (int i = 0; i < 300; ++i) greek300 += "λ";
    std::string greek127;
    for (int i = 0; i < 127; ++i) greek127 += "λ";
    std::string a254(254, 'a');

    struct Case {
        const char* name;
        std::string in, want;
    };
    // Both slash and backslash separate directories, and a name with nothing usable left becomes
    // "attachment". The C1 row is split into several literals because a hex escape swallows every
    // hex digit after it, so \x85 followed directly by b would be one escape. The last row shows
    // that trimming comes before the cut: 254 letters and a space fill the 255 bytes, λ falls
    // away, and the space now at the end stays.
    const Case cases[] = {
        {"windows path", "C:\\Users\\ann\\report.pdf", "report.pdf"},
        {"unix path", "../../etc/passwd", "passwd"},
        {"trailing slash", "dir/", "attachment"},
        {"spaces only", "   ", "attachment"},
        {"dot", ".", "attachment"},
        {"dot dot", "..", "attachment"},
        {"empty", "", "attachment"},
        {"three dots stay", "...", "..."},
        {"tab and line break close up", "a\tb\nc.txt", "abc.txt"},
        {"C1 controls, replacement character and invalid bytes dropped",
         "a\xC2\x85"
         "b\xEF\xBF\xBD"
         "c\xFF\xC3.txt",
         "abc.txt"},
        {"unicode white space trimmed, inner spaces kept", "\xE3\x80\x80 my file.txt\xC2\xA0", "my file.txt"},
        {"quotes and non-Latin letters kept", "\"Отчёт\" 'v2'.doc", "\"Отчёт\" 'v2'.doc"},
        {"cut on a character boundary", greek300, greek127},
        {"255 bytes is the most", std::string(255, 'a'), std::string(255, 'a')},
        {"256 bytes lose one", std::string(256, 'a'), std::string(255, 'a')},
        {"trailing space exposed by the cut stays", a254 + " " + "λ", a254 + " "},
    };
    for (const auto& c : cases) EXPECT_EQ(SanitizeAttachmentFilename(c.in), c.want) << c.name;
}

TEST(AttachmentFilename, DispositionTakesTheBareQuotedOrExtendedForm) {
    struct Case {
        std::string name, want;
    };
    // A plain token goes in bare, a blank or quote calls for the quoted form with backslash
    // escapes, and non-ASCII text for filename*= with percent-encoded UTF-8. The apostrophe is
    // encoded there too, since that form uses it to set off the charset.
    const Case cases[] = {
        {"slides.v2.pdf", "attachment; filename=slides.v2.pdf"},
        {"my notes.txt", "attachment; filename=\"my notes.txt\""},
        {"say \"hi\"\\.txt", "attachment; filename=\"say \\\"hi\\\"\\\\.txt\""},
        {"Übung 1.pdf", "attachment; filename*=utf-8''%C3%9Cbung%201.pdf"},
        {"naïve's*%.txt", "attachment; filename*=utf-8''na%C3%AFve%27s%2A%25.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(attachmentDisposition(c.name), c.want) << c.name;
}

class AttachmentServiceTest : public ServiceTest {
protected:
    void SetUp() override { lesson = lessons.Create("u1", "Course", "")->ID; }
    // A lessonID of 0 means the fixture's own lesson; pass another id to aim elsewhere, including
    // at a lesson that does not exist.
    platform::Result<Attachment> upload(std::string_view name, const std::string& bytes, std::int64_t lessonID = 0) {
        std::istringstream in(bytes);
        return attachments.Upload(lessonID ? lessonID : lesson, "u1", name, in);
    }
    std::int64_t lesson = 0;
};

TEST_F(AttachmentServiceTest, LimitIsInclusiveAndRefusalsLeaveNoFile) {
    auto exact = upload("a.bin", std::string(testAttachmentLimit, 'x'));
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->SizeBytes, testAttachmentLimit);
    EXPECT_TRUE(is(upload("b.bin", std::string(testAttachmentLimit + 1, 'x')).error(), ErrAttachmentTooLarge));
    EXPECT_TRUE(is(upload("c.bin", std::string(10 * testAttachmentLimit, 'x')).error(), ErrAttachmentTooLarge));
    EXPECT_TRUE(is(upload("d.bin", "").error(), ErrInvalidAttachment));
    // Four bytes are well formed and not empty, so this refusal comes from the missing lesson
    // alone.
    auto orphan = upload("e.bin", "data", 987654);
    ASSERT_FALSE(orphan);
    EXPECT_TRUE(is(orphan.error(), ErrNotFound)) << orphan.error().message();
    // Four refused uploads later, the one accepted file is still the only one in the directory: a
    // refusal must not leave partial bytes behind.
    EXPECT_EQ(filesIn(attachmentDir()), std::vector<std::string>{exact->ID});
}

TEST_F(AttachmentServiceTest, UploadStoresBytesUnderARandomNameAndLogs) {
    platform::log::Capture cap;
    auto a = upload("dir\\My Notes.txt", "hello");
    ASSERT_TRUE(a) << a.error().message();
    // The same length as randomID(16) gives, and unrelated to the file name.
    EXPECT_EQ(a->ID.size(), 22u);
    EXPECT_EQ(a->Filename, "My Notes.txt");
    EXPECT_EQ(a->UploadedAt, *now);
    EXPECT_EQ(a->Path(), "/lessons/" + std::to_string(lesson) + "/attachments/" + a->ID);
    // The file on disk is found by ID; the client's name lives only in the attachment's data.
    std::ifstream in(attachmentDir() + "/" + a->ID, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");
    EXPECT_EQ(linesWithoutTime(cap),
              std::vector<std::string>{R"({"level":"INFO","msg":"attachment uploaded","attachment_id":")" + a->ID +
                                       R"(","filename":"My Notes.txt","lesson_id":)" + std::to_string(lesson) +
                                       R"(,"lesson_title":"Course","actor":"u1","actor_name":"Ann","bytes":5})"});
}

TEST_F(AttachmentServiceTest, OpenFindsOnlyTheLessonsOwnAttachmentAndLogsTheReader) {
    auto a = upload("notes.txt", "hello");
    ASSERT_TRUE(a);
    auto other = lessons.Create("u1", "Other", "")->ID;
    // The attachment exists, but asked for through another lesson it is reported like one that
    // does not. An ID with a path in front is no match either.
    EXPECT_TRUE(is(attachments.Open(other, a->ID, "").error(), ErrNotFound));
    EXPECT_TRUE(is(attachments.Open(lesson, "../" + a->ID, "").error(), ErrNotFound));

    platform::log::Capture cap;
    auto opened = attachments.Open(lesson, a->ID, "");
    ASSERT_TRUE(opened) << opened.error().message();
    char buf[16] = {};
    // The buffer is larger than the file, so a count of 5 shows that the descriptor starts at the
    // first byte and holds nothing more.
    EXPECT_EQ(::read(opened->file->fd, buf, sizeof buf), 5);
    EXPECT_EQ(opened->attachment.Filename, "notes.txt");
    EXPECT_EQ(linesWithoutTime(cap),
              std::vector<std::string>{R"({"level":"INFO","msg":"attachment downloaded","attachment_id":")" + a->ID +
                                       R"(","filename":"notes.txt","lesson_id":)" + std::to_string(lesson) +
                                       R"(,"lesson_title":"Course","actor":"","actor_name":""})"});

    // With the row still present and its file gone, the error names the file by ID. Only the
    // prefix is compared, leaving the text after the colon open.
    std::filesystem::remove(attachmentDir() + "/" + a->ID);
    auto gone = attachments.Open(lesson, a->ID, "u1");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().message().starts_with("open attachment file \"" + a->ID + "\": "))
        << gone.error().message();
}

TEST_F(AttachmentServiceTest, DeleteRemovesRowThenFileAndToleratesAMissingFile) {
    auto a = upload("a.txt", "1");
    auto b = upload("b.txt", "2");
    ASSERT_TRUE(a && b);
    auto other = lessons.Create("u1", "Other", "")->ID;
    EXPECT_TRUE(is(attachments.Delete(other, a->ID, "u1").error(), ErrNotFound));
    // Takes b's file away beforehand, so its Delete below finds only the row and must still
    // succeed and log.
    std::filesystem::remove(attachmentDir() + "/" + b->ID);

    platform::log::Capture cap;
    ASSERT_TRUE(attachments.Delete(lesson, a->ID, "u1"));
    ASSERT_TRUE(attachments.Delete(lesson, b->ID, "u1"));
    EXPECT_TRUE(filesIn(attachmentDir()).empty());
    EXPECT_TRUE(attachments.List(lesson)->empty());
    auto lines = linesWithoutTime(cap);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], R"({"level":"INFO","msg":"attachment deleted","attachment_id":")" + b->ID +
                            R"(","filename":"b.txt","lesson_id":)" + std::to_string(lesson) +
                            R"(,"lesson_title":"Course","actor":"u1","actor_name":"Ann"})");
}

TEST_F(AttachmentServiceTest, ServeAnswersRangesAndConditionsAsAnOpaqueDownload) {
    auto a = upload("Übung.txt", "0123456789");
    ASSERT_TRUE(a);
    // Opens the attachment anew for each request, which also writes one download line each time.
    // The text/html set beforehand shows that ServeAttachment replaces a content type already
    // there.
    auto serve = [&](std::string_view header, std::string_view value) {
        auto opened = attachments.Open(lesson, a->ID, "u1");
        EXPECT_TRUE(opened);
        platform::http::Request req;
        req.method = "GET";
        req.headers.set(header, value);
        platform::http::Response res;
        res.headers.set("Content-Type", "text/html");
        ServeAttachment(req, res, opened->file, opened->attachment);
        return res;
    };

    platform::log::Capture cap;
    // Both ends of a byte range are included, so 2-4 is three of the ten bytes.
    auto ranged = serve("Range", "bytes=2-4");
    EXPECT_EQ(ranged.status, 206);
    EXPECT_EQ(ranged.headers.value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(ranged.headers.value("Content-Disposition"), "attachment; filename*=utf-8''%C3%9Cbung.txt");
    EXPECT_EQ(ranged.headers.value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(ranged.headers.value("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(ranged.headers.value("Last-Modified"), "Wed, 01 May 2024 09:30:00 GMT");
    EXPECT_EQ(ranged.bodySize(), 3);

    // Sending back the very date given as Last-Modified means nothing is newer, so the answer is
    // 304 without a body.
    auto unchanged = serve("If-Modified-Since", "Wed, 01 May 2024 09:30:00 GMT");
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.bodySize(), 0);
    EXPECT_EQ(cap.lines().size(), 2u) << "each download is logged, answered with a body or not";
}

}  // namespace
}  // namespace tamsel::services::testing
