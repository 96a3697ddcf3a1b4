#pragma once
// The database handle: a pool of SQLite connections over one file, and the
// write transactions begun on it.
//
//   auto tx = TRY_WRAP("begin", pool.begin());
//   auto q = queries.WithTx(tx);
//   ... q.UpdateLesson(...) ...
//   TRY_WRAP("commit", tx.commit());
//
// A transaction that is destroyed without commit() is rolled back.
//
// While a thread holds a transaction, every statement it runs through the pool
// runs in that transaction, on its connection: a thread that has the write turn
// never waits for a second connection, which the threads queued behind its turn
// may all be holding. Asking the pool for another connection meanwhile (a
// second begin(), a ping) fails at once with ErrSecondConnection.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "services/dbgen/dbtx.hpp"

namespace tamsel::services::dbgen {

struct PoolOptions {
    // Connections are opened on demand up to this many; then callers wait.
    std::size_t maxOpen = 32;
    // How long a caller waits for a free connection before ErrPoolExhausted.
    std::chrono::milliseconds waitTimeout{10'000};
    // SQLite busy timeout of every connection: a writer waits this long for the lock.
    std::chrono::milliseconds busyTimeout{5'000};
    // Once a stop is requested, the statements of every connection fail
    // ("interrupted") instead of running on, a transaction's included.
    std::stop_token cancel{};
};

class Tx;

// A thread that holds a transaction of the pool asked it for another connection.
inline constexpr platform::Sentinel ErrSecondConnection{
    "sql: this thread holds a transaction of the pool and asked it for a second connection"};

// While one is alive on a thread, the statements that thread runs through a
// pool (not through a transaction) share one connection of it, taken on first
// use and given back when the scope ends, instead of taking and returning one
// per statement. Its queries read one snapshot (one read transaction) until
// the thread's first write, through a statement or a transaction begun on the
// pool; from then on every statement commits on its own. A request handler
// holds one around its work; a transaction begun meanwhile still gets a
// connection of its own. Scopes nest: only the outermost one counts. Cursors
// must be closed before the scope ends.
class ConnectionScope {
public:
    ConnectionScope();
    ~ConnectionScope();
    ConnectionScope(const ConnectionScope&) = delete;
    ConnectionScope& operator=(const ConnectionScope&) = delete;
};

// Thread-safe; statements run through it take any free connection. Every
// connection enforces foreign keys, uses the write-ahead log and the busy timeout.
// Queries keep a pointer to the Pool: do not move it once they are made.
class Pool final : public DBTX {
public:
    // Prepares the pool over the database file; the first connection opens on first use.
    static platform::Result<Pool> open(std::string path, PoolOptions options = {});

    Pool(Pool&&) noexcept = default;
    Pool& operator=(Pool&& o) noexcept;
    ~Pool() override;

    // A write transaction (BEGIN IMMEDIATE) on a connection of its own.
    platform::Result<Tx> begin();

    // A read transaction on a connection of its own, bound to the calling
    // thread as a write transaction is: until it ends, every query the thread
    // runs through the pool reads the same state of the database, whatever
    // other connections commit meanwhile. For reads that must agree with one
    // another, such as a list and then one of its entries. It takes no write
    // turn; a statement that writes ends the snapshot first and then commits
    // on its own. End it with rollback() (or let it go).
    platform::Result<Tx> snapshot();

    // Takes or opens a connection within `timeout` and checks that it answers.
    platform::Result<void> ping(std::chrono::milliseconds timeout);

    // Closes the idle connections; connections still in use close when they are
    // given back. Afterwards every use fails with ErrDatabaseClosed.
    platform::Result<void> close();

    platform::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) override;
    platform::Result<Rows> Query(std::string_view sql, std::span<const Value> args) override;
    platform::Result<Rows> QueryRow(std::string_view sql, std::span<const Value> args) override;

private:
    explicit Pool(std::shared_ptr<detail::PoolState> state) : state_(std::move(state)) {}
    platform::Result<detail::Lease> acquire(std::chrono::milliseconds wait);
    // The connection for a transaction the thread begins.
    platform::Result<detail::Lease> transactionLease();
    // Binds the transaction on `lease` to the calling thread.
    Tx bind(detail::Lease lease);
    // The connection for one statement: the thread's transaction's, its
    // ConnectionScope's, or one of its own.
    platform::Result<detail::Lease> statementLease();

    std::shared_ptr<detail::PoolState> state_;
};

// One transaction on one connection, used by one thread at a time. Statements
// run in call order and see the transaction's own writes.
class Tx final : public DBTX {
public:
    Tx(Tx&&) noexcept = default;
    Tx& operator=(Tx&&) noexcept;
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;
    ~Tx() override;

    platform::Result<void> commit();
    // Once either has run, commit, rollback and every statement report ErrTxDone.
    platform::Result<void> rollback();

    platform::Result<ExecResult> Exec(std::string_view sql, std::span<const Value> args) override;
    platform::Result<Rows> Query(std::string_view sql, std::span<const Value> args) override;
    platform::Result<Rows> QueryRow(std::string_view sql, std::span<const Value> args) override;

    // Runs one statement without keeping it prepared: for schema changes, which run once.
    platform::Result<void> execOnce(std::string_view sql);

private:
    friend class Pool;
    Tx(detail::Lease lease, std::shared_ptr<detail::TxBinding> bound)
        : lease_(std::move(lease)), bound_(std::move(bound)) {}
    platform::Result<detail::Conn*> conn();
    // Unbinds the transaction from its thread and gives the connection back.
    void end() noexcept;

    detail::Lease lease_;                       // empty once committed or rolled back
    std::shared_ptr<detail::TxBinding> bound_;  // the thread's record of it
};

}  // namespace tamsel::services::dbgen
