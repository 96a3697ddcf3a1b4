#include "services/db.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <string>

#include "platform/embedded.hpp"
#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "services/dbgen/migrate.hpp"
#include "services/files.hpp"

namespace tamsel::services {

using platform::Error;
using platform::fail;
using platform::Result;

namespace {

constexpr std::chrono::milliseconds kPingTimeout{10'000};

// "20261004T215714Z"
std::string backupStamp() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
    return buf;
}

// The copy is the only way back from a migration that goes wrong, so it must be
// whole and on stable storage before any migration runs. SQLite writes it from
// a connection of the pool under a temporary name; only a synced copy gets the
// name the log shows. The database file is never opened here: closing a
// descriptor of it would silently drop the pool's locks, and another process
// opening the database afterwards would then reset the live write-ahead log.
Result<void> backup(const std::string& dbDir, dbgen::Pool& pool, std::int64_t versionBefore) {
    const std::string dir = platform::joinPath({dbDir, "backups"});
    if (auto r = makeDirectories(dir); !r) return fail(r.error().wrap("create backup directory"));
    const std::string path =
        platform::joinPath({dir, backupStamp() + "_from-v" + std::to_string(versionBefore) + ".sqlite"});

    // VACUUM INTO writes the file by its name (an empty file is accepted).
    auto copied =
        storeFile(path, [&](int, const std::string& partial) { return dbgen::CopyDatabaseTo(pool, partial); });
    if (!copied) return fail(copied.error().wrap("copy database file"));

    platform::log::info("created pre-migration database backup", {{"path", path}, {"from_version", versionBefore}});
    return platform::ok();
}

// The copies that starts killed while copying left behind, with the journals
// SQLite kept beside them. A finished copy never has the partial name.
void removeLeftoverCopies(const std::string& dbDir) {
    const std::string dir = platform::joinPath({dbDir, "backups"});
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string path = it->path().string();
        std::string partial = path;
        if (partial.ends_with("-journal")) partial.resize(partial.size() - 8);
        if (!partial.ends_with(kPartialSuffix) || partialInUse(partial)) continue;  // another start's, still copying
        if (auto r = removeFileIfExists(path); !r)
            platform::log::warn("removing leftover database copy", {{"error", r.error()}});
    }
}

Result<void> migrate(dbgen::Pool& pool, const std::string& dbDir, std::stop_token stop) {
    auto current = dbgen::EnsureDBVersion(pool);
    if (!current) return fail(current.error().wrap("get current schema version"));

    auto migrations = dbgen::CollectMigrations(platform::embedded::migrations(), "migrations");
    if (!migrations) return fail(migrations.error().wrap("collect migrations"));
    const std::int64_t latest = migrations->empty() ? 0 : migrations->back().version;
    if (*current == latest) return platform::ok();

    if (auto r = backup(dbDir, pool, *current); !r) return fail(r.error().wrap("back up database before migrating"));

    if (auto r = dbgen::UpMigrations(pool, *migrations, stop); !r) return fail(r.error().wrap("apply migrations"));

    auto now = dbgen::EnsureDBVersion(pool);
    if (!now) return fail(now.error().wrap("get new schema version"));
    platform::log::info("migrated database", {{"from_version", *current}, {"to_version", *now}});
    return platform::ok();
}

}  // namespace

Result<dbgen::Pool> Open(std::string_view dataDir, std::stop_token stop) {
    const std::string dbDir = platform::joinPath({dataDir, "db"});
    if (auto r = makeDirectories(dbDir); !r) return fail(r.error().wrap("create db directory"));
    removeLeftoverCopies(dbDir);

    // A stop while starting ends the statement running then; one that comes
    // once the start is over leaves requests their time.
    std::stop_source starting;
    std::stop_callback cancelStart(stop, [&] { starting.request_stop(); });
    const std::string dbPath = platform::joinPath({dbDir, "tamsel.sqlite"});
    auto pool = dbgen::Pool::open(dbPath, {.cancel = starting.get_token()});
    if (!pool) return fail(pool.error().wrap("open database"));

    if (auto r = pool->ping(kPingTimeout); !r) {
        (void)pool->close();
        return fail(r.error().wrap("ping database"));
    }
    if (auto r = migrate(*pool, dbDir, stop); !r) {
        (void)pool->close();
        return fail(r.error());
    }
    return std::move(*pool);
}

}  // namespace tamsel::services
