/*
 * Checks the JSON lines the logger writes and how errors keep their kind. The log tests create a
 * log::Capture first, log, then read the output back from it.
 */
#include <gtest/gtest.h>

#include <regex>

#include "platform/log.hpp"

using namespace tamsel::platform;

TEST(Log, WritesKeysInOrderWithTypedValues) {
    log::Capture cap;
    log::info("lesson created",
              {{"lesson_id", 7}, {"title", "A <b> & c"}, {"ok", true}, {"error", Error("boom").wrap("get lesson")}});
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The fraction and the form of the zone offset are left open, so the match depends on neither
    // clock nor time zone. The markup in the title must stay unescaped.
    std::regex re(R"re(^\{"time":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\.[0-9]{1,9})?(Z|[+-][0-9]{2}:[0-9]{2})",)re"
                  R"re("level":"INFO","msg":"lesson created","lesson_id":7,"title":"A <b> & c","ok":true,)re"
                  R"re("error":"get lesson: boom"\}$)re");
    EXPECT_TRUE(std::regex_match(lines[0], re)) << lines[0];
}

TEST(Log, LevelsAreNamedInUpperCase) {
    log::Capture cap;
    log::warn("w");
    log::error("e");
    auto t = cap.text();
    // The brace right after msg shows that no further key follows.
    EXPECT_NE(t.find("\"level\":\"WARN\",\"msg\":\"w\"}"), std::string::npos);
    EXPECT_NE(t.find("\"level\":\"ERROR\",\"msg\":\"e\"}"), std::string::npos);
}

TEST(Error, KindsSurviveWrapping) {
    static constexpr Sentinel ErrA{"a failed"};
    static constexpr Sentinel ErrB{"b failed"};
    // Each wrap puts its text in front, so the last one applied is read first.
    Error e = Error(ErrA).wrap("step two").wrap("step one");
    EXPECT_EQ(e.message(), "step one: step two: a failed");
    EXPECT_TRUE(is(e, ErrA));
    EXPECT_FALSE(is(e, ErrB));
    // The message is free text here; the match rests on the kind.
    Error custom = Error::withKind(ErrB, "b failed: lesson 5");
    EXPECT_TRUE(is(custom.wrap("x"), ErrB));
}
