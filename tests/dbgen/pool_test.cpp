// The pool and transactions under the query layer.

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "dbgen/fixture.hpp"

namespace tamsel::services::dbgen {
namespace {

using namespace std::chrono_literals;

class PoolTest : public DbgenTest {
protected:
    std::string dbPath() const { return db.dataDir() + "/db/tamsel.sqlite"; }
};

TEST_F(PoolTest, TransactionSeesItsOwnWritesAndOthersSeeThemOnlyAfterCommit) {
    auto tx = db.pool().begin();
    ASSERT_TRUE(tx) << tx.error().message();
    auto tq = q.WithTx(*tx);
    auto tag = tq.UpsertTag("in-tx");
    ASSERT_TRUE(tag);
    auto inside = tq.ListTags();
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->size(), 1u);

    // Another thread's statements run on another connection meanwhile, and
    // must neither block on the open transaction nor see its writes.
    std::thread([&] {
        auto outside = q.ListTags();
        ASSERT_TRUE(outside) << outside.error().message();
        EXPECT_TRUE(outside->empty());
    }).join();

    ASSERT_TRUE(tx->commit());
    EXPECT_EQ(q.ListTags()->size(), 1u);
}

TEST_F(PoolTest, RollbackAndDestructionLeaveNothingBehind) {
    {
        auto tx = db.pool().begin();
        ASSERT_TRUE(tx);
        auto tq = q.WithTx(*tx);
        ASSERT_TRUE(tq.UpsertTag("rolled-back"));
        ASSERT_TRUE(tq.DeleteLesson(lessonID));
        ASSERT_TRUE(tx->rollback());
    }
    {
        auto tx = db.pool().begin();
        ASSERT_TRUE(tx);
        ASSERT_TRUE(q.WithTx(*tx).UpsertTag("dropped"));
    }  // destroyed without commit
    EXPECT_EQ(count("tags"), 0);
    EXPECT_EQ(count("lessons"), 1);
    EXPECT_EQ(count("chapters"), 2);
}

TEST_F(PoolTest, AFinishedTransactionRefusesFurtherUse) {
    auto tx = db.pool().begin();
    ASSERT_TRUE(tx);
    auto tq = q.WithTx(*tx);
    ASSERT_TRUE(tx->commit());
    for (auto err :
         {errorOf(tx->commit()), errorOf(tx->rollback()), errorOf(tq.ListTags()), errorOf(tq.GetLesson(1))}) {
        ASSERT_TRUE(err);
        EXPECT_TRUE(platform::is(*err, ErrTxDone)) << err->message();
    }
}

TEST_F(PoolTest, SixteenThreadsWritingInTransactionsNeverSeeBusy) {
    constexpr int kThreads = 16, kEach = 25;
    std::atomic<int> failures{0};
    std::string firstFailure;
    std::mutex mu;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto fail = [&](const platform::Error& e) {
                    if (failures++ == 0) {
                        std::lock_guard lock(mu);
                        firstFailure = e.message();
                    }
                };
                auto tx = db.pool().begin();
                if (!tx) return fail(tx.error());
                auto tq = q.WithTx(*tx);
                // Read, then write: the pattern a deferred transaction cannot survive.
                auto l = tq.GetLesson(lessonID);
                if (!l) return fail(l.error());
                auto tag = tq.UpsertTag("shared");
                if (!tag) return fail(tag.error());
                auto own = tq.UpsertTag("t" + std::to_string(t) + "-" + std::to_string(i));
                if (!own) return fail(own.error());
                if (auto r = tq.LinkLessonTag({.LessonID = lessonID, .TagID = own->ID}); !r) return fail(r.error());
                if (auto r = tx->commit(); !r) return fail(r.error());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << firstFailure;
    EXPECT_EQ(count("tags"), kThreads * kEach + 1);
    EXPECT_EQ(count("lesson_tags"), kThreads * kEach);
}

TEST_F(PoolTest, EveryConnectionEnforcesForeignKeysInWalModeWithBusyTimeout) {
    // Holding two transactions forces a second connection; check both.
    auto tx1 = db.pool().begin();
    ASSERT_TRUE(tx1);
    ASSERT_TRUE(tx1->commit());
    std::vector<Tx> held;
    auto a = db.pool().begin();
    ASSERT_TRUE(a);
    held.push_back(std::move(*a));
    auto probe = [](DBTX& conn) {
        std::string out;
        for (const char* pragma : {"PRAGMA foreign_keys", "PRAGMA journal_mode", "PRAGMA busy_timeout"}) {
            auto r = conn.QueryRow(pragma, {});
            EXPECT_TRUE(r) << pragma;
            if (r) out += r->text(0) + " ";
        }
        return out;
    };
    EXPECT_EQ(probe(held[0]), "1 wal 5000 ");
    std::thread([&] { EXPECT_EQ(probe(db.pool()), "1 wal 5000 "); }).join();  // necessarily another connection
}

TEST_F(PoolTest, ABoundedPoolWaitsThenFailsClearly) {
    auto pool = Pool::open(dbPath(), {.maxOpen = 1, .waitTimeout = 50ms});
    ASSERT_TRUE(pool);
    auto tx = pool->begin();
    ASSERT_TRUE(tx);
    auto pq = New(*pool);
    std::thread([&] {
        auto blocked = pq.ListTags();
        ASSERT_FALSE(blocked);
        EXPECT_TRUE(platform::is(blocked.error(), ErrPoolExhausted));
        EXPECT_EQ(blocked.error().message(), "sql: no free database connection: all 1 connections in use for 50ms");
    }).join();

    ASSERT_TRUE(tx->commit());
    EXPECT_TRUE(pq.ListTags());
}

TEST_F(PoolTest, ABoundedPoolHandsAReturnedConnectionToAWaitingCaller) {
    auto pool = Pool::open(dbPath(), {.maxOpen = 1, .waitTimeout = 5000ms});
    ASSERT_TRUE(pool);
    std::atomic<int> begun{0};  // 1: holds the only connection, 2: could not
    std::thread releaser([&] {
        auto tx = pool->begin();
        begun.store(tx ? 1 : 2);
        begun.notify_one();
        std::this_thread::sleep_for(50ms);
        if (tx) (void)tx->commit();
    });
    begun.wait(0);
    EXPECT_EQ(begun.load(), 1);
    auto waited = New(*pool).ListTags();
    releaser.join();
    EXPECT_TRUE(waited) << waited.error().message();
}

// The holder of the write turn must never wait for a connection: the writers
// queued behind its turn may hold all of them, and would give one back only
// when their own wait for the turn ran out.
TEST_F(PoolTest, AThreadHoldingATransactionRunsPoolStatementsInItAndNeverWaitsForAnotherConnection) {
    auto pool = Pool::open(dbPath(), {.maxOpen = 2, .waitTimeout = 2000ms, .busyTimeout = 2000ms});
    ASSERT_TRUE(pool);
    auto pq = New(*pool);
    auto tx = pool->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(pq.WithTx(*tx).UpsertTag("in-tx"));

    // Another writer takes the second connection and queues behind the turn.
    std::atomic<bool> queued{false};
    std::thread writer([&] {
        auto other = pool->begin();
        EXPECT_TRUE(other) << other.error().message();
        EXPECT_TRUE(queued.load()) << "began before the first transaction ended";
        if (other) {
            EXPECT_TRUE(other->commit());
        }
    });
    std::this_thread::sleep_for(100ms);  // the writer now holds the last connection, waiting for the turn

    const auto start = std::chrono::steady_clock::now();
    auto seen = pq.ListTags();  // through the pool, not the transaction
    ASSERT_TRUE(seen) << seen.error().message();
    ASSERT_EQ(seen->size(), 1u);  // in the transaction: its write is seen
    for (auto err : {errorOf(pool->begin()), errorOf(pool->ping(1000ms))}) {
        ASSERT_TRUE(err);
        EXPECT_TRUE(platform::is(*err, ErrSecondConnection)) << err->message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    queued.store(true);
    ASSERT_TRUE(tx->commit());
    writer.join();
    EXPECT_EQ(pq.ListTags()->size(), 1u);
}

TEST_F(PoolTest, AClosedPoolRefusesWork) {
    auto pool = Pool::open(dbPath());
    ASSERT_TRUE(pool);
    auto pq = New(*pool);
    ASSERT_TRUE(pq.ListTags());
    ASSERT_TRUE(pool->close());
    for (auto err : {errorOf(pq.ListTags()), errorOf(pool->begin()), errorOf(pool->ping(100ms))}) {
        ASSERT_TRUE(err);
        EXPECT_TRUE(platform::is(*err, ErrDatabaseClosed)) << err->message();
    }
}

TEST_F(PoolTest, ATransactionLeftOpenOnAPooledConnectionIsEndedWhenItReturns) {
    auto pool = Pool::open(dbPath(), {.maxOpen = 1});
    ASSERT_TRUE(pool);
    ASSERT_TRUE(pool->Exec("BEGIN", {}));
    // The single connection is clean again: a transaction can begin on it.
    auto tx = pool->begin();
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->commit());
}

TEST_F(PoolTest, TwoCursorsOverTheSameStatementOnOneConnection) {
    auto tx = db.pool().begin();
    ASSERT_TRUE(tx);
    constexpr std::string_view sql = "SELECT id FROM chapters WHERE lesson_id = ? ORDER BY id";
    const Value args[] = {lessonID};
    auto outer = tx->Query(sql, args);
    ASSERT_TRUE(outer);
    std::vector<std::int64_t> pairs;
    while (*outer->next()) {
        auto inner = tx->Query(sql, args);  // the cached copy is busy: a fresh one serves
        ASSERT_TRUE(inner) << inner.error().message();
        while (*inner->next()) pairs.push_back(outer->int64(0) * 100 + inner->int64(0));
        ASSERT_TRUE(inner->close());
    }
    ASSERT_TRUE(outer->close());
    EXPECT_EQ(pairs.size(), 4u);
}

TEST_F(PoolTest, NullableTextsRoundTripAsNull) {
    // Bound not-valid: stored NULL; stored NULL: read not valid; valid stays valid, even when empty.
    ASSERT_TRUE(q.CreateLessonSubscription({.UserID = "u1", .LessonID = lessonID, .SubscribedAt = kT0}));
    for (std::optional<std::string> v :
         {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{kT1}}) {
        ASSERT_TRUE(q.CompleteLessonSubscription({.CompletedAt = v, .UserID = "u1", .LessonID = lessonID}));
        auto raw = db.pool().QueryRow("SELECT completed_at IS NULL FROM lesson_subscriptions", {});
        ASSERT_TRUE(raw);
        EXPECT_EQ(raw->int64(0), v ? 0 : 1);
        ASSERT_TRUE(raw->close());
        EXPECT_EQ(q.GetLessonSubscription({.UserID = "u1", .LessonID = lessonID})->CompletedAt, v);
    }
}

TEST_F(PoolTest, AConnectionScopeRunsTheThreadsStatementsOnOneConnectionButNotItsTransactions) {
    // A temporary table lives on the connection that made it: whoever sees it
    // runs on that connection. The open cursor keeps the first statement's
    // connection busy, so without the scope the next statement takes another.
    auto sees = [&](DBTX& on) {
        auto r = on.QueryRow("SELECT COUNT(*) FROM temp.scoped", {});
        return r && r->int64(0) == 0 && r->close();
    };
    {
        ConnectionScope scope;
        ConnectionScope nested;  // inner scopes change nothing
        ASSERT_TRUE(db.pool().Exec("CREATE TEMP TABLE scoped (x INTEGER)", {}));
        auto cursor = db.pool().Query("SELECT id FROM chapters", {});
        ASSERT_TRUE(cursor);
        EXPECT_TRUE(sees(db.pool()));
        ASSERT_TRUE(cursor->close());

        auto tx = db.pool().begin();
        ASSERT_TRUE(tx);
        EXPECT_FALSE(sees(*tx));
        ASSERT_TRUE(tx->rollback());
        EXPECT_TRUE(sees(db.pool()));
    }
    // Given back with the scope: taken again, the pool's one idle connection still has the table.
    EXPECT_TRUE(sees(db.pool()));
    auto cursor = db.pool().Query("SELECT id FROM chapters", {});
    ASSERT_TRUE(cursor);
    EXPECT_FALSE(sees(db.pool()));
}

TEST_F(PoolTest, AScopeReadsOneSnapshotUntilItsFirstWriteAndThenSeesTheNewestRows) {
    // Another pool on the file stands for another thread or process: it adds a
    // tag after the scope has begun reading. The scope's queries keep their
    // view; its first write, by statement or by transaction, must neither fail
    // on the stale view (SQLite refuses to upgrade an outdated read at once,
    // without a busy wait) nor leave later reads blind to the newest rows.
    struct Case {
        const char* name;
        std::function<bool(Queries&)> write;
    };
    const Case cases[] = {
        {"statement", [](Queries& qs) { return bool(qs.UpsertTag("own")); }},
        {"transaction",
         [this](Queries&) {
             auto tx = db.pool().begin();
             return tx && q.WithTx(*tx).UpsertTag("own") && tx->commit();
         }},
    };
    auto other = Pool::open(dbPath());
    ASSERT_TRUE(other);
    Queries theirs(*other);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db.pool().Exec("DELETE FROM tags", {}));
        {
            ConnectionScope scope;
            EXPECT_EQ(q.ListTags()->size(), 0u);
            ASSERT_TRUE(theirs.UpsertTag("theirs"));
            EXPECT_EQ(q.ListTags()->size(), 0u);  // one view while it only reads
            ASSERT_TRUE(c.write(q));
            auto tags = q.ListTags();
            ASSERT_TRUE(tags) << tags.error().message();
            EXPECT_EQ(tags->size(), 2u);
        }
        auto seen = theirs.ListTags();  // the scope's write is committed, not held
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->size(), 2u);
    }
}

TEST_F(PoolTest, ASnapshotKeepsEveryReadOfTheThreadOnOneStateWhileOthersCommit) {
    // Wherever the thread stands when it takes the snapshot, its reads through
    // the pool agree until the snapshot ends, and a writer of the same pool
    // on another thread commits meanwhile without waiting for it.
    struct Case {
        const char* name;
        std::function<void()> before;  // run inside a scope, before the snapshot
        bool scoped;
    };
    const Case cases[] = {
        {"outside any scope", [] {}, false},
        {"in a scope that has read", [this] { EXPECT_TRUE(q.ListTags()); }, true},
        {"in a scope that has written", [this] { EXPECT_TRUE(q.UpsertTag("own")); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db.pool().Exec("DELETE FROM tags", {}));
        std::optional<ConnectionScope> scope;
        if (c.scoped) scope.emplace();
        c.before();
        const auto before = q.ListTags()->size();
        {
            auto snapshot = db.pool().snapshot();
            ASSERT_TRUE(snapshot) << snapshot.error().message();
            EXPECT_EQ(q.ListTags()->size(), before);
            std::thread([&] {
                auto tx = db.pool().begin();
                ASSERT_TRUE(tx) << tx.error().message();
                ASSERT_TRUE(q.WithTx(*tx).UpsertTag("theirs"));
                ASSERT_TRUE(tx->commit());
            }).join();
            EXPECT_EQ(q.ListTags()->size(), before);
            EXPECT_EQ(q.WithTx(*snapshot).ListTags()->size(), before);
            EXPECT_TRUE(snapshot->rollback());
        }
        auto after = q.ListTags();
        ASSERT_TRUE(after) << after.error().message();
        EXPECT_EQ(after->size(), before + 1);
    }
}

TEST_F(PoolTest, ThreadsHoldingAScopesConnectionCanAllBeginATransactionOnAFullPool) {
    // As many request threads as connections, each inside its scope (one
    // connection held) and then beginning a transaction: none may wait for a
    // connection that only another waiting thread could give back.
    constexpr int kThreads = 3;
    auto pool = Pool::open(dbPath(), {.maxOpen = kThreads, .waitTimeout = 2s});
    ASSERT_TRUE(pool);
    auto pq = New(*pool);
    std::atomic<int> holding{0}, committed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            ConnectionScope scope;
            if (!pq.ListTags()) return;
            ++holding;
            while (holding < kThreads) std::this_thread::yield();
            auto tx = pool->begin();
            if (!tx || !pq.WithTx(*tx).UpsertTag("t" + std::to_string(i)) || !tx->commit()) return;
            if (pq.ListTags().value_or(std::vector<Tag>{}).size() >= 1) ++committed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(committed, kThreads);
    EXPECT_EQ(count("tags"), kThreads);
}

TEST_F(PoolTest, StatementTextsThatDifferOnlyBetweenTheHashedBytesStayApart) {
    // Same length, same beginning, middle and end: the cache must still compare them whole.
    const std::string a = "-- name: Probe :one\nSELECT 1 AS value, 'aaaaaaaa' AS pad, 'same middle and end'\n";
    std::string b = a;
    b[b.find("1 AS")] = '2';
    for (int round = 0; round < 2; ++round) {
        for (const auto& [sql, want] : {std::pair<std::string_view, int>{a, 1}, {b, 2}}) {
            auto r = db.pool().QueryRow(sql, {});
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->int64(0), want);
            ASSERT_TRUE(r->close());
        }
    }
}

TEST_F(PoolTest, WrongArgumentCountIsAnErrorNotAGuess) {
    const Value one[] = {std::int64_t{1}};
    auto r = db.pool().Exec("SELECT ?, ?", one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sql: expected 2 arguments, got 1");
}

}  // namespace
}  // namespace tamsel::services::dbgen
