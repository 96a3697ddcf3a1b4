/*
 * Checks which lessons the catalog page shows to whom, and with which badges, tag links and
 * continue items. Tests seed lessons through the services, fetch the page through the session
 * chain and search the HTML for a lesson's card. Two tests call handler methods directly, for the
 * unlocked lessons read from cookies and for the next chapter to read. The fixture's clock moves
 * forward with each seeded lesson, so the order of seed() calls decides which lesson is newest.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace tamsel::web {
namespace {

using test::Call;
using test::contains;

class CatalogTest : public test::WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // Seeded lessons and chapters are created as admin-1, and several tests sign in just a
        // member or nobody, so this user is stored up front.
        ASSERT_TRUE(users_->Upsert("admin-1", "ada@example.org", "Ada"));
    }

    // A lesson with `chapters` chapters; returns its id and fills `ids` with the chapter ids.
    std::int64_t seed(std::string title, bool isPublic, bool isPublished, int chapters = 0,
                      std::vector<std::string> tags = {}, std::vector<std::int64_t>* ids = nullptr) {
        now_ += std::chrono::seconds(1);  // newest first needs distinct creation times
        auto lesson = lessons_->Create("admin-1", title, "About " + title);
        EXPECT_TRUE(lesson);
        // Create() takes neither flags nor tags, so they are set by an update that follows it.
        // Chapter titles are built from the lesson's, as in "Five ch3", and tests rely on that
        // form.
        services::LessonPatch patch;
        patch.IsPublic = isPublic;
        patch.IsPublished = isPublished;
        patch.Tags = std::move(tags);
        EXPECT_TRUE(lessons_->Update(lesson->ID, "admin-1", patch));
        for (int i = 1; i <= chapters; ++i) {
            auto ch = chapters_->Create(lesson->ID, "admin-1", title + " ch" + std::to_string(i), "body");
            EXPECT_TRUE(ch);
            // Ids are appended in creation order, so ids[0] is the first chapter; the vector is
            // not cleared first.
            if (ids && ch) ids->push_back(ch->ID);
        }
        return lesson->ID;
    }

    std::string get(std::string_view target, const std::string& session = "",
                    const std::vector<std::pair<std::string, std::string>>& cookies = {}) {
        Call call("GET", target);
        if (!session.empty()) call.cookie("tamsel_session", session);
        for (const auto& [n, v] : cookies) call.cookie(n, v);
        serve(call, [this](http::Request& req, http::Response& res) { h_->HandleCatalog(req, res); });
        // A non-void helper cannot use ASSERT, so a wrong status is recorded and the text still
        // returned. Tests that expect something other than 200 cannot use this helper.
        EXPECT_EQ(call.res.status, 200) << call.text();
        EXPECT_EQ(call.res.headers.value("Content-Type"), "text/html; charset=utf-8");
        return call.text();
    }

    // The closing quote after the id is part of the match, so that lesson 1 is not found in the
    // card of lesson 10.
    static std::string card(std::int64_t id) {
        return R"(<a class="lesson-card" href="/lessons/)" + std::to_string(id) + "\">";
    }

    // The part of the page belonging to one card.
    static std::string cardOf(const std::string& html, std::int64_t id) {
        auto at = html.find(card(id));
        // A missing card gives an empty string, in which no text is found. Use the result for
        // checks that something is present; absence would hold for a missing card as well.
        if (at == std::string::npos) return "";
        return html.substr(at, html.find("</a>", at) - at);
    }
};

TEST_F(CatalogTest, AnonymousVisitorSeesPublishedPublicAndUnlockedLessonsOnly) {
    auto pub = seed("Public", true, true);
    auto priv = seed("Private", false, true);
    auto draft = seed("Draft", true, false);
    auto unlocked = seed("Unlocked", false, true);
    // The voucher belongs to one of the two unlisted lessons. The other stays as a control, to
    // show that the cookie opens its own lesson and nothing else.
    auto voucher = vouchers_->Create(unlocked, "admin-1", std::nullopt);
    ASSERT_TRUE(voucher);
    auto id = voucher->voucher.ID;
    auto name = "tamsel_voucher_" + std::to_string(id);

    auto plain = get("/");
    EXPECT_TRUE(contains(plain, card(pub)));
    EXPECT_FALSE(contains(plain, card(priv)));
    EXPECT_FALSE(contains(plain, card(draft)));
    EXPECT_FALSE(contains(plain, card(unlocked)));
    EXPECT_FALSE(contains(plain, "badge untracked"));
    EXPECT_FALSE(contains(plain, "continue-window"));
    EXPECT_TRUE(contains(plain, "voucher-dialog"));

    auto withCookie = get("/", "", {{name, h_->voucherCookieToken(id)}});
    EXPECT_TRUE(contains(withCookie, card(unlocked)));
    EXPECT_FALSE(contains(withCookie, card(priv)));

    // Wrong signatures, upper-case hex, foreign names and other processes' cookies count for nothing.
    auto upper = h_->voucherCookieToken(id);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A second handler object over the same fixture: its token for the same voucher must not be
    // accepted by the first, so tokens are tied to the handler instance that made them.
    auto restarted = makeHandlers(mock_.get(), nullptr);
    // Each row spoils one thing. The first two and the last have the right name with a wrong
    // value; the other two have the right value under a name that differs by an added x or a
    // capital T, so names are matched exactly and by case.
    for (const auto& [n, v] : std::vector<std::pair<std::string, std::string>>{
             {name, std::string(64, '0')},
             {name, upper},
             {"tamsel_voucher_x" + std::to_string(id), h_->voucherCookieToken(id)},
             {"Tamsel_voucher_" + std::to_string(id), h_->voucherCookieToken(id)},
             {name, restarted->voucherCookieToken(id)},
         }) {
        EXPECT_FALSE(contains(get("/", "", {{n, v}}), card(unlocked))) << n << "=" << v;
    }

    // Revoking the voucher ends the cookie's effect at once.
    ASSERT_TRUE(vouchers_->Revoke(id, unlocked));
    // The token is computed the same way as before and still fits the id, so the lesson can only
    // disappear because the voucher's stored state is consulted on each request.
    EXPECT_FALSE(contains(get("/", "", {{name, h_->voucherCookieToken(id)}}), card(unlocked)));
}

TEST_F(CatalogTest, UnlockedIDsKeepCookieOrderAndDuplicates) {
    // Both vouchers open this one lesson, so two accepted cookies must yield its id twice, and the
    // unrelated cookie between them adds nothing.
    auto lesson = seed("Twice", false, true);
    auto a = vouchers_->Create(lesson, "admin-1", std::nullopt);
    auto b = vouchers_->Create(lesson, "admin-1", std::nullopt);
    ASSERT_TRUE(a && b);
    Call call("GET", "/");
    call.cookie("tamsel_voucher_" + std::to_string(b->voucher.ID), h_->voucherCookieToken(b->voucher.ID));
    call.cookie("unrelated", "1");
    // The id in the name is read as a number: with leading zeros, 001 still means voucher 1, and
    // the token is checked against that number.
    call.cookie("tamsel_voucher_00" + std::to_string(a->voucher.ID), h_->voucherCookieToken(a->voucher.ID));
    EXPECT_EQ(h_->unlockedLessonIDs(call.req), (std::vector<std::int64_t>{lesson, lesson}));
    // A signed-in reader's viewer never carries unlocked lessons.
    auth::User user{.Sub = "member-1", .Email = "", .DisplayName = "", .Groups = {"tamsel_member"}};
    // The request still carries both valid cookies, so the empty list comes from passing a user.
    auto viewer = h_->viewerFor(call.req, &user);
    EXPECT_TRUE(viewer.authenticated);
    EXPECT_FALSE(viewer.admin);
    EXPECT_TRUE(viewer.unlocked.empty());
}

TEST_F(CatalogTest, MemberSeesProgressBadgesAndThreeNewestContinueItems) {
    auto sid = signIn("member-1", {"tamsel_member"});
    std::vector<std::int64_t> lessonsInProgress;
    std::vector<std::vector<std::int64_t>> chapterIDs;
    // Course 0 is the oldest and Course 3 the newest. Each has its first of three chapters
    // completed, so the next one to read is chapterIDs[i][1].
    for (int i = 0; i < 4; ++i) {
        std::vector<std::int64_t> ids;
        auto lesson = seed("Course " + std::to_string(i), false, true, 3, {}, &ids);
        ASSERT_TRUE(subscriptions_->Subscribe("member-1", lesson));
        ASSERT_TRUE(subscriptions_->CompleteChapter("member-1", lesson, ids[0]));
        lessonsInProgress.push_back(lesson);
        chapterIDs.push_back(ids);
    }
    // The newest lesson in progress has all its chapters completed once its
    // last one is gone: it yields no item and the oldest takes its place.
    std::vector<std::int64_t> doneIDs;
    auto finished = seed("All read", false, true, 2, {}, &doneIDs);
    ASSERT_TRUE(subscriptions_->Subscribe("member-1", finished));
    ASSERT_TRUE(subscriptions_->CompleteChapter("member-1", finished, doneIDs[0]));
    ASSERT_TRUE(chapters_->Delete(finished, doneIDs[1], "admin-1"));
    auto untracked = seed("Untracked", true, true, 1);
    auto draft = seed("Hidden draft", false, false);

    auto html = get("/", sid);
    EXPECT_FALSE(contains(html, card(draft)));
    EXPECT_TRUE(contains(cardOf(html, untracked), R"(<span class="badge public" title="Public">P</span>)"));
    EXPECT_TRUE(contains(cardOf(html, untracked), R"(title="Untracked")"));
    EXPECT_TRUE(contains(cardOf(html, lessonsInProgress[0]), R"(title="In progress")"));
    EXPECT_FALSE(contains(html, "voucher-dialog"));

    // Cuts out the part between the continue window and the card grid, because the grid also
    // mentions these lessons. If the window is missing, substr throws and the test fails.
    auto window = html.substr(html.find("continue-window"), html.find("card-grid") - html.find("continue-window"));
    EXPECT_FALSE(contains(window, "All read"));
    std::vector<std::size_t> at;
    // Three places, newest first, so Courses 3, 2 and 1 must appear in that order. Had the fully
    // read lesson used up a place, Course 1 would be missing; Course 0 is the fourth and is left
    // out.
    for (int i : {3, 2, 1}) {
        auto link =
            "/lessons/" + std::to_string(lessonsInProgress[i]) + "/chapters/" + std::to_string(chapterIDs[i][1]);
        at.push_back(window.find(link));
        EXPECT_NE(at.back(), std::string::npos) << link;
    }
    EXPECT_LT(at[0], at[1]);
    EXPECT_LT(at[1], at[2]);
    EXPECT_FALSE(contains(window, "/lessons/" + std::to_string(lessonsInProgress[0]) + "/chapters/"));
    EXPECT_TRUE(contains(window, "<span>1 of 3 chapters</span>"));
    EXPECT_TRUE(contains(window, "Next: Course 3 ch2"));
}

TEST_F(CatalogTest, ContinueItemPointsAtTheFirstUnreadChapter) {
    signIn("member-1", {"tamsel_member"});
    std::vector<std::int64_t> ids;
    auto lesson = seed("Five", false, true, 5, {}, &ids);
    ASSERT_TRUE(subscriptions_->Subscribe("member-1", lesson));
    ASSERT_TRUE(subscriptions_->CompleteChapter("member-1", lesson, ids[0]));
    ASSERT_TRUE(subscriptions_->CompleteChapter("member-1", lesson, ids[1]));
    auto sub = subscriptions_->Get("member-1", lesson);
    // Read as an administrator so that visibility plays no part in what continueItemFor() is
    // given.
    auto stored = lessons_->Get(lesson, services::Viewer{.authenticated = true, .admin = true, .unlocked = {}});
    ASSERT_TRUE(sub && stored);
    auto item = h_->continueItemFor(*sub, *stored);
    ASSERT_TRUE(item);
    // Two layers: the outer result says that the lookup worked, the inner optional whether there
    // is a chapter left to read.
    ASSERT_TRUE(*item);
    // Chapters 1 and 2 of 5 are completed, so the item names the third, ids[2], with 2 done out of
    // 5.
    EXPECT_EQ((*item)->ChapterID, ids[2]);
    EXPECT_EQ((*item)->ChapterTitle, "Five ch3");
    EXPECT_EQ((*item)->Done, 2);
    EXPECT_EQ((*item)->Total, 5);

    auto empty = seed("Empty", false, true);
    auto none = lessons_->Get(empty, services::Viewer{.authenticated = true, .admin = true, .unlocked = {}});
    ASSERT_TRUE(none);
    // A lesson without chapters is not an error: the call succeeds and the optional is empty. A
    // default subscription will do, as there is no chapter to compare it with.
    auto noItem = h_->continueItemFor(services::Subscription{}, *none);
    ASSERT_TRUE(noItem);
    EXPECT_FALSE(*noItem);
}

TEST_F(CatalogTest, TagFilterKeepsBadgesAndHidesContinueWindow) {
    auto sid = signIn("member-1", {"tamsel_member"});
    std::vector<std::int64_t> ids;
    auto go = seed("Go", false, true, 2, {"go"}, &ids);
    // Differs from the first lesson's tag in case alone, to show that ?tag=go does not match "Go".
    auto goUpper = seed("GO", false, true, 0, {"Go"});
    auto rust = seed("Rust", false, true, 0, {"rust"});
    // Subscribing alone, with no chapter completed, is enough for the "In progress" badge and for
    // the continue window on the unfiltered page.
    ASSERT_TRUE(subscriptions_->Subscribe("member-1", go));

    auto filtered = get("/?tag=go", sid);
    EXPECT_TRUE(contains(filtered, card(go)));
    EXPECT_FALSE(contains(filtered, card(goUpper)));
    EXPECT_FALSE(contains(filtered, card(rust)));
    EXPECT_TRUE(contains(cardOf(filtered, go), R"(title="In progress")"));
    EXPECT_FALSE(contains(filtered, "continue-window"));
    EXPECT_TRUE(contains(filtered, R"(<a href="/?tag=go" class="tag current">go</a>)"));
    EXPECT_TRUE(contains(filtered, R"(<a href="/" class="tag">All</a>)"));

    // An empty tag value counts as no filter: the window is back, all lessons are listed and "All"
    // is the current link.
    auto emptyTag = get("/?tag=", sid);
    EXPECT_TRUE(contains(emptyTag, "continue-window"));
    EXPECT_TRUE(contains(emptyTag, R"(<a href="/" class="tag current">All</a>)"));
    EXPECT_TRUE(contains(emptyTag, card(rust)));

    auto unknown = get("/?tag=nothing", sid);
    EXPECT_TRUE(contains(unknown, "No lessons yet."));
    // The filter is still active though no lesson has the tag, so neither a tag nor "All" is
    // marked as current.
    EXPECT_FALSE(contains(unknown, "tag current"));
}

TEST_F(CatalogTest, AdministratorSeesDraftsWithTheDraftBadge) {
    auto sid = signIn("admin-1", {"tamsel_admin"}, "Ada");
    // The title holds a tag so that the card also shows its escaping, and the lesson is
    // unpublished though flagged public.
    auto draft = seed("Draft <b>", true, false);
    auto html = get("/", sid);
    EXPECT_TRUE(contains(cardOf(html, draft), R"(<span class="badge admin" title="Draft">✎</span>)"));
    EXPECT_TRUE(contains(cardOf(html, draft), R"(<h3 aria-level="2">Draft &lt;b&gt;</h3>)"));
    EXPECT_TRUE(contains(html, R"(<a href="/admin/lessons" class="">Admin</a>)"));
    // The page must carry the token that the handler derives from this session id, so deriving it
    // twice has to give the same text.
    EXPECT_TRUE(contains(html, R"(<meta name="csrf-token" content=")" + h_->CSRFToken(sid) + "\">"));
}

}  // namespace
}  // namespace tamsel::web
