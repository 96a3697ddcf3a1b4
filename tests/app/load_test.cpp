// Many administrators at once: chapter writes through the API and the editor
// at the same moment, on the pool at its configured size.

#include <algorithm>
#include <chrono>
#include <latch>
#include <set>
#include <thread>

#include "app_fixture.hpp"

namespace tamsel::app::test {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

class LoadTest : public AppTest {
protected:
    // The lesson's reading order and the ids of its chapter rows.
    std::pair<std::vector<std::string>, std::set<std::string>> orderAndRows(const std::string& lesson,
                                                                            const std::string& bearer) const {
        auto got = send("GET", "/api/lessons/" + lesson, {.bearer = bearer});
        EXPECT_EQ(got->res.status, 200);
        std::vector<std::string> order;
        std::string list = firstMatch(got->text(), R"re("chapterOrder":\[([0-9,]*)\])re");
        for (std::size_t at = 0; at < list.size();) {
            auto comma = std::min(list.find(',', at), list.size());
            order.push_back(list.substr(at, comma - at));
            at = comma + 1;
        }
        auto rows = send("GET", "/api/lessons/" + lesson + "/chapters", {.bearer = bearer});
        EXPECT_EQ(rows->res.status, 200);
        std::set<std::string> ids;
        const std::string text = rows->text();
        const std::regex id(R"re("id":(\d+),"lastEditedAt")re");
        for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator(); ++it)
            ids.insert((*it)[1]);
        return {order, ids};
    }
};

// 64 writers at once on two lessons of 96 chapters, half through the API and
// half through the editor's forms, deletes among them: a delete reads the
// chapter's images inside its transaction, and once the pool's connections
// were all held by writers queued behind its turn, it waited for one until
// their waits ran out.
TEST_F(LoadTest, ConcurrentChapterWritesThroughTheAPIAndTheEditorAllSucceedPromptly) {
    auto admin = signIn("admin-1");
    const std::string token = mintThroughTheForm(admin, "2099-12-31");
    ASSERT_FALSE(token.empty());
    const std::string lessons[2] = {createdID("/api/lessons", R"({"title":"A","prolog":""})", token),
                                    createdID("/api/lessons", R"({"title":"B","prolog":""})", token)};
    std::vector<std::string> chapters[2];
    for (int l = 0; l < 2; ++l)
        for (int i = 0; i < 96; ++i)
            chapters[l].push_back(createdID("/api/lessons/" + lessons[l] + "/chapters",
                                            R"({"title":"c)" + std::to_string(i) + R"(","body":"b"})", token));

    // Each writer its own chapter, so that every one of them must succeed.
    struct Op {
        std::string method, target, body, contentType;
        bool web;
    };
    std::vector<Op> ops;
    for (int l = 0; l < 2; ++l) {
        const std::string& lesson = lessons[l];
        const std::string& other = lessons[1 - l];
        const auto& ids = chapters[l];
        const std::string api = "/api/lessons/" + lesson + "/chapters";
        const std::string web = "/lessons/" + lesson + "/chapters";
        for (int i = 0; i < 8; ++i) ops.push_back({"DELETE", api + "/" + ids[i], "", "", false});
        for (int i = 8; i < 12; ++i) ops.push_back({"DELETE", web + "/" + ids[i], "", "", true});
        for (int i = 0; i < 4; ++i) ops.push_back({"POST", api, R"({"title":"new","body":"b"})", kJSON, false});
        for (int i = 0; i < 4; ++i) ops.push_back({"POST", web, "title=new", kForm, true});
        for (int i = 12; i < 16; ++i)
            ops.push_back(
                {"POST", api + "/" + ids[i] + "/move-to", R"({"targetLessonId":)" + other + "}", kJSON, false});
        for (int i = 16; i < 20; ++i)
            ops.push_back({"POST", web + "/move-to", "chapterId=" + ids[i] + "&targetLessonId=" + other, kForm, true});
        for (int i = 20; i < 24; ++i)
            ops.push_back(
                {"POST", web + "/" + ids[i] + "/move", i % 2 ? "direction=up" : "direction=down", kForm, true});
    }
    ASSERT_EQ(ops.size(), 64u);

    struct Answer {
        int status = 0;
        std::chrono::steady_clock::duration took{};
        std::string text;
    };
    std::vector<Answer> answers(ops.size());
    std::latch go(static_cast<std::ptrdiff_t>(ops.size()));
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < ops.size(); ++i)
        writers.emplace_back([&, i] {
            const Op& op = ops[i];
            Send s{.body = op.body, .contentType = op.contentType};
            if (op.web) {
                s.session = admin.session;
                s.csrf = admin.csrf;
            } else {
                s.bearer = token;
            }
            go.arrive_and_wait();
            const auto start = std::chrono::steady_clock::now();
            auto x = send(op.method, op.target, std::move(s));
            answers[i] = {x->res.status, std::chrono::steady_clock::now() - start, x->text().substr(0, 300)};
        });
    for (auto& t : writers) t.join();

    for (std::size_t i = 0; i < ops.size(); ++i) {
        SCOPED_TRACE(ops[i].method + " " + ops[i].target);
        EXPECT_TRUE(answers[i].status == 200 || answers[i].status == 201 || answers[i].status == 204)
            << answers[i].status << " " << answers[i].text;
        // Far below the 5 s that a writer waits for its turn before it gives
        // up. Under a sanitizer on a crowded machine the 64 writes in turn take
        // seconds of their own; there the statuses alone show that no writer
        // waited out its turn.
        if (!kSanitized) {
            EXPECT_LT(answers[i].took, 3s);
        }
    }

    // Every chapter is named once by the order of the lesson it belongs to.
    std::set<std::string> all;
    for (const auto& lesson : lessons) {
        auto [order, rows] = orderAndRows(lesson, token);
        EXPECT_EQ(std::set<std::string>(order.begin(), order.end()), rows) << "lesson " << lesson;
        EXPECT_EQ(order.size(), rows.size()) << "lesson " << lesson;
        all.insert(rows.begin(), rows.end());
    }
    EXPECT_EQ(all.size(), 2u * 96 - 24 + 16);
    for (int l = 0; l < 2; ++l)
        for (int i = 0; i < 12; ++i) EXPECT_FALSE(all.contains(chapters[l][i])) << "deleted chapter " << chapters[l][i];
}

}  // namespace
}  // namespace tamsel::app::test
