#pragma once
// The seam every statement runs through: the pool and a transaction both meet
// DBTX, so a Queries works the same over either. Values are bound by position;
// cursors read columns by position.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/error.hpp"

struct sqlite3_stmt;

namespace tamsel::services::dbgen {

// A single-row read that found no row. Services map it to their own outcome.
inline constexpr platform::Sentinel ErrNoRows{"sql: no rows in result set"};
// Use of a transaction after its commit or rollback.
inline constexpr platform::Sentinel ErrTxDone{"sql: transaction has already been committed or rolled back"};
// Use of the pool after close().
inline constexpr platform::Sentinel ErrDatabaseClosed{"sql: database is closed"};
// No connection became free within the pool's wait limit.
inline constexpr platform::Sentinel ErrPoolExhausted{"sql: no free database connection"};

// A bound value: NULL, a 64-bit integer or a text (viewed, not copied; it must
// outlive the call that binds it).
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;

inline Value nullable(const std::optional<std::string>& v) {
    if (!v) return nullptr;
    return std::string_view(*v);
}

struct ExecResult {
    std::int64_t rowsAffected = 0;
};

namespace detail {
class Conn;
struct PoolState;
struct TxBinding;

// Exclusive use of one pooled connection; hands it back when destroyed.
class Lease {
public:
    Lease() = default;
    Lease(std::shared_ptr<PoolState> pool, Conn* conn) : pool_(std::move(pool)), conn_(conn) {}
    Lease(Lease&& o) noexcept : pool_(std::move(o.pool_)), conn_(std::exchange(o.conn_, nullptr)) {}
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    [[nodiscard]] Conn* get() const noexcept { return conn_; }
    explicit operator bool() const noexcept { return conn_ != nullptr; }
    // Returns the connection to the pool now.
    void release() noexcept;

private:
    std::shared_ptr<PoolState> pool_;
    Conn* conn_ = nullptr;
};
}  // namespace detail

// A result cursor. It holds its statement (and, from the pool, its connection)
// until close() or destruction, so close it on every way out.
class Rows {
public:
    Rows(Rows&& o) noexcept;
    Rows& operator=(Rows&& o) noexcept;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;
    ~Rows();

    // Steps to the next row: true on a row, false after the last one.
    platform::Result<bool> next();

    // Columns of the current row, by position.
    [[nodiscard]] std::int64_t int64(int col) const;
    [[nodiscard]] std::string text(int col) const;
    [[nodiscard]] std::optional<std::string> nullableText(int col) const;

    // Runs a writing statement to its end (so its change is complete), then
    // resets it and gives the connection back.
    platform::Result<void> close();

private:
    friend class detail::Conn;
    Rows(detail::Lease lease, detail::Conn* conn, sqlite3_stmt* stmt, bool transient) noexcept
        : lease_(std::move(lease)), conn_(conn), stmt_(stmt), transient_(transient) {}
    void finish() noexcept;

    detail::Lease lease_;  // empty when the connection belongs to a transaction
    detail::Conn* conn_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    bool transient_ = false;  // prepared for this cursor alone (cached copy was busy)
    bool done_ = false;
};

// What the pool and a transaction share. There is no separate prepare step:
// every connection prepares each statement text once and keeps it.
class DBTX {
public:
    virtual ~DBTX() = default;
    virtual platform::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) = 0;
    virtual platform::Result<Rows> Query(std::string_view sql, std::span<const Value> args) = 0;
    // A cursor already on its first row; ErrNoRows when there is none.
    virtual platform::Result<Rows> QueryRow(std::string_view sql, std::span<const Value> args) = 0;
};

}  // namespace tamsel::services::dbgen
