#include "services/dbgen/conn.hpp"

#include <sqlite3.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "services/dbgen/write_gate.hpp"

namespace tamsel::services::dbgen {
namespace detail {

using platform::Error;
using platform::fail;
using platform::Result;

namespace {

// PRAGMA statements count as writing for SQLite whether they write or only
// read a setting; none of ours writes outside a transaction, and one that only
// reads must not wait behind a transaction for a lock it does not need.
bool isPragma(std::string_view sql) {
    std::size_t i = 0;
    while (i < sql.size()) {
        if (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r') {
            ++i;
        } else if (sql.substr(i, 2) == "--") {
            auto end = sql.find('\n', i);
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.substr(i, 2) == "/*") {
            auto end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            break;
        }
    }
    std::string_view word = sql.substr(i, 6);
    if (word.size() < 6) return false;
    for (std::size_t k = 0; k < 6; ++k)
        if ((word[k] | 0x20) != "pragma"[k]) return false;
    return true;
}

Result<void> run(sqlite3* db, const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return platform::ok();
    Error e(msg ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return fail(std::move(e));
}

std::uint64_t sample(std::string_view s, std::size_t at) {
    std::uint64_t v = 0;
    std::memcpy(&v, s.data() + at, sizeof v);
    return v;
}

// SQLite keeps allocation statistics under one process-wide mutex unless told
// not to before its first use; nothing here reads them. Too late (SQLite already
// in use) is harmless: the setting is then left as it was.
void configureSQLite() {
    static std::once_flag once;
    std::call_once(once, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

std::size_t Conn::Hash::operator()(std::string_view s) const noexcept {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ull;
    std::uint64_t h = s.size() * k;
    if (s.size() >= 24) {
        h = (h ^ sample(s, std::min<std::size_t>(9, s.size() - 8))) * k;  // just after "-- name: "
        h = (h ^ sample(s, s.size() / 2)) * k;
        h = (h ^ sample(s, s.size() - 8)) * k;
    } else {
        for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * k;
    }
    return static_cast<std::size_t>(h ^ (h >> 29));
}

Result<std::unique_ptr<Conn>> Conn::open(const std::string& path, std::chrono::milliseconds busyTimeout,
                                         std::stop_token cancel) {
    configureSQLite();
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    std::unique_ptr<Conn> conn(new Conn(db));  // closes the handle on every way out, even a failed open
    if (rc != SQLITE_OK) return fail(db ? conn->error() : Error(sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, static_cast<int>(busyTimeout.count()));
    if (cancel.stop_possible()) {
        conn->cancel_ = std::move(cancel);
        // Asked every few thousand virtual machine steps; non-zero ends the statement.
        sqlite3_progress_handler(
            db, 1000, [](void* self) { return static_cast<Conn*>(self)->cancel_.stop_requested() ? 1 : 0; },
            conn.get());
    }
    TRY(run(db, "PRAGMA foreign_keys = 1"));
    TRY(run(db, "PRAGMA journal_mode = WAL"));
    return conn;
}

Conn::~Conn() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

Error Conn::error() const { return Error(sqlite3_errmsg(db_)); }

bool Conn::inTransaction() const noexcept { return sqlite3_get_autocommit(db_) == 0; }

bool Conn::stepping() const noexcept {
    for (sqlite3_stmt* s = sqlite3_next_stmt(db_, nullptr); s != nullptr; s = sqlite3_next_stmt(db_, s))
        if (sqlite3_stmt_busy(s)) return true;
    return false;
}

Result<void> Conn::beginSnapshot() {
    if (snapshot_ || inTransaction()) return platform::ok();
    // Deferred: no lock is taken until the first query reads.
    if (auto r = run(db_, "BEGIN"); !r) return r;
    snapshot_ = true;
    return platform::ok();
}

bool Conn::endSnapshot() noexcept {
    if (!snapshot_) return true;
    if (inTransaction() && !run(db_, "COMMIT")) return false;
    snapshot_ = false;
    return true;
}

Result<Conn::Prepared> Conn::prepare(std::string_view sql, std::span<const Value> args) {
    Prepared p{nullptr, false};
    if (auto it = cache_.find(sql); it != cache_.end() && !sqlite3_stmt_busy(it->second)) {
        p.stmt = it->second;
    } else {
        const bool cached = it == cache_.end();
        const unsigned flags = cached ? SQLITE_PREPARE_PERSISTENT : 0;
        if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &p.stmt, nullptr) != SQLITE_OK)
            return fail(error());
        if (p.stmt == nullptr) return fail(Error("empty statement"));
        if (cached)
            cache_.emplace(std::string(sql), p.stmt);
        else
            p.transient = true;
    }
    // Only a query that reads (and yields columns: BEGIN, VACUUM and the like
    // are read-only too) may run inside the snapshot.
    if (snapshot_ && (!sqlite3_stmt_readonly(p.stmt) || sqlite3_column_count(p.stmt) == 0)) (void)endSnapshot();
    if (gate_ != nullptr && !sqlite3_stmt_readonly(p.stmt) && !inTransaction() && !isPragma(sql)) {
        if (auto turn = gate_->enter(this, gateWait_); !turn) {
            done(p);
            return fail(turn.error());
        }
    }
    if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(p.stmt)) {
        done(p);
        return fail(Error("sql: expected " + std::to_string(sqlite3_bind_parameter_count(p.stmt)) + " arguments, got " +
                          std::to_string(args.size())));
    }
    for (int i = 0; i < static_cast<int>(args.size()); ++i) {
        const int col = i + 1;
        int rc = std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::nullptr_t>)
                    return sqlite3_bind_null(p.stmt, col);
                else if constexpr (std::is_same_v<V, std::int64_t>)
                    return sqlite3_bind_int64(p.stmt, col, v);
                else  // the cursor may outlive the caller's texts, so SQLite copies them
                    return sqlite3_bind_text64(p.stmt, col, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            },
            args[static_cast<std::size_t>(i)]);
        if (rc != SQLITE_OK) {
            Error e = error();
            done(p);
            return fail(std::move(e));
        }
    }
    return p;
}

void Conn::done(Prepared p) noexcept {
    if (p.transient)
        sqlite3_finalize(p.stmt);
    else {
        sqlite3_reset(p.stmt);
        // The statement stays cached with its connection; the copies of its
        // texts (a chapter's body of MiBs) go now, not at its next use.
        sqlite3_clear_bindings(p.stmt);
    }
    // A write on its own, or a transaction, has ended: the next writer's turn.
    if (gate_ != nullptr && !inTransaction()) gate_->leave(this);
}

Result<ExecResult> Conn::exec(std::string_view sql, std::span<const Value> args) {
    auto p = TRY(prepare(sql, args));
    int rc;
    while ((rc = sqlite3_step(p.stmt)) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) {
        Error e = error();
        done(p);
        return fail(std::move(e));
    }
    ExecResult res{sqlite3_changes64(db_)};
    done(p);
    return res;
}

Result<void> Conn::execOnce(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, nullptr) != SQLITE_OK)
        return fail(error());
    if (stmt == nullptr) return platform::ok();  // only comments or blanks
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {}
    Result<void> r = platform::ok();
    if (rc != SQLITE_DONE) r = fail(error());
    sqlite3_finalize(stmt);
    return r;
}

Result<Rows> Conn::query(Lease lease, std::string_view sql, std::span<const Value> args) {
    auto p = TRY(prepare(sql, args));
    return Rows(std::move(lease), this, p.stmt, p.transient);
}

Result<Rows> Conn::queryRow(Lease lease, std::string_view sql, std::span<const Value> args) {
    auto rows = TRY(query(std::move(lease), sql, args));
    auto has = TRY(rows.next());
    if (!has) {
        TRY(rows.close());
        return fail(ErrNoRows);
    }
    return rows;
}

}  // namespace detail

Rows::Rows(Rows&& o) noexcept
    : lease_(std::move(o.lease_)),
      conn_(std::exchange(o.conn_, nullptr)),
      stmt_(std::exchange(o.stmt_, nullptr)),
      transient_(o.transient_),
      done_(o.done_) {}

Rows& Rows::operator=(Rows&& o) noexcept {
    if (this != &o) {
        finish();
        lease_ = std::move(o.lease_);
        conn_ = std::exchange(o.conn_, nullptr);
        stmt_ = std::exchange(o.stmt_, nullptr);
        transient_ = o.transient_;
        done_ = o.done_;
    }
    return *this;
}

Rows::~Rows() { finish(); }

void Rows::finish() noexcept {
    if (stmt_ != nullptr) conn_->done({std::exchange(stmt_, nullptr), transient_});
    lease_.release();
}

platform::Result<bool> Rows::next() {
    if (stmt_ == nullptr || done_) return false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    done_ = true;
    if (rc == SQLITE_DONE) return false;
    platform::Error e = conn_->error();
    finish();
    return platform::fail(std::move(e));
}

std::int64_t Rows::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Rows::text(int col) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Rows::nullableText(int col) const {
    if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::nullopt;
    return text(col);
}

platform::Result<void> Rows::close() {
    if (stmt_ != nullptr && !done_ && !sqlite3_stmt_readonly(stmt_)) {
        // A writing statement makes its change complete only when it runs to its end.
        int rc;
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {}
        done_ = true;
        if (rc != SQLITE_DONE) {
            platform::Error e = conn_->error();
            finish();
            return platform::fail(std::move(e));
        }
    }
    finish();
    return platform::ok();
}

}  // namespace tamsel::services::dbgen
