/*
 * Exercises the lesson and tag routes over HTTP, as an admin through admin() and without a token
 * through call(). Tests set up state either by requests or directly with lesson(), chapter() and
 * the lessons service, then check status, JSON and sometimes the exact bytes of the answer.
 * Several go on to read the state back, to show that a refusal stored nothing or that a change
 * took effect.
 */
#include "api_fixture.hpp"

namespace tamsel::testing {
namespace {

class LessonsTest : public APITest {
protected:
    // Builds a lesson's path from its id; rest is appended as it stands, so it needs its own
    // leading slash, as in "/duplicate".
    static std::string path(std::int64_t id, std::string_view rest = "") {
        return "/api/lessons/" + std::to_string(id) + std::string(rest);
    }
};

TEST_F(LessonsTest, CreateAnswersAPrivateDraftWithEveryKeyPresent) {
    auto a = admin("POST", "/api/lessons", R"({"title":"Rust"})");
    ASSERT_EQ(a.status, 201) << a.body;
    auto l = a.json().as_object();
    EXPECT_EQ(l.at("title"), "Rust");
    EXPECT_EQ(l.at("prolog"), "");
    EXPECT_EQ(l.at("isPublic"), false);
    EXPECT_EQ(l.at("isPublished"), false);
    EXPECT_EQ(l.at("chapterOrder"), boost::json::array{});
    EXPECT_EQ(l.at("tags"), boost::json::array{});
    EXPECT_EQ(l.at("lastEditedBy"), "admin-1");
    // The timestamps and the id vary, so only the two ends of the body are compared. They pin down
    // keys that run from chapterOrder to title, and the final newline.
    EXPECT_TRUE(a.body.starts_with("{\"chapterOrder\":[],\"createdAt\":\"")) << a.body;
    EXPECT_TRUE(a.body.ends_with("\"title\":\"Rust\"}\n")) << a.body;

    // Keys match whatever their case, a null prolog and an unknown key are accepted, and a title
    // of one space counts as not empty.
    EXPECT_EQ(admin("POST", "/api/lessons", R"({"TITLE":" ","prolog":null,"other":1})").json().at("title"), " ");
}

TEST_F(LessonsTest, CreateRefusesBadBodiesEmptyTitlesAndAnonymousCallers) {
    struct Case {
        std::string body;
        std::string detail;
    };
    // "[]" is valid JSON but not an object, and it gets the same detail as an empty body or a
    // mistyped title. A missing title is treated like an empty one.
    for (const auto& c : std::vector<Case>{{"", "invalid JSON body"},
                                           {"[]", "invalid JSON body"},
                                           {R"({"title":7})", "invalid JSON body"},
                                           {R"({"title":""})", "title is required"},
                                           {"{}", "title is required"}}) {
        auto a = admin("POST", "/api/lessons", c.body);
        EXPECT_EQ(a.status, 400) << c.body;
        EXPECT_EQ(a.body,
                  R"({"code":"bad-request","detail":")" + c.detail + R"(","status":400,"title":"Bad request"})" + "\n");
    }
    auto anon = call("POST", "/api/lessons", R"({"title":"x"})");
    EXPECT_EQ(anon.status, 401);
    EXPECT_EQ(code(anon), "unauthorized");
    // Read after all the refusals: none of them may have stored a lesson.
    EXPECT_EQ(admin("GET", "/api/lessons").body, "[]\n");
}

TEST_F(LessonsTest, CreateRefusesAnOversizedBodyBeforeParsing) {
    // 16 << 20 is 16,777,216 letters, and the JSON around them adds 12 bytes. The document is well
    // formed, so only its size can cause the refusal.
    std::string huge = R"({"title":")" + std::string(16u << 20, 'x') + R"("})";
    auto a = admin("POST", "/api/lessons", huge);
    EXPECT_EQ(a.status, 413);
    EXPECT_EQ(code(a), "body-too-large");
}

TEST_F(LessonsTest, ListFiltersByExactTagAndTreatsAnEmptyTagAsNone) {
    auto go = lesson("Go", true, true);
    auto rust = lesson("Rust", true, true);
    platform::log::Capture quiet;
    ASSERT_TRUE(lessons.Update(go.ID, "admin-1", {.Tags = std::vector<std::string>{"lang"}}));
    // The two tags differ only in case, so the filter "lang" must find Go and leave Rust out.
    ASSERT_TRUE(lessons.Update(rust.ID, "admin-1", {.Tags = std::vector<std::string>{"Lang"}}));
    // Sorted so that the comparison does not depend on the order in which the list returns
    // lessons.
    auto titles = [&](std::string_view target) {
        auto t = column(call("GET", target), "title");
        std::ranges::sort(t);
        return t;
    };
    EXPECT_EQ(titles("/api/lessons?tag=lang"), std::vector<std::string>{"Go"});
    EXPECT_EQ(titles("/api/lessons?tag="), (std::vector<std::string>{"Go", "Rust"}));
    EXPECT_EQ(titles("/api/lessons?tag=none"), std::vector<std::string>{});
}

// An anonymous caller gets a plain 404 with no detail, so the answer does not tell that the draft
// exists. The admin sees the same lesson, and gets 404 only for an id that has none.
TEST_F(LessonsTest, GetHidesUnpublishedLessonsFromAnonymousCallers) {
    auto draft = lesson("Draft", true, false);
    auto hidden = call("GET", path(draft.ID));
    EXPECT_EQ(hidden.status, 404);
    EXPECT_EQ(hidden.body, "{\"code\":\"not-found\",\"status\":404,\"title\":\"Not found\"}\n");
    EXPECT_EQ(admin("GET", path(draft.ID)).json().at("id").as_int64(), draft.ID);
    EXPECT_EQ(admin("GET", path(draft.ID + 100)).status, 404);
}

TEST_F(LessonsTest, UpdateAppliesGivenKeysAndKeepsTheOthers) {
    auto l = lesson("Old", false, false);
    auto c1 = chapter(l.ID, "one");
    // Starts after the setup, so the check for no log lines covers the empty PATCH alone.
    platform::log::Capture cap;
    auto unchanged = admin("PATCH", path(l.ID), "{}");
    ASSERT_EQ(unchanged.status, 200);
    EXPECT_EQ(unchanged.json().at("title"), "Old");
    EXPECT_TRUE(cap.lines().empty()) << cap.text();

    // Tags come back sorted, while chapterOrder keeps the given order, including 999, which is not
    // a chapter made here. The key isPublic is not sent and keeps its value.
    auto a = admin(
        "PATCH", path(l.ID),
        R"({"title":"New","isPublished":true,"tags":["b","a"],"chapterOrder":[999,)" + std::to_string(c1.ID) + "]}");
    ASSERT_EQ(a.status, 200) << a.body;
    auto v = a.json();
    EXPECT_EQ(v.at("title"), "New");
    EXPECT_EQ(v.at("isPublished"), true);
    EXPECT_EQ(v.at("isPublic"), false);
    EXPECT_EQ(v.at("tags"), (boost::json::array{"a", "b"}));
    EXPECT_EQ(v.at("chapterOrder"), (boost::json::array{999, c1.ID}));

    // An empty list clears the tags, whereas a missing key would leave them alone.
    EXPECT_EQ(admin("PATCH", path(l.ID), R"({"tags":[]})").json().at("tags"), boost::json::array{});
}

TEST_F(LessonsTest, UpdateRefusals) {
    auto l = lesson("L", false, false);
    EXPECT_EQ(code(admin("PATCH", path(l.ID + 50), "{}")), "not-found");
    // One value of the wrong type refuses the whole body.
    EXPECT_EQ(admin("PATCH", path(l.ID), R"({"isPublic":"yes"})").json().at("detail"), "invalid JSON body");
    EXPECT_EQ(call("PATCH", path(l.ID), "{}").status, 401);
}

// Deleting is repeatable: the second DELETE finds no lesson and still answers 204.
TEST_F(LessonsTest, DeleteAnswers204AlsoForAMissingLesson) {
    auto l = lesson("L", true, true);
    EXPECT_EQ(call("DELETE", path(l.ID)).status, 401);
    auto a = admin("DELETE", path(l.ID));
    EXPECT_EQ(a.status, 204);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(admin("GET", path(l.ID)).status, 404);
    EXPECT_EQ(admin("DELETE", path(l.ID)).status, 204);
}

// The source is public and published, so the two false flags show that the copy does not inherit
// them.
TEST_F(LessonsTest, DuplicateMakesAPrivateDraftCopy) {
    auto l = lesson("Source", true, true);
    chapter(l.ID, "one");
    auto a = admin("POST", path(l.ID, "/duplicate"));
    ASSERT_EQ(a.status, 201) << a.body;
    auto v = a.json();
    EXPECT_NE(v.at("id").as_int64(), l.ID);
    EXPECT_EQ(v.at("title"), "Source (copy)");
    EXPECT_EQ(v.at("isPublic"), false);
    EXPECT_EQ(v.at("isPublished"), false);
    // Only the number of chapters is compared, not their ids.
    EXPECT_EQ(v.at("chapterOrder").as_array().size(), 1u);

    EXPECT_EQ(code(admin("POST", path(l.ID + 50, "/duplicate"))), "not-found");
    EXPECT_EQ(call("POST", path(l.ID, "/duplicate")).status, 401);
}

TEST_F(LessonsTest, TagsListEveryStoredNameInByteOrderWithoutAToken) {
    EXPECT_EQ(call("GET", "/api/tags").body, "[]\n");
    auto l = lesson("L", false, false);
    platform::log::Capture quiet;
    // In byte order capitals precede small letters, so "Alpha" comes before "alpha", and both
    // before "beta". The lesson is neither public nor published, yet its tags are listed.
    ASSERT_TRUE(lessons.Update(l.ID, "admin-1", {.Tags = std::vector<std::string>{"beta", "Alpha", "alpha"}}));
    EXPECT_EQ(call("GET", "/api/tags").body, "[\"Alpha\",\"alpha\",\"beta\"]\n");
}

}  // namespace
}  // namespace tamsel::testing
