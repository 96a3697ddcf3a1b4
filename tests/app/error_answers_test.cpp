// A failed service call answers with the status of its kind on both front
// ends: the pages in plain text, the API as a problem; an error of no such kind
// is the server's own, logged and answered 500.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "api/problem.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "services/error_status.hpp"
#include "services/errors.hpp"
#include "web/frame.hpp"

namespace tamsel {
namespace {

namespace http = platform::http;

// Joins the string segments of a body in their order. A segment of another alternative of the
// variant is skipped and would show only as missing text in a comparison.
std::string text(const http::Response& res) {
    std::string out;
    for (const auto& seg : res.body)
        if (const auto* s = std::get_if<std::string>(&seg)) out += *s;
    return out;
}

struct Answers {
    http::Response page, api;
    std::string log;
};

// Puts one error through both front ends. The capture begins before the two calls and is read
// after them, so the log holds the lines of both. The path and method set here come back in the
// log line of a 500, and the fallback message reaches the page alone.
Answers answer(const platform::Error& err) {
    http::Request req;
    req.method = "POST";
    req.path = "/lessons/7";
    Answers a;
    platform::log::Capture log;
    web::answerError(a.page, req, "failed to save lesson", err);
    api::writeError(a.api, err);
    a.log = log.text();
    return a;
}

TEST(ErrorAnswers, EachKindOfTheTableAnswersItsStatusOnThePagesAndInTheAPI) {
    for (const auto& entry : services::kErrorStatuses) {
        SCOPED_TRACE(entry.kind->text);
        // The kind sits under a wrap, so the status has to be found through the added context and
        // not by comparing the outermost message.
        auto a = answer(platform::Error(*entry.kind).wrap("save lesson"));
        EXPECT_EQ(a.page.status, entry.status);
        EXPECT_EQ(a.page.headers.value("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.api.status, entry.status);
        EXPECT_EQ(a.api.headers.value("Content-Type"), "application/problem+json");
        EXPECT_EQ(a.log, "") << "a kind of the table is the caller's answer, not a fault to log";
    }
}

TEST(ErrorAnswers, PageTextsAndProblemCodes) {
    struct Case {
        std::string name;
        platform::Error err;
        int status;
        std::string page, problem;
    };
    // An error holding two kinds answers by precedence, not by the order of adding: ErrConflict
    // with ErrNotFound added gives 404. Being a services kind is not enough either, as
    // ErrInvalidMove answers 500 like plain text does. Details such as "chapter 3" stay out of
    // both answers.
    const Case cases[] = {
        {"not found", platform::Error(services::ErrNotFound).wrap("get lesson"), 404, "404 page not found\n",
         R"({"code":"not-found","status":404,"title":"Not found"})"},
        {"forbidden", services::ErrForbidden, 403, "403 forbidden\n",
         R"({"code":"forbidden","status":403,"title":"Forbidden"})"},
        {"conflict", platform::Error::withKind(services::ErrConflict, "conflict: chapter 3"), 409, "409 conflict\n",
         R"({"code":"conflict","status":409,"title":"Conflict"})"},
        {"not found before conflict", platform::Error(services::ErrConflict).also(services::ErrNotFound), 404,
         "404 page not found\n", R"({"code":"not-found","status":404,"title":"Not found"})"},
        {"a kind of no answer", services::ErrInvalidMove, 500, "failed to save lesson\n",
         R"({"code":"internal-error","status":500,"title":"Internal server error"})"},
        {"no kind", platform::Error("disk full"), 500, "failed to save lesson\n",
         R"({"code":"internal-error","status":500,"title":"Internal server error"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = answer(c.err);
        EXPECT_EQ(a.page.status, c.status);
        EXPECT_EQ(text(a.page), c.page);
        EXPECT_EQ(a.api.status, c.status);
        EXPECT_EQ(text(a.api), c.problem + "\n");
        // The caller learns nothing of the cause, "disk full" for one; it has to be in the log.
        // The message is pasted in without JSON escaping, so a new 500 case needs a text free of
        // quotes and backslashes.
        if (c.status == 500) {
            EXPECT_NE(a.log.find(R"("msg":"failed to save lesson","path":"/lessons/7","method":"POST","error":")" +
                                 c.err.message() + "\""),
                      std::string::npos)
                << a.log;
        }
    }
}

}  // namespace
}  // namespace tamsel
