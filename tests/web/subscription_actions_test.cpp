/*
 * Checks the form posts that start and abandon a lesson, by their status, their redirect target
 * and the subscription stored afterwards. Tests seed a lesson first, because its id is part of the
 * posted path, then post as a member or administrator and read the state back with subscription().
 * The last test calls the handlers directly to see what they do for a reader without a session.
 */
#include <gtest/gtest.h>

#include "platform/strings.hpp"
#include "reading_fixture.hpp"

namespace tamsel::web {
namespace {

using test::chapterURL;
using test::contains;
using test::ReadingTest;

class SubscriptionActionsTest : public ReadingTest {
protected:
    // A plain form post of the chapter page's controls: the token rides in the
    // form, not in a header.
    std::unique_ptr<test::Call> submit(std::string_view action, std::int64_t lessonID, std::string_view session,
                                       std::optional<std::string_view> next) {
        // The token is made from the same session that goes into the cookie below, so the two
        // belong together.
        std::string form = "csrf_token=" + h_->CSRFToken(session);
        // An absent value leaves the field out, while an empty one sends "next=", so the two are
        // different requests. Escaping keeps an & or = inside the path from being read as form
        // syntax.
        if (next) form += "&next=" + platform::queryEscape(*next);
        auto call = std::make_unique<test::Call>(
            "POST", "/lessons/" + std::to_string(lessonID) + "/" + std::string(action), std::move(form));
        call->sameOrigin().cookie("tamsel_session", session);
        return send(std::move(call));
    }
};

// The next field decides only where the redirect leads, not whether the lesson is started: a
// refused value still answers 303 and falls back to "/". "//evil.example/x" begins with a slash,
// yet browsers read it as an address on another host, so testing for a leading slash is not
// enough.
TEST_F(SubscriptionActionsTest, StartingReturnsToALocalNextPathOnlyAndTracksTheReader) {
    auto l = seed(true, true, 2);
    struct Case {
        const char* name;
        std::optional<std::string_view> next;
        std::string want;
    };
    std::vector<Case> cases = {
        {"chapter page", "/lessons/3/chapters/7", "/lessons/3/chapters/7"},
        {"two slashes", "//evil.example/x", "/"},
        {"absolute URL", "https://evil.example/", "/"},
        {"relative path", "lessons/3", "/"},
        {"empty", "", "/"},
        {"absent", std::nullopt, "/"},
    };
    // All rows post for the same reader and lesson, so each one after the first meets an existing
    // subscription and must still answer 303.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto call = submit("subscribe", l.id, member_, tc.next);
        EXPECT_EQ(call->res.status, 303) << call->text();
        EXPECT_EQ(call->location(), tc.want);
    }
    // Started once; the repeats left the subscription as it was.
    auto sub = subscription(l.id);
    EXPECT_EQ(sub.Status, services::SubscriptionStatus::InProgress);
    EXPECT_TRUE(sub.CompletedChapterIDs.empty());
}

TEST_F(SubscriptionActionsTest, AfterStartingTheChapterPageOffersTheNextChapterForm) {
    auto l = seed(true, true, 2);
    auto page = chapterURL(l.id, l.chapters[0]);
    auto complete = "action=\"" + page + "/complete\"";
    // Without this check before subscribing, the later one would also pass on a page that shows
    // the form to everybody.
    EXPECT_FALSE(contains(get(page, member_)->text(), complete));

    auto call = submit("subscribe", l.id, member_, page);
    EXPECT_EQ(call->location(), page);
    auto html = get(page, member_)->text();
    EXPECT_TRUE(contains(html, complete));
    EXPECT_TRUE(contains(html, "Abandon"));
}

// A draft and an id that does not exist must give the same status and body, so that the answer
// does not reveal that the draft exists.
TEST_F(SubscriptionActionsTest, StartingALessonTheReaderMayNotSeeAnswers404AndRecordsNothing) {
    auto draft = seed(true, false, 1, "Draft");
    auto missing = std::int64_t{999999};
    for (auto id : {draft.id, missing}) {
        SCOPED_TRACE(id);
        auto call = submit("subscribe", id, member_, "/");
        EXPECT_EQ(call->res.status, 404);
        EXPECT_EQ(call->text(), "404 page not found\n");
        EXPECT_EQ(subscription(id).Status, services::SubscriptionStatus::Untracked);
    }
    // An administrator sees the draft, so may start it.
    EXPECT_EQ(submit("subscribe", draft.id, admin_, "/")->res.status, 303);
    // The administrator's subscription is stored separately; the same draft was still untracked
    // for the member in the loop above.
    EXPECT_EQ(subscription(draft.id, "admin-1").Status, services::SubscriptionStatus::InProgress);
}

TEST_F(SubscriptionActionsTest, AbandoningForgetsProgressAndIsSilentWhenThereIsNothingToAbandon) {
    auto l = seed(true, true, 3);
    auto page = chapterURL(l.id, l.chapters[1]);

    // One chapter of three is completed, so there is progress to forget. Status and chapter list
    // are both checked below, since resetting one would not prove that the other was cleared.
    progress(l.id, {l.chapters[0]});
    auto call = submit("abandon", l.id, member_, page);
    EXPECT_EQ(call->res.status, 303);
    EXPECT_EQ(call->location(), page);
    auto gone = subscription(l.id);
    EXPECT_EQ(gone.Status, services::SubscriptionStatus::Untracked);
    EXPECT_TRUE(gone.CompletedChapterIDs.empty());

    // Never started (any more): the same answer, nothing changes.
    call = submit("abandon", l.id, member_, page);
    EXPECT_EQ(call->res.status, 303);
    EXPECT_EQ(call->location(), page);

    // Completed: the same answer, and the lesson stays completed.
    progress(l.id, {l.chapters[0], l.chapters[1], l.chapters[2]}, "admin-1");
    // The administrator has completed all three chapters, which abandoning must not undo. The
    // address also shows that the redirect rule for next applies to this action.
    call = submit("abandon", l.id, admin_, "//elsewhere");
    EXPECT_EQ(call->res.status, 303);
    EXPECT_EQ(call->location(), "/");
    auto kept = subscription(l.id, "admin-1");
    EXPECT_EQ(kept.Status, services::SubscriptionStatus::Completed);
    EXPECT_EQ(kept.CompletedChapterIDs.size(), 3u);
}

TEST_F(SubscriptionActionsTest, MalformedIdsAnswer404BeforeTheFormAndMalformedFormsAnswer400) {
    auto l = seed(true, true, 1);
    for (std::string_view action : {"subscribe", "abandon"}) {
        SCOPED_TRACE(action);
        // This request has two faults, the id "x1" and the invalid escape "%zz". Answering 404
        // rather than 400 shows that the id is checked first.
        auto bad = std::make_unique<test::Call>("POST", "/lessons/x1/" + std::string(action), "next=%zz");
        // The token travels in the header here because the body cannot be parsed to supply one.
        bad->sameOrigin().cookie("tamsel_session", member_).header("X-CSRF-Token", h_->CSRFToken(member_));
        bad = send(std::move(bad));
        EXPECT_EQ(bad->res.status, 404);

        // The same body with a valid id gets as far as the form and answers 400.
        auto malformed = post("/lessons/" + std::to_string(l.id) + "/" + std::string(action), member_, "next=%zz");
        EXPECT_EQ(malformed->res.status, 400);
        EXPECT_EQ(malformed->text(), "bad form\n");
    }
    EXPECT_EQ(subscription(l.id).Status, services::SubscriptionStatus::Untracked);
}

TEST_F(SubscriptionActionsTest, SignedOutReadersAreSentToSignInByTheHandler) {
    auto l = seed(true, true, 1);
    for (std::string_view action : {"subscribe", "abandon"}) {
        SCOPED_TRACE(action);
        auto path = "/lessons/" + std::to_string(l.id) + "/" + std::string(action);
        test::Call call("POST", path, "next=/");
        // The handler is called without going through a route, so the id that would be taken from
        // the path has to be set by hand.
        call.req.setPathValue("id", std::to_string(l.id));
        auto method = action == "subscribe" ? &Handlers::HandleLessonSubscribe : &Handlers::HandleLessonAbandon;
        serve(
            call, [&](http::Request& req, http::Response& res) { (h_.get()->*method)(req, res); }, false);
        EXPECT_EQ(call.res.status, 303);
        // After signing in, the reader is sent to the posted path, not to the "/" given in the
        // form's next field.
        EXPECT_EQ(call.location(), "/login?next=" + platform::queryEscape(path));
    }
}

}  // namespace
}  // namespace tamsel::web
