// Write transactions of one process take turns in the order they asked.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "dbgen/fixture.hpp"
#include "services/dbgen/write_gate.hpp"

namespace tamsel::services::dbgen {
namespace {

using namespace std::chrono_literals;

// One thread commits back to back, as a busy request loop does; another
// writes meanwhile, in a transaction or with a statement that commits on its
// own. Left to SQLite's busy handler, the asker sleeps and looks again while
// the busy thread takes the lock straight back after each commit, so it waits
// for hundreds of commits or until its busy timeout ends (the "database is
// locked" answers seen under load). Counted in commits, not in time, so a
// slow machine or a sanitizer build changes nothing.
TEST_F(DbgenTest, AWriterThatAsksIsNotOvertakenByOneThatKeepsWriting) {
    struct Case {
        const char* name;
        std::function<platform::Result<void>()> write;
    };
    const Case cases[] = {
        {"a transaction",
         [&]() -> platform::Result<void> {
             auto tx = db.pool().begin();
             if (!tx) return platform::fail(tx.error());
             if (auto r = q.WithTx(*tx).UpsertTag("asked"); !r) return platform::fail(r.error());
             return tx->commit();
         }},
        {"a statement on its own",
         [&]() -> platform::Result<void> {
             if (auto r = q.UpsertTag("asked alone"); !r) return platform::fail(r.error());
             return platform::ok();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> commits{0};
        std::atomic<bool> stop{false}, failed{false};
        std::string busyFailure;  // read once the thread is joined
        std::jthread busy([&] {
            while (!stop && commits < 100'000) {
                auto tx = db.pool().begin();
                if (!tx) {
                    busyFailure = tx.error().message();
                    failed = true;
                    return;
                }
                if (!q.WithTx(*tx).UpsertTag("busy") || !tx->commit()) {
                    busyFailure = "write failed";
                    failed = true;
                    return;
                }
                ++commits;
            }
        });
        while (commits < 20 && !failed) std::this_thread::yield();

        const int before = commits;
        auto wrote = c.write();
        const int overtaken = commits - before;
        stop = true;
        busy.join();
        ASSERT_TRUE(wrote) << wrote.error().message() << " after " << overtaken << " commits of the other writer";
        EXPECT_EQ(busyFailure, "");
        // The transaction under way when it asked, and the few a loaded machine
        // lets through between reading the count and asking: not hundreds.
        EXPECT_LE(overtaken, 20);
    }
}

TEST(WriteGate, AWaitEndsAsSQLiteWouldEndItAndOnlyTheHolderHandsOn) {
    detail::WriteGate gate;
    int a = 0, b = 0, c = 0;
    ASSERT_TRUE(gate.enter(&a, 0ms));
    auto refused = gate.enter(&b, 20ms);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with("database is locked")) << refused.error().message();
    gate.leave(&b);  // not b's turn: nothing changes
    EXPECT_FALSE(gate.enter(&c, 20ms));
    gate.leave(&a);
    EXPECT_TRUE(gate.enter(&c, 0ms));
}

}  // namespace
}  // namespace tamsel::services::dbgen
