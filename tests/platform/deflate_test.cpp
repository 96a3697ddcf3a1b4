#include "platform/deflate.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tamsel::platform {
namespace {

std::string noise(std::size_t n) {
    std::mt19937_64 gen(7);
    std::string out(n, '\0');
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

TEST(Deflate, WhatIsDeflatedInflatesToTheSameBytes) {
    const std::string texts[] = {"", "a", std::string(5u << 20, 'x'), noise(300000),
                                 std::string("<p>caf\xc3\xa9</p>\0\n", 14)};
    for (const auto& text : texts) {
        auto packed = deflateBytes(text);
        ASSERT_TRUE(packed) << packed.error().message();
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
    for (const auto& c : cases) EXPECT_FALSE(inflateBytes(c.deflated, c.size)) << c.what;
}

}  // namespace
}  // namespace tamsel::platform
