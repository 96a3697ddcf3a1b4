/*
 * Checks a request body store that spills from memory to a file and enforces a size cap. Pieces
 * are appended, then a reader gives them back, which must equal what went in. Passing the cap
 * never fails an append: it shows in a flag and, once the kept bytes are read, as an error from
 * the reader.
 */
#include "platform/body_spool.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamsel::platform::http {
namespace {

TEST(BodySpool, KeepsTheBodyInMemoryThenOnDiskAndTellsWhenItPassedTheCap) {
    struct Case {
        std::string name;
        std::vector<std::size_t> pieces;
        std::int64_t cap;
        bool onDisk, tooLarge;
        std::size_t readable;
    };
    // With a cap of 100, pieces of 50 and 51 leave 101 readable: one byte beyond the cap is kept,
    // the rest dropped.
    const Case cases[] = {
        {"small, in memory", {10, 20}, 100, false, false, 30},
        {"exactly the cap", {50, 50}, 100, false, false, 100},
        {"one byte over", {50, 51}, 100, false, true, 101},
        {"far over: kept to cap plus one", {80, 80, 80}, 100, false, true, 101},
        {"past the memory share, to a file", {40000, 40000, 30000}, 1 << 20, true, false, 110000},
        {"over the cap on disk", {70000, 70000}, 100000, true, true, 100001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodySpool spool(c.cap, 65536);
        std::string sent;
        char fill = 'a';
        for (std::size_t n : c.pieces) {
            // A new letter for each piece, so lost or swapped pieces show in the comparison.
            std::string piece(n, fill++);
            sent += piece;
            ASSERT_TRUE(spool.append(piece));
        }
        EXPECT_EQ(spool.onDisk(), c.onDisk);
        EXPECT_EQ(spool.tooLarge(), c.tooLarge);
        auto reader = spool.reader();
        std::string got;
        std::array<char, 7000> buf;
        while (true) {
            auto n = reader->read(buf);
            if (!n) {
                EXPECT_TRUE(c.tooLarge);
                EXPECT_TRUE(is(n.error(), ErrBodyTooLarge));
                break;
            }
            if (*n == 0) {
                EXPECT_FALSE(c.tooLarge);
                break;
            }
            got.append(buf.data(), *n);
        }
        EXPECT_EQ(got.size(), c.readable);
        EXPECT_EQ(got, sent.substr(0, c.readable));
    }
}

TEST(BodySpool, ADeclaredLengthOverTheCapIsRefusedWithoutReading) {
    BodySpool spool(10, 100);
    // Nothing was appended, so the very first read must give the error.
    spool.markTooLarge();
    std::array<char, 8> buf;
    auto n = spool.reader()->read(buf);
    ASSERT_FALSE(n);
    EXPECT_TRUE(is(n.error(), ErrBodyTooLarge));
}

}  // namespace
}  // namespace tamsel::platform::http
