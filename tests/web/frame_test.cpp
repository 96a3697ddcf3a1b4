/*
 * Pins down the exact results of helpers that page handlers use for redirect targets, sizes, ids,
 * errors and HTML answers. They are called directly on plain values or on requests and responses
 * built in place, so no database or fixture is needed. Each test makes its own values, so their
 * order does not matter.
 */
#include "web/frame.hpp"

#include <gtest/gtest.h>

#include "platform/log.hpp"
#include "support.hpp"

namespace tamsel::web {
namespace {

TEST(SafeNext, KeepsLocalPathsAndRefusesEverythingElse) {
    struct Case {
        std::string_view in;
        std::string_view want;
    };
    // Besides other hosts, control characters are refused: browsers drop tabs and newlines from a
    // URL, which turns "/\t/x" into "//x", and a line break could start a new header.
    const Case cases[] = {
        {"/lessons/3?x=1", "/lessons/3?x=1"},
        {"/", "/"},
        {"/lessons/4", "/lessons/4"},
        {"", "/"},
        {"lessons", "/"},
        {"//elsewhere.example/x", "/"},
        {"https://elsewhere.example/", "/"},
        // Browsers read these as links to another host.
        {"/\\evil.example", "/"},
        {"/\t/evil.example", "/"},
        {"/\n/evil.example", "/"},
        {"/x\r\nSet-Cookie: a=b", "/"},
        {"/x\x7f", "/"},
    };
    for (const auto& c : cases) EXPECT_EQ(safeNext(c.in), c.want) << c.in;
    EXPECT_EQ(safeNextEscaped("/admin/users"), "%2Fadmin%2Fusers");
    // The check comes before the escaping: "//x" first falls back to "/", which is then written as
    // "%2F".
    EXPECT_EQ(safeNextEscaped("//x"), "%2F");
}

TEST(HumanSize, UsesBinaryUnitsWithOneDecimal) {
    struct Case {
        std::int64_t n;
        std::string_view want;
    };
    // The unit is chosen before rounding, so 1048575 (1023.999 KiB) stays "1024.0 KiB". 1076 /
    // 1024 is 1.051 and rounds up to 1.1. PiB is the largest unit, so 2^60 reads "1024.0 PiB".
    const Case cases[] = {
        {-5, "-5 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1076, "1.1 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {52428800, "50.0 MiB"},
        {1125899906842624, "1.0 PiB"},
        {1152921504606846976, "1024.0 PiB"},
    };
    for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

TEST(IDParams, AcceptSignedDecimalIntegersOnly) {
    struct Case {
        std::string_view segment;
        std::optional<std::int64_t> want;
    };
    // The whole segment must parse, so "12a" and "0x10" give no value instead of 12 and 0. One
    // past INT64_MAX is refused, not clamped.
    const Case cases[] = {
        {"12", 12},
        {"+12", 12},
        {"-3", -3},
        {"", std::nullopt},
        {"12a", std::nullopt},
        {"1 2", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases) {
        http::Request req;
        req.setPathValue("id", c.segment);
        req.setPathValue("chapterId", c.segment);
        EXPECT_EQ(lessonIDParam(req), c.want) << c.segment;
        EXPECT_EQ(chapterIDParam(req), c.want) << c.segment;
    }
}

TEST(ServerError, LogsAndAnswersTheSameMessage) {
    // Must exist before serverError runs, so that the line it logs is captured.
    platform::log::Capture logs;
    http::Request req;
    req.method = "POST";
    req.path = "/lessons/4";
    http::Response res;
    serverError(res, req, "failed to save lesson", platform::Error("disk on fire"));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.headers.value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res.headers.value("X-Content-Type-Options"), "nosniff");
    // The client gets only the message; the cause, "disk on fire", appears in the log line alone.
    EXPECT_EQ(test::bodyText(res), "failed to save lesson\n");
    auto lines = logs.lines();
    // Stops the test here if nothing was logged, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find(
            R"("level":"ERROR","msg":"failed to save lesson","path":"/lessons/4","method":"POST","error":"disk on fire"})"),
        std::string::npos)
        << lines[0];
}

TEST(Render, KeepsTheStatusTheHandlerSet) {
    http::Response res;
    // A status other than the usual 200 shows that render leaves it alone, as a form page shown
    // again with errors needs.
    res.status = 422;
    render(res, [](html::Writer& w) { w.el("p", {}, "a&b"); });
    EXPECT_EQ(res.status, 422);
    EXPECT_EQ(res.headers.value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(test::bodyText(res), "<p>a&amp;b</p>");
}

}  // namespace
}  // namespace tamsel::web
