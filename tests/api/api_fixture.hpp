/*
 * Sets up the API for tests and checks its answers against the API description. APITest builds the
 * services over one test database, points the server at them and registers the routes on a router.
 * A test sends requests through call() or admin(); the answer is gathered, then expectDescribed
 * finds its operation with routeFor and validates status, content type and JSON body. The lesson
 * and chapter helpers bypass the API and use the services directly, so set-up does not depend on
 * the routes under test.
 */
#pragma once
// The REST API over real services on a migrated temporary database, registered
// on a router exactly as the application does (bearer middleware included),
// with an administrator "admin-1" holding an accepted token. Every answer that
// passes through call() is checked against the embedded API description.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "api/auth.hpp"
#include "api/gen.hpp"
#include "api/server.hpp"
#include "api/swagger.hpp"
#include "api_support.hpp"
#include "platform/log.hpp"
#include "schema_check.hpp"
#include "services/attachment.hpp"
#include "services/chapter.hpp"
#include "services/duplicate.hpp"
#include "services/image.hpp"
#include "services/lesson.hpp"
#include "services/subscription.hpp"
#include "services/token.hpp"
#include "services/user.hpp"
#include "services/voucher.hpp"
#include "support/gathered.hpp"
#include "support/testdb.hpp"

namespace tamsel::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Handed to NewAttachmentService below; tests around the limit should build on this constant, not
// repeat its value.
inline constexpr std::int64_t testAttachmentMax = 64;

// Captured log lines without their "time" key, so they compare as whole texts.
inline std::vector<std::string> logLines(const platform::log::Capture& cap) {
    std::vector<std::string> out;
    for (auto line : cap.lines()) {
        while (!line.empty() && line.back() == '\n') line.pop_back();
        // Finds the quote that ends the time value and skips it and the comma, so
        // {"time":"T","level":"INFO"} becomes {"level":"INFO"}. This relies on level following
        // time directly. Without that pair, find gives npos, and adding 2 wraps to 1: only the
        // opening brace is dropped and then put back, leaving the line as it was.
        std::string rest = line.substr(line.find("\",\"level\"") + 2);
        out.push_back("{" + rest);
    }
    return out;
}

// A JSON text as text, anything else in its JSON form.
inline std::string text(const boost::json::value& v) {
    // Serializing a string would keep its quotes and escapes, so strings are taken out directly; a
    // number 3 becomes "3".
    return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

// The machine-readable code of a problem answer.
inline std::string code(const Answer& a) { return text(a.json().at("code")); }

// Now plus `s` seconds as RFC 3339 text, whole seconds.
inline std::string inSeconds(int s) {
    // Rounded down first so that the text has no fraction. A negative `s` gives a time in the
    // past, useful for expired values.
    return platform::formatRFC3339(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                   std::chrono::seconds(s));
}

// One key's values across a list answer, in order.
inline std::vector<std::string> column(const Answer& a, std::string_view key) {
    // The parsed answer is kept in a variable because the loop refers into its array.
    auto list = a.json();
    std::vector<std::string> out;
    for (const auto& item : list.as_array()) out.push_back(text(item.at(key)));
    return out;
}

// Returns the path so that APITest can create a directory inside a member initializer.
inline std::string makeDir(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
}

// The registered route that a concrete request path takes (literal segments
// beat wildcards, as in the router).
inline const api::OperationRoute* routeFor(std::string_view method, std::string_view path) {
    const api::OperationRoute* best = nullptr;
    // Below zero, so that a pattern made up only of wildcards can still become the best match.
    int bestLiterals = -1;
    auto segs = platform::splitString(path, '/');
    for (const auto& r : api::operationRoutes()) {
        if (r.method != method) continue;
        auto pat = platform::splitString(r.path, '/');
        if (pat.size() != segs.size()) continue;
        int literals = 0;
        bool match = true;
        for (std::size_t i = 0; i < pat.size() && match; ++i) {
            if (pat[i].starts_with('{')) continue;
            // Counts a literal segment even when it differs, which is harmless because a failed
            // match is discarded. For the segments lessons and public, the pattern lessons/public
            // scores one more than lessons/{id} and wins; on a tie the earlier route stays.
            match = pat[i] == segs[i];
            ++literals;
        }
        if (match && literals > bestLiterals) {
            best = &r;
            bestLiterals = literals;
        }
    }
    return best;
}

// Checks one answer against what the description says of its operation.
inline void expectDescribed(std::string_view method, const http::Request& req, const Answer& a) {
    const auto* route = routeFor(method, req.path);
    if (route == nullptr) return;  // the router's own answers
    const auto& doc = apiDescription();
    // The description keys its operations by lower-case method, whereas requests and routes use
    // upper case.
    const auto& op = doc.at("paths").at(route->path).at(platform::toLowerASCII(method)).as_object();
    const auto& responses = op.at("responses").as_object();
    std::string status = std::to_string(a.status);
    SchemaChecker checker(doc);
    if (const auto* described = responses.if_contains(status)) {
        const auto* content = described->as_object().if_contains("content");
        // A described status without content means an empty answer, so a stray body or
        // Content-Type counts as a failure.
        if (content == nullptr) {
            EXPECT_TRUE(a.body.empty()) << route->operation << " " << status << " should have no body";
            EXPECT_FALSE(a.headers.has("Content-Type")) << route->operation;
            return;
        }
        // Only JSON content is checked against a schema; an answer described with other media
        // types passes on its status alone.
        if (const auto* jsonContent = content->as_object().if_contains("application/json")) {
            EXPECT_EQ(a.header("Content-Type"), "application/json") << route->operation;
            auto errors = checker.check(a.json(), jsonContent->at("schema"));
            // errors.front() is reached only when the list is not empty, because GoogleTest
            // evaluates the streamed message only on failure.
            EXPECT_TRUE(errors.empty()) << route->operation << " " << status << ": " << errors.front();
        }
        return;
    }
    if (a.header("Content-Type") == "text/plain; charset=utf-8" && a.status == 400) return;  // binding
    // Downloads also answer ranges and conditions as file serving does.
    if (route->operation == "DownloadAttachment" && a.header("Content-Type") != "application/problem+json") return;
    // A status the description does not list must be a problem answer. ASSERT leaves this function
    // on a mismatch, so the checks below do not try to parse some other body as JSON; the calling
    // test carries on.
    ASSERT_EQ(a.header("Content-Type"), "application/problem+json")
        << route->operation << " answered " << status << " outside the description: " << a.body;
    auto errors = checker.check(a.json(), doc.at("components").at("schemas").at("Problem"));
    EXPECT_TRUE(errors.empty()) << route->operation << ": " << errors.front();
    // The problem body repeats the status, and the two must agree.
    EXPECT_EQ(a.json().at("status").as_int64(), a.status);
}

// GoogleTest constructs a new fixture for each test, so rows, tokens and files from one test's
// set-up are not shared through these members with the next.
class APITest : public ::testing::Test {
protected:
    // Members are initialised in this order and destroyed in reverse. The database must come first
    // because the services take their queries from it, and images, attachments, lessons and
    // chapters must precede the services that receive them.
    TestDB db;
    std::string imgDir = makeDir(db.dataDir() + "/img");
    std::string attDir = makeDir(db.dataDir() + "/attachments");
    services::ImageService images = services::NewImageService(db.queries(), imgDir);
    services::AttachmentService attachments = services::NewAttachmentService(db.queries(), attDir, testAttachmentMax);
    services::LessonService lessons = services::NewLessonService(db.pool(), db.queries(), images, attachments);
    services::ChapterService chapters = services::NewChapterService(db.pool(), db.queries(), images);
    services::SubscriptionService subscriptions = services::NewSubscriptionService(db.pool(), db.queries());
    services::UserService users = services::NewUserService(db.queries());
    services::TokenService tokens = services::NewTokenService(db.queries());
    services::VoucherService vouchers = services::NewVoucherService(db.queries());
    services::DuplicateService duplicates = services::NewDuplicateService(lessons, chapters, images);
    api::Server server;
    http::Router router;
    std::string token;

    APITest() {
        // The server keeps pointers to the fixture's own members, so they must be set before any
        // request is served and the services must outlive its use.
        server.Lessons = &lessons;
        server.Chapters = &chapters;
        server.Subscriptions = &subscriptions;
        server.Users = &users;
        server.Tokens = &tokens;
        server.Vouchers = &vouchers;
        server.Images = &images;
        server.Attachments = &attachments;
        server.Duplicates = &duplicates;
        auto registered = api::HandlerWithOptions(server, {.PathPrefix = "",
                                                           .Mux = &router,
                                                           .Middlewares = {api::BearerAuthMiddleware(tokens)},
                                                           .BodyLimit = api::BodyLimits(attachments)});
        EXPECT_TRUE(registered.has_value());
        EXPECT_TRUE(api::RegisterSwaggerUI(router).has_value());
        // Keeps the set-up's log lines out of what a test captures; it lasts to the end of the
        // constructor. The user is written before a token is minted for it.
        platform::log::Capture quiet;
        EXPECT_TRUE(users.Upsert("admin-1", "admin@example.org", "Ada Admin"));
        token = mint("admin-1");
    }

    // Creates a token that is valid for 24 hours and returns its raw text, the form a bearer
    // header needs. A failure is recorded and gives an empty string, so the fixture can still be
    // built; ASSERT cannot be used in a function that returns a value.
    std::string mint(const std::string& user) {
        platform::log::Capture quiet;
        auto minted = tokens.Create(
            user, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(24));
        EXPECT_TRUE(minted.has_value());
        return minted ? minted->raw : "";
    }

    [[nodiscard]] Headers bearer() const { return {{"Authorization", "Bearer " + token}}; }

    // One request through the router, its body gathered as a connection gathers
    // it; JSON and problem answers are checked against the description.
    Answer call(std::string_view method, std::string_view target, std::string body = {}, Headers headers = {}) {
        // Sends no Authorization header unless the caller passes one, which makes this the way to
        // test anonymous requests; admin() adds the token. The request object must live until the
        // description check, which reads its path.
        TestRequest t(method, target, std::move(body), std::move(headers));
        http::Response res;
        serveGathered([this](http::Request& q, http::Response& s) { router.serve(q, s); }, t.req, res);
        Answer a{res.status, res.headers, testing::bodyText(res)};
        expectDescribed(method, t.req, a);
        return a;
    }
    Answer admin(std::string_view method, std::string_view target, std::string body = {}) {
        return call(method, target, std::move(body), bearer());
    }

    // Service-level set-up, out of the log.
    services::Lesson lesson(std::string title, bool isPublic, bool isPublished) {
        // Takes two steps because Create is given no flags: the lesson is made first, then Update
        // sets whether it is public and published. The record returned is the one from the update.
        platform::log::Capture quiet;
        auto l = lessons.Create("admin-1", title, "");
        EXPECT_TRUE(l.has_value());
        auto u = lessons.Update(l->ID, "admin-1", {.IsPublic = isPublic, .IsPublished = isPublished});
        EXPECT_TRUE(u.has_value());
        return u->value;
    }
    // Returns the stored chapter so that a test can use its ID in request paths.
    services::Chapter chapter(std::int64_t lessonId, std::string title, std::string body = {}) {
        platform::log::Capture quiet;
        auto c = chapters.Create(lessonId, "admin-1", title, body);
        EXPECT_TRUE(c.has_value());
        return *c;
    }
};

// A multipart/form-data body with one file part.
struct MultipartBody {
    // Belongs with `body`: both name the same boundary, so they must be sent together.
    std::string contentType;
    std::string body;
};
// Each delimiter line puts two dashes before the boundary, and the last one adds two after it to
// end the body. Field and file name go between the quotes unescaped, so they must not contain
// quotes or line breaks, and the content must not contain the delimiter itself.
inline MultipartBody multipartFile(std::string_view field, std::string_view filename, std::string_view content) {
    const std::string boundary = "tamsel-test-boundary";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(field) +
                       "\"; filename=\"" + std::string(filename) +
                       "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + std::string(content) + "\r\n--" +
                       boundary + "--\r\n";
    return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

}  // namespace tamsel::testing
