/*
 * Sends attachment requests for upload, list, download and delete through the fixture and checks
 * status, JSON, headers, log lines and the files on disk. The class builds the paths and multipart
 * requests that the tests share. A test first creates its lessons and then uploads, since later
 * requests need the id that the upload answers. Requests through admin act as admin-1, while those
 * through call are anonymous unless headers are handed in, and comparing the two shows what
 * depends on the caller.
 */
#include "api_fixture.hpp"

namespace tamsel::testing {
namespace {

class AttachmentsTest : public APITest {
protected:
    static std::string path(std::int64_t lessonId, std::string_view rest = "") {
        return "/api/lessons/" + std::to_string(lessonId) + "/attachments" + std::string(rest);
    }
    // The Content-Type has to come from the same MultipartBody as the bytes, because it names the
    // boundary that separates the parts. Handing in another type is how a test sends a body that
    // isn't multipart.
    Answer upload(std::int64_t lessonId, const MultipartBody& m) {
        auto headers = bearer();
        headers.emplace_back("Content-Type", m.contentType);
        return call("POST", path(lessonId), m.body, headers);
    }
    // The status check is an EXPECT, so a refused upload doesn't end the test here; at("id") then
    // throws if the answer has no id.
    std::string uploaded(std::int64_t lessonId, std::string_view name, std::string_view content) {
        auto a = upload(lessonId, multipartFile("file", name, content));
        EXPECT_EQ(a.status, 201) << a.body;
        return std::string(a.json().at("id").as_string());
    }
};

TEST_F(AttachmentsTest, UploadAnswersTheAttachmentWithItsBrowserPath) {
    auto l = lesson("L", false, false);
    // The directory part of the sent name is dropped, leaving Guide.pdf. The content is 13 bytes,
    // 8 for %PDF-1.4, one space and 4 for tiny, which is the size expected below.
    auto a = upload(l.ID, multipartFile("file", "../notes/Guide.pdf", "%PDF-1.4 tiny"));
    ASSERT_EQ(a.status, 201) << a.body;
    auto v = a.json();
    std::string id(v.at("id").as_string());
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(v.at("filename"), "Guide.pdf");
    EXPECT_EQ(v.at("sizeBytes").as_int64(), 13);
    EXPECT_EQ(v.at("uploadedBy"), "admin-1");
    EXPECT_EQ(text(v.at("path")), "/lessons/" + std::to_string(l.ID) + "/attachments/" + id);
}

TEST_F(AttachmentsTest, UploadTakesExactlyTheMaximumAndRefusesOneByteMore) {
    auto l = lesson("L", false, false);
    EXPECT_EQ(upload(l.ID, multipartFile("file", "max.bin", std::string(testAttachmentMax, 'a'))).status, 201);
    auto over = upload(l.ID, multipartFile("file", "over.bin", std::string(testAttachmentMax + 1, 'a')));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body,
              R"({"code":"attachment-too-large","detail":"the file exceeds the server's attachment size limit",)"
              R"("status":413,"title":"Payload too large"})"
              "\n");
    // 2 MiB is far past the limit, yet it has to give the same code as one byte too many, not a
    // general error about the request.
    auto huge = upload(l.ID, multipartFile("file", "huge.bin", std::string(2u << 20, 'a')));
    EXPECT_EQ(huge.status, 413);
    EXPECT_EQ(code(huge), "attachment-too-large");
    // Only max.bin is listed, so the two refused uploads left no entry behind.
    EXPECT_EQ(admin("GET", path(l.ID)).json().as_array().size(), 1u);
}

TEST_F(AttachmentsTest, UploadRefusals) {
    auto l = lesson("L", false, false);
    struct Case {
        MultipartBody body;
        std::string detail;
    };
    // An empty file and a missing form field are told apart, and a body that isn't multipart gets
    // a third message. The status is 400 in these cases.
    for (const auto& c : std::vector<Case>{
             {multipartFile("file", "empty.txt", ""), "the file is empty"},
             {multipartFile("document", "a.txt", "x"), "missing file"},
             {{"application/json", R"({"file":"x"})"}, "malformed multipart upload"},
         }) {
        auto a = upload(l.ID, c.body);
        EXPECT_EQ(a.status, 400) << c.detail;
        EXPECT_EQ(text(a.json().at("detail")), c.detail);
    }
    EXPECT_EQ(code(upload(l.ID + 50, multipartFile("file", "a.txt", "x"))), "not-found");
    // Neither a token nor a multipart Content-Type is sent. The answer is 401 and not the 400 for
    // a malformed upload, so the missing token is what decides.
    EXPECT_EQ(call("POST", path(l.ID), multipartFile("file", "a.txt", "x").body).status, 401);
    EXPECT_EQ(admin("GET", path(l.ID)).body, "[]\n");
}

TEST_F(AttachmentsTest, ListIsAsVisibleAsTheLessonAndOrderedByNameIgnoringCase) {
    auto l = lesson("L", true, false);
    uploaded(l.ID, "Beta.txt", "b");
    uploaded(l.ID, "alpha.txt", "a");
    EXPECT_EQ(code(call("GET", path(l.ID))), "not-found");
    auto list = admin("GET", path(l.ID));
    ASSERT_EQ(list.status, 200);
    // Upload order and plain byte order would both put Beta.txt first, as B sorts before a in
    // ASCII. Only a comparison that ignores case gives this result.
    EXPECT_EQ(column(list, "filename"), (std::vector<std::string>{"alpha.txt", "Beta.txt"}));
}

TEST_F(AttachmentsTest, DownloadServesTheBytesWithRangesToAnyoneWhoMaySeeTheLesson) {
    auto open = lesson("open", true, true);
    auto draft = lesson("draft", false, false);
    auto id = uploaded(open.ID, "notes.txt", "hello world");
    auto hiddenId = uploaded(draft.ID, "secret.txt", "secret");

    auto a = call("GET", path(open.ID, "/" + id));
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello world");
    EXPECT_EQ(a.header("Content-Type"), "application/octet-stream");
    EXPECT_TRUE(a.header("Content-Disposition").starts_with("attachment")) << a.header("Content-Disposition");
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");

    // Both ends of a byte range are inclusive, so 0-0 asks for one byte and is answered with 206
    // and the h of hello.
    auto first = call("GET", path(open.ID, "/" + id), "", {{"Range", "bytes=0-0"}});
    EXPECT_EQ(first.status, 206);
    EXPECT_EQ(first.body, "h");

    EXPECT_EQ(code(call("GET", path(draft.ID, "/" + hiddenId))), "not-found");
    EXPECT_EQ(admin("GET", path(draft.ID, "/" + hiddenId)).body, "secret");
    // The admin may see both lessons, so this refusal comes from the attachment belonging to the
    // other lesson, not from visibility.
    EXPECT_EQ(code(admin("GET", path(draft.ID, "/" + id))), "not-found");
}

TEST_F(AttachmentsTest, DownloadNamesTheCallerInTheAuditLine) {
    auto l = lesson("L", true, true);
    auto id = uploaded(l.ID, "a.txt", "a");
    // Capturing starts after the upload, so the two lines counted below belong to the two
    // downloads, in the order they were made.
    platform::log::Capture cap;
    admin("GET", path(l.ID, "/" + id));
    call("GET", path(l.ID, "/" + id));
    auto lines = logLines(cap);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"("actor":"admin-1")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("actor":"")"), std::string::npos) << lines[1];
}

TEST_F(AttachmentsTest, DeleteAnswers204OnceAnd404AfterAndForAnotherLesson) {
    auto l = lesson("L", false, false);
    auto other = lesson("O", false, false);
    auto id = uploaded(l.ID, "a.txt", "a");
    EXPECT_EQ(call("DELETE", path(l.ID, "/" + id)).status, 401);
    // The attempt through the wrong lesson comes before the real delete. The 204 that follows
    // shows that it left the attachment in place.
    EXPECT_EQ(code(admin("DELETE", path(other.ID, "/" + id))), "not-found");
    EXPECT_EQ(admin("DELETE", path(l.ID, "/" + id)).status, 204);
    EXPECT_EQ(code(admin("DELETE", path(l.ID, "/" + id))), "not-found");
    // The stored file is named by the bare attachment id and must go together with the record.
    EXPECT_FALSE(std::filesystem::exists(attDir + "/" + id));
}

}  // namespace
}  // namespace tamsel::testing
