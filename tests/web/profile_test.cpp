/*
 * Calls the profile and token handlers directly, without a router, and checks three things: the
 * answer, the log and what the services then hold. The wrappers in the fixture class build a
 * request, pass it to one handler under a session and return the finished call. Expiry dates are
 * counted from the real clock, while the fixture's now_ is moved by hand where tokens need
 * distinct creation times. The rendering tests bypass the handlers and give the panel writers a
 * fixed instant, so their expected text is constant. Tests that change data read it back through
 * the services, so a correct-looking page alone does not pass.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "admin_fixture.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "web/profile.hpp"

namespace tamsel::web {
namespace {

using namespace std::chrono_literals;
using test::Call;
using test::contains;
using test::count;
using test::renderToString;

// A save answers with two elements: the emptied status span, which takes the place of the old one,
// and a toast that htmx appends out of band. It is used with regex_match, so the body may hold
// nothing before or after them. The time is checked for its shape alone.
const std::regex kSaved(R"(<span id="form-save-status"></span> <div id="toast-region" hx-swap-oob="beforeend">)"
                        R"(<div class="toast info">.*Saved at \d\d:\d\d:\d\d</div></div>)");

// Reads the real clock, not the fixture's now_. Dates meant as past or future must be counted from
// here.
platform::Instant realNow() { return platform::Clock{}.now(); }

// The UTC calendar date `d` days from today.
std::string utcDate(int d) { return platform::formatDate(realNow() + std::chrono::days(d)); }

// The wrappers return the call by value after the handler has run and check nothing themselves, so
// the same wrapper serves both accepted and refused requests.
class ProfileTest : public test::AdminWebTest {
protected:
    // The form goes out exactly as given. Callers must encode it themselves, which also lets a
    // test send a broken escape.
    Call profileUpdate(const std::string& session, std::string form) {
        Call call("PATCH", "/profile", std::move(form));
        send(call, &Handlers::HandleProfileUpdate, session);
        return call;
    }
    // The date is escaped here, so text such as "12/20/2031" reaches the handler as one field
    // value, and "" arrives as a field that is present but empty. An empty session means the
    // administrator's.
    Call mint(std::string_view date, const std::string& session = {}) {
        Call call("POST", "/profile/tokens", "expiresAt=" + platform::queryEscape(date));
        send(call, &Handlers::HandleProfileTokenCreate, session.empty() ? admin_ : session);
        return call;
    }
    // The id is given twice, in the target and as an argument to send, because no router is there
    // to take it out of the path.
    Call revoke(std::string_view tokenID) {
        Call call("POST", "/profile/tokens/" + std::string(tokenID) + "/revoke");
        send(call, &Handlers::HandleProfileTokenRevoke, admin_, tokenID);
        return call;
    }
    Call page(const std::string& session) {
        Call call("GET", "/profile");
        send(call, &Handlers::HandleProfilePage, session);
        return call;
    }
    // Reads the administrator's tokens from the service, not from the page. A failed read marks
    // the test as failed and yields an empty list, because ASSERT macros cannot be used in a
    // function that returns a value.
    std::vector<services::Token> adminTokens() const {
        auto tokens = tokens_->List("admin-1");
        EXPECT_TRUE(tokens);
        return tokens ? *tokens : std::vector<services::Token>{};
    }
};

TEST_F(ProfileTest, MemberSeesTheFormAsStudentWithoutTokenPanel) {
    auto call = page(member_);
    ASSERT_EQ(call.res.status, 200);
    auto html = call.text();
    EXPECT_TRUE(contains(html, "<title>Profile · Tamsel</title>"));
    EXPECT_TRUE(contains(html, R"(<span class="badge untracked">Student</span>)"));
    EXPECT_FALSE(contains(html, "⛨ Admin"));
    // The pieces join into one needle. The status span must stand inside the form with this id,
    // since the form names it as the target, and the answer to a save brings a span with the same
    // id for the next save to find.
    EXPECT_TRUE(contains(html, R"(<form id="profile-form" hx-patch="/profile" hx-target="#form-save-status")"
                               R"( hx-swap="outerHTML" hx-trigger="keyup changed delay:1s">)"
                               R"(<span id="form-save-status"></span> )"));
    EXPECT_TRUE(contains(html, R"(<input type="text" name="displayName" value="Mo Member">)"));
    EXPECT_TRUE(contains(html, R"(<input type="email" name="email" value="member-1@example.org">)"));
    // The id belongs to the panel's outer element, so its absence means that no part of the panel
    // was written.
    EXPECT_FALSE(contains(html, "token-section"));
}

TEST_F(ProfileTest, AdministratorSeesTheBadgeAndAnEmptyTokenPanelWithTheMintForm) {
    auto call = page(admin_);
    ASSERT_EQ(call.res.status, 200);
    auto html = call.text();
    EXPECT_TRUE(contains(html, R"(<span class="badge admin">⛨ Admin</span>)"));
    EXPECT_TRUE(contains(html, R"(<div class="form-panel" id="token-section"><h2>Personal Access Tokens</h2>)"));
    EXPECT_TRUE(contains(html, "No tokens yet."));
    EXPECT_FALSE(contains(html, "<table"));
    // The minimum is a hint to the browser's date picker and is stricter than the handler, which
    // also accepts today's UTC date.
    EXPECT_TRUE(
        contains(html, R"(<input type="date" name="expiresAt" required min=")" + localTomorrow(realNow()) + R"(">)"));
    EXPECT_TRUE(contains(html, "Mint new token"));
    // The form comes first, then one blank, then the panel.
    EXPECT_TRUE(contains(html, "</form></div></div> <div class=\"form-panel\" id=\"token-section\">"));
}

TEST_F(ProfileTest, GatesSendAnonymousVisitorsToSignInAndMembersAwayFromTokens) {
    // One row for each handler. The flag adminOnly marks those that must also turn away a
    // signed-in member.
    struct Route {
        const char* name;
        test::HandlerMethod handler;
        const char* method;
        const char* target;
        bool adminOnly;
    };
    const std::vector<Route> routes = {
        {"page", &Handlers::HandleProfilePage, "GET", "/profile", false},
        {"update", &Handlers::HandleProfileUpdate, "PATCH", "/profile", false},
        {"tokens list", &Handlers::HandleProfileTokensList, "GET", "/profile/tokens", true},
        {"token create", &Handlers::HandleProfileTokenCreate, "POST", "/profile/tokens", true},
        {"token revoke", &Handlers::HandleProfileTokenRevoke, "POST", "/profile/tokens/1/revoke", true},
    };
    for (const auto& r : routes) {
        // GET as an anonymous visitor: the CSRF check lets it through to the gate.
        if (std::string_view(r.method) == "GET") {
            Call anon(r.method, r.target);
            send(anon, r.handler, "");
            EXPECT_EQ(anon.res.status, 303) << r.name;
            EXPECT_EQ(anon.location(), "/login?next=" + platform::queryEscape(r.target)) << r.name;
        }
        // The profile page and its update are open to members, so the second half applies to the
        // token routes.
        if (!r.adminOnly) continue;
        // The form carries a valid date three days ahead. The mint request would therefore succeed
        // but for the gate, and a redirect cannot be mistaken for a rejected date.
        Call member(r.method, r.target, "expiresAt=" + utcDate(3));
        send(member, r.handler, member_, "1");
        EXPECT_EQ(member.res.status, 303) << r.name;
        EXPECT_EQ(member.location(), "/") << r.name;
    }
    // A redirect alone would not prove that the handler stopped in time. The empty list shows that
    // no token was made before the member was sent away.
    auto tokens = tokens_->List("member-1");
    ASSERT_TRUE(tokens);
    EXPECT_TRUE(tokens->empty());
}

TEST_F(ProfileTest, SavingAnswersTheStatusOnlyWhenAValueChanged) {
    auto same = profileUpdate(member_, "displayName=Mo+Member&email=member-1%40example.org");
    EXPECT_EQ(same.res.status, 204);
    EXPECT_EQ(same.text(), "");
    EXPECT_FALSE(contains(log_.text(), "user profile updated"));

    auto changed = profileUpdate(member_, "displayName=Mo+%3CM%3E+%26+%22Q%22&email=mo%40new.example");
    ASSERT_EQ(changed.res.status, 200) << changed.text();
    EXPECT_TRUE(std::regex_match(changed.text(), kSaved)) << changed.text();
    // The log covers both requests, so a count of one also shows that the unchanged save added no
    // line.
    EXPECT_EQ(count(log_.text(), "user profile updated"), 1);

    auto stored = users_->Get("member-1");
    ASSERT_TRUE(stored);
    // The name is stored as typed. Escaping belongs to rendering, and doing it here as well would
    // show the entities to the reader.
    EXPECT_EQ(stored->DisplayName, R"(Mo <M> & "Q")");
    EXPECT_EQ(stored->Email, "mo@new.example");
    // The next load shows the same text, escaped in the field.
    EXPECT_TRUE(contains(page(member_).text(), R"(name="displayName" value="Mo &lt;M&gt; &amp; &#34;Q&#34;">)"));
}

TEST_F(ProfileTest, EmptyAndMissingFieldsAreSavedAsEmptyText) {
    auto cleared = profileUpdate(member_, "displayName=&email=member-1%40example.org");
    ASSERT_EQ(cleared.res.status, 200);
    EXPECT_EQ(users_->Get("member-1")->DisplayName, "");

    // A missing field is not taken as "leave it alone": the email that the previous save kept is
    // overwritten with empty text. A client must send both fields each time.
    auto missingEmail = profileUpdate(member_, "displayName=Mo");
    ASSERT_EQ(missingEmail.res.status, 200);
    auto stored = users_->Get("member-1");
    EXPECT_EQ(stored->DisplayName, "Mo");
    EXPECT_EQ(stored->Email, "");
}

TEST_F(ProfileTest, UnparsableFormIsABadForm) {
    // "zz" are no hex digits, so the form as a whole is refused instead of the text being saved as
    // it stands.
    auto call = profileUpdate(member_, "displayName=%zz");
    EXPECT_EQ(call.res.status, 400);
    EXPECT_EQ(call.text(), "bad form\n");
}

TEST_F(ProfileTest, MintingShowsTheRawTokenOnceAndItAuthenticates) {
    auto call = mint(utcDate(4));
    ASSERT_EQ(call.res.status, 200) << call.text();
    std::smatch m;
    // The match results point into this string, so it must be a named variable that lives as long
    // as they are read.
    auto html = call.text();
    // Takes exactly 43 characters from letters, digits, "_" and "-". The closing tag right after
    // them makes a longer token fail instead of being cut.
    ASSERT_TRUE(std::regex_search(html, m, std::regex(R"(word-break:break-all">([A-Za-z0-9_-]{43})</p>)"))) << html;
    const std::string raw = m[1];
    EXPECT_TRUE(contains(html, R"(<div class="form-panel" id="token-section"><h2>Personal Access Token created</h2>)"));
    EXPECT_TRUE(contains(html, "Copy this token now — it won't be shown again."));
    // The button fetches the token list and puts it in place of the section, which takes the raw
    // token off the page.
    EXPECT_TRUE(contains(html, R"(<button type="button" class="btn secondary" hx-get="/profile/tokens")"
                               R"( hx-target="#token-section" hx-swap="outerHTML">Done</button>)"));

    // The text shown must be the working token itself, and it must lead back to the user who
    // minted it.
    auto owner = tokens_->Authenticate(raw);
    ASSERT_TRUE(owner);
    EXPECT_EQ(*owner, "admin-1");
    EXPECT_FALSE(contains(log_.text(), raw));

    // "Done" brings the panel back, the new token first, its text nowhere.
    now_ += 1s;  // newest first needs distinct creation times
    // A later date than the first token's, so that the two expiry texts differ and their positions
    // in the page can be told apart.
    ASSERT_EQ(mint(utcDate(9)).res.status, 200);
    Call list("GET", "/profile/tokens");
    send(list, &Handlers::HandleProfileTokensList, admin_);
    ASSERT_EQ(list.res.status, 200);
    EXPECT_FALSE(contains(list.text(), raw));
    EXPECT_FALSE(contains(page(admin_).text(), raw));
    auto tokens = adminTokens();
    ASSERT_EQ(tokens.size(), 2u);
    // Compares where the two expiry times stand in the HTML, taking the service's order as the
    // expected one.
    auto first = list.text().find(minuteTime(tokens[0].ExpiresAt));
    auto second = list.text().find(minuteTime(tokens[1].ExpiresAt));
    EXPECT_LT(first, second);
    // The second token was minted for day 9 and so ends when day 10 begins. Finding it at index 0
    // confirms that the newest comes first.
    EXPECT_EQ(platform::formatRFC3339(tokens[0].ExpiresAt), utcDate(10) + "T00:00:00Z");
}

TEST_F(ProfileTest, TheChosenDayLastsToItsEndInUTC) {
    struct Case {
        std::string date;
        int status;
        std::string body;  // the error text, or the expiry stored
    };
    // The stored expiry is the midnight that ends the chosen day. Today is therefore still
    // accepted and ends at tomorrow's 00:00, while yesterday would have ended at today's 00:00,
    // which has passed. The last five are no dates in the expected form: empty, a day that
    // February lacks, no dashes, a time appended, and month first.
    const std::vector<Case> cases = {
        {utcDate(0), 200, utcDate(1) + "T00:00:00Z"},
        {utcDate(4), 200, utcDate(5) + "T00:00:00Z"},
        {utcDate(-1), 400, "expiration date must be in the future\n"},
        {"2001-01-01", 400, "expiration date must be in the future\n"},
        {"", 400, "invalid expiration date\n"},
        {"2031-02-30", 400, "invalid expiration date\n"},
        {"20311220", 400, "invalid expiration date\n"},
        {"2031-12-20T00:00:00Z", 400, "invalid expiration date\n"},
        {"12/20/2031", 400, "invalid expiration date\n"},
    };
    for (const auto& c : cases) {
        // Tokens pile up over the cases, so each one is measured against the count just before it.
        auto before = adminTokens().size();
        // Gives each new token a later creation time, which puts it at the front of the list,
        // where it is looked up below.
        now_ += 1s;
        auto call = mint(c.date);
        EXPECT_EQ(call.res.status, c.status) << c.date;
        auto tokens = adminTokens();
        if (c.status == 200) {
            ASSERT_EQ(tokens.size(), before + 1) << c.date;
            EXPECT_EQ(platform::formatRFC3339(tokens.front().ExpiresAt), c.body) << c.date;
        } else {
            EXPECT_EQ(call.text(), c.body) << c.date;
            EXPECT_EQ(tokens.size(), before) << c.date;
        }
    }
}

TEST_F(ProfileTest, MintFormThatDoesNotParseIsABadForm) {
    // Built by hand because mint escapes its argument, which would turn the broken "%" into a
    // valid value.
    Call call("POST", "/profile/tokens", "expiresAt=%");
    send(call, &Handlers::HandleProfileTokenCreate, admin_);
    EXPECT_EQ(call.res.status, 400);
    EXPECT_EQ(call.text(), "bad form\n");
}

TEST_F(ProfileTest, RevokingAnswersThePanelAndTouchesOnlyTheOwnTokens) {
    auto own = tokens_->Create("admin-1", realNow() + 48h);
    ASSERT_TRUE(own);
    auto users = users_->Upsert("admin-2", "bo@example.org", "Bo Admin");
    ASSERT_TRUE(users);
    // A second administrator's token, so that the refusal below rests on ownership and not on the
    // role.
    auto foreign = tokens_->Create("admin-2", realNow() + 48h);
    ASSERT_TRUE(foreign);

    for (int i = 0; i < 2; ++i) {  // twice: the second time changes nothing and is no error
        auto call = revoke(std::to_string(own->token.ID));
        ASSERT_EQ(call.res.status, 200) << call.text();
        EXPECT_TRUE(call.text().starts_with(R"(<div class="form-panel" id="token-section">)"));
        EXPECT_TRUE(contains(call.text(), R"(<span class="badge danger">⊘ Revoked</span>)"));
        // The list holds this one token, so no revoke address may remain once it is revoked.
        EXPECT_FALSE(contains(call.text(), "/revoke"));
    }

    // Someone else's id gets the ordinary panel with status 200, not an error.
    auto other = revoke(std::to_string(foreign->token.ID));
    ASSERT_EQ(other.res.status, 200);
    // Body rows begin with a td cell and the header row with th, so this counts tokens.
    EXPECT_EQ(count(other.text(), "<tr><td"), 1);  // still the own list only
    auto theirs = tokens_->List("admin-2");
    ASSERT_TRUE(theirs);
    EXPECT_FALSE(theirs->front().RevokedAt);
    // The stored mark and the actual use are checked apart: the foreign token has no revocation
    // time and still signs its owner in.
    EXPECT_TRUE(tokens_->Authenticate(foreign->raw));
}

TEST_F(ProfileTest, RevokeWithAnIdThatIsNoNumberIsNotFound) {
    // "1.5" and "0x10" start with digits, so a parser that stops at the first other character
    // would take them for 1 and 0. The last one is too large for a 64-bit integer.
    for (std::string bad : {"abc", "1.5", "0x10", "99999999999999999999"}) {
        auto call = revoke(bad);
        EXPECT_EQ(call.res.status, 404) << bad;
        EXPECT_EQ(call.text(), "404 page not found\n") << bad;
    }
}

TEST_F(ProfileTest, TokenStatusAndRevokeButtonFollowTheTimeOfRendering) {
    const auto now = platform::parseStoredTime("2031-05-06T07:08:09Z");
    // One token for each state: an hour left, expiring at this very instant, expired a second ago,
    // and revoked although its expiry lies ahead.
    const std::vector<services::Token> tokens = {
        {.ID = 4, .CreatedAt = now - 1h, .ExpiresAt = now + 1h},
        {.ID = 3, .CreatedAt = now - 2h, .ExpiresAt = now},
        {.ID = 2, .CreatedAt = now - 3h, .ExpiresAt = now - 1s},
        {.ID = 1, .CreatedAt = now - 4h, .ExpiresAt = now + 1h, .RevokedAt = now - 1h},
    };
    auto html = renderToString([&](html::Writer& w) { TokensSection(w, tokens, now); });
    EXPECT_TRUE(contains(html, R"(<tr><td class="mono">2031-05-06 06:08</td><td class="mono">2031-05-06 08:08</td>)"
                               R"(<td><span>Active</span></td><td class="actions-cell"><button type="button")"
                               R"( class="btn destructive" hx-post="/profile/tokens/4/revoke" hx-confirm="Revoke this)"
                               R"( token? This is immediate and can&#39;t be undone." hx-target="#token-section")"
                               R"( hx-swap="outerHTML">Revoke</button></td></tr>)"))
        << html;
    // At the very instant of its expiry a token still reads as active, but is
    // no longer offered for revoking.
    EXPECT_TRUE(contains(html, R"(<td><span>Active</span></td><td class="actions-cell"></td>)"));
    EXPECT_TRUE(contains(html, R"(<span class="badge warning">⏳ Expired</span>)"));
    // Revocation outranks the dates, as token 1 would otherwise read as active for another hour.
    EXPECT_TRUE(contains(html, R"(<span class="badge danger">⊘ Revoked</span>)"));
    // Of the four rows, token 4 alone may carry the button.
    EXPECT_EQ(count(html, "hx-post=\"/profile/tokens/"), 1);
    EXPECT_TRUE(contains(html, R"(<th>Created</th><th>Expires</th><th>Status</th><th></th>)"));
}

// The token panel alone (after a revoke) and within the page: its rows handed
// over in pieces, joined, are what the writer alone makes.
TEST(TokenRows, PiecesJoinedAreThePanelAndThePageWrittenWhole) {
    const auto now = platform::parseStoredTime("2031-05-06T07:08:09Z");
    using Writes = void (*)(html::Writer&, std::span<const services::Token>, platform::Instant, const PageSink&);
    // Lambdas without captures turn into plain function pointers, which gives both writers one
    // signature and lets the loop treat them alike.
    const std::vector<std::pair<const char*, Writes>> kinds = {
        {"panel", [](html::Writer& w, std::span<const services::Token> t, platform::Instant at,
                     const PageSink& sink) { TokensSection(w, t, at, sink); }},
        {"page",
         [](html::Writer& w, std::span<const services::Token> t, platform::Instant at, const PageSink& sink) {
             ProfilePage(w, {.ID = "admin-1", .DisplayName = "Ada"}, true, t, at, "t", std::nullopt, sink);
         }},
    };
    for (const auto& [kind, writes] : kinds)
        for (int n : {0, 1, 3000}) {
            std::vector<services::Token> tokens;
            for (int i = n; i > 0; --i)
                tokens.push_back({.ID = i, .CreatedAt = now - std::chrono::hours(i), .ExpiresAt = now + 1h});
            std::vector<std::string> pieces;
            // What the writer still holds at the end is not handed to the sink, so it must be
            // added after the pieces.
            auto rest = renderToString([&](html::Writer& w) {
                writes(w, tokens, now, [&](std::string p) { pieces.push_back(std::move(p)); });
            });
            std::string joined;
            for (const auto& p : pieces) joined += p;
            // The empty sink makes the writer produce everything itself. For 0 or 1 token there
            // may be no pieces at all, and the remainder is then the whole text.
            EXPECT_EQ(joined + rest, renderToString([&](html::Writer& w) { writes(w, tokens, now, {}); }))
                << kind << " " << n;
            if (n == 3000) {
                EXPECT_GT(pieces.size(), 2u) << kind << ": 1.5 MB of rows in one piece";
            }
        }
}

TEST_F(ProfileTest, CreatedPanelEscapesTheToken) {
    // Minted tokens hold no such characters, so the panel is called directly with text that needs
    // escaping.
    auto html = renderToString([](html::Writer& w) { TokenCreatedPanel(w, "a<b>&\"c"); });
    EXPECT_TRUE(contains(html, "a&lt;b&gt;&amp;&#34;c</p>"));
}

TEST_F(ProfileTest, LocalTomorrowIsTheCalendarDayAfterToday) {
    auto now = realNow();
    auto tomorrow = platform::parseDate(localTomorrow(now));
    ASSERT_TRUE(tomorrow);
    // Whatever the zone, the local day after today starts within two days of now.
    EXPECT_GT(*tomorrow, now - 36h);
    EXPECT_LT(*tomorrow, now + 48h);
}

TEST_F(ProfileTest, FailingTokenListAnswersAServerError) {
    // With the table renamed, reading tokens fails while sessions and users still work, so the
    // error comes from the list alone.
    ASSERT_TRUE(pool_->Exec("ALTER TABLE personal_access_tokens RENAME TO gone", {}));
    // Both handlers are called with the same target, which does not matter here since no router
    // chooses between them.
    for (auto handler : {&Handlers::HandleProfilePage, &Handlers::HandleProfileTokensList}) {
        Call call("GET", "/profile");
        send(call, handler, admin_);
        EXPECT_EQ(call.res.status, 500);
        EXPECT_EQ(call.text(), "failed to load tokens\n");
    }
    EXPECT_TRUE(contains(log_.text(), R"("msg":"failed to load tokens")"));
    // A member's page asks for no tokens.
    EXPECT_EQ(page(member_).res.status, 200);
}

}  // namespace
}  // namespace tamsel::web
