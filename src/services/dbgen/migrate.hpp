#pragma once
// Schema migration runner compatible with the goose file format and version
// table: files named "<version>_<description>.sql" with "-- +goose Up" and
// "-- +goose Down" sections ("-- +goose StatementBegin/End" around statements
// that hold semicolons of their own), and the table goose_db_version.

#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/embedded.hpp"
#include "platform/error.hpp"
#include "services/dbgen/pool.hpp"

namespace tamsel::services::dbgen {

struct Migration {
    std::int64_t version = 0;
    std::string source;  // file name
    std::string_view text;
};

// The SQL files directly inside `dir` of `tree`, ascending by version.
platform::Result<std::vector<Migration>> CollectMigrations(std::span<const platform::EmbeddedFile> tree,
                                                           std::string_view dir);

// The statements of a file's Up section, in order.
platform::Result<std::vector<std::string>> UpStatements(const Migration& m);

// The current schema version; creates the version table with its row for
// version 0 when the database has none.
platform::Result<std::int64_t> EnsureDBVersion(Pool& pool);

// Applies every migration above the highest applied version, ascending, each in
// one transaction with its version row. A file below that version that was
// never applied stops the run. Once `stop` is requested no further file begins
// and the one running is rolled back (a long statement of it is ended by the
// pool's own cancel, PoolOptions::cancel); the run fails with platform::ErrCanceled.
platform::Result<void> UpMigrations(Pool& pool, std::span<const Migration> migrations, std::stop_token stop = {});

// Writes a consistent copy of the whole database, committed changes still in
// the write-ahead log included, into the new file `path` (VACUUM INTO), through
// a connection of the pool: the database file itself is never opened, since
// closing any descriptor of it would drop every lock SQLite holds on it in this
// process. The copy is not synced; `path` must not exist or be empty.
platform::Result<void> CopyDatabaseTo(Pool& pool, const std::string& path);

}  // namespace tamsel::services::dbgen
