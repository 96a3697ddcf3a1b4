// The goose-compatible migration runner on files made up for each case.

#include <gtest/gtest.h>

#include <filesystem>

#include "services/dbgen/migrate.hpp"
#include "support/testdb.hpp"

namespace tamsel::services::dbgen {
namespace {

// Exercises migrations at three levels: splitting one file's text into statements, picking and
// ordering files from an embedded tree, and applying them to a real SQLite database. The first two
// levels work on string literals wrapped by the small builders below and touch no database. Each
// runner case opens a database in its own temporary directory and calls EnsureDBVersion before
// UpMigrations. The same call afterwards reads the current version, which is checked together with
// the tables that really exist.
platform::EmbeddedFile file(std::string_view path, std::string_view text) {
    return {path, std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size())};
}

Migration migration(std::int64_t version, std::string source, std::string_view text) {
    return {version, std::move(source), text};
}

TEST(UpStatements, SplitsTheUpSectionAtLineEndSemicolons) {
    struct Case {
        const char* name;
        std::string_view text;
        std::vector<std::string> want;
    };
    // In the first case each statement keeps its inner line breaks and its final newline, while
    // the blank line between the two belongs to neither. The line "  y INT" does not end a
    // statement, because only a semicolon at the end of a line does.
    const std::vector<Case> cases = {
        {"two statements, down ignored",
         "-- +goose Up\nCREATE TABLE a (x INT);\n\nCREATE TABLE b (\n  y INT\n);\n-- +goose Down\nDROP TABLE a;\n",
         {"CREATE TABLE a (x INT);\n", "CREATE TABLE b (\n  y INT\n);\n"}},
        {"comment lines dropped",
         "-- a note before\n-- +goose Up\n-- why this table\nCREATE TABLE a (x INT);\n",
         {"CREATE TABLE a (x INT);\n"}},
        {"statement block keeps inner semicolons",
         "-- +goose Up\n-- +goose StatementBegin\nCREATE TRIGGER t AFTER INSERT ON a BEGIN\n  DELETE FROM a;\nEND;\n"
         "-- +goose StatementEnd\n",
         {"CREATE TRIGGER t AFTER INSERT ON a BEGIN\n  DELETE FROM a;\nEND;\n"}},
        {"empty up section", "-- +goose Up\n-- +goose Down\nDROP TABLE a;\n", {}},
    };
    for (const auto& c : cases) {
        auto got = UpStatements(migration(1, "00001_x.sql", c.text));
        // A failed result has to end the test here, since the next line dereferences it.
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.name;
    }
}

TEST(UpStatements, RefusesFilesWithoutUpOrWithAnUnfinishedStatement) {
    auto noUp = UpStatements(migration(1, "00001_x.sql", "CREATE TABLE a (x INT);\n"));
    ASSERT_FALSE(noUp);
    EXPECT_EQ(noUp.error().message(), "00001_x.sql: no +goose Up annotation");
    // Only the closing semicolon is missing. The message quotes the leftover text without its
    // final newline.
    auto open = UpStatements(migration(1, "00001_x.sql", "-- +goose Up\nCREATE TABLE a (x INT)\n"));
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().message(), "00001_x.sql: unfinished SQL statement: \"CREATE TABLE a (x INT)\"");
}

TEST(CollectMigrations, TakesTheFolderSqlFilesInVersionOrder) {
    // Version 10 stands before 2, so tree order cannot pass for version order. The last three
    // entries must each drop out for a different reason: not an .sql file, in a subfolder, in
    // another folder.
    const std::vector<platform::EmbeddedFile> tree = {
        file("migrations/00010_ten.sql", "-- +goose Up\n"), file("migrations/00002_two.sql", "-- +goose Up\n"),
        file("migrations/README.md", "x"), file("migrations/old/00003_nested.sql", "x"),
        file("other/00001_elsewhere.sql", "x")};
    auto got = CollectMigrations(tree, "migrations");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].version, 2);
    // The source is the bare file name without its folder, and the runner's error messages start
    // with it.
    EXPECT_EQ((*got)[0].source, "00002_two.sql");
    EXPECT_EQ((*got)[1].version, 10);

    // Versions are compared as numbers: 001 and 1 both give version 1 and so clash, though the
    // file names differ.
    const std::vector<std::pair<std::vector<platform::EmbeddedFile>, std::string>> refused = {
        {{file("migrations/init.sql", "")}, "no filename separator '_' found in \"init.sql\""},
        {{file("migrations/v1_init.sql", "")}, "invalid migration version in \"v1_init.sql\""},
        {{file("migrations/001_a.sql", ""), file("migrations/1_b.sql", "")},
         "duplicate migration version 1: 001_a.sql and 1_b.sql"},
    };
    for (const auto& [files, want] : refused) {
        auto r = CollectMigrations(files, "migrations");
        ASSERT_FALSE(r) << want;
        EXPECT_EQ(r.error().message(), want);
    }
}

class RunnerTest : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Shows which files took effect. The version table and names containing "sqlite" are left out,
    // so a fresh database gives an empty list; a query that fails gives an empty list too.
    std::vector<std::string> tables() {
        std::vector<std::string> out;
        auto rows = pool.Query(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE '%sqlite%' "
            "AND name != 'goose_db_version' ORDER BY name",
            {});
        while (rows && *rows->next()) out.push_back(rows->text(0));
        return out;
    }

    // Must stay declared before the pool: members are initialized in declaration order, and the
    // pool's path is built from this one.
    std::string dir = testing::makeTempDir();
    Pool pool = *Pool::open(dir + "/t.sqlite");
};

TEST_F(RunnerTest, AFailingFileIsRolledBackWhileEarlierFilesStay) {
    // An error becomes -1, which no version here equals, so one comparison covers both failure and
    // a wrong version.
    ASSERT_EQ(EnsureDBVersion(pool).value_or(-1), 0);
    const std::vector<Migration> files = {
        migration(1, "00001_a.sql", "-- +goose Up\nCREATE TABLE a (x INT);\n"),
        migration(2, "00002_b.sql", "-- +goose Up\nCREATE TABLE b (x INT);\nINSERT INTO missing VALUES (1);\n"),
        migration(3, "00003_c.sql", "-- +goose Up\nCREATE TABLE c (x INT);\n"),
    };
    // File 2 creates table b before its INSERT fails. SQLite can roll back a CREATE TABLE, so b
    // must vanish with the rest of the file, and file 3 must not be tried.
    auto r = UpMigrations(pool, files);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "00002_b.sql: failed to run SQL migration: no such table: missing");
    EXPECT_EQ(tables(), (std::vector<std::string>{"a"}));
    EXPECT_EQ(EnsureDBVersion(pool).value_or(-1), 1);
}

TEST_F(RunnerTest, AnUnappliedFileBelowTheCurrentVersionStopsTheRun) {
    ASSERT_TRUE(EnsureDBVersion(pool));
    auto one = migration(1, "00001_a.sql", "-- +goose Up\nCREATE TABLE a (x INT);\n");
    auto two = migration(2, "00002_b.sql", "-- +goose Up\nCREATE TABLE b (x INT);\n");
    auto three = migration(3, "00003_c.sql", "-- +goose Up\nCREATE TABLE c (x INT);\n");
    // Leaves the database at version 3 with version 2 never applied, the gap the next run has to
    // notice.
    ASSERT_TRUE(UpMigrations(pool, std::vector{one, three}));
    auto r = UpMigrations(pool, std::vector{one, two, three});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "found 1 missing migrations before current version 3:\n\tversion 2: 00002_b.sql");
    // The refusal comes before any work: b was not created.
    EXPECT_EQ(tables(), (std::vector<std::string>{"a", "c"}));
}

TEST_F(RunnerTest, TheCurrentVersionSkipsVersionsWhoseNewestRowRecordsARemoval) {
    ASSERT_TRUE(EnsureDBVersion(pool));
    // Insertion order matters, as the last row for a version decides. Versions 3 and 2 both end
    // with 0, so the highest version still applied is 1, although rows for 3 and 2 with is_applied
    // 1 exist.
    for (auto [v, applied] : {std::pair{1, 1}, {2, 1}, {3, 1}, {3, 0}, {2, 0}}) {
        const Value row[] = {std::int64_t{v}, std::int64_t{applied}};
        ASSERT_TRUE(pool.Exec("INSERT INTO goose_db_version (version_id, is_applied) VALUES (?, ?)", row));
    }
    EXPECT_EQ(EnsureDBVersion(pool).value_or(-1), 1);
}

}  // namespace
}  // namespace tamsel::services::dbgen
