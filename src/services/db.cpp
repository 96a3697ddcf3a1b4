#include "services/db.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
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
    const std::string partial = path + ".partial";

    // VACUUM INTO refuses a file that has content: one left by a start that died here.
    if (auto r = removeFileIfExists(partial); !r) return fail(r.error().wrap("create backup file"));
    auto copied = [&]() -> Result<void> {
        if (auto r = dbgen::CopyDatabaseTo(pool, partial); !r) return r;
        if (auto r = syncToDisk(partial); !r) return r;
        if (::rename(partial.c_str(), path.c_str()) != 0) return fail(systemError("rename", partial, errno));
        return syncToDisk(dir);
    }();
    if (!copied) {
        (void)removeFileIfExists(partial);
        return fail(copied.error().wrap("copy database file"));
    }

    platform::log::info("created pre-migration database backup", {{"path", path}, {"from_version", versionBefore}});
    return platform::ok();
}

Result<void> migrate(dbgen::Pool& pool, const std::string& dbDir) {
    auto current = dbgen::EnsureDBVersion(pool);
    if (!current) return fail(current.error().wrap("get current schema version"));

    auto migrations = dbgen::CollectMigrations(platform::embedded::migrations(), "migrations");
    if (!migrations) return fail(migrations.error().wrap("collect migrations"));
    const std::int64_t latest = migrations->empty() ? 0 : migrations->back().version;
    if (*current == latest) return platform::ok();

    if (auto r = backup(dbDir, pool, *current); !r) return fail(r.error().wrap("back up database before migrating"));

    if (auto r = dbgen::UpMigrations(pool, *migrations); !r) return fail(r.error().wrap("apply migrations"));

    auto now = dbgen::EnsureDBVersion(pool);
    if (!now) return fail(now.error().wrap("get new schema version"));
    platform::log::info("migrated database", {{"from_version", *current}, {"to_version", *now}});
    return platform::ok();
}

}  // namespace

Result<dbgen::Pool> Open(std::string_view dataDir) {
    const std::string dbDir = platform::joinPath({dataDir, "db"});
    if (auto r = makeDirectories(dbDir); !r) return fail(r.error().wrap("create db directory"));

    const std::string dbPath = platform::joinPath({dbDir, "tamsel.sqlite"});
    auto pool = dbgen::Pool::open(dbPath);
    if (!pool) return fail(pool.error().wrap("open database"));

    if (auto r = pool->ping(kPingTimeout); !r) {
        (void)pool->close();
        return fail(r.error().wrap("ping database"));
    }
    if (auto r = migrate(*pool, dbDir); !r) {
        (void)pool->close();
        return fail(r.error());
    }
    return std::move(*pool);
}

}  // namespace tamsel::services
