/*
 * Checks the administrators' user pages: the list, the edit form and the autosave behind it.
 * Request tests go through the fixture and read the effects back from users_ and the captured log,
 * while tests that need unusual data render the page component directly with users that were never
 * stored. A long list leaves the writer in pieces as it grows; one test joins the pieces again,
 * and another breaks the read part way to see that none of them reaches the browser.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "admin_fixture.hpp"
#include "platform/time.hpp"
#include "web/frame.hpp"
#include "web/users.hpp"

namespace tamsel::web {
namespace {

using test::Call;
using test::contains;
using test::count;
using test::renderToString;

// editPage() and update() act as the administrator, with the user id both in the path and as the
// value the handler reads. The access test builds its calls by hand because it needs other
// sessions.
class UsersAdminTest : public test::AdminWebTest {
protected:
    Call list(const std::string& session) {
        Call call("GET", "/admin/users");
        send(call, &Handlers::HandleAdminUsers, session);
        return call;
    }
    Call editPage(std::string_view userID) {
        Call call("GET", "/admin/users/" + std::string(userID) + "/edit");
        send(call, &Handlers::HandleAdminUserEditPage, admin_, userID);
        return call;
    }
    // The form must arrive URL-encoded, as it is passed on untouched; that also lets a test send a
    // broken escape.
    Call update(std::string_view userID, std::string form) {
        Call call("PATCH", "/admin/users/" + std::string(userID), std::move(form));
        send(call, &Handlers::HandleAdminUserUpdate, admin_, userID);
        return call;
    }
};

TEST_F(UsersAdminTest, ListShowsEveryoneByDisplayNameWithEditLinks) {
    // This user's id sorts after "admin-1" and "member-1" but the name sorts first, so the order
    // checked below can only come from the display name. The name also needs escaping.
    ASSERT_TRUE(users_->Upsert("zed-9", "z@example.org", "<Zed & Co>"));
    auto call = list(admin_);
    ASSERT_EQ(call.res.status, 200);
    auto html = call.text();
    EXPECT_TRUE(contains(html, "<title>Manage users · Tamsel</title>"));
    EXPECT_TRUE(contains(html, R"(<a href="/admin/users" class="current">Users</a>)"));
    EXPECT_TRUE(contains(html, R"(<th>Display name</th><th>Email</th><th>Joined</th><th></th>)"));
    auto today = platform::formatDate(now_);
    EXPECT_TRUE(contains(html, "<tr><td>Mo Member</td><td class=\"mono\">member-1@example.org</td><td class=\"mono\">" +
                                   today +
                                   R"(</td><td class="actions-cell"><a href="/admin/users/member-1/edit")"
                                   R"( class="btn warning">Edit</a></td></tr>)"));
    EXPECT_TRUE(contains(html, "<td>&lt;Zed &amp; Co&gt;</td>"));
    // Byte order of the display names: "<" sorts before the letters.
    auto zed = html.find("&lt;Zed");
    // In bytes "<" is 0x3C, "A" is 0x41 and "M" is 0x4D, which gives the order Zed, Ada, Mo. A
    // missing Ada would yield npos, the largest position, and fail the second comparison.
    auto ada = html.find("<td>Ada Admin</td>");
    auto mo = html.find("<td>Mo Member</td>");
    EXPECT_LT(zed, ada);
    EXPECT_LT(ada, mo);
    EXPECT_FALSE(contains(html, "No users have logged in yet."));
}

TEST_F(UsersAdminTest, EmptyListSaysNobodyHasLoggedIn) {
    // Rendered directly, because a request needs a signed-in administrator, who would be in the
    // list.
    auto html = renderToString([](html::Writer& w) { AdminUsersPage(w, {}, "t", std::nullopt); });
    EXPECT_TRUE(contains(html, "No users have logged in yet."));
    EXPECT_FALSE(contains(html, "<table"));
}

TEST(AdminUsersPage, PiecesJoinedAreThePageWrittenWhole) {
    // Covers no rows, a single row, and enough rows that the page is handed out along the way.
    for (int n : {0, 1, 4000}) {
        std::vector<services::User> users;
        for (int i = 0; i < n; ++i) {
            auto id = std::to_string(i);
            // The slash in the id and the angle brackets in the name need escaping, so the
            // comparison covers escaped text in links and cells too.
            users.push_back({.ID = "u/" + id, .Email = id + "@example.org", .DisplayName = "<User> " + id});
        }
        std::vector<std::string> pieces;
        auto rest = renderToString([&](html::Writer& w) {
            // With this callback, finished parts of the page go to pieces, and what the writer
            // still holds at the end becomes rest. The whole page is therefore the pieces in order
            // followed by rest.
            AdminUsersPage(w, users, "t", std::nullopt, [&](std::string p) { pieces.push_back(std::move(p)); });
        });
        std::string joined;
        for (const auto& p : pieces) joined += p;
        EXPECT_EQ(joined + rest, renderToString([&](html::Writer& w) { AdminUsersPage(w, users, "t", std::nullopt); }))
            << n;
        if (n == 4000) {
            // More than two pieces shows that text is handed over repeatedly while the rows are
            // written.
            EXPECT_GT(pieces.size(), 2u) << "1 MB of rows in one piece";
        }
    }
}

// The users are read while the page is written: a read that fails after some
// of them, their pieces already in the body, answers 500 with nothing of the page.
TEST_F(UsersAdminTest, AReadThatFailsAfterSomeUsersAnswersOnlyTheError) {
    struct Case {
        const char* name;
        int before;  // users handed over before the read fails
    };
    for (const auto& c : std::vector<Case>{{"at once", 0}, {"after one", 1}, {"after some pieces", 4000}}) {
        // Plays the part of the user read: it hands over c.before users one by one and then
        // reports a failure, so the page has already begun when the error comes.
        auto each = [&](const std::function<void(services::User)>& take) -> platform::Result<void> {
            for (int i = 0; i < c.before; ++i)
                take({.ID = "u" + std::to_string(i), .DisplayName = "User " + std::to_string(i)});
            return platform::fail("disk gone");
        };
        Call call("GET", "/admin/users");
        // The inner call returns the read's error, and renderStreamed turns it into the answer. By
        // then intoBody may already have put pieces into the response; 4000 users are enough for
        // that, as the test above shows.
        renderStreamed(call.res, call.req, "failed to list users", [&](html::Writer& w) {
            return AdminUsersPageFrom(w, each, "t", std::nullopt, intoBody(call.res));
        });
        EXPECT_EQ(call.res.status, 500) << c.name;
        // An exact comparison, so any piece left in the body would fail it. The type is checked as
        // well, because the answer has to stop announcing HTML.
        EXPECT_EQ(call.text(), "failed to list users\n") << c.name;
        EXPECT_EQ(call.res.headers.value("Content-Type"), "text/plain; charset=utf-8") << c.name;
        EXPECT_FALSE(call.res.headers.has("Cache-Control")) << c.name;
        EXPECT_TRUE(contains(log_.text(), R"("msg":"failed to list users","path":"/admin/users")")) << c.name;
    }
}

TEST_F(UsersAdminTest, ACreationTimeThatDoesNotParseShowsYearOne) {
    // The parse result goes in as it is, so a row with an unreadable time still renders and shows
    // a date.
    services::User user{.ID = "u", .DisplayName = "U", .CreatedAt = platform::parseStoredTime("garbage")};
    auto html = renderToString([&](html::Writer& w) { AdminUsersPage(w, {&user, 1}, "t", std::nullopt); });
    EXPECT_TRUE(contains(html, "<td class=\"mono\">0001-01-01</td>"));
}

TEST_F(UsersAdminTest, OnlyAdministratorsGetIn) {
    struct Route {
        const char* name;
        test::HandlerMethod handler;
        const char* method;
    };
    for (const auto& r : std::vector<Route>{{"list", &Handlers::HandleAdminUsers, "GET"},
                                            {"edit page", &Handlers::HandleAdminUserEditPage, "GET"},
                                            {"update", &Handlers::HandleAdminUserUpdate, "PATCH"}}) {
        // The same path and body serve all three routes, since the handler is chosen by pointer
        // and not by path.
        Call member(r.method, "/admin/users/member-1", "displayName=Hacked&email=");
        send(member, r.handler, member_, "member-1");
        EXPECT_EQ(member.res.status, 303) << r.name;
        EXPECT_EQ(member.location(), "/") << r.name;
        // Signed out, the redirect goes to the login page and carries the requested path in next,
        // with each slash written as %2F. Here that is /admin/users even for the edit page, as
        // this is the path the call used.
        if (std::string_view(r.method) == "GET") {
            Call anon(r.method, "/admin/users");
            send(anon, r.handler, "", "member-1");
            EXPECT_EQ(anon.res.status, 303) << r.name;
            EXPECT_EQ(anon.location(), "/login?next=%2Fadmin%2Fusers") << r.name;
        }
    }
    // The PATCH above carried displayName=Hacked, so the old name shows that the refusal came
    // before any write.
    EXPECT_EQ(users_->Get("member-1")->DisplayName, "Mo Member");
}

TEST_F(UsersAdminTest, EditPageShowsTheAutosavingForm) {
    // nullopt leaves the email as it was, which the email field below confirms. The quotes in the
    // name matter most inside value="...", where an unescaped one would end the attribute.
    ASSERT_TRUE(users_->UpdateProfile("member-1", std::nullopt, std::string_view("Mo <b>\"M\"</b>")));
    auto call = editPage("member-1");
    ASSERT_EQ(call.res.status, 200);
    auto html = call.text();
    EXPECT_TRUE(contains(html, "<title>Edit Mo &lt;b&gt;&#34;M&#34;&lt;/b&gt; · Tamsel</title>"));
    EXPECT_TRUE(contains(html, R"(<h1>Edit user</h1><a href="/admin/users" class="btn secondary">Back to users</a>)"));
    // htmx waits one second after the last keystroke that changed a value, or sends at once on a
    // change event. The answer replaces just the status span, so the field being typed in is left
    // alone.
    EXPECT_TRUE(contains(html, R"(<form id="admin-user-form" hx-patch="/admin/users/member-1")"
                               R"( hx-target="#form-save-status" hx-swap="outerHTML")"
                               R"( hx-trigger="keyup changed delay:1s, change"><span id="form-save-status"></span> )"));
    EXPECT_TRUE(contains(html, R"(<input type="text" name="displayName" value="Mo &lt;b&gt;&#34;M&#34;&lt;/b&gt;">)"));
    EXPECT_TRUE(contains(html, R"(<input type="email" name="email" value="member-1@example.org">)"));
    EXPECT_TRUE(contains(html, "Role/group membership isn't editable here"));
}

TEST_F(UsersAdminTest, UnknownUserIsNotFoundOnPageAndSave) {
    auto page = editPage("nobody");
    auto save = update("nobody", "displayName=X&email=x%40y.z");
    for (const auto* call : {&page, &save}) {
        EXPECT_EQ(call->res.status, 404);
        EXPECT_EQ(call->text(), "404 page not found\n");
    }
    // Saving must not create the user it could not find.
    EXPECT_FALSE(users_->Get("nobody"));
}

TEST_F(UsersAdminTest, SavingAnswersTheStatusOnlyForARealChangeAndLogsTheEditedUser) {
    // Posts exactly what is stored. A 204 has no body, and htmx swaps nothing for it, so an
    // autosave without a change shows no toast.
    auto same = update("member-1", "displayName=Mo+Member&email=member-1%40example.org");
    EXPECT_EQ(same.res.status, 204);
    EXPECT_EQ(same.text(), "");

    auto changed = update("member-1", "displayName=Mo+Member&email=mo%40elsewhere.example");
    ASSERT_EQ(changed.res.status, 200);
    // A pattern, because the time varies; ".*" skips the icon. The answer brings a new span with
    // the same id, so the next autosave still finds its target.
    EXPECT_TRUE(
        std::regex_match(changed.text(), std::regex(R"(<span id="form-save-status"></span> <div id="toast-region")"
                                                    R"( hx-swap-oob="beforeend"><div class="toast info">.*Saved at )"
                                                    R"(\d\d:\d\d:\d\d</div></div>)")))
        << changed.text();
    EXPECT_EQ(users_->Get("member-1")->Email, "mo@elsewhere.example");

    // Of the two saves just one may leave this line, which shows that the unchanged one was not
    // logged. The id in it is the edited user's, not that of the administrator who made the edit.
    auto lines = log_.lines();
    std::vector<std::string> audits;
    for (const auto& l : lines)
        if (contains(l, "user profile updated")) audits.push_back(l);
    ASSERT_EQ(audits.size(), 1u);
    EXPECT_TRUE(contains(audits[0], R"("user_id":"member-1")")) << audits[0];
}

TEST_F(UsersAdminTest, AnAdministratorsOwnEditShowsOnTheNextPage) {
    // The administrator's existing session is used again afterwards, so a name kept from sign-in
    // would show up as the old one. The avatar letter is "A" before and after; the title and the
    // form field carry the proof.
    ASSERT_EQ(update("admin-1", "displayName=Ada+Lovelace&email=ada%40example.org").res.status, 200);
    Call profile("GET", "/profile");
    send(profile, &Handlers::HandleProfilePage, admin_);
    EXPECT_TRUE(contains(profile.text(), R"(<a class="avatar" href="/profile" title="Ada Lovelace">A</a>)"));
    EXPECT_TRUE(contains(profile.text(), R"(name="displayName" value="Ada Lovelace")"));
}

TEST_F(UsersAdminTest, UnparsableFormIsABadForm) {
    // "G" is no hex digit, so the escape cannot be decoded.
    auto call = update("member-1", "email=%G0");
    EXPECT_EQ(call.res.status, 400);
    EXPECT_EQ(call.text(), "bad form\n");
}

}  // namespace
}  // namespace tamsel::web
