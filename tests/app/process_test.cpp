// Runs the real executable: what it prints, on which stream, and its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/process.hpp"
#include "platform/embedded.hpp"
#include "services/dbgen/migrate.hpp"

namespace fs = std::filesystem;
using tamsel::testing::Outcome;
using tamsel::testing::Process;
using tamsel::testing::run;

namespace {

// Runs the server binary as a child process and judges it from outside: by exit status, captured
// output and the files left in a data directory. Runs expected to end by themselves go through
// run, while tests that signal a live server hold a Process and poll for a sign of progress before
// sending the signal. The migration test also builds a database at an older schema through dbgen,
// closes it before the server starts, and reads its version again once the server has gone.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the kernel picks an unused port, and getsockname then
    // tells which one.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    // The port is given up so that the server under test can bind it itself. It was never listened
    // on, so until then a connection to it finds nobody.
    close(fd);
    return port;
}

// The single line a failed run prints, with its error text.
void expectExiting(const Outcome& o, const std::string& error) {
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "");
    // The error is compared as it stands inside the JSON line, so callers write its quotes
    // escaped: \"SERVE\" with the backslashes. The match stops where the version value begins,
    // which leaves that value open.
    EXPECT_NE(o.out.find("\"level\":\"ERROR\",\"msg\":\"exiting\",\"error\":\"" + error + "\",\"version\":\""),
              std::string::npos)
        << o.out;
    // One newline means the exiting line is the whole output, with no log line before it.
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
}

}  // namespace

TEST(Process, CommandLineErrorsEndInTheExitingLine) {
    expectExiting(run({}), "usage: tamsel <serve|check>");
    expectExiting(run({"SERVE"}), "unknown subcommand \\\"SERVE\\\", expected serve or check");
    expectExiting(run({"bogus", "serve"}), "unknown subcommand \\\"bogus\\\", expected serve or check");
}

TEST(Process, ServeWithoutDataDirCreatesNothing) {
    // The child gets only the variables passed to run, so a TAMSEL_DATA_DIR set in the shell that
    // runs the tests can't reach it.
    expectExiting(run({"serve"}), "TAMSEL_DATA_DIR is required");
    // The surplus argument is not what stops this start: it gets as far as the sign-in mode, where
    // an unset variable is reported as an empty string. The directory named here must still be
    // absent afterwards, so settings are checked before anything is created.
    expectExiting(run({"serve", "extra"}, {{"TAMSEL_DATA_DIR", "/nonexistent/never"}}),
                  "TAMSEL_AUTH_MODE must be \\\"oidc\\\" or \\\"mock\\\", got \\\"\\\"");
    EXPECT_FALSE(fs::exists("/nonexistent/never"));
}

TEST(Process, CheckWithNothingListeningFails) {
    auto o = run({"check"}, {{"TAMSEL_LISTEN_ADDR", ":" + std::to_string(freePort())}});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("\"error\":\"healthz request failed: "), std::string::npos) << o.out;
}

TEST(Process, ServeAnswersCheckAndStopsCleanlyOnSIGTERM) {
    fs::path data = fs::temp_directory_path() / ("tamsel-serve-" + std::to_string(::getpid()));
    // An earlier run that broke off may have left a folder under the same process id.
    fs::remove_all(data);
    // What a mirror run of a killed process left; start removes it and nothing else.
    fs::create_directories(data / "tmp" / "tamsel-mirror-dead01");
    std::ofstream(data / "tmp" / "tamsel-mirror-dead01" / "0") << "half an image";
    std::ofstream(data / "tmp" / "keep.txt") << "not the mirror's";
    // The port is chosen beforehand because the server and the check command must be given the
    // same address.
    std::string addr = "127.0.0.1:" + std::to_string(freePort());
    Process server({"serve"}, {{"TAMSEL_DATA_DIR", data.string()},
                               {"TAMSEL_LISTEN_ADDR", addr},
                               {"TAMSEL_AUTH_MODE", "mock"},
                               {"TAMSEL_MOCK_AUTH_FILE", std::string(TAMSEL_SOURCE_DIR) + "/dev/users.json"}});
    Outcome check;
    // The server needs time to migrate and listen, so the check command is repeated until it
    // succeeds. The pauses alone add up to 100 times 100 ms, about ten seconds.
    for (int i = 0; i < 100; ++i) {
        check = run({"check"}, {{"TAMSEL_LISTEN_ADDR", addr}});
        if (check.status == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(check.status, 0) << check.out << server.output();
    EXPECT_EQ(check.out, "");
    server.signal(SIGTERM);
    // A server that ignores the signal is killed after the default 20 seconds and reported as
    // status -1, so a hang fails the next line as well.
    auto o = server.wait();
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(o.err, "");
    // The exiting line belongs to failed runs, and a requested stop must not log it.
    EXPECT_EQ(o.out.find("exiting"), std::string::npos) << o.out;
    for (const char* msg : {"\"msg\":\"migrated database\"", "\"msg\":\"database ready\"",
                            "\"msg\":\"initializing auth provider\"", "\"msg\":\"starting server\""})
        EXPECT_NE(o.out.find(msg), std::string::npos) << msg << "\n" << o.out;
    EXPECT_TRUE(fs::exists(data / "db" / "tamsel.sqlite"));
    EXPECT_FALSE(fs::exists(data / "tmp" / "tamsel-mirror-dead01"));
    EXPECT_TRUE(fs::exists(data / "tmp" / "keep.txt"));
    EXPECT_NE(o.out.find(R"("msg":"removed leftover mirror files","count":1)"), std::string::npos) << o.out;
    fs::remove_all(data);
}

TEST(Process, ServeOnAPortInUseFailsWithTheListenError) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket stays open until the run is over, because the server can only meet a port in use
    // while this one holds it.
    listen(fd, 1);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    fs::path data = fs::temp_directory_path() / ("tamsel-busy-" + std::to_string(::getpid()));
    auto o = run({"serve"}, {{"TAMSEL_DATA_DIR", data.string()},
                             {"TAMSEL_LISTEN_ADDR", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))},
                             {"TAMSEL_AUTH_MODE", "mock"},
                             {"TAMSEL_MOCK_AUTH_FILE", std::string(TAMSEL_SOURCE_DIR) + "/dev/users.json"}});
    close(fd);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("address already in use"), std::string::npos) << o.out;
    fs::remove_all(data);
}

namespace {

// A database at schema `version` (3 or later) with `vouchers` rows in the
// table that the next migration rebuilds (after 3) or indexes (after 6): long
// enough to stop a start in the middle of it.
void makeDatabaseAtVersion(const fs::path& data, std::size_t version, int vouchers) {
    namespace dbgen = tamsel::services::dbgen;
    fs::create_directories(data / "db");
    auto pool = dbgen::Pool::open((data / "db" / "tamsel.sqlite").string());
    ASSERT_TRUE(pool);
    auto all = dbgen::CollectMigrations(tamsel::platform::embedded::migrations(), "migrations");
    ASSERT_TRUE(all);
    ASSERT_TRUE(dbgen::EnsureDBVersion(*pool));
    // Version N is taken as the first N migrations of the collected list: with 3, the first three
    // are applied and the rest are left for the server. The list must hold at least that many,
    // since first() doesn't check its bound.
    ASSERT_TRUE(dbgen::UpMigrations(*pool, std::span(*all).first(version)));
    // The order follows the references: the lesson names user u1, and the vouchers name that user
    // and lesson 1, the first row of a new table. The recursive query counts from 1 up to the
    // wanted number, and padding x to 64 digits gives each row a hash of its own; x = 7 becomes 63
    // zeros and a 7.
    for (
        const std::string& sql : std::vector<std::string>{
            "INSERT INTO users VALUES ('u1', 'u@example.org', 'U', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
            "INSERT INTO lessons (title, prolog, is_public, is_published, chapter_order, last_edited_by,"
            " last_edited_at, created_at) VALUES ('L', '', 0, 0, '[]', 'u1', '2026-01-01T00:00:00Z',"
            " '2026-01-01T00:00:00Z')",
            "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < " + std::to_string(vouchers) +
                ") INSERT INTO voucher_codes (lesson_id, code_hash, created_by, created_at, expires_at, code)"
                " SELECT 1, printf('%064d', x), 'u1', '2026-01-01T00:00:00Z', '2099-01-01T00:00:00Z', printf('c%d', x) FROM n",
        })
        ASSERT_TRUE(pool->Exec(sql, {})) << sql;
    // Closed before the server opens the same file, so that the test holds no connection that
    // could get in its way.
    ASSERT_TRUE(pool->close());
}

// The integrity check comes first, so a rollback that damaged the file fails the test even when
// the version reads right. A database that can't be opened or read gives -1, which matches neither
// starting version.
std::int64_t schemaVersion(const fs::path& data) {
    namespace dbgen = tamsel::services::dbgen;
    auto pool = dbgen::Pool::open((data / "db" / "tamsel.sqlite").string());
    EXPECT_TRUE(pool);
    if (!pool) return -1;
    auto integrity = pool->QueryRow("PRAGMA integrity_check", {});
    EXPECT_TRUE(integrity);
    if (integrity) {
        EXPECT_EQ(integrity->text(0), "ok");
        (void)integrity->close();
    }
    auto version = dbgen::EnsureDBVersion(*pool);
    EXPECT_TRUE(version);
    return version.value_or(-1);
}

// Lists everything in the folder, partial copies and journals included. Directory order is
// unspecified, so the names are sorted; as they begin with a timestamp, the oldest copy comes
// first. A missing folder gives an empty list, because its error goes into ec.
std::vector<std::string> backups(const fs::path& data) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / "db" / "backups", ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A start killed while it copies the database leaves the partial copy; the
// next start removes it (and its journal) and keeps every finished copy. A
// stop signal while that start migrates ends it: the migration running then is
// rolled back, and the process exits through the "exiting" line. Both a table
// rebuild (from 3) and index builds (from 6) are stopped so.
TEST(Process, AStopDuringTheMigrationFailsTheStartAndALaterStartRemovesAKilledCopy) {
    for (std::int64_t version : {3, 6}) {
        SCOPED_TRACE("from version " + std::to_string(version));
        fs::path data = fs::temp_directory_path() / ("tamsel-migrating-" + std::to_string(::getpid()));
        fs::remove_all(data);
        // The row count buys time: both the copy and the migration must last long enough for a
        // signal to land inside them.
        makeDatabaseAtVersion(data, static_cast<std::size_t>(version), 400'000);
        fs::create_directories(data / "db" / "backups");
        // Its early timestamp sorts it ahead of the copies the server makes, so it is entry 0 and
        // the new copy entry 1 in the checks below.
        std::ofstream(data / "db" / "backups" / "20260101T000000Z_from-v2.sqlite") << "a finished copy";
        const std::map<std::string, std::string> env = {
            {"TAMSEL_DATA_DIR", data.string()},
            {"TAMSEL_LISTEN_ADDR", "127.0.0.1:" + std::to_string(freePort())},
            {"TAMSEL_AUTH_MODE", "mock"},
            {"TAMSEL_MOCK_AUTH_FILE", std::string(TAMSEL_SOURCE_DIR) + "/dev/users.json"}};
        // Polls every 5 ms, up to 2000 times, so about ten seconds of pauses. The condition is
        // evaluated once more for the result, so it has to stay true once it has been met.
        auto waitFor = [](const std::function<bool()>& seen) {
            for (int i = 0; i < 2000 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return seen();
        };
        const std::string copyName = "_from-v" + std::to_string(version) + ".sqlite";

        {
            Process killed({"serve"}, env);
            // The finished copy already counts as one, so a second name means the server has begun
            // its own.
            ASSERT_TRUE(waitFor([&] { return backups(data).size() > 1; })) << killed.output();
            // SIGKILL can't be caught, so the server has no chance to tidy up and the partial file
            // stays behind.
            killed.signal(SIGKILL);
            (void)killed.wait();
        }
        auto left = backups(data);
        // A journal may lie beside the partial copy, hence at least two. It can't displace entry
        // 1, because a name sorts before the same name with a suffix.
        ASSERT_GE(left.size(), 2u) << ::testing::PrintToString(left);  // the finished copy, the partial one
        // This also proves that the kill came in time: a copy that had been completed would lack
        // the .partial ending.
        EXPECT_TRUE(left[1].ends_with(copyName + ".partial")) << left[1];

        std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next copy is named by another second
        Process stopped({"serve"}, env);
        // The backup message marks the end of the copy, so a signal sent after it meets the
        // migration and not the copying.
        ASSERT_TRUE(waitFor([&] {
            return stopped.output().find("created pre-migration database backup") != std::string::npos;
        })) << stopped.output();
        stopped.signal(SIGTERM);
        auto o = stopped.wait();
        // A server that didn't react would be killed by wait and give -1, so 1 shows that it ended
        // by itself.
        EXPECT_EQ(o.status, 1) << o.out;
        EXPECT_NE(o.out.find(R"("msg":"exiting","error":"open database: apply migrations: )"), std::string::npos)
            << o.out;
        for (const char* never : {"migrated database", "database ready", "starting server"})
            EXPECT_EQ(o.out.find(never), std::string::npos) << never << "\n" << o.out;
        // The version is still the starting one, so not even the first pending migration was kept.
        EXPECT_EQ(schemaVersion(data), version);

        left = backups(data);
        // Exactly two now: the killed start's partial copy is gone, while the copy made by the
        // stopped start stays although its migration failed.
        ASSERT_EQ(left.size(), 2u) << ::testing::PrintToString(left);
        EXPECT_EQ(left[0], "20260101T000000Z_from-v2.sqlite");
        EXPECT_TRUE(left[1].ends_with(copyName)) << left[1];
        fs::remove_all(data);
    }
}
