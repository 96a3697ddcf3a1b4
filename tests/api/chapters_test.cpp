/*
 * Sends chapter requests through the API: list, create, read, update, delete, move to another
 * lesson and image upload. The reading order is kept on the lesson as chapterOrder, so tests that
 * add, delete or move a chapter read the lesson again to see that both agree. A chapter is
 * addressed through its lesson, and the wrong lesson in the path answers not-found. One test runs
 * a second writer in the middle of a move through a hook in the chapter store.
 */
#include <thread>

#include "api_fixture.hpp"

namespace tamsel::testing {
namespace {

// Content sniffing looks at the signature only.
const std::string tinyPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "image data";

class ChaptersTest : public APITest {
protected:
    static std::string path(std::int64_t lessonId, std::string_view rest = "") {
        return "/api/lessons/" + std::to_string(lessonId) + "/chapters" + std::string(rest);
    }
    // Builds on the overload above, so path(3, 7, "/images") gives
    // /api/lessons/3/chapters/7/images. The type of the second argument, number or text, chooses
    // between the two.
    static std::string path(std::int64_t lessonId, std::int64_t chapterId, std::string_view rest = "") {
        return path(lessonId, "/" + std::to_string(chapterId) + std::string(rest));
    }
    // Takes the whole target rather than a lesson id, because images hang below a chapter. The
    // Content-Type must come from the same MultipartBody as the bytes, as it carries the boundary.
    Answer upload(const std::string& target, const MultipartBody& m) {
        auto headers = bearer();
        headers.emplace_back("Content-Type", m.contentType);
        return call("POST", target, m.body, headers);
    }
};

TEST_F(ChaptersTest, ListFollowsTheReadingOrderAndTheLessonsVisibility) {
    auto l = lesson("L", true, false);
    auto a = chapter(l.ID, "a");
    auto b = chapter(l.ID, "b");
    auto c = chapter(l.ID, "c");
    platform::log::Capture quiet;
    // The new order leaves out b. The list below still has it, after the chapters that were named:
    // c, a, b.
    ASSERT_TRUE(lessons.Update(l.ID, "admin-1", {.ChapterOrder = std::vector<std::int64_t>{c.ID, a.ID}}));

    // The lesson has only the first of its two flags set, which isn't enough for an anonymous
    // caller.
    EXPECT_EQ(call("GET", path(l.ID)).status, 404);
    auto list = admin("GET", path(l.ID));
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(column(list, "title"), (std::vector<std::string>{"c", "a", "b"}));
    // Compares the raw text, as parsed JSON would hide the order of the keys and the spacing. An
    // empty body is written as "" and not left out.
    EXPECT_TRUE(list.body.starts_with("[{\"body\":\"\",\"createdAt\":")) << list.body;

    // A visible lesson without chapters answers an empty array, not null and not an error.
    auto empty = lesson("E", true, true);
    EXPECT_EQ(call("GET", path(empty.ID)).body, "[]\n");
}

TEST_F(ChaptersTest, CreateAppendsToTheReadingOrder) {
    auto l = lesson("L", false, false);
    auto first = chapter(l.ID, "first");
    auto a = admin("POST", path(l.ID), R"({"title":"second"})");
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.json().at("body"), "");
    EXPECT_EQ(a.json().at("lessonId").as_int64(), l.ID);
    // The new id stands behind the existing one in the lesson's own record, not just in the answer
    // to the create.
    EXPECT_EQ(admin("GET", "/api/lessons/" + std::to_string(l.ID)).json().at("chapterOrder"),
              (boost::json::array{first.ID, a.json().at("id").as_int64()}));

    // An empty title is refused on create, whereas the update test below sets one with success. A
    // title of the wrong type fails earlier, as an invalid body.
    EXPECT_EQ(admin("POST", path(l.ID), R"({"title":""})").json().at("detail"), "title is required");
    EXPECT_EQ(admin("POST", path(l.ID), R"({"title":["x"]})").json().at("detail"), "invalid JSON body");
    EXPECT_EQ(code(admin("POST", path(l.ID + 50), R"({"title":"x"})")), "not-found");
    EXPECT_EQ(call("POST", path(l.ID), R"({"title":"x"})").status, 401);
}

TEST_F(ChaptersTest, GetFindsOnlyChaptersOfTheNamedLesson) {
    auto one = lesson("one", true, true);
    auto two = lesson("two", true, true);
    auto c = chapter(one.ID, "c", "body text");
    auto got = call("GET", path(one.ID, c.ID));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.json().at("body"), "body text");
    // The lesson two is open to everyone and the chapter exists, so only the mismatch between them
    // can cause this answer.
    EXPECT_EQ(code(call("GET", path(two.ID, c.ID))), "not-found");
    EXPECT_EQ(code(call("GET", path(one.ID, c.ID + 50))), "not-found");
}

TEST_F(ChaptersTest, UpdateChangesGivenKeysOnly) {
    auto l = lesson("L", false, false);
    auto c = chapter(l.ID, "title", "body");
    // An empty object is a valid update: it changes nothing and still answers the chapter.
    EXPECT_EQ(admin("PATCH", path(l.ID, c.ID), "{}").json().at("title"), "title");
    auto a = admin("PATCH", path(l.ID, c.ID), R"({"body":"new"})");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.json().at("title"), "title");
    EXPECT_EQ(a.json().at("body"), "new");
    // A key given with an empty value counts as given, so the title is cleared rather than kept.
    EXPECT_EQ(admin("PATCH", path(l.ID, c.ID), R"({"title":""})").json().at("title"), "");
    EXPECT_EQ(code(admin("PATCH", path(l.ID, c.ID + 9), "{}")), "not-found");
    EXPECT_EQ(admin("PATCH", path(l.ID, c.ID), "{").json().at("detail"), "invalid JSON body");
}

TEST_F(ChaptersTest, DeleteRemovesTheChapterFromTheReadingOrder) {
    auto l = lesson("L", false, false);
    auto c = chapter(l.ID, "c");
    EXPECT_EQ(call("DELETE", path(l.ID, c.ID)).status, 401);
    EXPECT_EQ(admin("DELETE", path(l.ID, c.ID)).status, 204);
    // The id must leave the lesson's order too, otherwise the order would name a chapter that no
    // longer exists.
    EXPECT_EQ(admin("GET", "/api/lessons/" + std::to_string(l.ID)).json().at("chapterOrder"), boost::json::array{});
    EXPECT_EQ(code(admin("DELETE", path(l.ID, c.ID))), "not-found");
}

TEST_F(ChaptersTest, MoveToAnotherLessonAnswersTheChapterAsStoredThere) {
    auto from = lesson("from", false, false);
    auto to = lesson("to", false, false);
    auto c = chapter(from.ID, "c");
    // With a chapter already in the target lesson, the check on back() below shows that the moved
    // one goes to the end. In an empty lesson any position would pass.
    chapter(to.ID, "existing");

    auto same = admin("POST", path(from.ID, c.ID, "/move-to"), R"({"targetLessonId":)" + std::to_string(from.ID) + "}");
    EXPECT_EQ(same.status, 400);
    EXPECT_EQ(same.body, R"({"code":"invalid-move","detail":"the chapter is already in that lesson",)"
                         R"("status":400,"title":"Bad request"})"
                         "\n");
    // A missing target isn't a malformed body; it is answered like a lesson that doesn't exist. A
    // target given as text is refused while decoding.
    EXPECT_EQ(code(admin("POST", path(from.ID, c.ID, "/move-to"), "{}")), "not-found");
    EXPECT_EQ(admin("POST", path(from.ID, c.ID, "/move-to"), R"({"targetLessonId":"2"})").json().at("detail"),
              "invalid JSON body");

    auto moved = admin("POST", path(from.ID, c.ID, "/move-to"), R"({"targetLessonId":)" + std::to_string(to.ID) + "}");
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.json().at("lessonId").as_int64(), to.ID);
    EXPECT_EQ(admin("GET", "/api/lessons/" + std::to_string(from.ID)).json().at("chapterOrder"), boost::json::array{});
    EXPECT_EQ(admin("GET", "/api/lessons/" + std::to_string(to.ID)).json().at("chapterOrder").as_array().back(),
              boost::json::value(c.ID));
}

// Another writer deletes the moved chapter as soon as the move is committed:
// the answer is still the chapter as the move left it.
TEST_F(ChaptersTest, MoveToAnswersTheMovedChapterEvenIfAnotherWriterTakesItAtOnce) {
    auto from = lesson("from", false, false);
    auto to = lesson("to", false, false);
    auto c = chapter(from.ID, "c");
    int writes = 0;
    // The join makes sure that the delete is finished before the hook returns and the request goes
    // on. An answer read from the store after that point would no longer find the chapter.
    chapters.afterMoveCommitted([&] {
        ++writes;
        std::thread([&] { EXPECT_TRUE(chapters.Delete(to.ID, c.ID, "admin-1")); }).join();
    });
    auto moved = admin("POST", path(from.ID, c.ID, "/move-to"), R"({"targetLessonId":)" + std::to_string(to.ID) + "}");
    // The hook holds references to locals of this test, so it is removed before they go out of
    // scope.
    chapters.afterMoveCommitted(nullptr);
    // Without this check the test would also pass if the hook had never run.
    ASSERT_EQ(writes, 1);
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.json().at("id").as_int64(), c.ID);
    EXPECT_EQ(moved.json().at("lessonId").as_int64(), to.ID);
    EXPECT_EQ(moved.json().at("title").as_string(), "c");
    // Confirms that the other writer's delete took effect, so the answer above describes a chapter
    // that was already gone.
    EXPECT_EQ(code(admin("GET", path(to.ID, c.ID))), "not-found");
}

TEST_F(ChaptersTest, ImageUploadStoresAPNGAndRefusesEverythingElse) {
    auto l = lesson("L", false, false);
    auto other = lesson("O", false, false);
    auto c = chapter(l.ID, "c");
    auto target = path(l.ID, c.ID, "/images");

    auto ok = upload(target, multipartFile("file", "dot.png", tinyPNG));
    ASSERT_EQ(ok.status, 201) << ok.body;
    std::string p(ok.json().at("path").as_string());
    EXPECT_TRUE(p.starts_with("/img/") && p.ends_with(".png")) << p;
    // The image id contains the .png ending, so it serves as the file name both in the path and in
    // the image directory.
    EXPECT_EQ(p, "/img/" + std::string(ok.json().at("id").as_string()));
    EXPECT_TRUE(std::filesystem::exists(imgDir + "/" + std::string(ok.json().at("id").as_string())));

    struct Case {
        MultipartBody body;
        std::string detail;
    };
    // Content that isn't an image and an empty file share one message. The 12 MiB file gets the
    // message for a malformed upload instead, and the status is 400, unlike the 413 for
    // attachments.
    for (const auto& c2 : std::vector<Case>{
             {multipartFile("file", "notes.txt", "just text"), "unsupported image type, or file too large"},
             {multipartFile("file", "empty.png", ""), "unsupported image type, or file too large"},
             {multipartFile("picture", "dot.png", tinyPNG), "missing image file"},
             {{"application/json", "{}"}, "image too large or malformed upload"},
             {multipartFile("file", "big.png", std::string(12u << 20, 'x')), "image too large or malformed upload"},
         }) {
        auto a = upload(target, c2.body);
        EXPECT_EQ(a.status, 400) << c2.detail;
        EXPECT_EQ(text(a.json().at("detail")), c2.detail);
    }
    // The image is valid and the chapter exists, but under the other lesson, so the upload finds
    // no chapter.
    EXPECT_EQ(code(upload(path(other.ID, c.ID, "/images"), multipartFile("file", "dot.png", tinyPNG))), "not-found");
    auto anon = call("POST", target, multipartFile("file", "dot.png", tinyPNG).body);
    EXPECT_EQ(anon.status, 401);
}

}  // namespace
}  // namespace tamsel::testing
