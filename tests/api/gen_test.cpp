/*
 * Sends requests through a router filled by HandlerWithOptions and checks which operation runs,
 * with which bound values, and what is answered when none runs. A recording ServerInterface stands
 * behind the routes: it turns a call into one line of text and sets status 299, so a test compares
 * strings to see the binding and the status to see whether an operation was reached. The usual
 * path is to build a Fixture, send with serve, then read server.calls. The remaining tests look at
 * the route table, at the options and at the error texts.
 */
#include "api/gen.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "api_support.hpp"

namespace tamsel::api {
namespace {

using testing::serve;

// Records each operation call with its bound values.
class RecordingServer final : public ServerInterface {
public:
    // One entry per call, in call order: the operation name, then its values, with a space before
    // each. Entries pile up over the requests sent to one server, so a test either clears the list
    // between requests or compares the whole of it.
    std::vector<std::string> calls;

    // The one operation here that takes a params struct. The tag is tested for presence before it
    // is read, so an absent tag gives "ListLessons no tag" and a present empty one gives
    // "ListLessons tag=".
    void ListLessons(Req&, Res& res, const ListLessonsParams& p) override {
        record(res, "ListLessons", p.Tag ? "tag=" + *p.Tag : std::string("no tag"));
    }
    void CreateLesson(Req&, Res& res) override { record(res, "CreateLesson"); }
    void DeleteLesson(Req&, Res& res, std::int64_t l) override { record(res, "DeleteLesson", l); }
    void GetLesson(Req&, Res& res, std::int64_t l) override { record(res, "GetLesson", l); }
    void UpdateLesson(Req&, Res& res, std::int64_t l) override { record(res, "UpdateLesson", l); }
    void ListAttachments(Req&, Res& res, std::int64_t l) override { record(res, "ListAttachments", l); }
    void UploadAttachment(Req&, Res& res, std::int64_t l) override { record(res, "UploadAttachment", l); }
    // The lesson is an integer but the attachment is text, so a value such as "any.thing" arrives
    // here unparsed.
    void DeleteAttachment(Req&, Res& res, std::int64_t l, const std::string& a) override {
        record(res, "DeleteAttachment", l, a);
    }
    void DownloadAttachment(Req&, Res& res, std::int64_t l, const std::string& a) override {
        record(res, "DownloadAttachment", l, a);
    }
    void ListChapters(Req&, Res& res, std::int64_t l) override { record(res, "ListChapters", l); }
    void CreateChapter(Req&, Res& res, std::int64_t l) override { record(res, "CreateChapter", l); }
    void DeleteChapter(Req&, Res& res, std::int64_t l, std::int64_t c) override { record(res, "DeleteChapter", l, c); }
    void GetChapter(Req&, Res& res, std::int64_t l, std::int64_t c) override { record(res, "GetChapter", l, c); }
    void UpdateChapter(Req&, Res& res, std::int64_t l, std::int64_t c) override { record(res, "UpdateChapter", l, c); }
    void CompleteChapter(Req&, Res& res, std::int64_t l, std::int64_t c) override {
        record(res, "CompleteChapter", l, c);
    }
    void UploadChapterImage(Req&, Res& res, std::int64_t l, std::int64_t c) override {
        record(res, "UploadChapterImage", l, c);
    }
    void MoveChapterToLesson(Req&, Res& res, std::int64_t l, std::int64_t c) override {
        record(res, "MoveChapterToLesson", l, c);
    }
    void DuplicateLesson(Req&, Res& res, std::int64_t l) override { record(res, "DuplicateLesson", l); }
    void AbandonLessonSubscription(Req&, Res& res, std::int64_t l) override {
        record(res, "AbandonLessonSubscription", l);
    }
    void GetLessonSubscription(Req&, Res& res, std::int64_t l) override { record(res, "GetLessonSubscription", l); }
    void CreateLessonSubscription(Req&, Res& res, std::int64_t l) override {
        record(res, "CreateLessonSubscription", l);
    }
    void ListVouchers(Req&, Res& res, std::int64_t l) override { record(res, "ListVouchers", l); }
    void CreateVoucher(Req&, Res& res, std::int64_t l) override { record(res, "CreateVoucher", l); }
    void RevokeVoucher(Req&, Res& res, std::int64_t l, std::int64_t v) override { record(res, "RevokeVoucher", l, v); }
    void ListTags(Req&, Res& res) override { record(res, "ListTags"); }
    void ListTokens(Req&, Res& res) override { record(res, "ListTokens"); }
    void CreateToken(Req&, Res& res) override { record(res, "CreateToken"); }
    void RevokeToken(Req&, Res& res, std::int64_t t) override { record(res, "RevokeToken", t); }
    void ListUsers(Req&, Res& res) override { record(res, "ListUsers"); }
    void GetUser(Req&, Res& res, const std::string& u) override { record(res, "GetUser", u); }
    void UpdateUser(Req&, Res& res, const std::string& u) override { record(res, "UpdateUser", u); }

private:
    // The two overloads let record mix integers and texts in one call. An integer is printed from
    // its parsed value, so a path's leading zeros or plus sign do not show up in calls.
    static std::string text(std::int64_t v) { return std::to_string(v); }
    static std::string text(const std::string& v) { return v; }
    // The name is taken by value because the fold appends to it, left to right: "GetChapter" with
    // 12 and 34 becomes "GetChapter 12 34". With no values the fold does nothing and the bare name
    // is stored.
    template <class... V>
    void record(Res& res, std::string name, const V&... values) {
        ((name += " " + text(values)), ...);
        calls.push_back(name);
        // Differs from the 400, 404, 405 and 418 expected elsewhere in these tests, so seeing 299
        // means that an operation ran.
        res.status = 299;
    }
};

// Holds a server and the router its routes are registered in. Members are destroyed in reverse
// order, so the server outlives the router whose routes lead to it.
struct Fixture {
    RecordingServer server;
    platform::http::Router router;
    explicit Fixture(ServerOptions options = {}) {
        // Overwrites any Mux the caller set, so the routes land in the member router that tests
        // hand to serve. The returned handler is only checked for success and then dropped.
        options.Mux = &router;
        auto h = HandlerWithOptions(server, std::move(options));
        // An ASSERT macro returns from the enclosing function in a way a constructor does not
        // allow, so this has to be an EXPECT.
        EXPECT_TRUE(h.has_value());
    }
};

// Compares a vector, not a set, so order counts as well as content: adding, removing or moving a
// route means changing this list too.
TEST(HandlerWithOptions, RegistersTheOperationsInRouteTableOrder) {
    std::vector<std::string> names;
    for (const auto& r : operationRoutes()) names.emplace_back(r.operation);
    EXPECT_EQ(names, (std::vector<std::string>{"ListLessons",
                                               "CreateLesson",
                                               "DeleteLesson",
                                               "GetLesson",
                                               "UpdateLesson",
                                               "DuplicateLesson",
                                               "ListChapters",
                                               "CreateChapter",
                                               "DeleteChapter",
                                               "GetChapter",
                                               "UpdateChapter",
                                               "MoveChapterToLesson",
                                               "UploadChapterImage",
                                               "ListAttachments",
                                               "UploadAttachment",
                                               "DeleteAttachment",
                                               "DownloadAttachment",
                                               "ListTags",
                                               "ListUsers",
                                               "GetUser",
                                               "UpdateUser",
                                               "AbandonLessonSubscription",
                                               "GetLessonSubscription",
                                               "CreateLessonSubscription",
                                               "CompleteChapter",
                                               "ListVouchers",
                                               "CreateVoucher",
                                               "RevokeVoucher",
                                               "ListTokens",
                                               "CreateToken",
                                               "RevokeToken"}));
}

// Walks the whole route table and checks that a request built from each entry calls the operation
// named in that same entry, exactly once.
TEST(HandlerWithOptions, EveryRouteReachesItsOwnOperation) {
    Fixture f;
    for (const auto& r : operationRoutes()) {
        // Every placeholder in braces becomes "5", which binds both as an integer and as text, so
        // one substitute serves all parameter types.
        std::string path = std::regex_replace(std::string(r.path), std::regex(R"(\{[A-Za-z]+\})"), "5");
        // Without this the size check below would count the calls of earlier routes.
        f.server.calls.clear();
        auto a = serve(f.router, r.method, path);
        // Must stop the test on failure, because the next statement reads the first entry.
        ASSERT_EQ(f.server.calls.size(), 1u) << r.method << " " << path;
        // Cuts the recorded line at its first space. For an operation without values find returns
        // npos, and substr then yields the whole name.
        EXPECT_EQ(f.server.calls[0].substr(0, f.server.calls[0].find(' ')), r.operation) << path;
    }
}

// The prefix replaces the plain paths instead of adding a second set, so the path without it is
// unknown to the router.
TEST(HandlerWithOptions, PutsThePathPrefixBeforeEveryPath) {
    Fixture f(ServerOptions{.PathPrefix = "/v2"});
    EXPECT_EQ(serve(f.router, "GET", "/v2/api/tags").status, 299);
    EXPECT_EQ(serve(f.router, "GET", "/api/tags").status, 404);
}

// With no Mux in the options the returned handler is the only way in, so it is called directly
// with a hand-made request instead of through serve.
TEST(HandlerWithOptions, MakesItsOwnRouterWhenNoneIsGiven) {
    RecordingServer server;
    auto handler = HandlerWithOptions(server, {});
    ASSERT_TRUE(handler.has_value());
    testing::TestRequest t("GET", "/api/users/u-1");
    platform::http::Response res;
    (*handler)(t.req, res);
    EXPECT_EQ(server.calls, std::vector<std::string>{"GetUser u-1"});
}

// Integers are signed decimals: "+7" and "007" both bind as 7, and 9223372036854775807 is the
// largest 64-bit value. Texts arrive with percent escapes decoded, so "a%20b" becomes "a b"; the
// last space in that expected line belongs to the value.
TEST(PathBinding, BindsIntegersAndTextsInPathOrder) {
    struct Case {
        std::string method, target, call;
    };
    for (const auto& c : std::vector<Case>{
             {"GET", "/api/lessons/+7", "GetLesson 7"},
             {"GET", "/api/lessons/007", "GetLesson 7"},
             {"GET", "/api/lessons/-1", "GetLesson -1"},
             {"GET", "/api/lessons/9223372036854775807", "GetLesson 9223372036854775807"},
             {"GET", "/api/lessons/12/chapters/34", "GetChapter 12 34"},
             {"DELETE", "/api/lessons/3/attachments/any.thing", "DeleteAttachment 3 any.thing"},
             {"GET", "/api/lessons/3/attachments/a%20b", "DownloadAttachment 3 a b"},
             {"DELETE", "/api/lessons/3/vouchers/9", "RevokeVoucher 3 9"},
             {"GET", "/api/users/oidc%7Csub", "GetUser oidc|sub"},
             {"DELETE", "/api/tokens/42", "RevokeToken 42"},
         }) {
        // A new Fixture per case keeps calls down to the one request under test.
        Fixture f;
        auto a = serve(f.router, c.method, c.target);
        EXPECT_EQ(f.server.calls, std::vector<std::string>{c.call}) << c.target;
    }
}

// Binding stops at the first failure in path order, so "x" and "y" together report lessonId only.
// 9223372036854775808 is one above the signed 64-bit maximum and gets its own wording. "12%20" is
// decoded before parsing and fails on the trailing space, and "0x1F" fails because no base prefix
// is accepted. A repeated tag is refused instead of one value being picked.
TEST(PathBinding, AnswersPlainText400NamingTheFirstParameterThatDoesNotBind) {
    struct Case {
        std::string target, message;
    };
    const std::string prefix = "Invalid format for parameter ";
    for (const auto& c : std::vector<Case>{
             {"/api/lessons/abc", prefix + "lessonId: error binding string parameter: parsing \"abc\": invalid syntax"},
             {"/api/lessons/12/chapters/x",
              prefix + "chapterId: error binding string parameter: parsing \"x\": invalid syntax"},
             {"/api/lessons/x/chapters/y",
              prefix + "lessonId: error binding string parameter: parsing \"x\": invalid syntax"},
             {"/api/lessons/9223372036854775808", prefix + "lessonId: error binding string parameter: parsing "
                                                           "\"9223372036854775808\": value out of range"},
             {"/api/lessons/12%20",
              prefix + "lessonId: error binding string parameter: parsing \"12 \": invalid syntax"},
             {"/api/lessons/0x1F",
              prefix + "lessonId: error binding string parameter: parsing \"0x1F\": invalid syntax"},
             {"/api/lessons?tag=a&tag=b", prefix + "tag: multiple values for single value parameter 'tag'"},
         }) {
        Fixture f;
        auto a = serve(f.router, "GET", c.target);
        EXPECT_EQ(a.status, 400) << c.target;
        EXPECT_EQ(a.body, c.message + "\n");
        EXPECT_EQ(a.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
        EXPECT_TRUE(f.server.calls.empty()) << c.target;
    }
}

// In a query "+" stands for a space and "%2B" for a plus sign, so "C%2B%2B+basics" binds as "C++
// basics".
TEST(QueryBinding, TellsAbsentTagFromPresentEmptyTag) {
    Fixture f;
    serve(f.router, "GET", "/api/lessons");
    serve(f.router, "GET", "/api/lessons?tag=");
    serve(f.router, "GET", "/api/lessons?tag=C%2B%2B+basics");
    EXPECT_EQ(f.server.calls,
              (std::vector<std::string>{"ListLessons no tag", "ListLessons tag=", "ListLessons tag=C++ basics"}));
}

// A known path with an unregistered method gives 405 and an unknown path gives 404. A trailing
// slash makes a different, unknown path.
TEST(Routing, LeavesUnknownPathsAndMethodsToTheRouter) {
    Fixture f;
    EXPECT_EQ(serve(f.router, "PUT", "/api/lessons").status, 405);
    EXPECT_EQ(serve(f.router, "OPTIONS", "/api/lessons").status, 405);
    auto nothing = serve(f.router, "GET", "/api/nothing");
    EXPECT_EQ(nothing.status, 404);
    EXPECT_EQ(nothing.body, "404 page not found\n");
    EXPECT_EQ(serve(f.router, "GET", "/api/lessons/").status, 404);
    EXPECT_TRUE(f.server.calls.empty());
}

// Each middleware wraps the handler built so far, so with A and B in the list B ends up outermost
// and runs first. Parameters are bound before the chain starts, which is why a 400 leaves no trace
// in seen.
TEST(Middlewares, LastInTheListRunsFirstAndNoneRunsWhenBindingFails) {
    std::vector<std::string> seen;
    // Three layers: the outer call fixes the name, the middle one receives the next handler, the
    // inner one runs per request. Name and next are captured by value because they must outlive
    // the calls that supplied them; seen is captured by reference and is declared before the
    // Fixture.
    auto tracer = [&seen](std::string name) -> MiddlewareFunc {
        return [&seen, name](platform::http::Handler next) -> platform::http::Handler {
            return [&seen, name, next](platform::http::Request& req, platform::http::Response& res) {
                // Recorded before calling next, so seen holds the order of entry.
                seen.push_back(name);
                next(req, res);
            };
        };
    };
    Fixture f(ServerOptions{.Middlewares = {tracer("A"), tracer("B")}});
    serve(f.router, "GET", "/api/tags");
    EXPECT_EQ(seen, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(f.server.calls, std::vector<std::string>{"ListTags"});

    seen.clear();
    EXPECT_EQ(serve(f.router, "GET", "/api/lessons/abc").status, 400);
    EXPECT_TRUE(seen.empty());
}

// Lesson 1 binds and "v" does not, so the handler is told about voucherId. Status 418 shows that
// the default 400 answer was not written.
TEST(ErrorHandlerFunc, ReplacesTheDefaultAndReceivesTheParameterName) {
    std::vector<std::string> names;
    Fixture f(ServerOptions{
        .ErrorHandlerFunc = [&names](platform::http::Request&, platform::http::Response& res, const ParamError& err) {
            // ParamError is a variant; std::get throws if it holds another alternative, so this
            // handler only suits format errors.
            names.push_back(std::get<InvalidParamFormatError>(err).ParamName);
            res.status = 418;
        }});
    EXPECT_EQ(serve(f.router, "DELETE", "/api/lessons/1/vouchers/v").status, 418);
    EXPECT_EQ(names, std::vector<std::string>{"voucherId"});
}

// These texts carry no newline; the default 400 answer adds one after the message.
TEST(ParamErrors, MessagesFollowTheirFixedForms) {
    EXPECT_EQ(message(RequiredParamError{"tag"}), "Query argument tag is required, but not found");
    EXPECT_EQ(message(InvalidParamFormatError{"x", platform::Error("boom")}), "Invalid format for parameter x: boom");
}

}  // namespace
}  // namespace tamsel::api
