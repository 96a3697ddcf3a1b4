/*
 * Follows lesson vouchers from the administrator's panel to the reader's browser: a code is
 * minted, redeemed for a signed cookie, presented on the lesson page and finally revoked. Helpers
 * cover the two sides: redeem() and lessonPageStatus() play the browser, while admin(), create()
 * and revoke() drive the panel, and stored() reads back what the service holds. The expiry rule
 * and the panel's markup are also tested alone, without a request. Some tests work with the
 * fixture's now_ and others with platform::Clock, so a new test has to choose the one its code
 * path reads.
 */
#include <gtest/gtest.h>

#include <regex>

#include "flagged_lesson_fixture.hpp"
#include "platform/strings.hpp"
#include "platform/time.hpp"
#include "web/voucher_admin.hpp"

namespace tamsel::web {
namespace {

using platform::Instant;
using test::Call;
using test::contains;
using test::count;

// Expiry is reckoned in UTC, where a day has 24 hours, so adding kDay to one midnight gives the
// next.
constexpr auto kDay = std::chrono::hours(24);

// The text must parse, as the result is dereferenced at once; use it for literals.
Instant at(std::string_view rfc3339) { return *platform::parseRFC3339(rfc3339); }

// Puts both ends of a voucher's life on the flagged-lesson fixture. mint() goes through the
// service, whereas create() and revoke() go through the handlers as the administrator.
class VoucherPagesTest : public test::FlaggedLessonTest {
protected:
    // Bypasses the form, so a voucher can get an expiry the form would refuse, such as the present
    // moment. On failure the test is marked failed and an empty voucher comes back, so the caller
    // goes on with an id and code that match nothing it made.
    services::MintedVoucher mint(std::int64_t lessonID, std::optional<Instant> expiresAt = std::nullopt) {
        auto minted = vouchers_->Create(lessonID, "admin-1", expiresAt);
        // The message is evaluated only when the expectation fails, so error() is not touched
        // after a success.
        EXPECT_TRUE(minted) << minted.error().message();
        return minted ? *minted : services::MintedVoucher{};
    }

    // Behind the session middleware alone, as the route table places the
    // redeem post; `session` signs the browser in.
    Call redeem(std::string_view method, std::string_view target, std::string form = {},
                const std::string& session = {}) const {
        Call call(method, target, std::move(form));
        // No session means no session cookie at all: an anonymous browser.
        if (!session.empty()) call.cookie("tamsel_session", session);
        serve(
            call, [this](http::Request& req, http::Response& res) { h_->HandleVoucherRedeem(req, res); }, false);
        return call;
    }

    // The lesson page as a browser holding `cookies` ("name=value" each) sees it.
    int lessonPageStatus(std::int64_t lessonID, const std::vector<std::string>& cookies,
                         const std::string& session = {}) const {
        Call call("GET", "/lessons/" + id(lessonID));
        for (const auto& c : cookies) {
            // Splits at the first "=", so any later one would stay part of the value. Every entry
            // must contain one.
            auto eq = c.find('=');
            call.cookie(c.substr(0, eq), c.substr(eq + 1));
        }
        send(call, &Handlers::HandleLessonView, session, id(lessonID));
        return call.res.status;
    }

    // Picks the handler from the arguments: a POST with a voucher id revokes, a POST without one
    // creates, and anything else lists. The target must be chosen to match, as it plays no part in
    // that choice.
    Call admin(std::string_view method, std::string_view target, std::int64_t lessonID, std::string form = {},
               std::optional<std::int64_t> voucherID = std::nullopt) {
        Call call(method, target, std::move(form));
        // Set by hand, because the handler is called directly and nothing else takes the id out of
        // the path.
        if (voucherID) call.req.setPathValue("voucherId", id(*voucherID));
        test::HandlerMethod handler = &Handlers::HandleAdminVouchersList;
        if (method == "POST") {
            handler = voucherID ? &Handlers::HandleAdminVoucherRevoke : &Handlers::HandleAdminVoucherCreate;
        }
        send(call, handler, admin_, id(lessonID));
        return call;
    }

    Call create(std::int64_t lessonID, std::string form) {
        return admin("POST", "/lessons/" + id(lessonID) + "/vouchers", lessonID, std::move(form));
    }
    // The voucher id goes in twice, in the path and as the path value the handler reads.
    Call revoke(std::int64_t lessonID, std::int64_t voucherID) {
        return admin("POST", "/lessons/" + id(lessonID) + "/vouchers/" + id(voucherID) + "/revoke", lessonID, {},
                     voucherID);
    }

    // Newest voucher first. Indexing the result is for tests that know the lesson has one.
    std::vector<services::Voucher> stored(std::int64_t lessonID) const {
        auto list = vouchers_->ListByLesson(lessonID);
        EXPECT_TRUE(list);
        return list ? *list : std::vector<services::Voucher>{};
    }
};

// The cookie's "name=value" part.
std::string nameValue(std::string_view setCookie) { return std::string(setCookie.substr(0, setCookie.find(';'))); }

// The moment of the cookie's Expires attribute.
std::optional<Instant> cookieExpires(std::string_view setCookie) {
    auto from = setCookie.find("; Expires=");
    if (from == std::string_view::npos) return std::nullopt;
    // Skips the ten characters of "; Expires=". If no attribute follows, the search for ";" gives
    // npos and substr runs to the end of the text.
    from += 10;
    return http::parseHTTPDate(setCookie.substr(from, setCookie.find(';', from) - from));
}

// Redemption

TEST_F(VoucherPagesTest, RedeemingSetsOneSignedUnlockCookieAndSendsTheBrowserToTheLesson) {
    // Published but not public: anonymous readers do not see such a lesson, and a voucher opens
    // it.
    auto lesson = lessonFlagged(false, true);
    // A fixed expiry makes the whole cookie predictable, down to its date.
    const auto expiry = at("2031-06-30T00:00:00Z");
    auto minted = mint(lesson, expiry);
    auto normal = minted.code;
    // Lower case and without dashes, so a code like ABCDE-FGHJK is sent as abcdefghjk and must
    // still be recognised.
    auto sloppy = platform::toLowerASCII(normal);
    std::erase(sloppy, '-');

    struct Case {
        std::string name, method, target, form;
        bool signedIn = false;
    };
    // In the second row the query holds a wrong code and the body the right one, so the redirect
    // to the lesson shows which was used. The link row escapes the code because it travels in a
    // URL.
    const std::vector<Case> cases{
        {"dialog post, typed sloppily", "POST", "/vouchers/redeem", "code=" + sloppy},
        {"dialog post: the body wins over the query", "POST", "/vouchers/redeem?code=WRONG", "code=" + normal},
        {"shared link", "GET", "/vouchers/redeem?code=" + platform::queryEscape(normal), ""},
        {"signed-in member", "POST", "/vouchers/redeem", "code=" + normal, true},
    };
    // The name carries the voucher's id, and Expires repeats the voucher's own expiry, so the
    // browser drops the cookie when the voucher ends. HttpOnly hides it from scripts, and
    // SameSite=Lax still lets it travel when a link from elsewhere opens the lesson.
    const auto want = "tamsel_voucher_" + id(minted.voucher.ID) + "=" + h_->voucherCookieToken(minted.voucher.ID) +
                      "; Path=/; Expires=" + http::formatHTTPDate(expiry) + "; HttpOnly; Secure; SameSite=Lax";
    // All four rows redeem the same voucher and expect the same cookie, so a code is not used up
    // by redeeming it, and being signed in changes nothing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = redeem(c.method, c.target, c.form, c.signedIn ? member_ : "");
        EXPECT_EQ(call.res.status, 303) << call.text();
        EXPECT_EQ(call.location(), "/lessons/" + id(lesson));
        // Comparing the whole list also rules out a second cookie.
        EXPECT_EQ(call.setCookies(), std::vector<std::string>{want});
    }
    // The forged cookie in a later test uses the same length, so it is turned down for its
    // content.
    EXPECT_EQ(h_->voucherCookieToken(minted.voucher.ID).size(), 64u);
    // A restart draws a new secret, and every cookie signed before goes.
    EXPECT_NE(makeHandlers(mock_.get(), nullptr)->voucherCookieToken(minted.voucher.ID),
              h_->voucherCookieToken(minted.voucher.ID));
}

TEST_F(VoucherPagesTest, AVoucherWithoutExpiryGivesACookieFor400DaysFromEachRedemption) {
    auto minted = mint(lessonFlagged(false, true));
    // The handler reads the clock somewhere between this reading and the one after the call, so
    // its 400 days can be bounded but not predicted exactly.
    auto before = platform::Clock().now();
    auto first = redeem("POST", "/vouchers/redeem", "code=" + minted.code);
    auto after = platform::Clock().now();
    // Stops here if the cookie is missing, as its first entry is read next.
    ASSERT_EQ(first.setCookies().size(), 1u);
    auto expires = cookieExpires(first.setCookies()[0]);
    ASSERT_TRUE(expires);
    EXPECT_GE(*expires, before + 400 * kDay);
    EXPECT_LE(*expires, after + 400 * kDay);
    // Browsers let Max-Age override Expires, so its absence leaves the date checked above in
    // force.
    EXPECT_FALSE(contains(first.setCookies()[0], "Max-Age"));
}

TEST_F(VoucherPagesTest, RefusedCodesGoBackToTheCatalogWithoutACookie) {
    auto lesson = lessonFlagged(false, true);
    auto revoked = mint(lesson);
    // Revoking takes the lesson's id along with the voucher's.
    ASSERT_TRUE(vouchers_->Revoke(revoked.voucher.ID, lesson));
    // Not active at the very instant of its expiry.
    auto expired = mint(lesson, now_);
    // Started after the setup, so it holds only what the redemptions below log.
    auto log = platform::log::Capture();

    struct Case {
        std::string name, method, target, form;
    };
    // Five different causes lead to one and the same redirect, so the browser is not told whether
    // a code was unknown, revoked or expired.
    const std::vector<Case> cases{
        {"unknown code", "POST", "/vouchers/redeem", "code=AAAAA-BBBBB-CCCCC-DDDDD"},
        {"empty code", "POST", "/vouchers/redeem", "code="},
        {"link without a code", "GET", "/vouchers/redeem", ""},
        {"revoked", "GET", "/vouchers/redeem?code=" + revoked.code, ""},
        {"expired", "POST", "/vouchers/redeem", "code=" + expired.code},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto call = redeem(c.method, c.target, c.form);
        EXPECT_EQ(call.res.status, 303);
        EXPECT_EQ(call.location(), "/?voucherError=1");
        EXPECT_TRUE(call.setCookies().empty());
    }
    // Refused codes leave nothing in the log. This is checked before the malformed post below,
    // which is another kind of failure.
    EXPECT_TRUE(log.lines().empty());

    // A form that cannot be decoded holds no code to refuse, so it answers 400 instead of going
    // back to the catalog.
    auto bad = redeem("POST", "/vouchers/redeem", "code=%zz");
    EXPECT_EQ(bad.res.status, 400);
    EXPECT_EQ(bad.text(), "bad form\n");
    EXPECT_TRUE(bad.setCookies().empty());
}

TEST_F(VoucherPagesTest, TheCookieUnlocksAPublishedLessonForTheAnonymousBrowserUntilTheVoucherIsRevoked) {
    auto lesson = lessonFlagged(false, true);
    auto other = lessonFlagged(false, true, "Other");
    auto draft = lessonFlagged(false, false, "Draft");
    auto minted = mint(lesson);
    // The starting point: without a cookie the lesson is hidden, so the 200 below is the cookie's
    // doing.
    EXPECT_EQ(lessonPageStatus(lesson, {}), 404);

    // at(0) throws when no cookie was set, which fails the test on the spot instead of reading
    // past the list.
    auto cookie = nameValue(redeem("POST", "/vouchers/redeem", "code=" + minted.code).setCookies().at(0));
    EXPECT_EQ(lessonPageStatus(lesson, {cookie}), 200);
    // The cookie opens the lesson its voucher belongs to and no other, though both lessons have
    // the same flags.
    EXPECT_EQ(lessonPageStatus(other, {cookie}), 404);

    // A draft's voucher is redeemed all the same, and the draft stays hidden.
    auto draftRedeem = redeem("POST", "/vouchers/redeem", "code=" + mint(draft).code);
    EXPECT_EQ(draftRedeem.location(), "/lessons/" + id(draft));
    auto draftCookie = nameValue(draftRedeem.setCookies().at(0));
    // The redemption succeeded and the cookie is genuine, so it is the lesson being unpublished
    // that keeps it hidden.
    EXPECT_EQ(lessonPageStatus(draft, {draftCookie}), 404);
    // Signed in, the cookie plays no part.
    EXPECT_EQ(lessonPageStatus(draft, {draftCookie}, member_), 404);

    // A forged signature or the cookie of a restarted server unlocks nothing.
    auto name = cookie.substr(0, cookie.find('='));
    // Keeps the real cookie's name and a token of 64 characters, so only the signature is wrong.
    EXPECT_EQ(lessonPageStatus(lesson, {name + "=" + std::string(64, '0')}), 404);
    // A second Handlers object signs the same voucher id with its own secret, which gives a
    // well-formed token that this server does not accept.
    EXPECT_EQ(lessonPageStatus(
                  lesson, {name + "=" + makeHandlers(mock_.get(), nullptr)->voucherCookieToken(minted.voucher.ID)}),
              404);

    auto revoked = revoke(lesson, minted.voucher.ID);
    EXPECT_EQ(revoked.res.status, 200) << revoked.text();
    // The browser still holds a correctly signed cookie, so the 404 shows that the voucher's state
    // is looked up when the page is requested and not read from the cookie.
    EXPECT_EQ(lessonPageStatus(lesson, {cookie}), 404);
}

// Administration

TEST_F(VoucherPagesTest, OnlyAdministratorsReachThePanelAndNothingChangesForOthers) {
    auto lesson = lessonFlagged(false, true);
    auto minted = mint(lesson);
    auto base = "/lessons/" + id(lesson) + "/vouchers";
    struct Route {
        std::string method, target, form;
        test::HandlerMethod handler;
    };
    const std::vector<Route> routes{
        {"GET", base, "", &Handlers::HandleAdminVouchersList},
        {"POST", base, "neverExpires=on", &Handlers::HandleAdminVoucherCreate},
        {"POST", base + "/" + id(minted.voucher.ID) + "/revoke", "", &Handlers::HandleAdminVoucherRevoke},
    };
    // Every route is tried twice, first by a signed-in member, who is sent to the start page, then
    // by a signed-out browser, which is sent to log in.
    for (const auto& r : routes) {
        SCOPED_TRACE(r.method + " " + r.target);
        Call member(r.method, r.target, r.form);
        member.req.setPathValue("voucherId", id(minted.voucher.ID));
        send(member, r.handler, member_, id(lesson));
        EXPECT_EQ(member.res.status, 303);
        EXPECT_EQ(member.location(), "/");

        // The handler's own gate, without the CSRF check in front of it.
        Call anonymous(r.method, r.target, r.form);
        // serve is given no lesson id, unlike send above, so both path values are set here.
        anonymous.req.setPathValue("id", id(lesson));
        anonymous.req.setPathValue("voucherId", id(minted.voucher.ID));
        serve(
            anonymous, [&](http::Request& req, http::Response& res) { (h_.get()->*r.handler)(req, res); }, false);
        EXPECT_EQ(anonymous.res.status, 303);
        // The target comes back in next, escaped, for the POST routes as well.
        EXPECT_EQ(anonymous.location(), "/login?next=" + platform::queryEscape(r.target));
    }
    // One voucher means that neither create request got through, and its being active means that
    // neither revoke did.
    auto after = stored(lesson);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_TRUE(after[0].Active(now_));
}

TEST_F(VoucherPagesTest, GeneratingReadsTheExpiryFromTheFormOrRefusesIt) {
    auto lesson = lessonFlagged(false, true);
    // Rows for today and yesterday have to follow the current date, because the handler compares
    // the chosen day with the present.
    auto today = platform::Clock().now();
    auto day = [](Instant t) { return platform::formatDate(t); };

    // status decides which of the last two fields counts: a 200 is compared with expiresAt,
    // anything else with refusal.
    struct Case {
        std::string name, form;
        int status;
        std::string refusal;  // plain-text body when refused
        std::optional<Instant> expiresAt;
    };
    // Parsing the bare date gives midnight UTC at the start of today, and a day later is when a
    // voucher for today ends. At any hour of 2026-03-01 this is 2026-03-02T00:00:00Z.
    auto midnightAfterToday = *platform::parseDate(day(today)) + kDay;
    // The chosen day is included, so 2033-02-28 is stored as 2033-03-01T00:00:00Z. Choosing both
    // options is refused instead of letting one win, and choosing neither counts as an invalid
    // date.
    const std::vector<Case> cases{
        {"never expires", "neverExpires=on", 200, "", std::nullopt},
        {"today lasts to the next midnight UTC", "expiresAt=" + day(today), 200, "", midnightAfterToday},
        {"a later day", "expiresAt=2033-02-28", 200, "", at("2033-03-01T00:00:00Z")},
        {"yesterday", "expiresAt=" + day(today - kDay), 400, "expiration date must be in the future", {}},
        {"day/month/year", "expiresAt=28/02/2033", 400, "invalid expiration date", {}},
        {"trailing text", "expiresAt=2033-02-28x", 400, "invalid expiration date", {}},
        {"nothing at all", "", 400, "invalid expiration date", {}},
        {"both",
         "expiresAt=2033-02-28&neverExpires=on",
         400,
         "choose either an expiration date or never expires, not both",
         {}},
        {"unreadable form", "expiresAt=%zz", 400, "bad form", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = stored(lesson).size();
        now_ += std::chrono::seconds(1);  // newest first needs distinct creation times
        auto call = create(lesson, c.form);
        ASSERT_EQ(call.res.status, c.status) << call.text();
        auto after = stored(lesson);
        // A refusal is plain text ending in a newline and must leave the number of vouchers as it
        // was.
        if (c.status != 200) {
            EXPECT_EQ(call.text(), c.refusal + "\n");
            EXPECT_EQ(after.size(), before);
            continue;
        }
        ASSERT_EQ(after.size(), before + 1);
        const auto& made = after.front();  // newest first
        // Compares optionals, so for "never expires" both sides have to be empty.
        EXPECT_EQ(made.ExpiresAt, c.expiresAt);
        EXPECT_EQ(made.CreatedBy, "admin-1");
        EXPECT_EQ(call.res.headers.value("Content-Type"), "text/html; charset=utf-8");
        EXPECT_TRUE(call.text().starts_with(R"(<div class="form-panel" id="voucher-section">)"));
        // The new code heads the panel's list.
        auto firstCode = call.text().find(R"(<tbody><tr><td class="mono">)" + *made.Code + "</td>");
        EXPECT_NE(firstCode, std::string::npos);
    }
}

TEST(VoucherExpiryFromForm, JudgesTheEndOfTheChosenDayInUTC) {
    // One second before midnight UTC the current day can still be chosen, for a voucher that lasts
    // that one second.
    auto now = at("2026-03-01T23:59:59Z");
    EXPECT_EQ(voucherExpiryFromForm(false, "2026-03-01", now).expiresAt, at("2026-03-02T00:00:00Z"));
    // One second later the end of that day equals now, and that is refused: the expiry must lie
    // strictly after the present.
    EXPECT_EQ(voucherExpiryFromForm(false, "2026-03-01", at("2026-03-02T00:00:00Z")).refusal,
              "expiration date must be in the future");
    // An empty refusal marks acceptance, so the missing expiresAt here means no expiry and not an
    // error.
    auto never = voucherExpiryFromForm(true, "", now);
    EXPECT_EQ(never.refusal, "");
    EXPECT_FALSE(never.expiresAt);
}

TEST_F(VoucherPagesTest, GeneratingForAMissingLessonFailsWhileItsPanelIsEmpty) {
    // The form is fine and the lesson id well formed, but no such lesson exists, so the failure
    // comes from storing the voucher and is logged once.
    auto create500 = create(9999, "neverExpires=on");
    EXPECT_EQ(create500.res.status, 500);
    EXPECT_EQ(create500.text(), "failed to create voucher\n");
    EXPECT_EQ(count(log_.text(), R"("msg":"failed to create voucher")"), 1);

    // Listing does not ask whether the lesson exists; it finds no vouchers and shows the empty
    // panel.
    auto list = admin("GET", "/lessons/9999/vouchers", 9999);
    EXPECT_EQ(list.res.status, 200);
    EXPECT_TRUE(contains(list.text(), "No vouchers yet."));

    // An id that is no number is turned down before any lookup, even for an administrator.
    Call call("GET", "/lessons/x/vouchers");
    send(call, &Handlers::HandleAdminVouchersList, admin_, "x");
    EXPECT_EQ(call.res.status, 404);
    EXPECT_EQ(call.text(), "404 page not found\n");
}

TEST_F(VoucherPagesTest, RevokingActsOnlyOnAVoucherOfThatLesson) {
    auto lesson = lessonFlagged(false, true);
    auto other = lessonFlagged(false, true, "Other");
    auto mine = mint(lesson);
    auto theirs = mint(other);

    // A voucher of another lesson and one that does not exist get the same answer: the panel as it
    // stands, with the lesson's own voucher still revocable. The second id is spelled as int64_t
    // so that both list elements have one type.
    for (std::int64_t voucherID : {theirs.voucher.ID, std::int64_t{424242}}) {
        SCOPED_TRACE(voucherID);
        auto call = revoke(lesson, voucherID);
        EXPECT_EQ(call.res.status, 200) << call.text();
        EXPECT_EQ(count(call.text(), ">Revoke</button>"), 1);
    }
    // Checked on the other lesson itself, as the panel returned above shows just this one's
    // vouchers.
    EXPECT_FALSE(stored(other)[0].RevokedAt);

    // The same request with the right lesson takes effect, and the returned panel already shows
    // the new state with both buttons gone.
    auto call = revoke(lesson, mine.voucher.ID);
    EXPECT_EQ(call.res.status, 200);
    EXPECT_TRUE(stored(lesson)[0].RevokedAt);
    EXPECT_TRUE(contains(call.text(), R"(<span class="badge danger">⊘ Revoked</span>)"));
    EXPECT_EQ(count(call.text(), ">Revoke</button>"), 0);
    EXPECT_EQ(count(call.text(), ">Copy link</button>"), 0);

    Call bad("POST", "/lessons/" + id(lesson) + "/vouchers/abc/revoke");
    // admin() takes numeric ids only, so this call is put together by hand.
    bad.req.setPathValue("voucherId", "abc");
    send(bad, &Handlers::HandleAdminVoucherRevoke, admin_, id(lesson));
    EXPECT_EQ(bad.res.status, 404);
}

TEST_F(VoucherPagesTest, TheCopyLinkTakesSchemeAndHostFromTheAdministratorsRequest) {
    auto lesson = lessonFlagged(false, true);
    auto minted = mint(lesson);
    const auto link = "/vouchers/redeem?code=" + minted.code;  // the code's characters need no escape
    // Just the exact lower-case "https" switches the scheme; "HTTPS" counts as http. An empty
    // string stands for a request without the header.
    for (auto [proto, scheme] : {std::pair{"https", "https"}, {"HTTPS", "http"}, {"", "http"}}) {
        SCOPED_TRACE(proto);
        Call call("GET", "/lessons/" + id(lesson) + "/vouchers");
        if (*proto) call.header("X-Forwarded-Proto", proto);
        send(call, &Handlers::HandleAdminVouchersList, admin_, id(lesson));
        // The host is the one the fixture's calls carry. The absolute link appears twice, as the
        // text to copy and as the tooltip.
        auto absolute = std::string(scheme) + "://tamsel.test" + link;
        EXPECT_TRUE(contains(call.text(), "data-copy-text=\"" + absolute + "\" title=\"" + absolute + "\""))
            << call.text();
    }
}

TEST_F(VoucherPagesTest, TheLessonEditPageCarriesTheVoucherAndAttachmentPanels) {
    auto lesson = lessonFlagged(false, true);
    auto minted = mint(lesson);
    Call call("GET", "/lessons/" + id(lesson) + "/edit");
    send(call, &Handlers::HandleLessonEditPage, admin_, id(lesson));
    ASSERT_EQ(call.res.status, 200) << call.text();
    // Exactly one element may carry this id, because the panel's buttons use it as the target htmx
    // replaces.
    EXPECT_EQ(count(call.text(), R"(<div class="form-panel" id="voucher-section">)"), 1);
    EXPECT_TRUE(contains(call.text(), "<td class=\"mono\">" + minted.code + "</td>"));
    EXPECT_EQ(count(call.text(), R"(<div class="form-panel" id="attachment-section">)"), 1);
    EXPECT_TRUE(contains(call.text(), "Any file type, up to 1.0 MiB each."));
}

// The panel

TEST(VouchersSection, ShowsEachVoucherWithItsStateAndOffersActionsOnlyWhileActive) {
    // Four vouchers, one for each state the panel tells apart. The year 2999 keeps the first one
    // active on whatever day the test runs, its "&" needs escaping, and its 59 seconds show that
    // times are cut to the minute and not rounded. The second has no code, as a voucher whose code
    // was not kept.
    const std::vector<services::Voucher> vouchers{
        {.ID = 7,
         .LessonID = 3,
         .Code = "AB&CD-EFGHJ-KMNPQ-RSTVW",
         .CreatedAt = at("2026-03-01T09:05:59Z"),
         .ExpiresAt = at("2999-01-02T00:00:00Z")},
        {.ID = 6, .LessonID = 3, .CreatedAt = at("2026-02-01T10:00:00Z")},
        {.ID = 5,
         .LessonID = 3,
         .Code = "EXPRD-00000-00000-00000",
         .CreatedAt = at("2025-01-01T00:00:00Z"),
         .ExpiresAt = at("2025-01-02T00:00:00Z")},
        {.ID = 4,
         .LessonID = 3,
         .Code = "RVKED-00000-00000-00000",
         .CreatedAt = at("2025-01-01T00:00:00Z"),
         .RevokedAt = at("2025-01-01T01:00:00Z")},
    };
    auto html = test::renderToString([&](html::Writer& w) { VouchersSection(w, 3, vouchers, "https://t.example"); });

    const std::string revokeButton =
        R"(<button type="button" class="btn destructive" hx-post="/lessons/3/vouchers/%d/revoke" )"
        R"(hx-confirm="Revoke this voucher? This is immediate and can&#39;t be undone." )"
        R"(hx-target="#voucher-section" hx-swap="outerHTML">Revoke</button>)";
    // Puts the voucher's id in place of %d, so 7 gives /lessons/3/vouchers/7/revoke. Digits are
    // plain text in a regex replacement.
    auto revokeOf = [&](int id) { return std::regex_replace(revokeButton, std::regex("%d"), std::to_string(id)); };
    // Pieces written with the ~ delimiter contain a parenthesis followed by a quote, as in
    // var(--text-secondary)", which would end an ordinary raw string early. In the first row the
    // same "&" becomes &amp; in the cell and %26 in the link.
    const std::string want =
        R"(<div class="form-panel" id="voucher-section"><h2>Voucher codes</h2>)"
        R"~(<p style="color:var(--text-secondary)">Anyone who redeems one of these codes can read this lesson )~"
        R"(without logging in, even though it isn&#39;t marked Public — either by entering the code in the )"
        R"(&#34;Redeem code&#34; dialog, or by simply opening its shareable link (&#34;Copy link&#34;). The same )"
        R"(code (or link) can be redeemed by everyone it&#39;s sent to; revoking it is the only way to cut off )"
        R"(access again.</p>)"
        R"(<div style="overflow-x:auto"><table class="admin-table"><thead><tr><th>Code</th><th>Created</th>)"
        R"(<th>Expires</th><th>Status</th><th></th></tr></thead> <tbody>)"
        // Active with a stored code: both actions; the link escapes the code.
        R"(<tr><td class="mono">AB&amp;CD-EFGHJ-KMNPQ-RSTVW</td><td class="mono">2026-03-01 09:05</td>)"
        R"(<td class="mono">2999-01-02 00:00</td><td><span>Active</span></td><td class="actions-cell">)"
        R"(<div class="row"><button type="button" class="btn secondary" )"
        R"(data-copy-text="https://t.example/vouchers/redeem?code=AB%26CD-EFGHJ-KMNPQ-RSTVW" )"
        R"(title="https://t.example/vouchers/redeem?code=AB%26CD-EFGHJ-KMNPQ-RSTVW">Copy link</button> )" +
        revokeOf(7) +
        "</div></td></tr>"
        // No stored code, never expires: revoke only.
        R"~(<tr><td class="mono"><span style="color:var(--text-secondary)" )~"
        R"(title="Minted before voucher codes were stored — only its hash was kept">Not stored</span></td>)"
        R"(<td class="mono">2026-02-01 10:00</td>)"
        R"(<td class="mono"><span title="Only revoking it ends access">∞ Never</span></td>)"
        R"(<td><span>Active</span></td><td class="actions-cell"><div class="row">)" +
        revokeOf(6) +
        "</div></td></tr>"
        // Expired and revoked: no actions.
        R"(<tr><td class="mono">EXPRD-00000-00000-00000</td><td class="mono">2025-01-01 00:00</td>)"
        R"(<td class="mono">2025-01-02 00:00</td><td><span class="badge warning">⏳ Expired</span></td>)"
        R"(<td class="actions-cell"></td></tr>)"
        R"(<tr><td class="mono">RVKED-00000-00000-00000</td><td class="mono">2025-01-01 00:00</td>)"
        R"(<td class="mono"><span title="Only revoking it ends access">∞ Never</span></td>)"
        R"(<td><span class="badge danger">⊘ Revoked</span></td><td class="actions-cell"></td></tr>)"
        "</tbody></table></div>";
    // Must hold before going on, since the rest of the page is cut off at this length.
    ASSERT_TRUE(html.starts_with(want)) << html;

    std::smatch form;
    // The match results point into this string, so it needs a name and has to outlive form.
    auto rest = html.substr(want.size());
    // The form is matched by pattern because the picker's earliest date changes daily; the single
    // group captures it. The match must reach the end, so nothing may follow the form.
    ASSERT_TRUE(std::regex_match(
        rest, form,
        std::regex(R"~(<form hx-post="/lessons/3/vouchers" hx-target="#voucher-section" hx-swap="outerHTML" )~"
                   R"~(class="row" style="align-items:flex-end;margin-top:var\(--sp-3\)">)~"
                   R"~(<label>Expires on <input type="date" name="expiresAt" min="(\d{4}-\d\d-\d\d)"></label> )~"
                   R"~(<label style="flex-direction:row;align-items:center;gap:var\(--sp-2\)">)~"
                   R"~(<input type="checkbox" name="neverExpires" value="on">Never expires</label> )~"
                   R"~(<button type="submit" class="btn primary">Generate voucher</button></form></div>)~")))
        << rest;
    // The picker starts tomorrow: a day after today in the server's zone.
    auto min = *platform::parseDate(form[1].str());
    auto now = platform::Clock().now();
    // The date is read as midnight UTC, while the day itself follows the server's zone, hence the
    // wide upper bound. At 20:00 UTC on 1 March, a server ten hours ahead is already on the 2nd
    // and offers the 3rd, which is 28 hours away.
    EXPECT_GT(min, now);
    EXPECT_LE(min, now + 2 * kDay);
}

TEST(VouchersSection, SaysSoWhenThereAreNoVouchers) {
    auto html = test::renderToString([](html::Writer& w) { VouchersSection(w, 3, {}, "http://h"); });
    // The notice is followed directly by the form, so a first voucher can be generated from the
    // empty panel.
    EXPECT_TRUE(contains(html, R"~(<p style="color:var(--text-secondary)">No vouchers yet.</p><form )~"));
    EXPECT_FALSE(contains(html, "<table"));
}

}  // namespace
}  // namespace tamsel::web
