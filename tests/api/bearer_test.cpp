/*
 * Checks how the API reads the Authorization header, and what a request may do when its token is
 * missing, wrong, revoked or expired. A token that isn't accepted doesn't end the request by
 * itself: the request goes on as anonymous, and a route that needs a caller then answers 401. The
 * two steps write separate log lines, so the tests compare captured log output to tell which of
 * them took place.
 */
#include "api_fixture.hpp"

namespace tamsel::testing {
namespace {

// Written when text after the prefix was taken as a token and not accepted. The path is part of
// the line, so this constant fits only requests to /api/users; the address is the one TestRequest
// sets.
const std::string rejectedLine =
    R"({"level":"WARN","msg":"api: bearer token rejected","path":"/api/users","remote_addr":"192.0.2.7:51234"})";
// Written when a route that needs a caller is reached without one, whether or not a token was
// presented.
const std::string refusedLine = R"({"level":"WARN","msg":"api: request rejected, no valid bearer token"})";

class BearerTest : public APITest {};

TEST_F(BearerTest, OnlyTheExactPrefixCarriesAToken) {
    struct Case {
        std::string header;
        int status;
        std::vector<std::string> lines;
    };
    // The prefix is "Bearer " with its case and one space. A second space becomes part of the
    // token, which then matches nothing, so both lines appear. An empty remainder also counts as a
    // rejected token. Without the exact prefix no token is seen and only the refusal is logged.
    const std::vector<Case> cases = {
        {"Bearer " + token, 200, {}},
        {"bearer " + token, 401, {refusedLine}},
        {"BEARER " + token, 401, {refusedLine}},
        {"Bearer  " + token, 401, {rejectedLine, refusedLine}},
        {"Bearer" + token, 401, {refusedLine}},
        {"Bearer ", 401, {rejectedLine, refusedLine}},
        {"Bearer not-a-token", 401, {rejectedLine, refusedLine}},
        {"Basic YWRhOnNlY3JldA==", 401, {refusedLine}},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the lines of earlier requests out of the comparison.
        platform::log::Capture cap;
        auto a = call("GET", "/api/users", "", {{"Authorization", c.header}});
        EXPECT_EQ(a.status, c.status) << c.header;
        EXPECT_EQ(logLines(cap), c.lines) << c.header;
    }
    platform::log::Capture cap;
    EXPECT_EQ(call("GET", "/api/users").status, 401);
    EXPECT_EQ(logLines(cap), std::vector<std::string>{refusedLine});
}

TEST_F(BearerTest, ReadsOnlyTheFirstAuthorizationHeader) {
    EXPECT_EQ(
        call("GET", "/api/users", "", {{"Authorization", "Bearer " + token}, {"Authorization", "Bearer x"}}).status,
        200);
    // A good token in the second header doesn't make up for a bad first one.
    EXPECT_EQ(
        call("GET", "/api/users", "", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer " + token}}).status,
        401);
}

TEST_F(BearerTest, RevokedAndExpiredTokensLeaveTheRequestAnonymous) {
    // Collects what the setup logs, apart from the captures that are checked below.
    platform::log::Capture quiet;
    // The expiry lies an hour ahead, so only the revocation can make this token fail.
    auto revoked = tokens.Create(
        "admin-1", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours(1));
    ASSERT_TRUE(revoked);
    ASSERT_TRUE(tokens.Revoke(revoked->token.ID, "admin-1"));
    auto expired = tokens.Create(
        "admin-1", std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1));
    ASSERT_TRUE(expired);
    // The tag sits on an unpublished lesson, and the tag list still shows it to an anonymous
    // caller. That makes /api/tags a route where a bad token must not change the answer.
    ASSERT_TRUE(lessons.Update(lesson("L", false, false).ID, "admin-1", {.Tags = std::vector<std::string>{"hidden"}}));

    for (const auto& raw : {revoked->raw, expired->raw}) {
        platform::log::Capture cap;
        // On an open route the bad token costs one log line and nothing else. The same token on
        // /api/users below gives 401 and both lines.
        auto tags = call("GET", "/api/tags", "", {{"Authorization", "Bearer " + raw}});
        EXPECT_EQ(tags.status, 200);
        EXPECT_EQ(tags.body, "[\"hidden\"]\n");
        ASSERT_EQ(cap.lines().size(), 1u);
        EXPECT_NE(cap.lines()[0].find("api: bearer token rejected"), std::string::npos);

        platform::log::Capture cap2;
        EXPECT_EQ(call("GET", "/api/users", "", {{"Authorization", "Bearer " + raw}}).status, 401);
        EXPECT_EQ(logLines(cap2), (std::vector<std::string>{rejectedLine, refusedLine}));
    }
}

TEST_F(BearerTest, AnAcceptedTokenSeesEveryLessonAndAnythingElseOnlyPublicPublishedOnes) {
    auto open = lesson("open", true, true);
    lesson("members", false, true);
    lesson("draft", true, false);
    // Sorting keeps the order of the lesson list out of this test, which is only about which
    // lessons are seen.
    auto titles = [](const Answer& a) {
        auto t = column(a, "title");
        std::ranges::sort(t);
        return t;
    };
    EXPECT_EQ(titles(admin("GET", "/api/lessons")), (std::vector<std::string>{"draft", "members", "open"}));
    EXPECT_EQ(titles(call("GET", "/api/lessons")), std::vector<std::string>{"open"});
    EXPECT_EQ(titles(call("GET", "/api/lessons", "", {{"Authorization", "Bearer wrong"}})),
              std::vector<std::string>{"open"});
    // The web pages' session cookie means nothing here.
    EXPECT_EQ(titles(call("GET", "/api/lessons", "", {{"Cookie", "tamsel_session=anything"}})),
              std::vector<std::string>{"open"});
}

TEST_F(BearerTest, BindingFailuresAndTheDescriptionNeverLookAtTheToken) {
    platform::log::Capture cap;
    // The id abc can't be read as a number, and that is answered before the token is looked at.
    // The empty log at the end proves it, since a wrong token would have left a line.
    auto bad = call("GET", "/api/lessons/abc", "", {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.header("Content-Type"), "text/plain; charset=utf-8");
    auto described = call("GET", "/api/openapi.json", "", {{"Authorization", "Bearer wrong"}});
    EXPECT_EQ(described.status, 200);
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST_F(BearerTest, ARevokedTokenStopsWorkingWithTheNextRequest) {
    // The size check guards own[0] and makes sure that the id deleted below belongs to the token
    // that sends these requests.
    auto own = admin("GET", "/api/tokens").json().as_array();
    ASSERT_EQ(own.size(), 1u);
    auto id = own[0].at("id").as_int64();
    EXPECT_EQ(admin("DELETE", "/api/tokens/" + std::to_string(id)).status, 204);
    EXPECT_EQ(admin("GET", "/api/tokens").status, 401);
}

}  // namespace
}  // namespace tamsel::testing
