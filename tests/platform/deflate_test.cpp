/*
 * Packs and unpacks bytes in memory, whole and piece by piece, and checks that the text survives,
 * that damage is noticed and that a lack of memory is reported. The inflating side is told the
 * expected size up front, and a stream that yields more or less is an error. The last test makes
 * large allocations fail through the replaced operator new and watches the heap for streams that
 * were not released.
 */
#include "platform/deflate.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <random>
#include <string>

#include "platform/failing_new.hpp"

namespace tamsel::platform {
namespace {

// The fixed seed gives the same bytes on every run. Such bytes hardly compress, so they test the
// opposite case to a long run of one letter.
std::string noise(std::size_t n) {
    std::mt19937_64 gen(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

TEST(Deflate, WhatIsDeflatedInflatesToTheSameBytes) {
    // The last text has a zero byte inside, so its length of 14 is given; without it the string
    // would end at that byte.
    const std::string texts[] = {"", "a", std::string(5u << 20, 'x'), noise(300000),
                                 std::string("<p>caf\xc3\xa9</p>\0\n", 14)};
    for (const auto& text : texts) {
        auto packed = deflateBytes(text);
        ASSERT_TRUE(packed) << packed.error().message();
        // Meant for the run of 5,242,880 equal letters, which must pack to fewer than 52,428
        // bytes.
        if (text.size() > 1000 && text[0] == 'x') {
            EXPECT_LT(packed->size(), text.size() / 100);
        }
        auto back = inflateBytes(*packed, text.size());
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_TRUE(*back == text) << text.size();
    }
}

TEST(Deflate, InflatingFailsOnDamagedBytesAndOnAnotherSize) {
    const std::string text = noise(1000) + std::string(100000, 'y');
    const std::string packed = *deflateBytes(text);
    std::string flipped = packed;
    // The noise hardly shrinks while the 100,000 equal letters nearly vanish, so the middle of the
    // packed bytes falls in the noise.
    flipped[flipped.size() / 2] ^= 0x10;
    std::string checksum = packed;
    checksum.back() ^= 0x01;
    struct {
        const char* what;
        std::string deflated;
        std::size_t size;
    } cases[] = {
        {"a flipped bit", flipped, text.size()},
        {"a wrong checksum", checksum, text.size()},
        {"cut short", packed.substr(0, packed.size() - 10), text.size()},
        {"a byte more than deflated", packed, text.size() + 1},
        {"a byte less than deflated", packed, text.size() - 1},
        {"bytes after the stream", packed + "z", text.size()},
        {"not deflated at all", text, text.size()},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(inflateBytes(c.deflated, c.size)) << c.what;
        // Piece by piece, the same bytes fail by the last piece at the latest.
        Inflater in(c.deflated, c.size);
        // The text has 101,000 bytes, so a piece of 777 needs at least 130 reads and damage may
        // show only after many good ones. A read of 0 is a clean end and leaves `failed` false.
        std::string piece(777, '\0');
        bool failed = false;
        for (;;) {
            auto n = in.read(piece);
            if (!n) {
                failed = true;
                break;
            }
            if (*n == 0) break;
        }
        EXPECT_TRUE(failed) << c.what << ", inflated in pieces";
    }
}

TEST(Deflate, PiecesOfAnySizeInflateToTheWholeText) {
    const std::string text = noise(70000) + std::string(3u << 20, 'q') + noise(5000);
    const std::string packed = *deflateBytes(text);
    for (std::size_t pieceSize : {std::size_t{1}, std::size_t{4093}, std::size_t{256} << 10, text.size() + 10}) {
        Inflater in(packed, text.size());
        // At least 4096 bytes even for the one-byte case, because that case later asks for 4096 at
        // a time.
        std::string got, piece(std::max<std::size_t>(pieceSize, 4096), '\0');
        for (;;) {
            // Byte by byte only through the first stretch, which holds the noise.
            const std::size_t want = pieceSize == 1 && got.size() > 100000 ? 4096 : pieceSize;
            auto n = in.read(std::span(piece).first(want));
            ASSERT_TRUE(n) << n.error().message();
            if (*n == 0) break;
            got.append(piece, 0, *n);
        }
        EXPECT_EQ(in.left(), 0u);
        EXPECT_TRUE(got == text) << pieceSize;
    }
}

// What the heap's allocator holds for the program now.
std::size_t heapInUse() { return mallinfo2().uordblks; }

TEST(Deflate, AHeapThatCannotGiveTheOutputIsAnErrorAndLeavesNoStreamBehind) {
    // The mebibyte of noise does not shrink, so the packed output, like the 16 MiB inflated one,
    // reaches the 1 MiB from which allocations fail below.
    const std::string text = noise(1u << 20) + std::string(15u << 20, 'r');
    const std::string packed = *deflateBytes(text);
    // zlib's own state (a few hundred KiB each way) comes from malloc, which
    // still works: only the output, through operator new, cannot be had.
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = heapInUse();
        for (int i = 0; i < 8; ++i) {
            tamsel::testing::failingAllocations noMore(1u << 20);
            Result<std::string> out = fail("not run");
            // The std::bad_alloc must be turned into an error Result inside the call; one that
            // escaped would fail here.
            EXPECT_NO_THROW(out = round == 0 ? deflateBytes(text) : inflateBytes(packed, text.size()));
            EXPECT_FALSE(out) << (round == 0 ? "deflate" : "inflate");
        }
        // Eight streams left behind would hold over a MiB.
        EXPECT_LT(heapInUse(), before + (512u << 10)) << (round == 0 ? "deflate" : "inflate");
    }
    // And once the heap gives again, so do both.
    auto back = inflateBytes(*deflateBytes(text), text.size());
    // The guard in the loop has been destroyed by now, which set the threshold back to 0.
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == text);
}

}  // namespace
}  // namespace tamsel::platform
