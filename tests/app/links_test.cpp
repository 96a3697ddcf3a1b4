// Every link a page builds leads back, through the real route table, to the
// record it names, also when the id holds characters that mean something in a
// URL: subjects of an identity provider may be any text.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "platform/links.hpp"

namespace tamsel::app {
namespace {

using test::unescapeAttribute;

const std::vector<std::string> kAwkwardSubjects = {
    "plain", "a/b", "what?x=1&y=2",      "x#frag",      "100%",          "%2F", "two words", "Zoë Ünal 雪", "+plus+",
    "..",    ".",   "semi;colon=x@host", "back\\slash", "quote\"'<tag>",
};

class LinksTest : public test::AppTest {
protected:
    std::vector<test::MockUser> mockUsers() const override {
        std::vector<test::MockUser> users{{"admin-1", "Ada Admin", true}};
        for (std::size_t i = 0; i < kAwkwardSubjects.size(); ++i)
            users.push_back({kAwkwardSubjects[i], "User " + std::to_string(i), false});
        return users;
    }
};

// The link that `pattern` captures, as the browser reads it from the attribute.
std::string linkIn(const std::string& html, const std::string& pattern) {
    return unescapeAttribute(test::AppTest::firstMatch(html, pattern));
}

TEST_F(LinksTest, TheUserPagesLeadToTheSubjectTheyShowWhateverItHolds) {
    for (const auto& sub : kAwkwardSubjects) (void)signIn(sub);
    auto admin = signIn("admin-1");
    auto list = send("GET", "/admin/users", {.session = admin.session});
    ASSERT_EQ(list->res.status, 200);
    const auto html = list->text();

    for (std::size_t i = 0; i < kAwkwardSubjects.size(); ++i) {
        const auto& sub = kAwkwardSubjects[i];
        const auto name = "User " + std::to_string(i);
        SCOPED_TRACE(sub);
        auto edit = linkIn(html, "<td>" + name + R"re(</td>.*?<a href="([^"]*)" class="btn warning">Edit</a>)re");
        ASSERT_FALSE(edit.empty());

        auto page = send("GET", edit, {.session = admin.session});
        ASSERT_EQ(page->res.status, 200) << edit;
        EXPECT_NE(page->text().find("<title>Edit " + name + " · Tamsel</title>"), std::string::npos) << edit;

        auto target = linkIn(page->text(), R"re(<form id="admin-user-form" hx-patch="([^"]*)")re");
        ASSERT_FALSE(target.empty());
        auto save = send("PATCH", target,
                         {.body = "displayName=Renamed+" + std::to_string(i) + "&email=r%40example.org",
                          .contentType = "application/x-www-form-urlencoded",
                          .session = admin.session,
                          .csrf = admin.csrf});
        ASSERT_EQ(save->res.status, 200) << target << " " << save->text();

        auto again = send("GET", edit, {.session = admin.session});
        EXPECT_NE(again->text().find(R"(name="displayName" value="Renamed )" + std::to_string(i) + "\""),
                  std::string::npos);
    }
    // Nobody else was renamed on the way.
    auto own = send("GET", "/profile", {.session = admin.session});
    EXPECT_NE(own->text().find(R"(name="displayName" value="Ada Admin")"), std::string::npos);
}

// The helper itself, for the ids that pages put into paths: whatever the id,
// the router hands the handler exactly that text.
TEST(LinkPath, TheRouterDecodesEveryEscapedIdBackToItself) {
    for (const auto& id : kAwkwardSubjects) {
        SCOPED_TRACE(id);
        platform::http::Router router;
        std::string seen = "<not routed>";
        ASSERT_TRUE(router.handle(
            "GET /admin/users/{id}/edit",
            [&](platform::http::Request& r, platform::http::Response&) { seen = std::string(r.pathValue("id")); }));
        platform::http::Request req;
        req.method = "GET";
        ASSERT_TRUE(req.setTarget(platform::linkPath("/admin/users/", id, "/edit")));
        platform::http::Response res;
        router.serve(req, res);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(seen, id);
    }
    EXPECT_EQ(platform::linkPath("/lessons/", std::int64_t{42}, "/chapters/", 7, "/edit"),
              "/lessons/42/chapters/7/edit");
    EXPECT_EQ(platform::linkPath("/profile/tokens/", -3, "/revoke"), "/profile/tokens/-3/revoke");
}

}  // namespace
}  // namespace tamsel::app
