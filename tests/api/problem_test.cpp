/*
 * Checks the functions that write JSON and problem answers: the exact body, the status, the
 * content type and, for refusals and internal errors, the log line. Each test passes a fresh
 * Response to a writer and reads it back. Bodies are compared as whole strings, so key order,
 * omitted keys and the final newline are all part of what is fixed here.
 */
#include "api/problem.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/json.hpp"
#include "api_support.hpp"
#include "platform/log.hpp"
#include "services/errors.hpp"

namespace tamsel::api {
namespace {

// A response body may be held in several pieces; the tests compare the joined text.
std::string body(const platform::http::Response& res) { return testing::bodyText(res); }

TEST(WriteProblem, WritesCodeDetailStatusTitleInOrderLeavingOutEmptyOnes) {
    Response full;
    writeProblem(full, 418, "Teapot", "short and stout", "teapot");
    EXPECT_EQ(body(full), R"({"code":"teapot","detail":"short and stout","status":418,"title":"Teapot"})"
                          "\n");
    EXPECT_EQ(full.status, 418);
    EXPECT_EQ(full.headers.value("Content-Type"), "application/problem+json");

    // An empty detail or code leaves its key out altogether instead of sending an empty string.
    Response bare;
    writeProblem(bare, 400, "Bad", "", "");
    EXPECT_EQ(body(bare), "{\"status\":400,\"title\":\"Bad\"}\n");
}

// A list goes out in pieces of the body; whatever its length, the pieces
// joined are the array encoded whole, with its newline.
TEST(JSONListBody, PiecesJoinedAreTheArrayEncodedWhole) {
    // Zero gives an empty array, one needs no comma, two need the first comma, and 40 make the
    // body large enough to be split.
    for (std::size_t count : {0u, 1u, 2u, 40u}) {
        boost::json::array whole;
        JSONListBody list;
        for (std::size_t i = 0; i < count; ++i) {
            // Length and letter vary with i, so lost or swapped text would show. Forty records
            // hold 40 * 20000 + 780 = 800,780 letters; the letter starts again at 'a' with record
            // 26.
            boost::json::value record = {{"id", i}, {"text", std::string(20000 + i, 'a' + static_cast<char>(i % 26))}};
            list.add(record);
            whole.push_back(record);
        }
        Response res;
        list.finish(res);
        EXPECT_EQ(body(res), encodeJSON(whole) + "\n") << count;
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.headers.value("Content-Type"), "application/json");
        if (count == 40) {
            EXPECT_GT(res.body.size(), 1u) << "800 KB in one piece";
        }
    }
}

TEST(SharedWriters, PairEachStatusWithItsTitleAndCode) {
    struct Case {
        std::function<void(Response&)> write;
        int status;
        std::string body;
    };
    // Writers that need only the response are listed directly; writeBadRequest also takes a
    // detail, so a lambda supplies it.
    for (const auto& c : std::vector<Case>{
             {writeNotFound, 404, R"({"code":"not-found","status":404,"title":"Not found"})"},
             {writeConflict, 409, R"({"code":"conflict","status":409,"title":"Conflict"})"},
             {[](Response& r) { writeBadRequest(r, "title is required"); }, 400,
              R"({"code":"bad-request","detail":"title is required","status":400,"title":"Bad request"})"},
             {writeAttachmentTooLarge, 413,
              R"({"code":"attachment-too-large","detail":"the file exceeds the server's attachment size limit",)"
              R"("status":413,"title":"Payload too large"})"},
         }) {
        Response res;
        c.write(res);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(body(res), c.body + "\n");
    }
}

TEST(WriteUnauthorized, LogsTheRefusalAndSetsNoChallengeHeader) {
    // Must exist before the writer runs, or the line it logs would not be captured.
    platform::log::Capture logs;
    Response res;
    writeUnauthorized(res);
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(body(res), R"({"code":"unauthorized","detail":"A valid bearer token is required.",)"
                         R"("status":401,"title":"Authentication required"})"
                         "\n");
    EXPECT_FALSE(res.headers.has("WWW-Authenticate"));
    auto lines = logs.lines();
    // Stops the test unless there is exactly one line, since the first is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("level":"WARN","msg":"api: request rejected, no valid bearer token")"),
              std::string::npos)
        << lines[0];
}

TEST(WriteInternalError, LogsTheCauseAndNeverSendsIt) {
    platform::log::Capture logs;
    Response res;
    // The cause may appear in the log only; the exact body below leaves no place for it, not even
    // a detail key.
    writeInternalError(res, platform::Error("disk on fire"));
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(body(res), R"({"code":"internal-error","status":500,"title":"Internal server error"})"
                         "\n");
    EXPECT_NE(logs.text().find(R"("msg":"internal error","error":"disk on fire")"), std::string::npos) << logs.text();
}

TEST(WriteServiceError, MapsTheDomainSentinelsThroughWrappingAndLeavesOthers) {
    Response notFound;
    // The sentinel must still be recognised under two layers of added context.
    EXPECT_TRUE(writeServiceError(notFound, platform::Error(services::ErrNotFound).wrap("get lesson").wrap("load")));
    EXPECT_EQ(notFound.status, 404);

    Response forbidden;
    EXPECT_TRUE(writeServiceError(forbidden, platform::Error(services::ErrForbidden)));
    EXPECT_EQ(body(forbidden), R"({"code":"forbidden","status":403,"title":"Forbidden"})"
                               "\n");

    Response conflict;
    EXPECT_TRUE(writeServiceError(conflict, platform::Error(services::ErrConflict).wrap("abandon")));
    EXPECT_EQ(conflict.status, 409);

    // Status 299 is set beforehand so that any write would show. A false result means nothing was
    // written, and the answer is still the caller's to give.
    Response untouched;
    untouched.status = 299;
    EXPECT_FALSE(writeServiceError(untouched, platform::Error("database is locked")));
    EXPECT_EQ(untouched.status, 299);
    EXPECT_TRUE(untouched.body.empty());
}

TEST(WriteJSON, EndsWithOneNewlineAndKeepsTextsValidJSON) {
    Response res;
    // Keys go out in insertion order, "b" before "a", not sorted. Angle brackets and the ampersand
    // stay as they are; only the quotes are escaped.
    boost::json::object o;
    o["b"] = "<tag> & \"quote\"";
    o["a"] = boost::json::array{1, -2, true, nullptr};
    o["bad"] = std::string("x\xffy");
    writeJSON(res, 201, o);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.headers.value("Content-Type"), "application/json");
    EXPECT_EQ(body(res), R"({"b":"<tag> & \"quote\"","a":[1,-2,true,null],"bad":"x\ufffdy"})"
                         "\n");
}

}  // namespace
}  // namespace tamsel::api
