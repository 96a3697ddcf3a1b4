/*
 * Checks how Router picks a handler, which patterns it refuses, and how stripPrefix rewrites a
 * request's path. The main test registers a large route table whose handlers answer with their own
 * pattern and wildcard values, so the response body tells which route won and what it captured.
 * Smaller tests build their own routers for conflicts, method precedence and the rest wildcard.
 * Requests go straight from setTarget to the router and the response is inspected in memory, with
 * no server or socket.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/http.hpp"

namespace tamsel::platform::http {
namespace {

// The application's route table, in registration order.
const char* const kRoutes[] = {
    "GET /healthz",
    "GET /static/",
    "GET /img/",
    "GET /login",
    "POST /login/mock",
    "GET /oidc/callback",
    "POST /logout",
    "GET /{$}",
    "GET /lessons/new",
    "POST /lessons",
    "GET /lessons/{id}",
    "GET /lessons/{id}/edit",
    "PATCH /lessons/{id}",
    "DELETE /lessons/{id}",
    "POST /lessons/{id}/duplicate",
    "POST /lessons/{id}/subscribe",
    "POST /lessons/{id}/abandon",
    "GET /admin/lessons",
    "GET /admin/maintenance",
    "POST /admin/maintenance/tags",
    "POST /admin/maintenance/revoked",
    "GET /admin/mirror",
    "POST /admin/mirror/connect",
    "POST /admin/mirror",
    "GET /lessons/{id}/vouchers",
    "POST /lessons/{id}/vouchers",
    "POST /lessons/{id}/vouchers/{voucherId}/revoke",
    "GET /lessons/{id}/attachments/{attachmentId}",
    "POST /lessons/{id}/attachments",
    "DELETE /lessons/{id}/attachments/{attachmentId}",
    "GET /vouchers/redeem",
    "POST /vouchers/redeem",
    "POST /lessons/{id}/chapters",
    "POST /lessons/{id}/chapters/move-to",
    "POST /lessons/{id}/chapters/copy-to",
    "GET /lessons/{id}/chapters/{chapterId}/edit",
    "GET /lessons/{id}/chapters/{chapterId}",
    "GET /lessons/{id}/chapters/{chapterId}/fragment",
    "POST /lessons/{id}/chapters/{chapterId}",
    "DELETE /lessons/{id}/chapters/{chapterId}",
    "POST /lessons/{id}/chapters/{chapterId}/move",
    "POST /lessons/{id}/chapters/{chapterId}/preview",
    "POST /lessons/{id}/chapters/{chapterId}/complete",
    "POST /lessons/{id}/chapters/{chapterId}/images",
    "GET /profile",
    "PATCH /profile",
    "GET /profile/tokens",
    "POST /profile/tokens",
    "POST /profile/tokens/{id}/revoke",
    "GET /admin/users",
    "GET /admin/users/{id}/edit",
    "PATCH /admin/users/{id}",
    "GET /api/lessons",
    "POST /api/lessons",
    "DELETE /api/lessons/{lessonId}",
    "GET /api/lessons/{lessonId}",
    "PATCH /api/lessons/{lessonId}",
    "POST /api/lessons/{lessonId}/duplicate",
    "GET /api/lessons/{lessonId}/chapters",
    "POST /api/lessons/{lessonId}/chapters",
    "DELETE /api/lessons/{lessonId}/chapters/{chapterId}",
    "GET /api/lessons/{lessonId}/chapters/{chapterId}",
    "PATCH /api/lessons/{lessonId}/chapters/{chapterId}",
    "POST /api/lessons/{lessonId}/chapters/{chapterId}/move-to",
    "POST /api/lessons/{lessonId}/chapters/{chapterId}/images",
    "GET /api/lessons/{lessonId}/attachments",
    "POST /api/lessons/{lessonId}/attachments",
    "DELETE /api/lessons/{lessonId}/attachments/{attachmentId}",
    "GET /api/lessons/{lessonId}/attachments/{attachmentId}",
    "GET /api/tags",
    "GET /api/users",
    "GET /api/users/{userId}",
    "PATCH /api/users/{userId}",
    "DELETE /api/lessons/{lessonId}/subscription",
    "GET /api/lessons/{lessonId}/subscription",
    "POST /api/lessons/{lessonId}/subscription",
    "POST /api/lessons/{lessonId}/chapters/{chapterId}/complete",
    "GET /api/lessons/{lessonId}/vouchers",
    "POST /api/lessons/{lessonId}/vouchers",
    "DELETE /api/lessons/{lessonId}/vouchers/{voucherId}",
    "GET /api/tokens",
    "POST /api/tokens",
    "DELETE /api/tokens/{tokenId}",
    "GET /api/docs/",
    "GET /api/docs",
    "GET /api/openapi.json",
};

// Holds each wildcard name used in kRoutes; a name missing here would not show up in the answers.
// The order matters too, as values are printed in it: chapterId comes before lessonId even where
// the path has the lesson first.
const char* const kWildcards[] = {"id", "chapterId", "voucherId", "attachmentId", "lessonId", "tokenId", "userId"};

// Every handler answers with its own pattern and the wildcards it saw.
std::unique_ptr<Router> tableRouter() {
    auto router = std::make_unique<Router>();
    for (const char* pattern : kRoutes) {
        // The pattern pointer is captured by value. It refers to a string literal, so it stays
        // valid for as long as the router keeps the handler.
        auto r = router->handle(pattern, [pattern](Request& req, Response& res) {
            std::string out = pattern;
            for (const char* w : kWildcards) {
                // An empty value is taken as a wildcard the route does not have, so a route
                // without wildcards answers with its bare pattern.
                if (!req.pathValue(w).empty()) out += " " + std::string(w) + "=" + std::string(req.pathValue(w));
            }
            res.setBody(out);
        });
        // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be
        // used in a function that returns one. The whole table has to register without a conflict,
        // including pairs such as chapters/move-to and chapters/{chapterId}, where the literal is
        // the more specific.
        EXPECT_TRUE(r) << pattern << ": " << r.error().message();
    }
    return router;
}

// Goes through setTarget, so the path is split from the query and decoded before routing. The
// request ends with this call; a handler that wants something from it has to copy it.
Response serve(const Router& router, std::string method, std::string_view target) {
    Request req;
    req.method = std::move(method);
    EXPECT_TRUE(req.setTarget(target)) << target;
    Response res;
    router.serve(req, res);
    return res;
}

std::string bodyText(const Response& res) {
    std::string out;
    // std::get throws if a segment holds something other than a string, so a body of another kind
    // fails the test instead of being skipped.
    for (const auto& seg : res.body) out += std::get<std::string>(seg);
    return out;
}

// Covers exact, wildcard and subtree matches along with the router's own answers: 404, 405 with
// its Allow list, and 301 to a cleaned path or to a subtree's trailing slash.
TEST(Router, RouteTableDispatch) {
    auto router = tableRouter();
    struct Case {
        std::string method, target;
        int status;
        std::string body;  // the pattern that answered, or the error text
        std::string header = "";
    };
    // Some rows pin down finer rules. Allow is sorted and adds HEAD wherever GET is registered.
    // GET /static redirects to the subtree, but POST /static gets 405, as no POST route lies
    // there. Dot segments are resolved before matching, so /static/../img/a.png redirects to
    // /img/a.png, and the query is kept. An escaped slash does not split a segment: /lessons/a%2Fb
    // is one id with the value a/b, and /img/..%2fdb is served under /img/ without a redirect. A
    // wildcard does not match an empty segment, so /lessons/ is a 404.
    const Case cases[] = {
        {"GET", "/", 200, "GET /{$}"},
        {"GET", "/anything-else", 404, "404 page not found\n"},
        {"GET", "/admin", 404, "404 page not found\n"},
        {"GET", "/lessons/new", 200, "GET /lessons/new"},
        {"GET", "/lessons/5", 200, "GET /lessons/{id} id=5"},
        {"GET", "/lessons/5/edit", 200, "GET /lessons/{id}/edit id=5"},
        {"PATCH", "/lessons/5", 200, "PATCH /lessons/{id} id=5"},
        {"PUT", "/lessons/5", 405, "Method Not Allowed\n", "Allow: DELETE, GET, HEAD, PATCH"},
        {"GET", "/lessons", 405, "Method Not Allowed\n", "Allow: POST"},
        {"POST", "/lessons/7/chapters/move-to", 200, "POST /lessons/{id}/chapters/move-to id=7"},
        {"POST", "/lessons/7/chapters/copy-to", 200, "POST /lessons/{id}/chapters/copy-to id=7"},
        {"POST", "/lessons/7/chapters/12", 200, "POST /lessons/{id}/chapters/{chapterId} id=7 chapterId=12"},
        {"GET", "/lessons/7/chapters/12/fragment", 200,
         "GET /lessons/{id}/chapters/{chapterId}/fragment id=7 chapterId=12"},
        {"POST", "/lessons/1/vouchers/v9/revoke", 200,
         "POST /lessons/{id}/vouchers/{voucherId}/revoke id=1 voucherId=v9"},
        {"HEAD", "/healthz", 200, "GET /healthz"},
        {"HEAD", "/lessons/3", 200, "GET /lessons/{id} id=3"},
        {"POST", "/vouchers/redeem", 200, "POST /vouchers/redeem"},
        {"GET", "/static/css/app.css", 200, "GET /static/"},
        {"GET", "/static/", 200, "GET /static/"},
        {"GET", "/static", 301, "", "Location: /static/"},
        {"HEAD", "/img", 301, "", "Location: /img/"},
        {"POST", "/static", 405, "Method Not Allowed\n", "Allow: GET, HEAD"},
        {"GET", "/img/..%2fdb%2ftamsel.sqlite", 200, "GET /img/"},
        {"GET", "/api/docs", 200, "GET /api/docs"},
        {"GET", "/api/docs/index.html", 200, "GET /api/docs/"},
        {"DELETE", "/api/lessons/3/chapters/4", 200,
         "DELETE /api/lessons/{lessonId}/chapters/{chapterId} chapterId=4 lessonId=3"},
        {"GET", "/api/lessons/3/attachments/a1", 200,
         "GET /api/lessons/{lessonId}/attachments/{attachmentId} attachmentId=a1 lessonId=3"},
        {"GET", "/lessons/a%2Fb", 200, "GET /lessons/{id} id=a/b"},
        {"GET", "/lessons/", 404, "404 page not found\n"},
        {"GET", "/lessons/5/", 404, "404 page not found\n"},
        {"GET", "//lessons/5", 301, "", "Location: /lessons/5"},
        {"GET", "/lessons/./5", 301, "", "Location: /lessons/5"},
        {"GET", "/lessons/4/../6?x=1", 301, "", "Location: /lessons/6?x=1"},
        {"GET", "/static/../img/a.png", 301, "", "Location: /img/a.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Response res = serve(*router, c.method, c.target);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(bodyText(res), c.body);
        // An empty header in a case means that none is compared.
        if (!c.header.empty()) {
            // Splits at the first colon and space: for "Allow: POST" colon is 5, the name is the
            // first 5 characters and the value starts at 7.
            auto colon = c.header.find(": ");
            EXPECT_EQ(res.headers.value(c.header.substr(0, colon)), c.header.substr(colon + 2));
        }
        if (c.status == 404 || c.status == 405) {
            EXPECT_EQ(res.headers.value("Content-Type"), "text/plain; charset=utf-8");
        }
    }
}

// Registers two patterns in turn and checks whether the second is taken. Rows that start with GET
// /x test the second pattern's syntax, since nothing in them overlaps with /x.
TEST(Router, RefusesMalformedAndConflictingPatterns) {
    struct Case {
        std::string first, second;
        bool accepted;
    };
    // Two patterns may overlap only if one is more specific than the other. GET /a/{x} and GET
    // /{y}/b both match /a/b, but the first also takes /a/c and the second /c/b, so neither wins
    // and the second is refused. GET /static/ and GET /static/{rest...} match the same paths,
    // which is a conflict as well. Among the syntax rows, a wildcard has to fill a whole segment,
    // {$} and a rest wildcard have to come last, and a name may not repeat or begin with a digit.
    const Case cases[] = {
        {"GET /a/{x}", "GET /a/{y}", false},  // same paths, different names
        {"GET /a/{x}", "GET /{y}/b", false},  // overlap, neither more specific
        {"GET /static/", "GET /static/{rest...}", false},
        {"GET /a", "GET /a", false},
        {"/a", "/a", false},
        {"GET /a/{x}", "GET /a/b", true},  // literal is more specific
        {"GET /a", "POST /a", true},
        {"/a", "GET /a", true},  // method is more specific
        {"GET /a", "HEAD /a", true},
        {"GET /a/", "GET /a/{$}", true},
        {"GET /a/{x}", "GET /a/{$}", true},  // a wildcard never takes the trailing slash
        {"GET /x", "GET lessons", false},    // no leading slash
        {"GET /x", "GET /a/{x", false},
        {"GET /x", "GET /a/x{y}", false},
        {"GET /x", "GET /{$}/b", false},
        {"GET /x", "GET /{rest...}/b", false},
        {"GET /x", "GET /a/{x}/{x}", false},
        {"GET /x", "GET /a/{1x}", false},
        {"GET /x", "GET /a/../b", false},  // unclean paths can never match
        {"GET /x", "", false},
        {"GET /x", "GE(T /y", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " then " + c.second);
        // A new router for each case keeps patterns of earlier rows from causing the conflict.
        Router router;
        auto noop = [](Request&, Response&) {};
        // The first pattern has to be accepted, or a refusal of the second would prove nothing.
        ASSERT_TRUE(router.handle(c.first, noop));
        EXPECT_EQ(router.handle(c.second, noop).has_value(), c.accepted);
    }
}

TEST(Router, ConflictErrorNamesBothPatterns) {
    Router router;
    auto noop = [](Request&, Response&) {};
    ASSERT_TRUE(router.handle("GET /lessons/{id}", noop));
    auto r = router.handle("GET /lessons/{lessonId}", noop);
    ASSERT_FALSE(r);
    // The quotes are part of the search, so the message must give each pattern in full: the one
    // being added and the one already there.
    EXPECT_NE(r.error().message().find("\"GET /lessons/{lessonId}\""), std::string::npos);
    EXPECT_NE(r.error().message().find("\"GET /lessons/{id}\""), std::string::npos);
}

TEST(Router, MethodSpecificPatternsBeatMethodlessAndHeadFallsBackToGet) {
    Router router;
    // The returned handler holds its own copy of the name, since the parameter is gone by the time
    // a request is served.
    auto named = [](std::string name) { return [name](Request&, Response& res) { res.setBody(name); }; };
    ASSERT_TRUE(router.handle("/files/", named("any")));
    ASSERT_TRUE(router.handle("GET /files/{name}", named("get")));
    ASSERT_TRUE(router.handle("HEAD /files/special", named("head")));
    EXPECT_EQ(bodyText(serve(router, "GET", "/files/a")), "get");
    // Both the GET pattern and the methodless subtree could serve this HEAD; the GET one wins
    // because it is more specific.
    EXPECT_EQ(bodyText(serve(router, "HEAD", "/files/a")), "get");
    // All three patterns match here, and the literal path registered for HEAD itself comes first.
    EXPECT_EQ(bodyText(serve(router, "HEAD", "/files/special")), "head");
    // The methodless pattern takes methods that no other pattern names, so this is not a 405.
    EXPECT_EQ(bodyText(serve(router, "DELETE", "/files/a")), "any");
    // {name} covers a single segment, which leaves the deeper path to the subtree.
    EXPECT_EQ(bodyText(serve(router, "GET", "/files/a/b")), "any");
}

TEST(Router, RestWildcardTakesTheDecodedRemainder) {
    Router router;
    std::string seen;
    // The value is copied into seen, which outlives the request that serve builds and destroys.
    ASSERT_TRUE(router.handle("GET /raw/{rest...}", [&](Request& req, Response&) { seen = req.pathValue("rest"); }));
    serve(router, "GET", "/raw/a/b%20c/d");
    // Slashes stay in the value and %20 becomes a space, so one wildcard holds several segments.
    EXPECT_EQ(seen, "a/b c/d");
    serve(router, "GET", "/raw/");
    // The rest may be empty. As seen still held the previous value, this also shows that the
    // handler ran again.
    EXPECT_EQ(seen, "");
}

TEST(StripPrefix, HandsOnTheRestAndRestoresThePath) {
    std::string sawPath, sawRaw;
    // Copies both forms of the path during the call, because the wrapper puts the request back
    // afterwards.
    Handler inner = [&](Request& req, Response&) {
        sawPath = req.path;
        sawRaw = req.rawPath;
    };
    // The prefix ends in a slash, so what the inner handler receives has no leading one.
    Handler h = stripPrefix("/img/", inner);
    Request req;
    req.method = "GET";
    ASSERT_TRUE(req.setTarget("/img/..%2fdb%2ftamsel.sqlite"));
    Response res;
    h(req, res);
    // The decoded and the raw path are both shortened, and the raw one keeps its escapes. The
    // inner handler sees the dot segments as they were sent, since nothing on this way resolves
    // them.
    EXPECT_EQ(sawPath, "../db/tamsel.sqlite");
    EXPECT_EQ(sawRaw, "..%2fdb%2ftamsel.sqlite");
    // Code that runs after the handler sees the full path again.
    EXPECT_EQ(req.path, "/img/../db/tamsel.sqlite");

    // A path outside the prefix gets the same 404 text as an unmatched route. The inner handler
    // never touches its response, so this answer comes from the wrapper.
    Request other;
    other.method = "GET";
    ASSERT_TRUE(other.setTarget("/static/x"));
    Response notFound;
    h(other, notFound);
    EXPECT_EQ(notFound.status, 404);
    EXPECT_EQ(bodyText(notFound), "404 page not found\n");
}

}  // namespace
}  // namespace tamsel::platform::http
