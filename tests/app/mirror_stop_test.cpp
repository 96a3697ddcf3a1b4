// A mirror run of the real executable that is killed, or told to stop, while
// it fetches: after the next start the local lesson is as it was, and no file
// of the run is left anywhere under the data directory.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "app/served.hpp"
#include "platform/strings.hpp"
#include "support/fake_instance.hpp"

namespace tamsel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(4096, 'p');

std::string attachmentID(int n) { return std::string(20, 'A') + std::to_string(10 + n); }

// Remote lesson 7: two chapters that show a.png, ten attachments of 64 KiB.
// The answer to the target held waits until released and tells when it is
// asked for.
class HeldInstance {
public:
    HeldInstance() {
        remote.setPrefix("/", [this](const RawRequest& r) { return answer(r); });
    }
    ~HeldInstance() { release(); }
    void serve(const std::string& title, std::size_t attachmentBytes = 64 << 10) {
        std::lock_guard lock(mu_);
        answers_.clear();
        answers_["/api/lessons/7"] = okJSON(lessonJSON(7, title, "", {}, {70, 71}));
        answers_["/api/lessons/7/chapters"] = okJSON(json::array{chapterJSON(70, 7, title, "![a](/img/a.png)"),
                                                                 chapterJSON(71, 7, "Two", "![a](/img/a.png) two")});
        json::array listed;
        for (int n = 1; n <= 10; ++n)
            listed.push_back(
                attachmentJSON(attachmentID(n), 7, "file.bin", static_cast<std::int64_t>(attachmentBytes)));
        answers_["/api/lessons/7/attachments"] = okJSON(listed);
        answers_["/img/a.png"] = ok(png);
        for (int n = 1; n <= 10; ++n)
            answers_["/api/lessons/7/attachments/" + attachmentID(n)] = ok(std::string(attachmentBytes, 'x'));
    }
    void hold(const std::string& target) {
        std::lock_guard lock(mu_);
        holdAt_ = target;
        asked_ = released_ = false;
    }
    bool waitUntilAsked() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 20s, [&] { return asked_; });
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            released_ = true;
        }
        cv_.notify_all();
    }

private:
    std::string answer(const RawRequest& r) {
        std::unique_lock lock(mu_);
        auto it = answers_.find(r.target);
        if (it == answers_.end()) return httpResponse(404, "");
        if (r.target == holdAt_) {
            asked_ = true;
            cv_.notify_all();
            cv_.wait(lock, [&] { return released_; });
        }
        return it->second;
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, std::string> answers_;
    std::string holdAt_;
    bool asked_ = false, released_ = false;

public:
    FakeInstance remote;  // last: it stops before the answers go
};

// What of the data directory a test compares: the lessons (title, chapter
// bodies, attachment ids) through the API, and every file under img/,
// attachments/ and tmp/.
struct Local {
    std::vector<std::string> lessons;
    std::vector<std::string> files;
    bool operator==(const Local&) const = default;
};

Local localOf(const Server& server, const Admin& admin, const fs::path& data) {
    Local l;
    auto auth = platform::http::HeaderList{{"Authorization", "Bearer " + admin.token}};
    auto read = [&](const std::string& path) {
        boost::system::error_code ec;
        auto v = json::parse(server.get(path, auth).body, ec);
        return ec || !v.is_array() ? json::array{} : std::move(v.as_array());
    };
    for (const auto& lesson : read("/api/lessons")) {
        auto id = std::to_string(lesson.at("id").as_int64());
        std::string text = std::string(lesson.at("title").as_string()) + ":";
        for (const auto& c : read("/api/lessons/" + id + "/chapters"))
            text += " [" + std::string(c.at("body").as_string()) + "]";
        for (const auto& a : read("/api/lessons/" + id + "/attachments"))
            text += " " + std::string(a.at("id").as_string());
        l.lessons.push_back(text);
    }
    for (const auto* dir : {"img", "attachments", "tmp"}) {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(data / dir, ec))
            l.files.push_back(fs::relative(e.path(), data).string());
    }
    std::ranges::sort(l.files);
    return l;
}

platform::http::ClientResponse startRun(const Server& server, const Admin& admin, const std::string& url) {
    return server.send("POST", "/admin/mirror",
                       {{"Cookie", admin.cookie},
                        {"X-CSRF-Token", admin.csrf},
                        {"Origin", server.base()},
                        {"Content-Type", "application/x-www-form-urlencoded"}},
                       "url=" + platform::queryEscape(url) + "&token=remote-token&lessonId=7");
}

const std::map<std::string, std::string> allowPrivate{{"TAMSEL_MIRROR_ALLOW_PRIVATE", "true"}};

struct Point {
    std::string name;
    std::string target;  // the request the run waits on when it is stopped
};
const std::vector<Point> points = {
    {"at the chapters", "/api/lessons/7/chapters"},
    {"at the image", "/img/a.png"},
    {"after three of ten attachments", "/api/lessons/7/attachments/" + attachmentID(4)},
    {"at the last attachment", "/api/lessons/7/attachments/" + attachmentID(10)},
};

// First runs and runs over an earlier copy, killed at several points of their
// fetches: the next start finds the lessons and the files as they were.
TEST(MirrorStop, ARunKilledWhileItFetchesLeavesTheDataDirectoryAsItWas) {
    const fs::path data = fs::temp_directory_path() / ("tamsel-mirror-kill-" + std::to_string(::getpid()));
    fs::remove_all(data);
    std::optional<Server> server(std::in_place, data, allowPrivate);
    ASSERT_TRUE(server->ready()) << server->output();
    // Signed in again after every start: the CSRF secret lives as long as the process.
    Admin admin = signIn(*server);
    ASSERT_FALSE(admin.token.empty()) << server->output();

    HeldInstance remote;
    for (bool overCopy : {false, true}) {
        if (overCopy) {  // an earlier copy, of another title, which the runs below override
            remote.serve("Earlier");
            remote.hold("");
            auto made = startRun(*server, admin, remote.remote.url());
            ASSERT_NE(made.body.find("Mirrored 1 lesson(s)."), std::string::npos) << made.body;
        }
        remote.serve("Knots");
        for (const auto& p : points) {
            auto where = p.name + (overCopy ? ", over a copy" : ", first run");
            auto before = localOf(*server, admin, data);
            remote.hold(p.target);
            std::jthread run([&] { (void)startRun(*server, admin, remote.remote.url()); });
            ASSERT_TRUE(remote.waitUntilAsked()) << where;
            server->kill();
            remote.release();
            run.join();
            server.emplace(data, allowPrivate);
            ASSERT_TRUE(server->ready()) << server->output();
            admin = signIn(*server);
            auto after = localOf(*server, admin, data);
            EXPECT_EQ(after.lessons, before.lessons) << where;
            EXPECT_EQ(after.files, before.files) << where;
        }
    }
    server->kill();
    fs::remove_all(data);
}

// Stored attachment files, partial ones left out.
int storedAttachments(const fs::path& data) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "attachments", ec))
        n += e.path().string().ends_with(".partial") ? 0 : 1;
    return n;
}

// Runs killed while they write their lesson (after three of ten attachments
// are stored): the next start takes the run back, or, had it written all of
// the source's content, finishes it; never a mix, and every file is a row's.
TEST(MirrorStop, ARunKilledWhileItWritesIsTakenBackOrFinishedAtTheNextStart) {
    const fs::path data = fs::temp_directory_path() / ("tamsel-mirror-write-" + std::to_string(::getpid()));
    fs::remove_all(data);
    std::optional<Server> server(std::in_place, data, allowPrivate);
    ASSERT_TRUE(server->ready()) << server->output();
    Admin admin = signIn(*server);
    HeldInstance remote;
    int caught = 0;
    for (bool overCopy : {false, true}) {
        if (overCopy) {
            remote.serve("Earlier");
            auto made = startRun(*server, admin, remote.remote.url());
            ASSERT_NE(made.body.find("Mirrored 1 lesson(s)."), std::string::npos) << made.body;
        }
        remote.serve("Knots", 8 << 20);
        auto before = localOf(*server, admin, data);
        const int stored = storedAttachments(data);
        std::atomic<bool> answered = false;
        std::jthread run([&] {
            (void)startRun(*server, admin, remote.remote.url());
            answered = true;
        });
        while (!answered && storedAttachments(data) < stored + 3) std::this_thread::sleep_for(200us);
        if (!answered) ++caught;
        server->kill();
        run.join();
        server.emplace(data, allowPrivate);
        ASSERT_TRUE(server->ready()) << server->output();
        admin = signIn(*server);
        auto after = localOf(*server, admin, data);
        const auto where = overCopy ? "over a copy" : "first run";
        if (after == before) continue;  // taken back
        // Finished: the source's lesson whole, in place of the earlier copy.
        ASSERT_EQ(after.lessons.size(), 1u) << where;
        EXPECT_TRUE(after.lessons[0].starts_with("Knots: [")) << where << ": " << after.lessons[0];
        EXPECT_EQ(std::ranges::count(after.lessons[0], '['), 2) << where << ": " << after.lessons[0];
        EXPECT_EQ(std::ranges::count(after.lessons[0], 'A'), 10 * 20) << where << ": " << after.lessons[0];
        EXPECT_EQ(after.files.size(), 12u) << where;  // two images, ten attachments
    }
    EXPECT_GT(caught, 0) << "no run was caught while it wrote";
    server->kill();
    fs::remove_all(data);
}

// SIGTERM while a run waits on the other instance ends the run and the
// process as a clean stop does, at once; the next start finds nothing of it.
TEST(MirrorStop, SigtermDuringARunStopsCleanlyAndUndoesTheRun) {
    const fs::path data = fs::temp_directory_path() / ("tamsel-mirror-term-" + std::to_string(::getpid()));
    fs::remove_all(data);
    std::optional<Server> server(std::in_place, data, allowPrivate);
    ASSERT_TRUE(server->ready()) << server->output();
    const Admin admin = signIn(*server);
    auto before = localOf(*server, admin, data);

    HeldInstance remote;
    remote.serve("Knots");
    remote.hold(points[2].target);
    std::jthread run([&] { (void)startRun(*server, admin, remote.remote.url()); });
    ASSERT_TRUE(remote.waitUntilAsked());
    auto started = std::chrono::steady_clock::now();
    auto stopped = server->stop();
    auto took = std::chrono::steady_clock::now() - started;
    remote.release();
    run.join();
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    EXPECT_LT(took, 4s);
    EXPECT_EQ(stopped.out.find("context deadline exceeded"), std::string::npos) << stopped.out;

    server.emplace(data, allowPrivate);
    ASSERT_TRUE(server->ready()) << server->output();
    EXPECT_EQ(localOf(*server, admin, data), before);
    server->kill();
    fs::remove_all(data);
}

}  // namespace
}  // namespace tamsel::testing
