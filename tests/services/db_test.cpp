// Opening the database: layout, migrations from every starting point, and the
// pre-migration copy.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "services/db.hpp"
#include "services/dbgen/migrate.hpp"
#include "services/fixture.hpp"

namespace tamsel::services {
namespace {

namespace fs = std::filesystem;
using testing::filesIn;
using testing::linesWithoutTime;

// Reads column 0 of the query's row as an integer. A failed query marks the test failed without
// stopping it and yields -1, which no COUNT can return. The message after `<<` is built only on
// failure, so `r.error()` is not touched on success.
std::int64_t scalar(dbgen::DBTX& db, std::string_view sql) {
    auto r = db.QueryRow(sql, {});
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
    return r ? r->int64(0) : -1;
}

// Gathers the first column of each row as text, in the order the query gives. Callers compare
// whole vectors, so a query that can return several rows needs an ORDER BY. A failed query gives
// an empty vector and a non-fatal test failure.
std::vector<std::string> column(dbgen::DBTX& db, std::string_view sql) {
    std::vector<std::string> out;
    auto rows = db.Query(sql, {});
    EXPECT_TRUE(rows) << sql;
    while (rows && *rows->next()) out.push_back(rows->text(0));
    return out;
}

// Every table's columns with type, NOT NULL, default and key position, and
// every index: what two databases must share to count as the same schema.
std::string layout(dbgen::DBTX& db) {
    std::string out;
    // Sorting by name keeps the order in which migrations created the tables out of the
    // comparison. Columns stay in table order, so a column in another position does count as a
    // difference.
    for (const auto& table : column(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        out += table + ":";
        // A column `id` of type TEXT, NOT NULL, without default and first in the key becomes ` [id
        // TEXT 1 - 1]`. The `ifnull` is needed because `||` with a NULL operand makes the whole
        // string NULL, and `notnull` is quoted because it is an SQLite keyword.
        auto rows = db.Query(
            "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value, '-') || "
            "' ' || pk FROM pragma_table_info(?)",
            std::vector<dbgen::Value>{std::string_view(table)});
        while (rows && *rows->next()) out += " [" + rows->text(0) + "]";
        out += "\n";
    }
    // Names starting with `sqlite_` are the indexes SQLite makes itself for UNIQUE and PRIMARY KEY
    // constraints. Each remaining index adds its name and its table.
    for (const auto& idx : column(db,
                                  "SELECT name || ' ON ' || tbl_name FROM sqlite_master WHERE type = 'index' "
                                  "AND name NOT LIKE 'sqlite_%' ORDER BY name"))
        out += idx + "\n";
    return out;
}

// The versions of the migrations this build carries, ascending.
std::vector<std::int64_t> shippedVersions() {
    // Reads the same embedded migrations that createAtVersion applies, so expectations built from
    // this list follow along when a migration is added.
    auto all = dbgen::CollectMigrations(platform::embedded::migrations(), "migrations");
    EXPECT_TRUE(all);
    std::vector<std::int64_t> out;
    if (all)
        for (const auto& m : *all) out.push_back(m.version);
    return out;
}

// Takes the last element, so it relies on the list being non-empty and ascending.
std::int64_t latestVersion() { return shippedVersions().back(); }

// Builds the whole expected log line, without its time field, for an exact comparison: (3, 9)
// gives `{"level":"INFO","msg":"migrated database","from_version":3,"to_version":9}`.
std::string migratedLine(std::int64_t from, std::int64_t to) {
    return R"({"level":"INFO","msg":"migrated database","from_version":)" + std::to_string(from) + R"(,"to_version":)" +
           std::to_string(to) + "}";
}

// GoogleTest constructs a new fixture object for each test, so `dir` is requested anew every time
// and no database carries over from one test to the next.
class OpenTest : public ::testing::Test {
protected:
    void TearDown() override {
        // With an error_code, remove_all reports a failed removal there instead of throwing out of
        // the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string dbDir() const { return dir + "/db"; }
    std::string dbFile() const { return dir + "/db/tamsel.sqlite"; }
    std::string backupsDir() const { return dir + "/db/backups"; }

    // A database whose schema stops at `version`, as an older build left it.
    dbgen::Pool createAtVersion(std::int64_t version) {
        // Pool::open is called here directly, without the Open under test, so the folder for the
        // file has to be made first.
        fs::create_directories(dbDir());
        auto pool = dbgen::Pool::open(dbFile());
        EXPECT_TRUE(pool);
        // The version table comes before the migrations, as it records which of them have been
        // applied; Open later finds the starting version there.
        EXPECT_TRUE(dbgen::EnsureDBVersion(*pool));
        auto all = dbgen::CollectMigrations(platform::embedded::migrations(), "migrations");
        EXPECT_TRUE(all);
        // Keeps the migrations up to and including `version`: 3 keeps version 3 and drops 4 and
        // later.
        std::vector<dbgen::Migration> upTo;
        for (const auto& m : *all)
            if (m.version <= version) upTo.push_back(m);
        auto r = dbgen::UpMigrations(*pool, upTo);
        EXPECT_TRUE(r) << r.error().message();
        // `*pool` is an lvalue inside the result wrapper, so the move is what hands the pool over
        // instead of asking for a copy. The caller then owns the connection and decides when it
        // closes.
        return std::move(*pool);
    }

    std::string dir = tamsel::testing::makeTempDir();
};

TEST_F(OpenTest, AFreshDataDirectoryGetsTheWholeSchemaAfterACopyOfVersionZero) {
    // The capture must be in place before Open, because the lines checked below are written during
    // that call.
    platform::log::Capture cap;
    auto pool = Open(dir);
    ASSERT_TRUE(pool) << pool.error().message();

    EXPECT_TRUE(fs::is_regular_file(dbFile()));
    // The mask drops the setuid, setgid and sticky bits, which a folder can inherit from its
    // parent; what remains must be exactly 0755.
    EXPECT_EQ(fs::status(dbDir()).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                      fs::perms::group_exec | fs::perms::others_read |
                                                                      fs::perms::others_exec);
    auto copies = filesIn(backupsDir());
    ASSERT_EQ(copies.size(), 1u);
    // regex_match has to match the whole name, for example `20300102T030405Z_from-v0.sqlite`.
    EXPECT_TRUE(std::regex_match(copies[0], std::regex(R"(\d{8}T\d{6}Z_from-v0\.sqlite)"))) << copies[0];

    auto lines = linesWithoutTime(cap);
    ASSERT_EQ(lines.size(), 2u);
    // The path is pasted in as it is, so this comparison holds for temporary paths that need no
    // JSON escaping.
    EXPECT_EQ(lines[0], R"({"level":"INFO","msg":"created pre-migration database backup","path":")" + backupsDir() +
                            "/" + copies[0] + R"(","from_version":0})");
    EXPECT_EQ(lines[1], migratedLine(0, latestVersion()));

    // The list is exact, so a migration that adds or drops a table must change it too.
    // `sqlite_sequence` is SQLite's own table, present once a table uses AUTOINCREMENT.
    EXPECT_EQ(column(*pool, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"attachments", "chapter_completions", "chapter_text_versions", "chapters",
                                        "goose_db_version", "images", "lesson_mirrors", "lesson_subscriptions",
                                        "lesson_tags", "lessons", "personal_access_tokens", "sessions",
                                        "sqlite_sequence", "tags", "users", "voucher_codes"}));
    // Version 0 is the row written when the version table is made. With shipped versions 1 and 2
    // the expected rows are `0:1`, `1:1`, `2:1`, and ordering by id also checks the order of
    // application.
    std::vector<std::string> applied{"0:1"};
    for (auto v : shippedVersions()) applied.push_back(std::to_string(v) + ":1");
    EXPECT_EQ(column(*pool, "SELECT version_id || ':' || is_applied FROM goose_db_version ORDER BY id"), applied);

    // The copy holds the database as it was before the first migration: the
    // version table with its first row and nothing else of ours.
    auto copy = dbgen::Pool::open(backupsDir() + "/" + copies[0]);
    ASSERT_TRUE(copy);
    EXPECT_EQ(column(*copy, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"goose_db_version", "sqlite_sequence"}));
    EXPECT_EQ(column(*copy, "SELECT version_id || ':' || is_applied FROM goose_db_version"),
              (std::vector<std::string>{"0:1"}));
    // quick_check returns the single row `ok` only when it finds no damage, so the copy is a
    // complete database and not a torn file.
    EXPECT_EQ(column(*copy, "PRAGMA quick_check"), (std::vector<std::string>{"ok"}));
}

TEST_F(OpenTest, ACurrentDatabaseOpensWithoutACopyOrALine) {
    {
        // Takes the lines of the first, migrating start. The block ends both the pool and this
        // capture before `cap` begins, so `cap` sees the second start alone.
        platform::log::Capture quiet;
        auto first = Open(dir);
        ASSERT_TRUE(first);
        ASSERT_TRUE(dbgen::New(*first).UpsertUser(
            {.ID = "u", .Email = "e", .DisplayName = "d", .CreatedAt = "t", .UpdatedAt = "t"}));
    }
    platform::log::Capture cap;
    auto again = Open(dir);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_TRUE(cap.lines().empty());
    // The one copy is from the first start; a second would mean that a current database was backed
    // up again.
    EXPECT_EQ(filesIn(backupsDir()).size(), 1u);
    EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM users"), 1);
    // One row per migration plus the row for version 0. Applying a migration again would raise the
    // count.
    EXPECT_EQ(scalar(*again, "SELECT COUNT(*) FROM goose_db_version"),
              static_cast<std::int64_t>(shippedVersions().size()) + 1);
}

TEST_F(OpenTest, AVersionThreeDatabaseIsCopiedThenBroughtToTheFreshSchemaKeepingItsVouchers) {
    {
        // The block closes this pool before Open runs, so the start meets a database that nobody
        // else holds.
        auto old = createAtVersion(3);
        ASSERT_TRUE(old.Exec("INSERT INTO users VALUES ('u', 'e', 'd', 't', 't')", {}));
        ASSERT_TRUE(
            old.Exec("INSERT INTO lessons (title, prolog, last_edited_by, last_edited_at, created_at) "
                     "VALUES ('L', '', 'u', 't', 't')",
                     {}));
        // The explicit id 41 lets the voucher be found again after the migrations, and lesson 1 is
        // the row inserted just above into an empty table.
        ASSERT_TRUE(
            old.Exec("INSERT INTO voucher_codes (id, lesson_id, code_hash, created_by, created_at, expires_at) "
                     "VALUES (41, 1, 'h', 'u', 't', '2030-01-01T00:00:00Z')",
                     {}));
    }
    platform::log::Capture cap;
    auto pool = Open(dir);
    ASSERT_TRUE(pool) << pool.error().message();

    auto copies = filesIn(backupsDir());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].ends_with("_from-v3.sqlite")) << copies[0];
    auto lines = linesWithoutTime(cap);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], migratedLine(3, latestVersion()));

    auto v = dbgen::New(*pool).GetVoucherByID(41);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->ExpiresAt, "2030-01-01T00:00:00Z");
    // The voucher was inserted without a code, so the migrated row must show none rather than a
    // made-up value.
    EXPECT_FALSE(v->Code.has_value());

    // The copy still has the old schema and the voucher.
    auto copy = dbgen::Pool::open(backupsDir() + "/" + copies[0]);
    // Pool::open leaves the schema alone, whereas Open would migrate the copy and spoil the checks
    // below.
    ASSERT_TRUE(copy);
    EXPECT_EQ(scalar(*copy, "SELECT COUNT(*) FROM voucher_codes"), 1);
    EXPECT_EQ(scalar(*copy, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'attachments'"), 0);

    // A second directory gives a database built from nothing, to compare with the one that was
    // migrated from version 3.
    std::string freshDir = tamsel::testing::makeTempDir();
    {
        platform::log::Capture quiet;
        auto fresh = Open(freshDir);
        ASSERT_TRUE(fresh);
        EXPECT_EQ(layout(*pool), layout(*fresh));
    }
    // TearDown removes only `dir`, so this folder is removed here, after the block has closed its
    // pool.
    fs::remove_all(freshDir);
}

// Chapters written by a build before text versions each get one when the
// database is brought up, and from then on every writer's change of a body
// gives it a new one.
TEST_F(OpenTest, ChaptersOfAnOlderDatabaseGetTheirTextVersionsWhenItIsBroughtUp) {
    {
        auto old = createAtVersion(7);
        for (const char* sql : {"INSERT INTO users VALUES ('u', 'e', 'd', 't', 't')",
                                "INSERT INTO lessons (title, prolog, last_edited_by, last_edited_at, created_at) "
                                "VALUES ('L', '', 'u', 't', 't')",
                                "INSERT INTO chapters (id, lesson_id, title, body, last_edited_by, last_edited_at, "
                                "created_at) VALUES (3, 1, 'a', 'first', 'u', 't', 't'), (9, 1, 'b', 'second', 'u', "
                                "'t', 't')"})
            ASSERT_TRUE(old.Exec(sql, {})) << sql;
    }
    platform::log::Capture quiet;
    auto pool = Open(dir);
    ASSERT_TRUE(pool) << pool.error().message();
    auto q = dbgen::New(*pool);
    auto version = [&](std::int64_t chapter) {
        auto v = q.GetChapterTextVersion({.ID = chapter, .LessonID = 1});
        EXPECT_TRUE(v) << chapter << ": " << v.error().message();
        return v.value_or(-1);
    };
    const auto three = version(3), nine = version(9);
    // Versions differ between chapters too, so they are not counters that start over for each
    // chapter.
    EXPECT_NE(three, nine);
    auto text = q.GetChapterText({.ID = 9, .LessonID = 1});
    ASSERT_TRUE(text);
    EXPECT_EQ(text->Body, "second");
    EXPECT_EQ(text->Version, nine);

    // Plain SQL sets only the body, so the new version has to come from the database itself and
    // not from the code that writes. If the versions were 1 and 2, chapter 3 must now have 3 or
    // more.
    ASSERT_TRUE(pool->Exec("UPDATE chapters SET body = 'changed' WHERE id = 3", {}));
    EXPECT_GT(version(3), std::max(three, nine));
    EXPECT_EQ(version(9), nine);
    ASSERT_TRUE(pool->Exec("DELETE FROM chapters WHERE id = 9", {}));
    // One row is left, for chapter 3: deleting chapter 9 took its version along, and the update
    // above left no second row behind.
    EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM chapter_text_versions"), 1);
}

TEST_F(OpenTest, ADatabaseFromANewerBuildIsCopiedAndLeftAsItIs) {
    const auto newer = latestVersion() + 1;
    {
        auto db = createAtVersion(latestVersion());
        // A hand-written row makes the database claim a version that no shipped migration has.
        ASSERT_TRUE(db.Exec("INSERT INTO goose_db_version (version_id, is_applied) VALUES (?, 1)",
                            std::vector<dbgen::Value>{newer}));
    }
    platform::log::Capture cap;
    auto pool = Open(dir);
    ASSERT_TRUE(pool) << pool.error().message();
    auto copies = filesIn(backupsDir());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(copies[0].ends_with("_from-v" + std::to_string(newer) + ".sqlite")) << copies[0];
    auto lines = linesWithoutTime(cap);
    ASSERT_EQ(lines.size(), 2u);
    // Equal from and to versions show that no migration ran, though a copy was made and the line
    // was still logged.
    EXPECT_EQ(lines[1], migratedLine(newer, newer));
    // The two extra rows are version 0 and the one inserted by hand above.
    EXPECT_EQ(scalar(*pool, "SELECT COUNT(*) FROM goose_db_version"),
              static_cast<std::int64_t>(shippedVersions().size()) + 2);
}

TEST_F(OpenTest, CommittedWritesInTheLogReachTheCopy) {
    {
        // Declared first in the block and so destroyed last, after Open's pool. SQLite checkpoints
        // the log when the last connection closes, which must not happen before the copy is made.
        auto old = createAtVersion(5);
        ASSERT_TRUE(old.Exec("INSERT INTO users VALUES ('u', 'e', 'd', 't', 't')", {}));
        ASSERT_TRUE(fs::file_size(dbFile() + "-wal") > 0);  // the row sits in the log, not yet in the file
        // `old` keeps its connection open, so closing Open's pool does not checkpoint either.
        platform::log::Capture quiet;
        auto pool = Open(dir);
        ASSERT_TRUE(pool) << pool.error().message();
    }
    auto copies = filesIn(backupsDir());
    ASSERT_EQ(copies.size(), 1u);
    auto copy = dbgen::Pool::open(backupsDir() + "/" + copies[0]);
    ASSERT_TRUE(copy);
    // The copy is opened from its own folder, away from the original's log, so the row must have
    // been carried into the copy. Copying the main file alone would miss it.
    EXPECT_EQ(scalar(*copy, "SELECT COUNT(*) FROM users"), 1);
}

TEST_F(OpenTest, FailuresNameTheirStepAndMigrateNothing) {
    struct Case {
        const char* name;
        std::string blocked;  // a plain file where a folder must go
        // Compared with the whole error message, not just with its beginning.
        std::string prefix;
    };
    // The order matters: the checks after the loop read what the last case left behind, and only
    // the backups case gets far enough to create a database file.
    const std::vector<Case> cases = {
        {"db folder", "db", "create db directory: mkdir " + dir + "/db: Not a directory"},
        {"backups folder", "db/backups",
         "back up database before migrating: create backup directory: mkdir " + dir + "/db/backups: Not a directory"},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        // Makes only the parent of the blocked path: `dir` itself for `db`, and `dir/db` for
        // `db/backups`. The wipe above removed `dir` as well.
        fs::create_directories(fs::path(dir + "/" + c.blocked).parent_path());
        // The temporary stream is closed at the end of the statement, so the file is on disk
        // before Open runs.
        std::ofstream(dir + "/" + c.blocked) << "x";
        platform::log::Capture cap;
        auto pool = Open(dir);
        ASSERT_FALSE(pool) << c.name;
        EXPECT_EQ(pool.error().message(), c.prefix) << c.name;
        EXPECT_TRUE(cap.lines().empty()) << c.name;
    }
    // The refused backup stopped the start before any migration.
    auto left = dbgen::Pool::open(dbFile());
    ASSERT_TRUE(left);
    EXPECT_EQ(column(*left, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"goose_db_version", "sqlite_sequence"}));
}

// What the sqlite3 shell prints for `sql`, run as a process of its own: a
// forked child without exec would share this process's SQLite state and so
// hide what another program sees.
std::string inAnotherProcess(const std::string& dbFile, const std::string& sql) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t child = fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execlp("sqlite3", "sqlite3", "-batch", dbFile.c_str(), sql.c_str(), static_cast<char*>(nullptr));
        // Reached only when execlp fails, for example because no sqlite3 is on the PATH. _exit
        // skips the exit handlers and stream buffers inherited from the test process.
        _exit(127);
    }
    ::close(out[1]);
    // The parent had to close its own write end first, or the read loop would never see end of
    // file. Reading comes before waitpid because a child blocked on a full pipe would never exit.
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // Appends the raw wait status, so on Linux an exit code of 127 shows as `[exit 32512]`, which
    // is 127 * 256. The suffix makes a failed run differ from the exact output callers expect.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "[exit " + std::to_string(status) + "]";
    return text;
}

// Another process (an operator's sqlite3 shell, a backup tool) may use the
// database beside the server, right after a start that copied the file: its
// writes must reach the server's connections, and once it has closed its
// connection, the server's later writes must still reach the database. Were
// the server's locks lost, that close would take the write-ahead log away
// under the server's connections.
TEST_F(OpenTest, AnotherProcessOnTheDatabaseAfterAMigratingStartLosesNothing) {
    auto pool = Open(dir);
    ASSERT_TRUE(pool) << pool.error().message();
    // Besides checking for an empty table, this uses the server's pool before the other process
    // writes, so the later count must notice a change made from outside.
    ASSERT_EQ(scalar(*pool, "SELECT count(*) FROM users"), 0);

    EXPECT_EQ(inAnotherProcess(dbFile(),
                               "INSERT INTO users (id, email, display_name, created_at, updated_at) "
                               "VALUES ('u', 'u@example.org', 'U', '2026-01-01T00:00:00Z', "
                               "'2026-01-01T00:00:00Z'); SELECT count(*) FROM users"),
              "1\n");
    EXPECT_EQ(scalar(*pool, "SELECT count(*) FROM users"), 1);

    // The first shell has exited and closed its connection by now, so this write shows whether the
    // server's log survived that close.
    ASSERT_TRUE(pool->Exec("INSERT INTO users VALUES ('v', 'v@example.org', 'V', 't', 't')", {}));
    EXPECT_EQ(inAnotherProcess(dbFile(), "SELECT count(*) FROM users"), "2\n");
    // Written after a second shell has come and gone, so the same close is tested once more.
    ASSERT_TRUE(pool->Exec("INSERT INTO users VALUES ('w', 'w@example.org', 'W', 't', 't')", {}));
    // Closing before the last checks means the shell finds all three rows with no server
    // connection left to help.
    EXPECT_TRUE(pool->close());
    EXPECT_EQ(inAnotherProcess(dbFile(), "SELECT count(*) FROM users"), "3\n");
    EXPECT_EQ(inAnotherProcess(dbFile(), "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
}  // namespace tamsel::services
