/*
 * Sends requests for lessons and chapters through the fixture's router, with its session and CSRF
 * middleware, and checks where each kind of reader ends up and what they are shown. A test seeds
 * lessons, gives a reader a subscription with some chapters completed, and then looks at the
 * status, redirect headers, HTML and stored subscription. The subscription's state decides most
 * outcomes: which chapter a lesson opens at, which controls appear and where completing a chapter
 * leads. The last part renders the page's components on their own with hand-made records, to pin
 * down edge cases such as duplicate or foreign chapter ids.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "platform/log.hpp"
#include "platform/strings.hpp"
#include "reading_fixture.hpp"
#include "web/reading.hpp"

namespace tamsel::web {
namespace {

using test::chapterURL;
using test::contains;
using test::ReadingTest;
using test::renderToString;

// Refused and missing pages must share this exact body, so that the answer does not reveal which
// of the two it is.
constexpr std::string_view kNotFound = "404 page not found\n";

// The attribute that a page contains exactly when it offers to complete this chapter. The closing
// quote keeps a longer address from matching.
std::string completeForm(std::int64_t lessonID, std::int64_t chapterID) {
    return "action=\"" + chapterURL(lessonID, chapterID) + "/complete\"";
}

// The search goes on one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". An empty needle is found at each position and at the end, three times in "ab", and the
// loop still stops.
std::size_t count(std::string_view haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// Opening a lesson

TEST_F(ReadingTest, OpeningALessonSendsEachReaderToTheChapterToContinueWith) {
    auto l = seed(true, true, 4);
    const auto& c = l.chapters;
    auto path = "/lessons/" + std::to_string(l.id);

    // Here want is the chapter id the redirect must lead to, and completed lists chapters in the
    // order they are completed.
    struct Case {
        const char* name;
        std::string user;  // "" anonymous
        std::vector<std::int64_t> completed;
        bool subscribed;
        std::int64_t want;
    };
    // Without a subscription the lesson opens at its first chapter. In progress, it opens at the
    // first chapter not yet completed, so with the first and third done the reader gets the
    // second. The last reader completes the final chapter with two still open. That completes the
    // lesson, and a completed lesson opens at the start again.
    std::vector<Case> cases = {
        {"anonymous", "", {}, false, c[0]},
        {"untracked", "member-2", {}, false, c[0]},
        {"in progress after the first two", "member-3", {c[0], c[1]}, true, c[2]},
        {"in progress with a gap", "member-4", {c[0], c[2]}, true, c[1]},
        {"completed by the last chapter", "member-5", {c[0], c[3]}, true, c[0]},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Stays empty for the anonymous case, and get then sends no cookie.
        std::string session;
        if (!tc.user.empty()) {
            session = signIn(tc.user, {"tamsel_member"});
            if (tc.subscribed) {
                ASSERT_TRUE(subscriptions_->Subscribe(tc.user, l.id));
            }
            // Comes after subscribing, since a completion without a subscription is not recorded.
            // The untracked reader has an empty list and skips this.
            for (auto id : tc.completed) ASSERT_TRUE(subscriptions_->CompleteChapter(tc.user, l.id, id));
        }
        auto call = get(path, session);
        EXPECT_EQ(call->res.status, 303);
        EXPECT_EQ(call->location(), chapterURL(l.id, tc.want));
    }
    // Confirms why member-5 was sent to the first chapter: the lesson counts as completed although
    // two chapters were left out.
    EXPECT_EQ(subscription(l.id, "member-5").Status, services::SubscriptionStatus::Completed);
}

TEST_F(ReadingTest, OpeningALessonFollowsTheStoredOrderNotTheChapterList) {
    auto l = seed(true, true, 3);
    // The stored order names only the last chapter; the list appends the others.
    services::LessonPatch patch;
    // The chapters now read as third, first, second.
    patch.ChapterOrder = std::vector<std::int64_t>{l.chapters[2]};
    ASSERT_TRUE(lessons_->Update(l.id, "admin-1", patch));

    EXPECT_EQ(get("/lessons/" + std::to_string(l.id))->location(), chapterURL(l.id, l.chapters[2]));
    progress(l.id, {l.chapters[2]});  // completing the order's only id completes the lesson
    // A completed lesson opens at the start of the list, which is the third chapter here. Were it
    // still in progress, the redirect would go to the first chapter, the next one not completed.
    EXPECT_EQ(get("/lessons/" + std::to_string(l.id), member_)->location(), chapterURL(l.id, l.chapters[2]));
}

TEST_F(ReadingTest, ALessonWithoutChaptersShowsItsPageWithAttachmentsAndNoForm) {
    // The angle brackets in the title show whether it is escaped in each place where it appears.
    auto l = seed(true, true, 0, "Empty <lesson>");
    services::LessonPatch patch;
    patch.Prolog = "Read **this** <b>first</b>";
    patch.Tags = std::vector<std::string>{"c++", "intro"};
    ASSERT_TRUE(lessons_->Update(l.id, "admin-1", patch));
    // 1536 bytes are one and a half times 1024, which the page must show as 1.5 KiB.
    std::istringstream file(std::string(1536, 'x'));
    auto att = attachments_->Upload(l.id, "admin-1", "notes.pdf", file);
    ASSERT_TRUE(att);

    auto call = get("/lessons/" + std::to_string(l.id), member_);
    // With no chapter to redirect to, the lesson's address answers with a page of its own instead
    // of a 303.
    ASSERT_EQ(call->res.status, 200) << call->text();
    auto html = call->text();
    EXPECT_TRUE(contains(html, "<title>Empty &lt;lesson&gt; · Tamsel</title>"));
    EXPECT_TRUE(
        contains(html, R"(<a href="/" class="btn secondary">← Back to catalog</a><h1>Empty &lt;lesson&gt;</h1>)"));
    EXPECT_TRUE(contains(html, R"(<span class="badge public" title="Public">P</span>)"));
    EXPECT_TRUE(
        contains(html, R"(<div class="tags"><span class="tag">c++</span><span class="tag">intro</span></div>)"));
    // Unlike a chapter's body, the prolog is plain text: the asterisks stay and the tags are
    // escaped.
    EXPECT_TRUE(contains(html, "<p>Read **this** &lt;b&gt;first&lt;/b&gt;</p>"));
    EXPECT_TRUE(contains(html, "href=\"" + att->Path() + "\" class=\"link\" download>notes.pdf</a>"));
    EXPECT_TRUE(contains(html, R"(<span class="attachment-size">1.5 KiB</span>)"));
    EXPECT_TRUE(contains(html, "This lesson has no chapters yet."));
    // The page shell's sign-out form is the page's only form.
    EXPECT_EQ(count(html, "<form"), 1u);
}

// Who may read

TEST_F(ReadingTest, LessonsTheReaderMayNotSeeAnswerTheSame404OnEveryReadingRoute) {
    auto draft = seed(true, false, 2, "Draft");
    auto hidden = seed(false, true, 2, "Members only");
    auto other = seed(true, true, 2, "Other");
    // A lesson that the reader may see. It is paired with a chapter of the other lesson or a
    // malformed id, so that nothing but the chapter part can cause the 404.
    auto open = seed(true, true, 2, "Open");

    struct Case {
        const char* name;
        std::string target;
        std::string session;
    };
    // The three addresses under which a lesson can be read: the lesson, a chapter and the
    // chapter's fragment. Each has to apply the same rule.
    auto lessonPaths = [&](const test::ReadingTest::Seeded& l) {
        auto chapter = chapterURL(l.id, l.chapters[0]);
        return std::vector<std::string>{"/lessons/" + std::to_string(l.id), chapter, chapter + "/fragment"};
    };
    std::vector<Case> cases;
    // A draft is hidden from signed-in members too, whereas a private lesson, below, is hidden
    // from anonymous readers and open to members.
    for (const auto& p : lessonPaths(draft)) {
        cases.push_back({"draft, anonymous", p, ""});
        cases.push_back({"draft, member", p, member_});
    }
    for (const auto& p : lessonPaths(hidden)) cases.push_back({"private, anonymous", p, ""});
    cases.push_back({"missing lesson", "/lessons/999999", member_});
    // This chapter exists and is public under its own lesson. Looking it up by its id alone would
    // show it here under the wrong one.
    cases.push_back({"chapter of another lesson", chapterURL(open.id, other.chapters[0]), member_});
    cases.push_back({"fragment of another lesson's chapter", chapterURL(open.id, other.chapters[0]) + "/fragment", ""});
    cases.push_back({"lesson id not a number", "/lessons/abc", member_});
    // "1x" begins with a digit, so reading just the leading number would let it pass as chapter 1.
    cases.push_back({"chapter id not a number", "/lessons/" + std::to_string(open.id) + "/chapters/1x", member_});
    cases.push_back(
        {"chapter id beyond 64 bits", "/lessons/" + std::to_string(open.id) + "/chapters/99999999999999999999", ""});

    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.name) + " " + tc.target);
        auto call = get(tc.target, tc.session);
        EXPECT_EQ(call->res.status, 404);
        EXPECT_EQ(call->text(), kNotFound);
        // The content type is compared as well, because a difference there would tell the cases
        // apart as surely as a different body.
        EXPECT_EQ(call->res.headers.value("Content-Type"), "text/plain; charset=utf-8");
    }

    // The same lessons for those who may see them.
    EXPECT_EQ(get(chapterURL(draft.id, draft.chapters[0]), admin_)->res.status, 200);
    EXPECT_EQ(get(chapterURL(hidden.id, hidden.chapters[0]), member_)->res.status, 200);
    // The draft has chapters, so the administrator is redirected to one of them and gets no page
    // here.
    EXPECT_EQ(get("/lessons/" + std::to_string(draft.id), admin_)->res.status, 303);
}

TEST_F(ReadingTest, AVoucherCookieOpensAPrivateLessonToAnAnonymousReader) {
    auto hidden = seed(false, true, 1);
    auto voucher = vouchers_->Create(hidden.id, "admin-1", std::nullopt);
    ASSERT_TRUE(voucher);
    auto id = voucher->voucher.ID;
    auto path = chapterURL(hidden.id, hidden.chapters[0]);
    // Shows that the lesson is closed without the cookie, so the later 200 is the cookie's doing.
    EXPECT_EQ(get(path)->res.status, 404);

    auto call = getRequest(path);
    // The cookie's name carries the voucher's id, and its value is made by the handlers for that
    // same id.
    call->cookie("tamsel_voucher_" + std::to_string(id), h_->voucherCookieToken(id));
    // The call is moved into send and comes back with the response filled in, so the variable must
    // be assigned again before it is read.
    call = send(std::move(call));
    EXPECT_EQ(call->res.status, 200) << call->text();
    // The voucher grants reading and no account, so there is no subscription to offer.
    EXPECT_FALSE(contains(call->text(), "/subscribe"));
}

// Chapter pages

TEST_F(ReadingTest, TheChapterPageIsTheShellAroundHeaderAttachmentsAndSplit) {
    auto l = seed(true, true, 3, "Rust & <Go>");
    // An empty list still subscribes the member, so the page is seen by a reader in progress with
    // nothing completed.
    progress(l.id, {});
    auto call = get(chapterURL(l.id, l.chapters[1]), member_);
    ASSERT_EQ(call->res.status, 200) << call->text();
    EXPECT_EQ(call->res.headers.value("Content-Type"), "text/html; charset=utf-8");
    auto html = call->text();
    EXPECT_TRUE(html.starts_with("<!doctype html>"));
    // The title names the lesson, then the chapter. The seeded chapter title repeats the lesson's,
    // so the escaped text appears twice.
    EXPECT_TRUE(contains(html, "<title>Rust &amp; &lt;Go&gt; · Rust &amp; &lt;Go&gt; ch2 · Tamsel</title>"));
    EXPECT_TRUE(contains(html, "<h1>Rust &amp; &lt;Go&gt;</h1>"));
    // The controls return to this very page.
    EXPECT_TRUE(
        contains(html, R"(<input type="hidden" name="next" value=")" + chapterURL(l.id, l.chapters[1]) + "\">"));
    EXPECT_TRUE(contains(html, R"(<a href="/" class="btn secondary">Back to catalog</a>)"));
    // The lesson has no attachments, and the section is left out instead of being shown empty.
    EXPECT_FALSE(contains(html, "attachment-list"));
    EXPECT_TRUE(contains(html, R"(<div id="chapter-reading-split" class="split windows">)"));
    EXPECT_TRUE(contains(html, R"(<div class="markdown-body">)"));
    // The seeded body is Markdown, "**chapter 2**", so the strong element proves that it was
    // rendered.
    EXPECT_TRUE(contains(html, "<p>Body of <strong>chapter 2</strong></p>"));
}

TEST_F(ReadingTest, TheFragmentIsTheSplitAloneWithOrWithoutHtmx) {
    auto l = seed(true, true, 3);
    auto target = chapterURL(l.id, l.chapters[1]) + "/fragment";
    auto plain = get(target);
    ASSERT_EQ(plain->res.status, 200) << plain->text();
    auto html = plain->text();
    // The split must be the very first thing in the answer, because htmx puts the fragment in
    // place of the element with the same id.
    EXPECT_TRUE(html.starts_with(R"(<div id="chapter-reading-split" class="split windows"><div class="sidebar">)"));
    EXPECT_TRUE(html.ends_with("</div>"));
    EXPECT_FALSE(contains(html, "<html"));
    EXPECT_FALSE(contains(html, "<h1>"));
    EXPECT_FALSE(contains(html, "Back to catalog"));
    // The link that fetches a fragment already names the address to push, so the fragment itself
    // sends no such header.
    EXPECT_EQ(plain->res.headers.value("HX-Push-Url"), "");

    auto request = getRequest(target);
    request->header("HX-Request", "true");
    auto viaHtmx = send(std::move(request));
    // The header must make no difference: the fragment's address alone decides what is sent.
    EXPECT_EQ(viaHtmx->text(), html);
}

TEST_F(ReadingTest, EachKindOfReaderGetsTheirControlsMarksAndNextStep) {
    auto l = seed(true, true, 3);
    const auto& c = l.chapters;
    auto untracked = signIn("member-2", {"tamsel_member"});
    auto done = signIn("member-3", {"tamsel_member"});
    progress(l.id, {c[0]});                          // member-1 in progress
    progress(l.id, {c[0], c[1], c[2]}, "member-3");  // completed

    // The same middle chapter for each reader, so that the differences come from their
    // subscription and not from the chapter.
    auto page = [&](std::string_view session) { return get(chapterURL(l.id, c[1]), session)->text(); };

    auto anon = page("");
    EXPECT_FALSE(contains(anon, "/subscribe"));
    EXPECT_FALSE(contains(anon, "chapter-progress"));
    EXPECT_FALSE(contains(anon, "◐"));
    // An anonymous reader has no progress to record, so the next step is a link and not a form.
    EXPECT_FALSE(contains(anon, completeForm(l.id, c[1])));
    auto next = chapterURL(l.id, c[2]);
    // The link works in two ways. Its href opens the full page without scripts, while htmx fetches
    // the fragment, swaps the split and pushes the full page's address, so that a reload gets the
    // whole page.
    EXPECT_TRUE(contains(
        anon, "<a href=\"" + next + R"(" class="btn primary" hx-get=")" + next +
                  R"(/fragment" hx-target="#chapter-reading-split" hx-swap="outerHTML show:window:top" hx-push-url=")" +
                  next + "\">Next chapter →</a>"));

    auto fresh = page(untracked);
    EXPECT_TRUE(contains(fresh, R"(<span class="badge untracked" title="Untracked">○</span>)"));
    EXPECT_TRUE(contains(fresh, "action=\"/lessons/" + std::to_string(l.id) + "/subscribe\""));
    EXPECT_TRUE(contains(fresh, "Start lesson"));
    EXPECT_FALSE(contains(fresh, "chapter-progress-count"));
    EXPECT_FALSE(contains(fresh, completeForm(l.id, c[1])));
    // A signed-in reader who has not started gets no way onward at the foot of the page. Starting
    // the lesson is the step on offer, and the action row stays empty.
    EXPECT_FALSE(contains(fresh, "Next chapter →"));
    EXPECT_TRUE(contains(fresh, R"(</div><div class="row"></div></div></div>)"));  // the empty action row

    auto reading = page(member_);
    EXPECT_TRUE(contains(reading, "action=\"/lessons/" + std::to_string(l.id) + "/abandon\""));
    // The script stands inside an attribute, so its apostrophes are escaped. The browser decodes
    // them before running it.
    EXPECT_TRUE(
        contains(reading, "return confirm(&#39;Abandon this lesson? Your chapter progress will be discarded.&#39;)"));
    EXPECT_TRUE(contains(reading, R"(<span class="chapter-progress-count">1 / 3</span>)"));
    EXPECT_TRUE(
        contains(reading, R"(<progress class="chapter-progress" max="3" value="1" aria-label="Completed chapters">)"));
    // One filled mark, for the first chapter. The open one has the half mark and the third is
    // untouched.
    EXPECT_EQ(count(reading, R"(title="Completed">●)"), 1u);
    EXPECT_TRUE(contains(reading, R"(aria-current="page")"));
    EXPECT_TRUE(contains(reading, R"(<span class="chapter-status progress" title="In progress">◐</span>)"));
    EXPECT_TRUE(contains(reading, completeForm(l.id, c[1])));
    // For a reader in progress, moving on is the submit button of the completion form, so the same
    // press records the chapter and leads to the next.
    EXPECT_TRUE(contains(reading, R"(<button type="submit" class="btn primary">Next chapter →</button>)"));

    auto finished = page(done);
    EXPECT_TRUE(contains(finished, R"(<span class="badge complete" title="Completed">●</span>)"));
    // The quote at the end of the needle ties it to the end of the form's action.
    EXPECT_FALSE(contains(finished, "/subscribe\""));
    EXPECT_FALSE(contains(finished, "/abandon\""));
    EXPECT_TRUE(contains(finished, R"(<span class="chapter-progress-count">3 / 3</span>)"));
    // A completed reader keeps the completion form as the way to the next chapter, although it has
    // nothing more to record.
    EXPECT_TRUE(contains(finished, completeForm(l.id, c[1])));
}

TEST_F(ReadingTest, TheLastChapterOffersFinishingInsteadOfANextChapter) {
    auto l = seed(true, true, 2);
    progress(l.id, {});
    auto last = chapterURL(l.id, l.chapters[1]);
    // An anonymous reader gets a link back to the catalog, since there is nothing to complete.
    EXPECT_TRUE(contains(get(last)->text(), R"(<a href="/" class="btn primary">Finish · Back to lessons</a>)"));
    EXPECT_TRUE(contains(get(last, member_)->text(),
                         R"(<button type="submit" class="btn primary">Finish · Mark lesson complete</button>)"));
}

TEST_F(ReadingTest, ReadingPagesWriteNoLogLine) {
    auto l = seed(true, true, 2);
    // Created after the seeding, so that what it holds can come from the two page requests alone.
    platform::log::Capture capture;
    EXPECT_EQ(get(chapterURL(l.id, l.chapters[0]), member_)->res.status, 200);
    EXPECT_EQ(get(chapterURL(l.id, l.chapters[0]) + "/fragment")->res.status, 200);
    EXPECT_EQ(capture.text(), "");
}

// Completing a chapter

TEST_F(ReadingTest, CompletingAMiddleChapterThroughHtmxAnswersTheNextSplitAndPushesItsURL) {
    auto l = seed(true, true, 3);
    progress(l.id, {});
    auto call = post(chapterURL(l.id, l.chapters[0]) + "/complete", member_, {}, "true");
    ASSERT_EQ(call->res.status, 200) << call->text();
    auto next = chapterURL(l.id, l.chapters[1]);
    // The address pushed is the next chapter's full page, not the address posted to, so reloading
    // or sharing it works.
    EXPECT_EQ(call->res.headers.value("HX-Push-Url"), next);
    auto html = call->text();
    EXPECT_TRUE(html.starts_with(R"(<div id="chapter-reading-split")"));
    EXPECT_FALSE(contains(html, "<html"));
    // The sidebar already shows the completion and the next chapter is open.
    EXPECT_TRUE(contains(html, R"(<span class="chapter-progress-count">1 / 3</span>)"));
    // The answer already has the next chapter open: its row is the active one, and its own
    // completion form is in place.
    EXPECT_TRUE(contains(html, "<a href=\"" + next + R"(" class="chapter-row active" aria-current="page")"));
    EXPECT_TRUE(contains(html, completeForm(l.id, l.chapters[1])));
    // Exactly the chapter that was posted is recorded. Opening the next one does not count as
    // completing it.
    EXPECT_EQ(subscription(l.id).CompletedChapterIDs, std::vector<std::int64_t>{l.chapters[0]});
}

TEST_F(ReadingTest, OnlyTheExactHeaderTrueMakesACompletionAnHtmxRequest) {
    auto l = seed(true, true, 3);
    progress(l.id, {});
    // The comparison is exact and case matters, so "TRUE" and "1" count as plain form posts. All
    // three rounds complete the same chapter, and repeating that leads to the same next one.
    for (auto header : std::vector<std::optional<std::string_view>>{std::nullopt, "TRUE", "1"}) {
        SCOPED_TRACE(header.value_or("(none)"));
        auto call = post(chapterURL(l.id, l.chapters[0]) + "/complete", member_, {}, header);
        EXPECT_EQ(call->res.status, 303);
        EXPECT_EQ(call->location(), chapterURL(l.id, l.chapters[1]));
        EXPECT_EQ(call->res.headers.value("HX-Push-Url"), "");
        // A plain post gets the redirect alone, without the split that an htmx request would
        // receive.
        EXPECT_EQ(call->text(), "");
    }
}

TEST_F(ReadingTest, CompletingTheLastChapterCompletesTheLessonAndSendsTheReaderToTheCatalog) {
    auto l = seed(true, true, 2);
    progress(l.id, {l.chapters[0]});
    auto last = chapterURL(l.id, l.chapters[1]) + "/complete";

    auto htmx = post(last, member_, {}, "true");
    EXPECT_EQ(htmx->res.status, 200);
    // An htmx request gets a 200 with this header instead of a 303, because the browser would
    // follow a 303 by itself and htmx would swap in the catalog's HTML.
    EXPECT_EQ(htmx->res.headers.value("HX-Redirect"), "/");
    EXPECT_EQ(htmx->text(), "");
    EXPECT_EQ(subscription(l.id).Status, services::SubscriptionStatus::Completed);

    // Pressing it again as a completed reader changes nothing and moves on.
    auto plain = post(last, member_, "csrf_token=" + h_->CSRFToken(member_));
    EXPECT_EQ(plain->res.status, 303);
    EXPECT_EQ(plain->location(), "/");
    // Completing an earlier chapter again leads to the one after it, as it does for a reader in
    // progress, and the lesson stays completed.
    auto again = post(chapterURL(l.id, l.chapters[0]) + "/complete", member_);
    EXPECT_EQ(again->location(), chapterURL(l.id, l.chapters[1]));
    EXPECT_EQ(subscription(l.id).Status, services::SubscriptionStatus::Completed);
}

TEST_F(ReadingTest, CompletingWithoutASubscriptionReturnsToTheChapterAndRecordsNothing) {
    auto l = seed(true, true, 3);
    // The progress helper is deliberately not called in this test, so the member has no
    // subscription when posting.
    auto here = chapterURL(l.id, l.chapters[1]);

    auto htmx = post(here + "/complete", member_, {}, "true");
    EXPECT_EQ(htmx->res.status, 200);
    // Both kinds of request lead back to the chapter they came from, htmx by header and the plain
    // form by a 303.
    EXPECT_EQ(htmx->res.headers.value("HX-Redirect"), here);
    EXPECT_EQ(htmx->text(), "");

    auto plain = post(here + "/complete", member_);
    EXPECT_EQ(plain->res.status, 303);
    EXPECT_EQ(plain->location(), here);

    // Read back to show that the refused completion did not quietly create a subscription.
    auto sub = subscription(l.id);
    EXPECT_EQ(sub.Status, services::SubscriptionStatus::Untracked);
    EXPECT_TRUE(sub.CompletedChapterIDs.empty());
}

TEST_F(ReadingTest, CompletingAChapterOfAnotherLessonEndsInTheCatalog) {
    auto l = seed(true, true, 2);
    auto other = seed(true, true, 2, "Other");
    // The member is subscribed to the lesson in the address, so the outcome is not that of a
    // missing subscription, which would return to the chapter.
    progress(l.id, {});
    auto call = post(chapterURL(l.id, other.chapters[0]) + "/complete", member_, {}, "true");
    EXPECT_EQ(call->res.status, 200);
    // The chapter does not belong to this lesson, so there is no valid chapter page to return to
    // and the catalog takes its place.
    EXPECT_EQ(call->res.headers.value("HX-Redirect"), "/");
}

TEST_F(ReadingTest, CompletingNeedsASignedInReader) {
    auto l = seed(true, true, 2);
    // Names the lesson and its own chapter, so the missing session is the one reason for being
    // turned away.
    auto target = chapterURL(l.id, l.chapters[0]) + "/complete";
    // Through the full chain the CSRF check refuses a post without a session.
    auto anon = post(target, "");
    EXPECT_EQ(anon->res.status, 403);
    // Behind the session middleware alone the handler itself sends them to sign in.
    test::Call call("POST", target);
    // No router takes part in this call, so the values it would take from the path are set by
    // hand.
    call.req.setPathValue("id", std::to_string(l.id));
    call.req.setPathValue("chapterId", std::to_string(l.chapters[0]));
    serve(
        call, [this](http::Request& req, http::Response& res) { h_->HandleChapterComplete(req, res); }, false);
    EXPECT_EQ(call.res.status, 303);
    EXPECT_EQ(call.location(), "/login?next=" + platform::queryEscape(target));
}

// Components

std::vector<services::Chapter> chaptersWithIDs(std::initializer_list<std::int64_t> ids) {
    std::vector<services::Chapter> out;
    for (auto id : ids) out.push_back(services::Chapter{.ID = id, .Title = "ch " + std::to_string(id)});
    return out;
}

TEST(ReadingFunctions, CountCompletedCountsListEntriesAndNextChapterFollowsTheList) {
    // The id 10 appears twice on purpose, as the functions below work on list entries and not on
    // distinct ids.
    auto chapters = chaptersWithIDs({10, 20, 10, 30});
    struct Count {
        std::vector<std::int64_t> completed;
        int want;
    };
    // The one completed id 10 counts twice because it fills two entries, so all three ids together
    // give 4. The unknown id 99 adds nothing.
    for (const auto& [completed, want] :
         std::vector<Count>{{{}, 0}, {{20}, 1}, {{10}, 2}, {{10, 20, 30}, 4}, {{99, 20}, 1}}) {
        EXPECT_EQ(countCompleted(chapters, completed), want);
    }

    EXPECT_EQ(nextChapterID(chapters, 10), std::optional<std::int64_t>(20));  // the first entry wins
    // After 20 comes the second entry of 10, even though that id has already been passed.
    EXPECT_EQ(nextChapterID(chapters, 20), std::optional<std::int64_t>(10));
    // No next chapter comes back in three cases: at the end of the list, for an id that is not in
    // it, and for an empty list.
    EXPECT_EQ(nextChapterID(chapters, 30), std::nullopt);
    EXPECT_EQ(nextChapterID(chapters, 99), std::nullopt);
    EXPECT_EQ(nextChapterID({}, 1), std::nullopt);

    // The row is active when the two ids are equal.
    EXPECT_EQ(chapterRowClass(5, 5), "chapter-row active");
    EXPECT_EQ(chapterRowClass(5, 6), "chapter-row");
}

TEST(ReadingSidebar, MarksFollowTrackingAndTheCountIgnoresForeignIDs) {
    auto chapters = chaptersWithIDs({1, 2, 3});
    // 42 is not in the list. Counting the completed ids as such would give 2 / 3 instead of 1 / 3.
    std::vector<std::int64_t> completed{1, 42};

    // Chapter 2 is open in lesson 7, and the last argument says that the reader's progress is
    // tracked.
    auto tracked = renderToString([&](html::Writer& w) { ReadingSidebar(w, 7, chapters, 2, completed, true); });
    EXPECT_TRUE(contains(tracked, R"(<span class="chapter-progress-count">1 / 3</span>)"));
    EXPECT_TRUE(contains(
        tracked,
        R"(<a href="/lessons/7/chapters/2" class="chapter-row active" aria-current="page" hx-get="/lessons/7/chapters/2/fragment" hx-target="#chapter-reading-split" hx-swap="outerHTML show:window:top" hx-push-url="/lessons/7/chapters/2"><span class="chapter-status progress" title="In progress">◐</span><span class="chapter-row-title">ch 2</span></a>)"));
    EXPECT_TRUE(contains(tracked, R"(<a href="/lessons/7/chapters/1" class="chapter-row" hx-get)"));
    // Each of the three rows has a different mark: filled for the completed chapter 1, half for
    // the open chapter 2 and empty for chapter 3.
    EXPECT_EQ(count(tracked, "●"), 1u);
    EXPECT_EQ(count(tracked, "○"), 1u);

    auto untracked = renderToString([&](html::Writer& w) { ReadingSidebar(w, 7, chapters, 2, {}, false); });
    EXPECT_FALSE(contains(untracked, "chapter-progress"));
    EXPECT_FALSE(contains(untracked, "◐"));
    // Without tracking, the open chapter gets the empty mark like the others. The current-page
    // attribute alone sets it apart.
    EXPECT_EQ(count(untracked, "○"), 3u);
    EXPECT_EQ(count(untracked, R"(aria-current="page")"), 1u);

    // A completed active chapter shows as completed.
    auto done = renderToString([&](html::Writer& w) { ReadingSidebar(w, 7, chapters, 1, completed, true); });
    EXPECT_FALSE(contains(done, "◐"));
}

TEST(SubscriptionControls, OffersStartForUntrackedAbandonForInProgressAndNothingElse) {
    auto untracked = renderToString([](html::Writer& w) {
        // The return address contains quotes, which must be escaped or they would end the value
        // attribute early.
        SubscriptionControls(w, 3, services::SubscriptionStatus::Untracked, "/lessons/3/chapters/7?a=\"b\"", "tok");
    });
    // Compared in full, so any change to the order of elements, the hidden fields or the spacing
    // shows up here.
    EXPECT_EQ(untracked,
              R"(<div class="row" style="align-items:center"><span class="badge untracked" title="Untracked">○</span>)"
              R"(<form method="post" action="/lessons/3/subscribe"><input type="hidden" name="csrf_token" value="tok">)"
              R"(<input type="hidden" name="next" value="/lessons/3/chapters/7?a=&#34;b&#34;">)"
              R"(<button type="submit" class="btn primary">Start lesson</button></form></div>)");

    auto reading = renderToString(
        [](html::Writer& w) { SubscriptionControls(w, 3, services::SubscriptionStatus::InProgress, "/x", "tok"); });
    EXPECT_TRUE(contains(reading, R"(<form method="post" action="/lessons/3/abandon" onsubmit=")"));
    EXPECT_TRUE(contains(reading, R"(<button type="submit" class="btn destructive">Abandon</button>)"));

    // The two remaining states show a badge without a form, as there is nothing to start or
    // abandon.
    for (auto status : {services::SubscriptionStatus::Completed, services::SubscriptionStatus::None}) {
        auto html = renderToString([&](html::Writer& w) { SubscriptionControls(w, 3, status, "/x", "tok"); });
        EXPECT_FALSE(contains(html, "<form")) << services::statusText(status);
        // The needle leaves the class open, so any kind of badge satisfies it.
        EXPECT_TRUE(contains(html, "class=\"badge")) << services::statusText(status);
    }
}

TEST(AttachmentList, WritesNothingForNoneAndSizesInBinaryUnits) {
    // An empty list writes nothing at all, not even the heading, so a page without attachments has
    // no empty box.
    EXPECT_EQ(renderToString([](html::Writer& w) { AttachmentList(w, {}); }), "");

    // The sizes lie on both sides of the step to the next unit: 1023 is still shown in bytes, and
    // 1024 becomes 1.0 KiB.
    std::vector<services::Attachment> list{
        {.ID = "a1", .LessonID = 4, .Filename = "<slides>.pdf", .SizeBytes = 1023},
        {.ID = "a2", .LessonID = 4, .Filename = "data.csv", .SizeBytes = 1024},
    };
    auto html = renderToString([&](html::Writer& w) { AttachmentList(w, list); });
    EXPECT_TRUE(html.starts_with(R"(<section class="attachment-list window" aria-label="Attachments">)"
                                 R"(<div class="window-title"><h2>Attachments</h2></div>)"));
    // The address is built from the lesson's id and the attachment's id. The file name appears in
    // the text alone, where it is escaped.
    EXPECT_TRUE(contains(
        html,
        R"(<li><a href="/lessons/4/attachments/a1" class="link" download>&lt;slides&gt;.pdf</a> <span class="attachment-size">1023 B</span></li>)"));
    EXPECT_TRUE(contains(html, R"(<span class="attachment-size">1.0 KiB</span>)"));
}

}  // namespace
}  // namespace tamsel::web
