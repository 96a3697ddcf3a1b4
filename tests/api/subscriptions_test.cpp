/*
 * Drives one lesson's subscription through the HTTP API and checks the state each step leaves:
 * untracked, inProgress, completed. The lesson and its chapters are created through the fixture
 * first, and the requests then build on one another, so their order within a test matters. Some
 * answers are compared as whole bodies, which also fixes key order and the final newline.
 */
#include "api_fixture.hpp"

namespace tamsel::testing {
namespace {

class SubscriptionsTest : public APITest {
protected:
    static std::string sub(std::int64_t lessonId) {
        return "/api/lessons/" + std::to_string(lessonId) + "/subscription";
    }
    static std::string complete(std::int64_t lessonId, std::int64_t chapterId) {
        return "/api/lessons/" + std::to_string(lessonId) + "/chapters/" + std::to_string(chapterId) + "/complete";
    }
};

TEST_F(SubscriptionsTest, FollowsALessonFromUntrackedToCompleted) {
    auto l = lesson("L", true, true);
    auto first = chapter(l.ID, "first");
    auto last = chapter(l.ID, "last");

    // Reading a lesson that was never started is no error: it answers an empty progress with its
    // own status.
    EXPECT_EQ(admin("GET", sub(l.ID)).body, "{\"completedChapterIds\":[],\"status\":\"untracked\"}\n");
    auto started = admin("POST", sub(l.ID));
    EXPECT_EQ(started.status, 201);
    EXPECT_EQ(started.body, "{\"completedChapterIds\":[],\"status\":\"inProgress\"}\n");

    auto one = admin("POST", complete(l.ID, first.ID));
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(one.body, "{\"completedChapterIds\":[" + std::to_string(first.ID) + "],\"status\":\"inProgress\"}\n");

    // Starting again answers 201 like the first time, keeps the completed chapter and writes no
    // log line.
    platform::log::Capture cap;
    auto again = admin("POST", sub(l.ID));
    EXPECT_EQ(again.status, 201);
    EXPECT_EQ(again.json().at("completedChapterIds"), boost::json::array{first.ID});
    EXPECT_TRUE(cap.lines().empty()) << cap.text();

    auto done = admin("POST", complete(l.ID, last.ID));
    EXPECT_EQ(text(done.json().at("status")), "completed");
    // Completing an earlier chapter again does not take the lesson back to inProgress, and a
    // completed lesson can no longer be abandoned.
    EXPECT_EQ(text(admin("POST", complete(l.ID, first.ID)).json().at("status")), "completed");
    EXPECT_EQ(text(admin("DELETE", sub(l.ID)).json().at("code")), "conflict");
}

TEST_F(SubscriptionsTest, CompletingTheLastChapterCompletesEvenWhenOthersWereSkipped) {
    auto l = lesson("L", true, true);
    // Created first and never completed, so the status can only come from completing the later
    // chapter.
    chapter(l.ID, "skipped");
    auto last = chapter(l.ID, "last");
    admin("POST", sub(l.ID));
    EXPECT_EQ(text(admin("POST", complete(l.ID, last.ID)).json().at("status")), "completed");
}

TEST_F(SubscriptionsTest, RefusalsOfAbandonAndComplete) {
    auto l = lesson("L", true, true);
    auto c = chapter(l.ID, "c");
    // Without a subscription the two refusals differ: there is nothing to abandon, while
    // completing a chapter clashes with the untracked state.
    EXPECT_EQ(text(admin("DELETE", sub(l.ID)).json().at("code")), "not-found");
    EXPECT_EQ(text(admin("POST", complete(l.ID, c.ID)).json().at("code")), "conflict");

    admin("POST", sub(l.ID));
    EXPECT_EQ(admin("DELETE", sub(l.ID)).status, 204);
    EXPECT_EQ(text(admin("GET", sub(l.ID)).json().at("status")), "untracked");

    platform::log::Capture quiet;
    // The id lies 50 past the only lesson this test creates, so it names no lesson.
    EXPECT_EQ(text(admin("POST", sub(l.ID + 50)).json().at("code")), "internal-error");
    for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", sub(l.ID)}, {"POST", sub(l.ID)}, {"DELETE", sub(l.ID)}, {"POST", complete(l.ID, c.ID)}}) {
        // No headers are passed here, so the 401 must come before any look at the subscription.
        EXPECT_EQ(call(method, target).status, 401) << method << " " << target;
    }
}

}  // namespace
}  // namespace tamsel::testing
