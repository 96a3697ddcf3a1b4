/*
 * Shows how errors travel through functions that return a Result. Small helpers succeed or fail on
 * request, others call them through TRY or TRY_WRAP, and the tests look at the value, the message
 * and the kind that come out. A wrapped error gains text in front but keeps its kind, so callers
 * can still test for it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace tamsel::platform {
namespace {

constexpr Sentinel ErrTestKind{"test kind"};

Result<int> number(bool good) {
    if (!good) return fail(Error::withKind(ErrTestKind, "no number"));
    return 7;
}

// Failing with the bare sentinel makes its own text, \"test kind\", the message.
Result<void> step(bool good) {
    if (!good) return fail(ErrTestKind);
    return ok();
}

// Counts how often the expression inside TRY runs.
Result<int> counted(int& calls, bool good) {
    ++calls;
    return number(good);
}

Result<int> doubled(bool good) {
    // On success TRY yields the 7 inside; on failure it returns from `doubled` at once, so the
    // multiplication never sees a missing value.
    int n = TRY(number(good));
    return 2 * n;
}

Result<int> wrappedDoubled(bool good) {
    int n = TRY_WRAP("read number", number(good));
    return 2 * n;
}

// `ran` is filled only after a step has passed, so it shows where the function returned: with a
// failing second step it holds just \"first\".
Result<std::string> afterSteps(bool first, bool second, std::vector<std::string>& ran) {
    TRY(step(first));
    ran.push_back("first");
    TRY_WRAP("second step", step(second));
    ran.push_back("second");
    return std::string("done");
}

TEST(Try, GivesTheValueOrReturnsTheErrorUnchangedOrWrapped) {
    EXPECT_EQ(*doubled(true), 14);
    EXPECT_EQ(*wrappedDoubled(true), 14);

    auto plain = doubled(false);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "no number");
    EXPECT_TRUE(plain.error().is(ErrTestKind));

    auto wrapped = wrappedDoubled(false);
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().message(), "read number: no number");
    EXPECT_TRUE(wrapped.error().is(ErrTestKind));
}

TEST(Try, StopsAtTheFirstFailedVoidStep) {
    struct Case {
        bool first, second;
        std::vector<std::string> ran;
        std::string error;
    };
    const Case cases[] = {
        {true, true, {"first", "second"}, ""},
        {false, true, {}, "test kind"},
        {true, false, {"first"}, "second step: test kind"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> ran;
        auto r = afterSteps(c.first, c.second, ran);
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(r ? "" : r.error().message(), c.error);
        if (r) {
            EXPECT_EQ(*r, "done");
        }
    }
}

TEST(Try, EvaluatesItsExpressionOnceAndMovesTheValueOut) {
    int calls = 0;
    // TRY stands inside a larger expression here: 7 + 1 gives 8. Two runs must count two calls,
    // the failing one included.
    auto run = [&](bool good) -> Result<int> { return TRY(counted(calls, good)) + 1; };
    EXPECT_EQ(*run(true), 8);
    EXPECT_FALSE(run(false));
    EXPECT_EQ(calls, 2);

    // A move-only value passes through.
    auto owned = []() -> Result<std::unique_ptr<int>> { return std::make_unique<int>(3); };
    auto take = [&]() -> Result<int> {
        // A unique_ptr cannot be copied, so this compiles only if TRY moves the value out.
        std::unique_ptr<int> p = TRY(owned());
        return *p;
    };
    EXPECT_EQ(*take(), 3);
}

TEST(Result, APlainExpectedConvertsToAResult) {
    std::expected<int, Error> plain = std::unexpected(Error("plain"));
    Result<int> back = plain;
    EXPECT_EQ(back.error().message(), "plain");
    // `back` is passed as a whole Result, and wrapErr puts its text before the error that it
    // holds.
    EXPECT_EQ(wrapErr("outer", back).error().message(), "outer: plain");
}

}  // namespace
}  // namespace tamsel::platform
