#include "services/db.hpp"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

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

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    // Closes now and reports what close says (a late write error surfaces here).
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

Result<void> copyAll(int from, int to, const std::string& fromPath, const std::string& toPath) {
    char buf[1 << 16];
    for (;;) {
        auto n = ::read(from, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(systemError("read", fromPath, errno));
        if (n == 0) return platform::ok();
        for (ssize_t done = 0; done < n;) {
            auto w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return fail(systemError("write", toPath, errno));
            done += w;
        }
    }
}

// The copy must be complete and on stable storage before any migration runs:
// it is the only way back from a migration that goes wrong.
Result<void> backup(const std::string& dbDir, const std::string& dbPath, dbgen::Pool& pool,
                    std::int64_t versionBefore) {
    if (auto r = dbgen::CheckpointWAL(pool); !r) return fail(r.error().wrap("checkpoint wal"));

    const std::string dir = platform::joinPath({dbDir, "backups"});
    if (auto r = makeDirectories(dir); !r) return fail(r.error().wrap("create backup directory"));
    const std::string path =
        platform::joinPath({dir, backupStamp() + "_from-v" + std::to_string(versionBefore) + ".sqlite"});

    Fd src(::open(dbPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (src.get() < 0) return fail(systemError("open", dbPath, errno).wrap("open database file"));
    Fd dst(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (dst.get() < 0) return fail(systemError("open", path, errno).wrap("create backup file"));

    if (auto r = copyAll(src.get(), dst.get(), dbPath, path); !r) return fail(r.error().wrap("copy database file"));
    if (::fsync(dst.get()) != 0) return fail(systemError("sync", path, errno).wrap("copy database file"));
    if (dst.close() != 0) return fail(systemError("close", path, errno).wrap("copy database file"));
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.get() < 0 || ::fsync(dirFd.get()) != 0)
        return fail(systemError("sync", dir, errno).wrap("copy database file"));

    platform::log::info("created pre-migration database backup", {{"path", path}, {"from_version", versionBefore}});
    return platform::ok();
}

Result<void> migrate(dbgen::Pool& pool, const std::string& dbDir, const std::string& dbPath) {
    auto current = dbgen::EnsureDBVersion(pool);
    if (!current) return fail(current.error().wrap("get current schema version"));

    auto migrations = dbgen::CollectMigrations(platform::embedded::migrations(), "migrations");
    if (!migrations) return fail(migrations.error().wrap("collect migrations"));
    const std::int64_t latest = migrations->empty() ? 0 : migrations->back().version;
    if (*current == latest) return platform::ok();

    if (auto r = backup(dbDir, dbPath, pool, *current); !r) return fail(r.error().wrap("back up database before migrating"));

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
    if (auto r = migrate(*pool, dbDir, dbPath); !r) {
        (void)pool->close();
        return fail(r.error());
    }
    return std::move(*pool);
}

}  // namespace tamsel::services
