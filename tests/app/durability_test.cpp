// The database shared with another process: an operator's sqlite3 shell or a
// backup script opens, reads, writes and closes it beside the running server.
// Nothing the server acknowledged may be lost, whatever that process does and
// wherever the server is killed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include "app/served.hpp"

namespace tamsel::testing {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// The other process: a forked child on its own SQLite connections, driven
// through a pipe one command at a time and answering with one line. It is a
// true stranger to the server only because this test process opens no
// database before the fork (a child would share its parent's SQLite state).
//   'w': open, read, insert the lesson "other-<n>", close; answers "ok"
//   'r': open, read, close, over and over until the next byte arrives; then
//        answers "read <count>", or the first error met
class OtherProcess {
public:
    explicit OtherProcess(std::string dbPath) {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            serve(dbPath, toChild[0], fromChild[1]);
            _exit(0);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        to_ = toChild[1];
        from_ = ::fdopen(fromChild[0], "r");
    }
    ~OtherProcess() {
        if (pid_ <= 0) return;
        ::close(to_);  // the child ends at end of input
        std::fclose(from_);
        ::waitpid(pid_, nullptr, 0);
    }
    [[nodiscard]] bool started() const { return pid_ > 0 && from_ != nullptr; }

    std::string writeOnce() { return command('w'); }
    void startReading() { (void)!::write(to_, "r", 1); }
    std::string stopReading() { return command('.'); }

private:
    std::string command(char c) {
        if (::write(to_, &c, 1) != 1) return "write to child failed";
        char line[512];
        if (std::fgets(line, sizeof line, from_) == nullptr) return "child gave no answer";
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }

    static void reply(int fd, const std::string& s) {
        std::string line = s + "\n";
        (void)!::write(fd, line.data(), line.size());
    }

    // One connection's life: open, read the lessons, optionally insert one, close.
    static std::string session(const std::string& dbPath, const std::string& insertTitle) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        std::string error;
        if (rc == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            rc = sqlite3_exec(db, "SELECT count(*) FROM lessons", nullptr, nullptr, nullptr);
        }
        if (rc == SQLITE_OK && !insertTitle.empty()) {
            std::string sql =
                "INSERT INTO lessons (title, prolog, last_edited_by, last_edited_at, created_at) "
                "VALUES ('" +
                insertTitle +
                "', '', 'admin-1', '2026-01-01T00:00:00Z', "
                "'2026-01-01T00:00:00Z')";
            rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
        if (rc != SQLITE_OK) error = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        if (sqlite3_close(db) != SQLITE_OK && error.empty()) error = "close failed";
        return error;
    }

    static void serve(const std::string& dbPath, int in, int out) {
        int written = 0;
        char c;
        while (::read(in, &c, 1) == 1) {
            if (c == 'w') {
                auto error = session(dbPath, "other-" + std::to_string(written++));
                reply(out, error.empty() ? "ok" : error);
            } else if (c == 'r') {
                int reads = 0;
                std::string firstError;
                pollfd next{in, POLLIN, 0};
                while (::poll(&next, 1, 0) == 0) {
                    auto error = session(dbPath, "");
                    if (!error.empty() && firstError.empty()) firstError = error;
                    ++reads;
                }
                reply(out, firstError.empty() ? "read " + std::to_string(reads) : firstError);
            }
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    FILE* from_ = nullptr;
};

std::set<std::string> lessonTitles(const Server& server, const Admin& admin) {
    auto res = server.get("/api/lessons", {{"Authorization", "Bearer " + admin.token}});
    EXPECT_EQ(res.status, 200) << res.body;
    std::set<std::string> titles;
    boost::system::error_code ec;
    auto list = boost::json::parse(res.body, ec);
    if (ec || !list.is_array()) return titles;
    for (const auto& lesson : list.as_array()) titles.insert(std::string(lesson.as_object().at("title").as_string()));
    return titles;
}

std::string integrityCheck(const std::string& dbPath) {
    sqlite3* db = nullptr;
    std::string result;
    if (sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return result;
}

// The ERROR lines of a server log: what a refused write said about itself.
std::string errorLines(const std::string& log) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find(R"("level":"ERROR")") != std::string::npos) out += line + "\n";
    return out;
}

// A fresh data directory, so the first start migrates and makes its copy.
TEST(Durability, WritesSurviveAnotherProcessOnTheDatabaseAndAKill) {
    const fs::path data = fs::temp_directory_path() / ("tamsel-durable-" + std::to_string(::getpid()));
    fs::remove_all(data);
    const std::string dbPath = (data / "db" / "tamsel.sqlite").string();

    std::optional<Server> server(std::in_place, data);
    ASSERT_TRUE(server->ready()) << server->output();
    const Admin admin = signIn(*server);
    ASSERT_FALSE(admin.token.empty()) << server->output();

    // Forked before any thread of this test runs.
    OtherProcess other(dbPath);
    ASSERT_TRUE(other.started());
    ASSERT_EQ(other.writeOnce(), "ok");
    ASSERT_EQ(other.writeOnce(), "ok");
    auto seen = lessonTitles(*server, admin);
    EXPECT_TRUE(seen.contains("other-0") && seen.contains("other-1")) << seen.size();

    // 16 writers, half through the API and half through the web form, while the
    // other process keeps opening and closing the database; the server is
    // killed while they write.
    struct Answer {
        int status;
        std::string title;
    };
    std::mutex mu;
    std::vector<Answer> answers;
    other.startReading();
    {
        std::vector<std::jthread> writers;
        for (int n = 0; n < 16; ++n) {
            writers.emplace_back([&, n] {
                const bool api = n % 2 == 0;
                for (int i = 0;; ++i) {
                    std::string title = (api ? "api-" : "web-") + std::to_string(n) + "-" + std::to_string(i);
                    auto res = api ? server->send("POST", "/api/lessons",
                                                  {{"Authorization", "Bearer " + admin.token},
                                                   {"Content-Type", "application/json"}},
                                                  R"({"title":")" + title + R"("})")
                                   : server->send("POST", "/lessons",
                                                  {{"Cookie", admin.cookie},
                                                   {"Origin", server->base()},
                                                   {"Content-Type", "application/x-www-form-urlencoded"}},
                                                  "csrf_token=" + admin.csrf + "&title=" + title);
                    if (res.status == 0) return;  // the server is gone
                    std::lock_guard lock(mu);
                    answers.push_back({res.status, title});
                }
            });
        }
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard lock(mu);
                if (answers.size() >= 400) break;
            }
            std::this_thread::sleep_for(10ms);
        }
        server->kill();
    }
    EXPECT_EQ(other.stopReading().substr(0, 5), "read ");

    // Only 201 (API) and 303 (form, on to the new lesson's editor) acknowledge.
    std::set<std::string> acknowledged;
    std::map<int, int> statuses;
    for (const auto& a : answers) {
        ++statuses[a.status];
        if (a.status == 201 || a.status == 303) acknowledged.insert(a.title);
    }
    EXPECT_GE(acknowledged.size(), 100u);
    EXPECT_EQ(acknowledged.size(), answers.size()) << ::testing::PrintToString(statuses) << "\nthe server's errors:\n"
                                                   << errorLines(server->output());

    server.emplace(data);
    ASSERT_TRUE(server->ready()) << server->output();
    seen = lessonTitles(*server, admin);
    std::vector<std::string> lost;
    for (const auto& t : acknowledged)
        if (!seen.contains(t)) lost.push_back(t);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acknowledged.size() << " acknowledged writes lost";
    EXPECT_TRUE(seen.contains("other-0") && seen.contains("other-1"));
    EXPECT_EQ(integrityCheck(dbPath), "ok");

    auto stopped = server->stop();
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    server.reset();
    fs::remove_all(data);
}

}  // namespace
}  // namespace tamsel::testing
