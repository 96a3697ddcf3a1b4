#pragma once
// One SQLite connection with its cache of prepared statements. Internal to the
// query layer: a connection is used by one thread at a time (the pool hands it
// out through a Lease, a transaction keeps it), so it takes no lock.

#include <chrono>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.hpp"
#include "services/dbgen/dbtx.hpp"

struct sqlite3;

namespace tamsel::services::dbgen::detail {

class WriteGate;

class Conn {
public:
    // Opens the file (creating it when missing) and sets the busy timeout, then
    // foreign_keys(1) and journal_mode(WAL). Once `cancel` is stopped, a
    // running statement fails with "interrupted" and so does every later one.
    static platform::Result<std::unique_ptr<Conn>> open(const std::string& path, std::chrono::milliseconds busyTimeout,
                                                        std::stop_token cancel = {});

    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

    platform::Result<ExecResult> exec(std::string_view sql, std::span<const Value> args);
    // Prepares, runs and finalizes one statement without caching it.
    platform::Result<void> execOnce(std::string_view sql);
    // The cursor keeps `lease` (empty for a transaction's connection) until it is closed.
    platform::Result<Rows> query(Lease lease, std::string_view sql, std::span<const Value> args);
    platform::Result<Rows> queryRow(Lease lease, std::string_view sql, std::span<const Value> args);

    // True while a transaction is open on this connection.
    [[nodiscard]] bool inTransaction() const noexcept;
    // True while a cursor over one of its statements is open.
    [[nodiscard]] bool stepping() const noexcept;

    // A read snapshot for a ConnectionScope: the scope's queries run in one
    // read transaction (one lock of the shared WAL index instead of one per
    // statement, and one consistent view). The first statement that is not a
    // plain query ends it, before it runs: a write must not upgrade an old
    // snapshot (that fails at once with SQLITE_BUSY_SNAPSHOT, no busy wait),
    // and what the request reads after its own writes must see them.
    platform::Result<void> beginSnapshot();
    // Commits the snapshot's transaction if it is still open; false when a
    // cursor still runs (the transaction then ends when the connection is
    // given back).
    bool endSnapshot() noexcept;

    // From now on a writing statement that commits on its own (no transaction
    // open) first waits its turn at `gate`, as a transaction does, and hands
    // the turn on once it is done: left to SQLite's busy handler, it could
    // lose every look at the lock to a thread that keeps writing.
    void takeTurnsAt(WriteGate* gate, std::chrono::milliseconds wait) noexcept {
        gate_ = gate;
        gateWait_ = wait;
    }

    // The connection's current error message as an Error.
    [[nodiscard]] platform::Error error() const;

private:
    friend class tamsel::services::dbgen::Rows;
    explicit Conn(sqlite3* db) : db_(db) {}

    struct Prepared {
        sqlite3_stmt* stmt;
        bool transient;  // not in the cache: finalize after use
    };
    // The cached statement for `sql`, or a fresh one when the cached copy is
    // still stepping (a cursor over the same text is open); values bound.
    platform::Result<Prepared> prepare(std::string_view sql, std::span<const Value> args);
    void done(Prepared p) noexcept;

    // Statement texts are long and begin alike ("-- name: "), and each call
    // looks its text up: the hash reads the length and three 8-byte samples
    // (the name, the middle, the end) instead of every byte; equal texts are
    // still told apart by comparing them whole.
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept;
    };
    sqlite3* db_;
    std::stop_token cancel_;  // read by SQLite's progress handler
    bool snapshot_ = false;   // the BEGIN of beginSnapshot is open
    WriteGate* gate_ = nullptr;
    std::chrono::milliseconds gateWait_{0};
    std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> cache_;
};

}  // namespace tamsel::services::dbgen::detail
