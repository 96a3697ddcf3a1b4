/*
 * Checks that parseOutsideJSON accepts nesting up to maxJSONDepth and reports deeper input through
 * an error code, which jsonErrorText puts into words. Generated arrays and objects probe both
 * sides of the limit.
 */
#include "platform/json_read.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace tamsel::platform {
namespace {

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }
// A depth of 2 gives {"k":{"k":1}}; the number inside adds no level.
std::string objects(std::size_t depth) {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += R"({"k":)";
    out += "1";
    return out + std::string(depth, '}');
}

TEST(OutsideJSON, ReadsNestingUpToTheLimitAndRefusesDeeperInWords) {
    for (const auto& make : {arrays, objects}) {
        boost::system::error_code ec;
        auto v = parseOutsideJSON(make(maxJSONDepth), ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(v.is_null());

        (void)parseOutsideJSON(make(maxJSONDepth + 1), ec);
        ASSERT_TRUE(ec);
        EXPECT_EQ(jsonErrorText(ec), "nested deeper than 512 levels");
    }
    boost::system::error_code ec;
    (void)parseOutsideJSON("[1,", ec);
    ASSERT_TRUE(ec);
    // A text that is merely cut short must not be reported as too deep.
    EXPECT_NE(jsonErrorText(ec), "nested deeper than 512 levels");
}

// However deep the document, it is refused, on a thread with a small stack too.
TEST(OutsideJSON, EndlessNestingIsRefusedWithoutExhaustingTheStack) {
    // None of the brackets is closed, so a parser that recursed once per level would go four
    // million calls deep.
    const std::string endless = std::string(4'000'000, '[');
    std::string text;
    std::thread reader([&] {
        boost::system::error_code ec;
        (void)parseOutsideJSON(endless, ec);
        text = jsonErrorText(ec);
    });
    // The join comes before text is read, so the two threads need no lock.
    reader.join();
    EXPECT_EQ(text, "nested deeper than 512 levels");
}

}  // namespace
}  // namespace tamsel::platform
