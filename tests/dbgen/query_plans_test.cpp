// How SQLite means to run every statement of the query layer, and every look-up
// a parent delete makes into its child tables, on the migrated schema. A plan
// that reads a whole table costs as much as the table is large, so a statement
// about one lesson, chapter or user would slow down as the school grows; only
// the statements that list a whole table on purpose may scan it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/testdb.hpp"

namespace tamsel::services::dbgen {
namespace {

namespace fs = std::filesystem;

struct Statement {
    std::string name;
    std::string file;
    std::string text;
};

// Every named statement text of the query layer, read from its sources, so a
// statement added there is planned here without being listed again.
std::vector<Statement> queryLayerStatements() {
    const std::regex named(R"re(R"\((-- name: (\w+) :\w+\n[\s\S]*?)\)")re");
    std::vector<Statement> out;
    for (const auto& entry : fs::directory_iterator(fs::path(TAMSEL_SOURCE_DIR) / "src/services/dbgen")) {
        if (entry.path().extension() != ".cpp") continue;
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        const std::string source = text.str();
        for (std::sregex_iterator it(source.begin(), source.end(), named), end; it != end; ++it)
            out.push_back({(*it)[2], entry.path().filename().string(), (*it)[1]});
    }
    return out;
}

std::vector<std::string> column(DBTX& db, std::string_view sql, std::vector<Value> args = {}) {
    std::vector<std::string> out;
    auto rows = db.Query(sql, args);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    while (rows && *rows->next()) out.push_back(rows->text(0));
    return out;
}

// The plan's lines that read a whole table: a plain scan, a scan of a whole
// index, or an index SQLite would build for this one statement. Every
// placeholder is bound to NULL; the plan does not depend on the values.
std::vector<std::string> wholeTableReads(DBTX& db, const std::string& sql) {
    std::vector<std::string> out;
    const std::vector<Value> nulls(static_cast<std::size_t>(std::ranges::count(sql, '?')), nullptr);
    auto rows = db.Query("EXPLAIN QUERY PLAN " + sql, nulls);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().message());
    while (rows && *rows->next()) {
        auto detail = rows->text(3);
        if (detail.starts_with("SCAN ") || detail.find("AUTOMATIC") != std::string::npos) out.push_back(detail);
    }
    return out;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
    return out;
}

// The statements that read every row of one table by design, with the scan
// their plan may show and why it is the right plan.
struct AllowedScan {
    const char* scan;
    const char* why;
};
const std::map<std::string, AllowedScan> kAllowedScans = {
    {"ListLessonsAll", {"SCAN lessons", "the administrator's list shows every lesson"}},
    {"ListLessonsAllWithoutProlog", {"SCAN lessons", "the administrator's overview shows every lesson"}},
    {"ListLessonsPublished", {"SCAN lessons", "the member's catalog shows every published lesson"}},
    {"ListLessonsPublic", {"SCAN lessons", "the visitor's catalog shows every public lesson"}},
    {"ListLessonTitles", {"SCAN lessons", "a chapter can be moved to any other lesson"}},
    {"ListTags", {"SCAN tags", "the tag filter offers every tag"}},
    {"ListLessonTagNames", {"SCAN lesson_tags", "a list of lessons reads every lesson's tags at once"}},
    {"ListUsers", {"SCAN users", "the user administration lists everyone"}},
    {"EachUser", {"SCAN users", "the API's list of users holds everyone"}},
    {"ListChapterKeys", {"SCAN chapters", "the page store keeps the pages of every chapter's text"}},
    {"CountUnusedTags", {"SCAN tags", "maintenance looks at every tag for a link"}},
    {"DeleteUnusedTags", {"SCAN tags", "maintenance looks at every tag for a link"}},
    {"CountRevokedTokens", {"SCAN personal_access_tokens", "maintenance sweeps every token"}},
    {"DeleteRevokedTokens", {"SCAN personal_access_tokens", "maintenance sweeps every token"}},
    {"CountRevokedVouchers", {"SCAN voucher_codes", "maintenance sweeps every voucher"}},
    {"DeleteRevokedVouchers", {"SCAN voucher_codes", "maintenance sweeps every voucher"}},
};

TEST(QueryPlans, NoStatementReadsAWholeTableUnlessItListsThatTable) {
    tamsel::testing::TestDB db;
    const auto statements = queryLayerStatements();
    ASSERT_FALSE(statements.empty()) << "no statement found under " << TAMSEL_SOURCE_DIR;

    std::set<std::string> names, allowedSeen;
    for (const auto& s : statements) {
        EXPECT_TRUE(names.insert(s.name).second) << "two statements named " << s.name;
        auto reads = wholeTableReads(db.pool(), s.text);
        auto allowed = kAllowedScans.find(s.name);
        if (allowed != kAllowedScans.end()) {
            allowedSeen.insert(s.name);
            std::erase_if(reads, [&](const std::string& r) { return r.starts_with(allowed->second.scan); });
        }
        EXPECT_TRUE(reads.empty()) << s.name << " (" << s.file << ") reads a whole table: " << joined(reads);
    }
    // An allowance for a statement that no longer exists would hide a scan of
    // whatever takes its name next.
    for (const auto& [name, allowed] : kAllowedScans)
        EXPECT_TRUE(allowedSeen.contains(name)) << "allowed scan for unknown statement " << name;
}

// The administrator's overview of every lesson shows no prolog. A lesson row's
// columns after the prolog are reached only through the prolog's overflow
// pages, so the overview reads an index that holds what it shows, never a row.
TEST(QueryPlans, TheLessonOverviewReadsNoLessonRow) {
    tamsel::testing::TestDB db;
    const auto statements = queryLayerStatements();
    auto overview = std::ranges::find(statements, "ListLessonsAllWithoutProlog", &Statement::name);
    ASSERT_NE(overview, statements.end());
    auto rows = db.pool().Query("EXPLAIN QUERY PLAN " + overview->text, {});
    ASSERT_TRUE(rows) << rows.error().message();
    std::vector<std::string> plan;
    while (*rows->next()) plan.push_back(rows->text(3));
    ASSERT_FALSE(plan.empty());
    for (const auto& line : plan)
        EXPECT_TRUE(line.find("COVERING INDEX") != std::string::npos) << "reads lesson rows: " << joined(plan);
}

// A delete of a parent row makes SQLite find the rows that refer to it in each
// child table, to cascade or to refuse; without an index on the child column
// that is a scan of the child table for every parent row deleted.
TEST(QueryPlans, EveryParentDeleteFindsItsChildRowsThroughAnIndex) {
    tamsel::testing::TestDB db;
    std::map<std::string, std::set<std::string>> keysByParent;
    for (const auto& table : column(db.pool(), "SELECT name FROM sqlite_master WHERE type = 'table'")) {
        auto rows = db.pool().Query(R"(SELECT "table", "to" FROM pragma_foreign_key_list(?))",
                                    std::vector<Value>{std::string_view(table)});
        ASSERT_TRUE(rows);
        while (*rows->next()) keysByParent[rows->text(0)].insert(rows->text(1));
    }
    ASSERT_FALSE(keysByParent.empty());

    for (const auto& [parent, keys] : keysByParent)
        for (const auto& key : keys) {
            auto reads = wholeTableReads(db.pool(), "DELETE FROM " + parent + " WHERE " + key + " = ?");
            // The parent row itself is found by its key; every other line is a child look-up.
            EXPECT_TRUE(reads.empty()) << "deleting from " << parent << " reads a whole table: " << joined(reads);
        }
}

}  // namespace
}  // namespace tamsel::services::dbgen
