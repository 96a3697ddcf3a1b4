#include "services/dbgen/pool.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "services/dbgen/conn.hpp"
#include "services/dbgen/write_gate.hpp"

namespace tamsel::services::dbgen {

using platform::Error;
using platform::fail;
using platform::Result;

namespace detail {

struct PoolState {
    std::string path;
    PoolOptions options;

    std::mutex mu;
    std::condition_variable freed;
    std::vector<std::unique_ptr<Conn>> idle;
    std::size_t open = 0;     // idle plus leased
    std::size_t waiting = 0;  // callers blocked in acquire
    bool closed = false;
    // The turn to write belongs to a connection, so it ends with the
    // transaction: when commit, rollback or a failed begin give the connection back.
    WriteGate writers;

    // Takes back a leased connection. One that comes back with a transaction
    // still open (BEGIN run through Exec and never ended) is rolled back first,
    // so no later user inherits it.
    void put(Conn* raw) noexcept {
        std::unique_ptr<Conn> conn(raw);
        (void)conn->endSnapshot();
        if (conn->inTransaction()) (void)conn->exec("ROLLBACK", {});
        writers.leave(raw);
        std::unique_lock lock(mu);
        if (closed) {
            --open;
            lock.unlock();
            return;  // conn closes here
        }
        idle.push_back(std::move(conn));
        const bool wake = waiting > 0;
        lock.unlock();
        if (wake) freed.notify_one();
    }
};

// A transaction as the thread that began it knows it: its connection until
// the transaction ends, then none (also when another thread ended it).
struct TxBinding {
    const PoolState* pool;
    std::atomic<Conn*> conn;
};

void Lease::release() noexcept {
    if (conn_ == nullptr) return;
    if (pool_) pool_->put(conn_);  // else borrowed from a ConnectionScope, which gives it back
    conn_ = nullptr;
    pool_.reset();
}

namespace {

// The calling thread's ConnectionScope: how deeply nested, and the connection
// it holds (of the pool `pool`).
struct threadScope {
    int depth = 0;
    const PoolState* pool = nullptr;
    Lease held;
    bool wrote = false;  // a transaction began: no new snapshot for this scope
};
thread_local threadScope scope;

// The transactions the calling thread has begun and not yet ended.
thread_local std::vector<std::shared_ptr<TxBinding>> transactions;

// The connection of the calling thread's transaction on `pool`, if it holds one.
Conn* heldTransaction(const PoolState* pool) noexcept {
    if (transactions.empty()) return nullptr;
    std::erase_if(transactions, [](const auto& b) { return b->conn.load(std::memory_order_acquire) == nullptr; });
    for (const auto& b : transactions)
        if (b->pool == pool) return b->conn.load(std::memory_order_acquire);
    return nullptr;
}

}  // namespace

Lease& Lease::operator=(Lease&& o) noexcept {
    if (this != &o) {
        release();
        pool_ = std::move(o.pool_);
        conn_ = std::exchange(o.conn_, nullptr);
    }
    return *this;
}

}  // namespace detail

ConnectionScope::ConnectionScope() { ++detail::scope.depth; }

ConnectionScope::~ConnectionScope() {
    if (--detail::scope.depth > 0) return;
    detail::scope.pool = nullptr;
    if (detail::scope.held) (void)detail::scope.held.get()->endSnapshot();
    detail::scope.held.release();
    detail::scope.wrote = false;
}

Result<Pool> Pool::open(std::string path, PoolOptions options) {
    if (path.empty()) return fail(Error("empty database path"));
    if (options.maxOpen == 0) options.maxOpen = 1;
    auto state = std::make_shared<detail::PoolState>();
    state->path = std::move(path);
    state->options = options;
    return Pool(std::move(state));
}

Pool& Pool::operator=(Pool&& o) noexcept {
    if (this != &o) {
        if (state_) (void)close();
        state_ = std::move(o.state_);
    }
    return *this;
}

Pool::~Pool() {
    if (state_) (void)close();
}

Result<detail::Lease> Pool::statementLease() {
    if (detail::Conn* tx = detail::heldTransaction(state_.get())) return detail::Lease(nullptr, tx);
    auto& sc = detail::scope;
    if (sc.depth == 0) return acquire(state_->options.waitTimeout);
    if (sc.held) {
        // Another pool's connection is not shared.
        if (sc.pool != state_.get()) return acquire(state_->options.waitTimeout);
        return detail::Lease(nullptr, sc.held.get());
    }
    auto lease = TRY(acquire(state_->options.waitTimeout));
    if (!sc.wrote) TRY(lease.get()->beginSnapshot());
    sc.pool = state_.get();
    sc.held = std::move(lease);
    return detail::Lease(nullptr, sc.held.get());
}

Result<detail::Lease> Pool::acquire(std::chrono::milliseconds wait) {
    auto& s = *state_;
    // Its transaction may hold the write turn, and the connections it would
    // wait for may be held by writers queued behind that turn.
    if (detail::heldTransaction(&s) != nullptr) return fail(ErrSecondConnection);
    std::optional<std::chrono::steady_clock::time_point> deadline;  // read the clock only when waiting
    std::unique_lock lock(s.mu);
    for (;;) {
        if (s.closed) return fail(ErrDatabaseClosed);
        if (!s.idle.empty()) {
            detail::Conn* conn = s.idle.back().release();
            s.idle.pop_back();
            return detail::Lease(state_, conn);
        }
        if (s.open < s.options.maxOpen) break;
        if (!deadline) deadline = std::chrono::steady_clock::now() + wait;
        ++s.waiting;
        const auto status = s.freed.wait_until(lock, *deadline);
        --s.waiting;
        if (status == std::cv_status::timeout && s.idle.empty() && !s.closed && s.open >= s.options.maxOpen) {
            return fail(Error::withKind(
                ErrPoolExhausted, std::string(ErrPoolExhausted.text) + ": all " + std::to_string(s.options.maxOpen) +
                                      " connections in use for " + std::to_string(wait.count()) + "ms"));
        }
    }
    ++s.open;  // reserve the slot, then connect without holding the lock
    lock.unlock();
    auto conn = detail::Conn::open(s.path, s.options.busyTimeout, s.options.cancel);
    if (!conn) {
        lock.lock();
        --s.open;
        const bool wake = s.waiting > 0;
        lock.unlock();
        if (wake) s.freed.notify_one();
        return fail(conn.error());
    }
    (*conn)->takeTurnsAt(&s.writers, s.options.busyTimeout);
    return detail::Lease(state_, conn->release());
}

Result<detail::Lease> Pool::transactionLease() {
    if (!state_) return fail(ErrDatabaseClosed);
    auto& sc = detail::scope;
    const bool holding = sc.held && sc.pool == state_.get();
    // What this thread reads after the transaction must see it.
    if (holding) (void)sc.held.get()->endSnapshot();
    auto lease = acquire(holding ? std::chrono::milliseconds(0) : state_->options.waitTimeout);
    if (!lease && holding && lease.error().is(ErrPoolExhausted)) {
        // Waiting while holding the scope's connection: were every connection
        // held by a thread doing the same, none would ever come back. The
        // scope takes a connection again when it next needs one; one with a
        // cursor still open has to stay, and the wait is as it always was.
        if (!sc.held.get()->stepping()) {
            sc.held.release();
            sc.pool = nullptr;
            sc.wrote = true;
        }
        lease = acquire(state_->options.waitTimeout);
    }
    return lease;
}

Tx Pool::bind(detail::Lease lease) {
    auto bound = std::make_shared<detail::TxBinding>(state_.get(), lease.get());
    detail::transactions.push_back(bound);
    return Tx(std::move(lease), std::move(bound));
}

Result<Tx> Pool::begin() {
    auto lease = TRY(transactionLease());
    // The connection first, then the turn: the writer whose turn it is has all it needs.
    TRY(state_->writers.enter(lease.get(), state_->options.busyTimeout));
    TRY(lease.get()->exec("BEGIN IMMEDIATE", {}));
    return bind(std::move(lease));
}

Result<Tx> Pool::snapshot() {
    auto lease = TRY(transactionLease());
    TRY(lease.get()->beginSnapshot());
    return bind(std::move(lease));
}

Result<void> Pool::ping(std::chrono::milliseconds timeout) {
    if (!state_) return fail(ErrDatabaseClosed);
    auto lease = TRY(acquire(timeout));
    TRY(lease.get()->exec("SELECT 1", {}));
    return platform::ok();
}

Result<void> Pool::close() {
    if (!state_) return platform::ok();
    std::vector<std::unique_ptr<detail::Conn>> idle;
    {
        std::lock_guard lock(state_->mu);
        state_->closed = true;
        state_->open -= state_->idle.size();
        idle.swap(state_->idle);
    }
    state_->freed.notify_all();
    return platform::ok();  // idle connections close as `idle` goes
}

Result<ExecResult> Pool::Exec(std::string_view sql, std::span<const Value> args) {
    if (!state_) return fail(ErrDatabaseClosed);
    auto lease = TRY(statementLease());
    return lease.get()->exec(sql, args);
}

Result<Rows> Pool::Query(std::string_view sql, std::span<const Value> args) {
    if (!state_) return fail(ErrDatabaseClosed);
    auto lease = TRY(statementLease());
    detail::Conn* conn = lease.get();
    return conn->query(std::move(lease), sql, args);
}

Result<Rows> Pool::QueryRow(std::string_view sql, std::span<const Value> args) {
    if (!state_) return fail(ErrDatabaseClosed);
    auto lease = TRY(statementLease());
    detail::Conn* conn = lease.get();
    return conn->queryRow(std::move(lease), sql, args);
}

Tx& Tx::operator=(Tx&& o) noexcept {
    if (this != &o) {
        (void)rollback();
        lease_ = std::move(o.lease_);
        bound_ = std::move(o.bound_);
    }
    return *this;
}

void Tx::end() noexcept {
    if (bound_) bound_->conn.store(nullptr, std::memory_order_release);
    bound_.reset();
    lease_.release();
}

Tx::~Tx() { (void)rollback(); }

Result<detail::Conn*> Tx::conn() {
    if (!lease_) return fail(ErrTxDone);
    return lease_.get();
}

Result<void> Tx::commit() {
    auto c = TRY(conn());
    auto r = c->exec("COMMIT", {});
    // A failed COMMIT leaves the transaction open; the lease's return rolls it back.
    end();
    if (!r) return fail(r.error());
    return platform::ok();
}

Result<void> Tx::rollback() {
    auto c = TRY(conn());
    // A snapshot's read transaction has nothing to undo: it ends as a scope's does.
    (void)c->endSnapshot();
    // SQLite ends a transaction itself after some errors; there is nothing left to undo then.
    auto r = c->inTransaction() ? c->exec("ROLLBACK", {}) : Result<ExecResult>{};
    end();
    if (!r) return fail(r.error());
    return platform::ok();
}

Result<ExecResult> Tx::Exec(std::string_view sql, std::span<const Value> args) {
    auto c = TRY(conn());
    return c->exec(sql, args);
}

Result<void> Tx::execOnce(std::string_view sql) {
    auto c = TRY(conn());
    return c->execOnce(sql);
}

Result<Rows> Tx::Query(std::string_view sql, std::span<const Value> args) {
    auto c = TRY(conn());
    return c->query({}, sql, args);
}

Result<Rows> Tx::QueryRow(std::string_view sql, std::span<const Value> args) {
    auto c = TRY(conn());
    return c->queryRow({}, sql, args);
}

}  // namespace tamsel::services::dbgen
