// The query layer against a bare sqlite3 loop running the same statements on
// the same database: point reads by primary key, the 40-row chapter list of a
// reading page's sidebar, and single-row inserts.
// Prints each time per operation and the ratio layer / bare.

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/log.hpp"
#include "services/db.hpp"
#include "services/dbgen/queries.hpp"

namespace {

using namespace tamsel::services;
using Clock = std::chrono::steady_clock;

// The select lists here are a contract with the methods of Bare, which read columns by position:
// reordering or dropping a column means changing the matching record in getLesson,
// listChapterTitles or createChapter too.
constexpr const char* kGetLesson =
    "SELECT id, title, prolog, is_public, is_published, chapter_order, last_edited_by, last_edited_at, created_at\n"
    "FROM lessons WHERE id = ?\n";
constexpr const char* kListChapterTitles =
    "SELECT id, title\n"
    "FROM chapters WHERE lesson_id = ?\n"
    "ORDER BY id\n";
constexpr const char* kCreateChapter =
    "INSERT INTO chapters (lesson_id, title, body, last_edited_by, last_edited_at, created_at)\n"
    "VALUES (?, ?, ?, ?, ?, ?)\n"
    "RETURNING id, lesson_id, title, body, last_edited_by, last_edited_at, created_at\n";

// The condition is an ordinary argument, so calls with side effects may sit inside it and still
// run in every build. std::exit does not unwind main, so after a failure the temporary directory
// stays on disk.
void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "dbgen_bench: %s failed\n", what);
    std::exit(1);
}

// Copies the text out because SQLite's pointer lasts only until the statement is stepped or reset.
// The byte count is asked for after the text, so it counts the UTF-8 form, and embedded zero bytes
// survive. A NULL column becomes an empty string.
std::string col(sqlite3_stmt* s, int i) {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// The bare loop: one connection, the statement prepared once, every row read
// into the same record the layer returns.
struct Bare {
    sqlite3* db = nullptr;
    sqlite3_stmt* get = nullptr;
    sqlite3_stmt* list = nullptr;
    sqlite3_stmt* insert = nullptr;

    explicit Bare(const std::string& path) {
        // Without SQLITE_OPEN_CREATE the file has to exist already, so the layer must have opened
        // the database first. NOMUTEX leaves out the connection's lock, which is fine as long as
        // one thread at a time uses it.
        check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK,
              "open");
        // The layer's pool has the same file open; a lock held there makes a statement here retry
        // for up to 5 seconds before it fails with SQLITE_BUSY.
        sqlite3_busy_timeout(db, 5000);
        // Foreign key enforcement is a per-connection setting in SQLite, so it has to be set on
        // this connection for its inserts to do that work.
        check(sqlite3_exec(db, "PRAGMA foreign_keys = 1; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) ==
                  SQLITE_OK,
              "pragmas");
        check(sqlite3_prepare_v3(db, kGetLesson, -1, SQLITE_PREPARE_PERSISTENT, &get, nullptr) == SQLITE_OK, "prepare");
        check(sqlite3_prepare_v3(db, kListChapterTitles, -1, SQLITE_PREPARE_PERSISTENT, &list, nullptr) == SQLITE_OK,
              "prepare");
        check(sqlite3_prepare_v3(db, kCreateChapter, -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) == SQLITE_OK,
              "prepare");
    }
    ~Bare() {
        // Statements go before the connection: sqlite3_close refuses with SQLITE_BUSY while any
        // prepared statement is left.
        sqlite3_finalize(get);
        sqlite3_finalize(list);
        sqlite3_finalize(insert);
        sqlite3_close(db);
    }

    dbgen::Lesson getLesson(std::int64_t id) {
        sqlite3_bind_int64(get, 1, id);
        check(sqlite3_step(get) == SQLITE_ROW, "bare step");
        // Braced initialisers are evaluated in order, and every column is copied into the record
        // before the reset below ends the row.
        dbgen::Lesson l{sqlite3_column_int64(get, 0),
                        col(get, 1),
                        col(get, 2),
                        sqlite3_column_int64(get, 3),
                        sqlite3_column_int64(get, 4),
                        col(get, 5),
                        col(get, 6),
                        col(get, 7),
                        col(get, 8)};
        // Ends the read, so no old snapshot stays open, and makes the statement ready for the next
        // bind, which SQLite rejects on a statement still in mid-run.
        sqlite3_reset(get);
        return l;
    }

    std::vector<dbgen::ChapterTitle> listChapterTitles(std::int64_t lessonID) {
        sqlite3_bind_int64(list, 1, lessonID);
        std::vector<dbgen::ChapterTitle> out;
        int rc;
        while ((rc = sqlite3_step(list)) == SQLITE_ROW) out.push_back({sqlite3_column_int64(list, 0), col(list, 1)});
        // The loop stops at anything that is not a row; only SQLITE_DONE means the list is
        // complete rather than cut short by an error.
        check(rc == SQLITE_DONE, "bare list");
        sqlite3_reset(list);
        return out;
    }

    dbgen::Chapter createChapter(const dbgen::CreateChapterParams& p) {
        // Parameters count from 1, while the result columns read below count from 0.
        sqlite3_bind_int64(insert, 1, p.LessonID);
        sqlite3_bind_text(insert, 2, p.Title.data(), static_cast<int>(p.Title.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, p.Body.data(), static_cast<int>(p.Body.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, p.LastEditedBy.data(), static_cast<int>(p.LastEditedBy.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, p.LastEditedAt.data(), static_cast<int>(p.LastEditedAt.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, p.CreatedAt.data(), static_cast<int>(p.CreatedAt.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(insert) == SQLITE_ROW, "bare insert");
        dbgen::Chapter c{sqlite3_column_int64(insert, 0),
                         sqlite3_column_int64(insert, 1),
                         col(insert, 2),
                         col(insert, 3),
                         col(insert, 4),
                         col(insert, 5),
                         col(insert, 6)};
        // The first step delivered the RETURNING row; this one runs the statement to its end,
        // which outside an explicit transaction is also where the insert commits.
        check(sqlite3_step(insert) == SQLITE_DONE, "bare insert done");
        sqlite3_reset(insert);
        return c;
    }

    void exec(const char* sql) { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, sql); }
};

template <class F>
double nsPerOp(int n, F&& f) {
    // The whole loop is timed with one pair of clock reads, so the clock's own cost is spread over
    // n calls: 10,000 calls in 50 ms give 5,000 ns each. n must be above zero.
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) f(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

// Runs the two sides in alternating blocks, each side going first in every
// other block (the side after the other's writes pays for reloading pages), so
// drift in the machine's load falls on both alike. `block(k, op)` times `op` for
// block k. Returns the mean ns/op of each side.
template <class Block, class L, class B>
std::pair<double, double> alternate(int blocks, Block&& block, L&& layer, B&& bare) {
    // These add up per-operation times, not totals, so each block weighs the same in the mean.
    double l = 0, b = 0;
    for (int k = 0; k < blocks; ++k) {
        if (k % 2 == 0) {
            l += block(k, layer, true);
            b += block(k, bare, false);
        } else {
            b += block(k, bare, false);
            l += block(k, layer, true);
        }
    }
    return {l / blocks, b / blocks};
}

// A ratio above 1 means the layer is slower: 1,200 ns against 1,000 ns prints 1.20.
void report(const char* what, double layer, double bare) {
    std::printf("%-34s layer %9.0f ns/op   bare %9.0f ns/op   ratio %.2f\n", what, layer, bare, layer / bare);
}

}  // namespace

int main() {
    // mkdtemp replaces the six X's in place, so from the next line on this string holds the real
    // directory name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamsel-bench-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    tamsel::platform::log::setSink([](std::string_view) {});

    {
        auto pool = Open(tmpl);
        check(pool.has_value(), "open database");
        auto q = dbgen::New(*pool);
        check(
            q.UpsertUser({.ID = "u", .Email = "e", .DisplayName = "d", .CreatedAt = "t", .UpdatedAt = "t"}).has_value(),
            "seed user");
        constexpr int kLessons = 1000;
        for (int i = 0; i < kLessons; ++i)
            check(q.CreateLesson({.Title = "Lesson " + std::to_string(i),
                                  .Prolog = std::string(200, 'p'),
                                  .ChapterOrder = "[1,2,3]",
                                  .LastEditedBy = "u",
                                  .LastEditedAt = "2026-01-01T00:00:00Z",
                                  .CreatedAt = "2026-01-01T00:00:00Z"})
                      .has_value(),
                  "seed lesson");
        Bare bare(tmpl + "/db/tamsel.sqlite");
        // These inserts go to lesson 1, which keeps the list of lesson 2 at its 40 rows.
        const dbgen::CreateChapterParams chapter{.LessonID = 1,
                                                 .Title = "Chapter",
                                                 .Body = std::string(500, 'b'),
                                                 .LastEditedBy = "u",
                                                 .LastEditedAt = "2026-01-01T00:00:00Z",
                                                 .CreatedAt = "2026-01-01T00:00:00Z"};

        std::int64_t sink = 0;
        // Ids cycle through the seeded lessons, counting on a new database numbering them from 1:
        // i = 999 reads id 1000 and i = 1000 reads id 1 again.
        auto layerRead = [&](int i) { sink += q.GetLesson(1 + i % kLessons)->ID; };
        auto bareRead = [&](int i) { sink += bare.getLesson(1 + i % kLessons).ID; };
        auto plain = [](int n) {
            // The index carries on from block to block: with n = 10,000, block 3 starts at 30,000.
            return [n](int k, auto& op, bool) { return nsPerOp(n, [&](int i) { op(k * n + i); }); };
        };
        alternate(2, plain(10'000), layerRead, bareRead);  // warm statement and page caches
        auto [lr, br] = alternate(20, plain(10'000), layerRead, bareRead);
        check(sink > 0, "reads");
        report("point read (GetLesson)", lr, br);

        // A reading page's sidebar: the ids and titles of a 40-chapter lesson.
        for (int i = 1; i <= 40; ++i)
            check(q.CreateChapter({.LessonID = 2,
                                   .Title = "Chapter " + std::to_string(i),
                                   .Body = std::string(650, 'b'),
                                   .LastEditedBy = "u",
                                   .LastEditedAt = "2026-01-01T00:00:00Z",
                                   .CreatedAt = "2026-01-01T00:00:00Z"})
                      .has_value(),
                  "seed chapter");
        auto layerList = [&](int) { sink += static_cast<std::int64_t>(q.ListChapterTitlesByLesson(2)->size()); };
        auto bareList = [&](int) { sink += static_cast<std::int64_t>(bare.listChapterTitles(2).size()); };
        alternate(2, plain(1'000), layerList, bareList);
        auto [ll, bl] = alternate(20, plain(2'000), layerList, bareList);
        check(sink > 0, "lists");
        report("40-row list (ListChapterTitles)", ll, bl);

        // Inserts inside one transaction per block, so the layer's cost is not hidden behind fsync.
        auto inTx = [&](int, auto& op, bool layer) {
            if (!layer) {
                // Takes the write lock up front. BEGIN and COMMIT both lie outside the timed loop.
                bare.exec("BEGIN IMMEDIATE");
                double t = nsPerOp(5'000, op);
                bare.exec("COMMIT");
                return t;
            }
            auto tx = pool->begin();
            check(tx.has_value(), "begin");
            auto tq = q.WithTx(*tx);
            // This side ignores `op` and inserts through `tq`, since the queries must be bound to
            // the block's own transaction.
            double t = nsPerOp(5'000, [&](int) { check(tq.CreateChapter(chapter).has_value(), "insert"); });
            check(tx->commit().has_value(), "commit");
            return t;
        };
        // Fills the layer's place in alternate; inTx never calls it.
        auto unused = [](int) {};
        auto bareInsert = [&](int) { bare.createChapter(chapter); };
        auto [li, bi] = alternate(10, inTx, unused, bareInsert);
        report("insert (CreateChapter) in a tx", li, bi);

        // Here every insert commits by itself and that cost is counted, so the blocks are short:
        // 20 of 25, or 500 inserts a side.
        auto [la, ba] = alternate(
            20, plain(25), [&](int) { check(q.CreateChapter(chapter).has_value(), "insert"); },
            [&](int) { bare.createChapter(chapter); });
        report("insert (CreateChapter) autocommit", la, ba);
    }
    // Comes after the inner scope, whose end has destroyed the bare connection and the pool that
    // use files in this directory.
    std::filesystem::remove_all(tmpl);
    return 0;
}
