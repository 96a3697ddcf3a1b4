/*
 * Brings a database's schema up to date from embedded SQL files and can copy the database to a
 * file. CollectMigrations turns the files into a list sorted by version, UpStatements cuts one
 * file into statements, and UpMigrations runs those above the highest applied version. What has
 * been applied is recorded in goose_db_version, which EnsureDBVersion creates; it must run before
 * UpMigrations, which reads that table at once.
 */
#include "services/dbgen/migrate.hpp"

#include <algorithm>
#include <map>

#include "platform/strings.hpp"

namespace tamsel::services::dbgen {

using platform::Error;
using platform::fail;
using platform::Result;

namespace {

// Asks the schema table, since a SELECT on a missing goose_db_version would fail to prepare.
constexpr std::string_view kVersionTableExists =
    "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'goose_db_version'";
constexpr std::string_view kCreateVersionTable =
    "CREATE TABLE goose_db_version (\n"
    "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "    version_id INTEGER NOT NULL,\n"
    "    is_applied INTEGER NOT NULL,\n"
    "    tstamp TIMESTAMP DEFAULT (datetime('now'))\n"
    ")";
constexpr std::string_view kInsertVersion = "INSERT INTO goose_db_version (version_id, is_applied) VALUES (?, ?)";
// Both readers of this list rely on newest first.
constexpr std::string_view kListVersions = "SELECT version_id, is_applied FROM goose_db_version ORDER BY id DESC";
constexpr std::string_view kVacuumInto = "VACUUM INTO ?";

// Each version's newest row says whether it is applied now.
Result<std::map<std::int64_t, bool>> appliedVersions(Pool& pool) {
    auto rows = TRY(pool.Query(kListVersions, {}));
    std::map<std::int64_t, bool> state;
    for (;;) {
        auto has = TRY(rows.next());
        if (!has) break;
        // try_emplace keeps the first entry, which is the newest: rows (5, 0) then (5, 1) leave
        // version 5 as not applied.
        state.try_emplace(rows.int64(0), rows.int64(1) != 0);
    }
    TRY(rows.close());
    return state;
}

// Gives 0 when nothing is applied, which is below every file's version, as those start at 1.
std::int64_t highestApplied(const std::map<std::int64_t, bool>& state) {
    std::int64_t v = 0;
    for (auto [version, applied] : state)
        if (applied) v = std::max(v, version);
    return v;
}

bool endsWithSemicolon(std::string_view line) {
    auto t = platform::trimSpace(line);
    return !t.empty() && t.back() == ';';
}

}  // namespace

Result<std::vector<Migration>> CollectMigrations(std::span<const platform::EmbeddedFile> tree, std::string_view dir) {
    std::string prefix(dir);
    // Without the slash, dir "sql" would also match "sqlite/1_a.sql".
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    std::vector<Migration> out;
    for (const auto& f : tree) {
        if (!f.path.starts_with(prefix)) continue;
        std::string_view name = f.path.substr(prefix.size());
        if (name.find('/') != std::string_view::npos || !name.ends_with(".sql")) continue;
        auto sep = name.find('_');
        if (sep == std::string_view::npos)
            return fail(Error("no filename separator '_' found in " + platform::quote(name)));
        // "12_add.sql" gives 12. Zero is refused because EnsureDBVersion records it as the empty
        // starting version.
        auto version = platform::parseInt64(name.substr(0, sep));
        if (!version || *version < 1) return fail(Error("invalid migration version in " + platform::quote(name)));
        out.push_back({*version, std::string(name),
                       std::string_view(reinterpret_cast<const char*>(f.data.data()), f.data.size())});
    }
    std::ranges::sort(out, {}, &Migration::version);
    // After sorting, equal versions are neighbours, so comparing each with the one before finds
    // every duplicate.
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i].version == out[i - 1].version)
            return fail(Error("duplicate migration version " + std::to_string(out[i].version) + ": " +
                              out[i - 1].source + " and " + out[i].source));
    return out;
}

// Outside a StatementBegin/StatementEnd block, a line ending in a semicolon closes a statement.
// Inside one, semicolons are plain text, so a trigger body stays whole.
Result<std::vector<std::string>> UpStatements(const Migration& m) {
    enum class Section { None, Up, Down } section = Section::None;
    bool inBlock = false, sawUp = false;
    std::vector<std::string> out;
    std::string current;
    for (const auto& line : platform::splitString(m.text, '\n')) {
        auto trimmed = platform::trimSpace(line);
        if (trimmed.starts_with("--")) {
            auto cmd = platform::trimSpace(std::string_view(trimmed).substr(2));
            if (cmd == "+goose Up") {
                section = Section::Up;
                sawUp = true;
                continue;
            }
            if (cmd == "+goose Down") {
                section = Section::Down;
                continue;
            }
            if (cmd == "+goose StatementBegin") {
                inBlock = true;
                continue;
            }
            if (cmd == "+goose StatementEnd") {
                inBlock = false;
                if (section == Section::Up && !platform::trimSpace(current).empty()) out.push_back(std::move(current));
                current.clear();
                continue;
            }
            // Within a block, comment lines fall through and stay in the statement.
            if (!inBlock) continue;  // a plain comment
        }
        if (section != Section::Up) continue;
        if (trimmed.empty() && current.empty()) continue;
        current += line;
        current += '\n';
        if (!inBlock && endsWithSemicolon(line)) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!sawUp) return fail(Error(m.source + ": no +goose Up annotation"));
    // Text left without its closing semicolon is an error, so a cut-off statement isn't silently
    // dropped.
    if (!platform::trimSpace(current).empty())
        return fail(Error(m.source + ": unfinished SQL statement: " + platform::quote(platform::trimSpace(current))));
    return out;
}

Result<std::int64_t> EnsureDBVersion(Pool& pool) {
    auto exists = TRY(pool.QueryRow(kVersionTableExists, {}));
    const bool present = exists.int64(0) > 0;
    // Gives the connection back before begin() asks the pool for one.
    TRY(exists.close());
    if (!present) {
        // Table and first row are committed together: a table without rows would make the next
        // call fail with "no current version found".
        auto tx = TRY(pool.begin());
        TRY(tx.execOnce(kCreateVersionTable));
        const Value first[] = {std::int64_t{0}, std::int64_t{1}};
        TRY(tx.Exec(kInsertVersion, first));
        TRY(tx.commit());
        return 0;
    }
    // The newest row of each version decides; the current version is the
    // most recently recorded application.
    auto rows = TRY(pool.Query(kListVersions, {}));
    std::vector<std::int64_t> removed;
    for (;;) {
        auto has = TRY(rows.next());
        if (!has) break;
        const std::int64_t version = rows.int64(0);
        // For rows (3, 0), (3, 1), (2, 1), version 3 is noted as removed, its older row is skipped
        // and 2 is returned.
        if (std::ranges::find(removed, version) != removed.end()) continue;
        if (rows.int64(1) != 0) return version;
        removed.push_back(version);
    }
    return fail(Error("no current version found"));
}

Result<void> UpMigrations(Pool& pool, std::span<const Migration> migrations, std::stop_token stop) {
    auto state = TRY(appliedVersions(pool));
    const std::int64_t highest = highestApplied(state);

    std::vector<std::string> missing;
    for (const auto& m : migrations) {
        auto it = state.find(m.version);
        // With highest at 5, an unapplied version 3 stops the run before any statement executes.
        if (m.version < highest && (it == state.end() || !it->second))
            missing.push_back("version " + std::to_string(m.version) + ": " + m.source);
    }
    if (!missing.empty()) {
        std::string msg = "found " + std::to_string(missing.size()) + " missing migrations before current version " +
                          std::to_string(highest) + ":";
        for (const auto& s : missing) msg += "\n\t" + s;
        return fail(Error(std::move(msg)));
    }

    // Runs in the order given, so the list must be sorted, as CollectMigrations leaves it.
    for (const auto& m : migrations) {
        if (m.version <= highest) continue;
        auto statements = TRY(UpStatements(m));
        if (stop.stop_requested()) return fail(platform::ErrCanceled);
        // One transaction per file holds its statements and its version row, so neither is kept
        // without the other. If a later file fails, earlier ones stay applied.
        auto tx = pool.begin();
        if (!tx) return fail(tx.error().wrap(m.source));
        for (const auto& sql : statements)
            if (auto r = tx->execOnce(sql); !r) return fail(r.error().wrap(m.source + ": failed to run SQL migration"));
        const Value row[] = {m.version, std::int64_t{1}};
        if (auto r = tx->Exec(kInsertVersion, row); !r) return fail(r.error().wrap(m.source));
        // The last moment to leave the file unapplied; the transaction rolls back.
        if (stop.stop_requested()) return fail(platform::Error(platform::ErrCanceled).wrap(m.source));
        if (auto r = tx->commit(); !r) return fail(r.error().wrap(m.source));
    }
    return platform::ok();
}

// SQLite writes a compacted copy and fails if the target already exists with content.
Result<void> CopyDatabaseTo(Pool& pool, const std::string& path) {
    const Value target[] = {std::string_view(path)};
    TRY(pool.Exec(kVacuumInto, target));
    return platform::ok();
}

}  // namespace tamsel::services::dbgen
