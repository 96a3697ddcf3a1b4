#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "admin_fixture.hpp"
#include "web/maintenance.hpp"

namespace tamsel::web {
namespace {

using namespace std::chrono_literals;
using test::Call;
using test::contains;
using test::count;
using test::renderToString;

class MaintenanceTest : public test::AdminWebTest {
protected:
    Call page() {
        Call call("GET", "/admin/maintenance");
        send(call, &Handlers::HandleMaintenancePage, admin_);
        return call;
    }
    Call post(test::HandlerMethod handler, std::string_view path, const std::string& session = {}) {
        Call call("POST", path);
        send(call, handler, session.empty() ? admin_ : session);
        return call;
    }

    // A lesson whose tags were all dropped again: every name ends up unused.
    void unusedTags(std::vector<std::string> names) {
        auto lesson = lessons_->Create("admin-1", "Tagged", "");
        ASSERT_TRUE(lesson);
        ASSERT_TRUE(lessons_->Update(lesson->ID, "admin-1", {.Tags = names}));
        ASSERT_TRUE(lessons_->Update(lesson->ID, "admin-1", {.Tags = std::vector<std::string>{}}));
    }
    services::Token token(std::string_view user, bool revoked) {
        auto minted = tokens_->Create(user, now_ + 24h);
        EXPECT_TRUE(minted);
        if (revoked) {
            EXPECT_TRUE(tokens_->Revoke(minted->token.ID, user));
        }
        return minted->token;
    }
    services::Voucher voucher(std::int64_t lesson, std::optional<platform::Instant> expiry, bool revoked) {
        auto minted = vouchers_->Create(lesson, "admin-1", expiry);
        EXPECT_TRUE(minted);
        if (revoked) {
            EXPECT_TRUE(vouchers_->Revoke(minted->voucher.ID, lesson));
        }
        return minted->voucher;
    }
};

TEST_F(MaintenanceTest, WithNothingToRemoveBothCardsShowZeroAndDisabledButtons) {
    auto call = page();
    ASSERT_EQ(call.res.status, 200);
    auto html = call.text();
    EXPECT_TRUE(contains(html, "<title>Maintenance · Tamsel</title>"));
    EXPECT_TRUE(contains(html, R"(<a href="/admin/lessons" class="current">Admin</a>)"));
    EXPECT_TRUE(contains(html,
                         "Ad-hoc cleanup functions. Each one shows how many rows it would remove and asks for "
                         "confirmation first."));
    EXPECT_TRUE(contains(html, R"(<div class="window" id="maintenance-tags"><div class="window-title"><h2>Unused tags)"
                               R"(</h2></div><div class="window-body"><p>Tags that no lesson uses any more. <strong>0)"
                               R"( to remove.</strong></p><div class="row"><button type="button")"
                               R"( class="btn destructive" hx-post="/admin/maintenance/tags")"
                               R"( hx-target="#maintenance-tags" hx-swap="outerHTML")"
                               R"( hx-confirm="Remove 0 unused tag(s)?" disabled>Remove unused tags</button>)"
                               R"(</div></div></div> <div class="window" id="maintenance-revoked">)"))
        << html;
    EXPECT_TRUE(contains(html, R"(hx-post="/admin/maintenance/revoked" hx-target="#maintenance-revoked")"
                               R"( hx-swap="outerHTML" hx-confirm="Permanently remove 0 revoked token(s) and)"
                               R"( voucher(s)?" disabled>Remove revoked tokens and vouchers</button>)"));
    EXPECT_EQ(count(html, " disabled>"), 2);
}

TEST_F(MaintenanceTest, RemovingUnusedTagsAnswersTheCardAndWhatWasRemoved) {
    unusedTags({"algebra", "art", "zoology"});
    auto lesson = lessons_->Create("admin-1", "Kept", "");
    ASSERT_TRUE(lessons_->Update(lesson->ID, "admin-1", {.Tags = std::vector<std::string>{"in-use"}}));

    auto before = page().text();
    EXPECT_TRUE(contains(before, "<strong>3 to remove.</strong>"));
    EXPECT_TRUE(contains(before, R"(hx-confirm="Remove 3 unused tag(s)?">Remove unused tags</button>)"));

    auto call = post(&Handlers::HandleMaintenanceTags, "/admin/maintenance/tags");
    ASSERT_EQ(call.res.status, 200) << call.text();
    auto html = call.text();
    EXPECT_TRUE(html.starts_with(R"(<div class="window" id="maintenance-tags">)"));
    EXPECT_TRUE(contains(html, "<strong>0 to remove.</strong>"));
    EXPECT_TRUE(contains(html, " disabled>Remove unused tags</button>"));
    EXPECT_TRUE(contains(html, R"(<div class="toast info">)"));
    EXPECT_TRUE(contains(html, "Removed 3 unused tag(s).</div></div>"));
    auto tags = lessons_->ListAllTags();
    ASSERT_TRUE(tags);
    EXPECT_EQ(*tags, std::vector<std::string>{"in-use"});
    EXPECT_TRUE(contains(log_.text(), "unused tags deleted"));

    // Pressing again (the disabled button bypassed) removes nothing and says so.
    auto again = post(&Handlers::HandleMaintenanceTags, "/admin/maintenance/tags");
    EXPECT_TRUE(contains(again.text(), "<strong>0 to remove.</strong>"));
    EXPECT_TRUE(contains(again.text(), "Removed 0 unused tag(s)."));
}

TEST_F(MaintenanceTest, RemovingRevokedRowsCountsTokensOfEveryAdminAndKeepsExpiredOnes) {
    ASSERT_TRUE(users_->Upsert("admin-2", "bo@example.org", "Bo Admin"));
    auto lesson = lessonWith("Vouchered", 0);
    token("admin-1", true);
    token("admin-2", true);
    auto live = token("admin-1", false);
    voucher(lesson, std::nullopt, true);
    auto expired = voucher(lesson, now_ - 1h, false);

    EXPECT_TRUE(contains(page().text(), R"(<strong>3 to remove.</strong></p><div class="row"><button type="button")"
                                        R"( class="btn destructive" hx-post="/admin/maintenance/revoked")"));

    auto call = post(&Handlers::HandleMaintenanceRevoked, "/admin/maintenance/revoked");
    ASSERT_EQ(call.res.status, 200) << call.text();
    auto html = call.text();
    EXPECT_TRUE(html.starts_with(R"(<div class="window" id="maintenance-revoked">)"));
    EXPECT_TRUE(contains(html, "<strong>0 to remove.</strong>"));
    EXPECT_TRUE(contains(html, " disabled>Remove revoked tokens and vouchers</button>"));
    EXPECT_TRUE(contains(html, "Removed 2 revoked token(s) and 1 revoked voucher(s).</div></div>"));

    auto own = tokens_->List("admin-1");
    ASSERT_TRUE(own);
    ASSERT_EQ(own->size(), 1u);
    EXPECT_EQ(own->front().ID, live.ID);
    EXPECT_TRUE(tokens_->List("admin-2")->empty());
    auto left = vouchers_->ListByLesson(lesson);
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u);
    EXPECT_EQ(left->front().ID, expired.ID);

    // The expired voucher counts once it is revoked.
    ASSERT_TRUE(vouchers_->Revoke(expired.ID, lesson));
    EXPECT_TRUE(contains(page().text(),
                         "revoked voucher codes. They can no longer be used, so removing them only "
                         "tidies the lists. Expired ones that were never revoked are kept. "
                         "<strong>1 to remove.</strong>"));
}

TEST_F(MaintenanceTest, TokensDeletedBeforeTheVoucherStepFailedStayDeleted) {
    token("admin-1", true);
    ASSERT_TRUE(pool_->Exec("ALTER TABLE voucher_codes RENAME TO voucher_codes_gone", {}));
    auto call = post(&Handlers::HandleMaintenanceRevoked, "/admin/maintenance/revoked");
    EXPECT_EQ(call.res.status, 500);
    EXPECT_EQ(call.text(), "failed to delete revoked vouchers\n");
    EXPECT_TRUE(tokens_->List("admin-1")->empty());
    EXPECT_TRUE(contains(log_.text(), R"("msg":"failed to delete revoked vouchers")"));

    auto shown = page();
    EXPECT_EQ(shown.res.status, 500);
    EXPECT_EQ(shown.text(), "failed to count revoked tokens and vouchers\n");
}

TEST_F(MaintenanceTest, OnlyAdministratorsMayCleanUp) {
    unusedTags({"lonely"});
    token("admin-1", true);
    struct Route {
        test::HandlerMethod handler;
        const char* path;
    };
    for (const auto& r : std::vector<Route>{{&Handlers::HandleMaintenancePage, "/admin/maintenance"},
                                            {&Handlers::HandleMaintenanceTags, "/admin/maintenance/tags"},
                                            {&Handlers::HandleMaintenanceRevoked, "/admin/maintenance/revoked"}}) {
        auto call = post(r.handler, r.path, member_);
        EXPECT_EQ(call.res.status, 303) << r.path;
        EXPECT_EQ(call.location(), "/") << r.path;
    }
    Call anon("GET", "/admin/maintenance");
    send(anon, &Handlers::HandleMaintenancePage, "");
    EXPECT_EQ(anon.location(), "/login?next=%2Fadmin%2Fmaintenance");
    EXPECT_EQ(*lessons_->CountUnusedTags(), 1);
    EXPECT_EQ(*tokens_->CountRevoked(), 1);
}

TEST_F(MaintenanceTest, ConfirmationQuestionsCarryTheCount) {
    auto html = renderToString([](html::Writer& w) {
        UnusedTagsCard(w, 12);
        RevokedCard(w, 9000000000);
    });
    EXPECT_TRUE(contains(html, R"(hx-confirm="Remove 12 unused tag(s)?">)"));
    EXPECT_TRUE(contains(html, R"(hx-confirm="Permanently remove 9000000000 revoked token(s) and voucher(s)?">)"));
    EXPECT_FALSE(contains(html, "disabled"));
}

}  // namespace
}  // namespace tamsel::web
