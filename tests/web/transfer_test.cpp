/*
 * Checks moving and copying chapters between lessons, from the posted form down to the titles the
 * lessons hold afterwards. The request tests seed lessons through the fixture, build a body with
 * form() and post it with transfer(), then read both the returned HTML and the stored chapters.
 * Refusals run through both handlers against the same seeded lessons, so a write by one of them
 * would show in the titles compared after the loop. The last test sends no request and renders the
 * panel component by itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin_fixture.hpp"
#include "platform/strings.hpp"
#include "web/transfer.hpp"

namespace tamsel::web {
namespace {

using test::Call;
using test::contains;
using test::count;
using test::renderToString;

// Adds the transfer form and its request to the admin fixture. Expectations about the outcome read
// the lessons back through chapters_, so they test what was stored and not just what the page
// says.
class TransferTest : public test::AdminWebTest {
protected:
    // The posted form: every chapter id as a repeated "chapterId", then the target.
    static std::string form(const std::vector<std::string>& chapters, std::optional<std::string> target) {
        std::string out;
        // The separator depends on whether anything has been written yet, so the first pair gets
        // no "&": chapters 4 and 9 with target 2 give chapterId=4&chapterId=9&targetLessonId=2.
        // Values go in unescaped, so callers must pass text that needs no escaping.
        for (const auto& c : chapters) out += (out.empty() ? "" : "&") + std::string("chapterId=") + c;
        // nullopt leaves the field out, while an empty string sends "targetLessonId=" with no
        // value. The refusal cases use both.
        if (target) out += (out.empty() ? "" : "&") + std::string("targetLessonId=") + *target;
        return out;
    }
    // Turns numeric ids into the text form() takes, keeping their order, so a test can post
    // chapters in any order it likes.
    static std::vector<std::string> ids(const std::vector<std::int64_t>& in) {
        std::vector<std::string> out;
        for (auto v : in) out.push_back(id(v));
        return out;
    }
    // The source is text and not a number so that a test can put a malformed id such as "abc" in
    // the path.
    Call transfer(test::HandlerMethod handler, std::string_view source, std::string body,
                  const std::string& session = {}) {
        // The path follows from the handler so that the two agree. Anything but
        // HandleChapterMoveTo gets the copy path, so another handler would need its own case here.
        auto verb = handler == &Handlers::HandleChapterMoveTo ? "move-to" : "copy-to";
        Call call("POST", "/lessons/" + std::string(source) + "/chapters/" + verb, std::move(body));
        // An empty session stands for the administrator. This helper therefore cannot send a
        // signed-out request.
        send(call, handler, session.empty() ? admin_ : session, source);
        return call;
    }
    // Keeps the order ListByLesson gives, so comparing against a list checks the reading order as
    // well as which chapters are there.
    std::vector<std::string> titles(std::int64_t lesson) const {
        std::vector<std::string> out;
        auto chapters = chapters_->ListByLesson(lesson);
        EXPECT_TRUE(chapters);
        for (const auto& c : *chapters) out.push_back(c.Title);
        return out;
    }
};

// The two handlers share their refusals and their access rule, so those tests loop over this array
// and expect the same answer from both.
const test::HandlerMethod kBoth[] = {&Handlers::HandleChapterMoveTo, &Handlers::HandleChapterCopyTo};

TEST_F(TransferTest, RefusalsAnswer422WithANoticeAndChangeNothing) {
    std::vector<std::int64_t> src;
    auto source = lessonWith("Source", 2, &src);
    auto target = lessonWith("Target", 1);
    auto gone = lessonWith("Gone", 0);
    // Deleting a lesson that did exist leaves a well-formed id, so the case using it gets past
    // parsing and is refused because the lesson is gone.
    ASSERT_TRUE(lessons_->Delete(gone, "admin-1"));
    std::vector<std::int64_t> foreign;
    // Just the chapter's id matters here: it is valid, but belongs to neither the source nor the
    // target.
    lessonWith("Other", 1, &foreign);

    struct Case {
        std::string name;
        std::string body;
        std::string notice;
    };
    // The first row lacks both chapters and target and expects the notice about chapters, which
    // fixes the order of the two checks. The row with a foreign chapter puts a valid id in front
    // of it, so a handler that worked through the ids one at a time would leave "Source 1" in the
    // target before failing.
    const std::vector<Case> cases = {
        {"nothing ticked, no target", form({}, std::nullopt), "Tick at least one chapter first."},
        {"nothing ticked, a target", form({}, id(target)), "Tick at least one chapter first."},
        {"no target", form(ids(src), std::nullopt), "Choose a target lesson first."},
        {"placeholder target", form(ids(src), ""), "Choose a target lesson first."},
        {"target is the source", form(ids(src), id(source)), "The chapters are already in that lesson."},
        {"target deleted", form(ids(src), id(gone)), "A chapter or the lesson no longer exists."},
        {"chapter of another lesson", form({id(src[0]), id(foreign[0])}, id(target)),
         "A chapter or the lesson no longer exists."},
        {"chapter that does not exist", form({"999999"}, id(target)), "A chapter or the lesson no longer exists."},
    };
    for (auto handler : kBoth) {
        for (const auto& c : cases) {
            auto call = transfer(handler, id(source), c.body);
            EXPECT_EQ(call.res.status, 422) << c.name;
            // With "none", htmx leaves the requested target alone. The toast still arrives because
            // it is swapped out of band, so the editor on screen survives a refusal.
            EXPECT_EQ(call.res.headers.value("HX-Reswap"), "none") << c.name;
            EXPECT_EQ(call.res.headers.value("Content-Type"), "text/html; charset=utf-8") << c.name;
            // This and the next check pin both ends of the body, so the toast is the whole answer;
            // the markup between them is left open.
            EXPECT_TRUE(call.text().starts_with(R"(<div id="toast-region" hx-swap-oob="beforeend">)"
                                                R"(<div class="toast danger" role="alert">)"))
                << c.name;
            EXPECT_TRUE(call.text().ends_with(c.notice + "</div></div>")) << c.name << ": " << call.text();
        }
    }
    // By now sixteen requests have run, eight cases for each of two handlers, so this one
    // comparison covers them all. A stray copy would show in the target even though the source
    // stayed whole.
    EXPECT_EQ(titles(source), (std::vector<std::string>{"Source 1", "Source 2"}));
    EXPECT_EQ(titles(target), std::vector<std::string>{"Target 1"});
}

TEST_F(TransferTest, MalformedRequestsAnswerPlainText) {
    std::vector<std::int64_t> src;
    auto source = lessonWith("Source", 1, &src);
    auto target = lessonWith("Target", 0);
    struct Case {
        std::string name;
        std::string source;
        std::string body;
        int status;
        std::string text;
    };
    // "%zz" is no valid percent escape, so that body fails as a form before any id in it can be
    // judged. The ids "x1" and "" do arrive as values and fail as numbers.
    const std::vector<Case> cases = {
        {"source id no number", "abc", form(ids(src), id(target)), 404, "404 page not found\n"},
        {"form does not parse", id(source), "chapterId=%zz", 400, "bad form\n"},
        // Checked before anything else about the target, even a missing one.
        {"chapter id no number", id(source), form({id(src[0]), "x1"}, std::nullopt), 400, "bad chapter id\n"},
        {"chapter id empty", id(source), form({""}, id(target)), 400, "bad chapter id\n"},
        {"target id no number", id(source), form(ids(src), "first"), 400, "bad lesson id\n"},
    };
    for (auto handler : kBoth) {
        for (const auto& c : cases) {
            auto call = transfer(handler, c.source, c.body);
            EXPECT_EQ(call.res.status, c.status) << c.name;
            EXPECT_EQ(call.text(), c.text) << c.name;
            // Unlike the 422 refusals, these answers give htmx no swap instruction and carry no
            // toast.
            EXPECT_EQ(call.res.headers.value("HX-Reswap"), "") << c.name;
        }
    }
    EXPECT_EQ(titles(source), std::vector<std::string>{"Source 1"});
}

// Posts chapters 4, 1 and 2 of four, and expects the target to receive them as 1, 2, 4 behind the
// chapter it already had.
TEST_F(TransferTest, MovingAnswersTheSourceEditorThePanelOutOfBandAndANotice) {
    std::vector<std::int64_t> src;
    auto source = lessonWith("Source", 4, &src);
    auto target = lessonWith("Target", 1);
    // Posted out of reading order: the service keeps the source's order.
    auto call =
        transfer(&Handlers::HandleChapterMoveTo, id(source), form({id(src[3]), id(src[0]), id(src[1])}, id(target)));
    // Stops the test here on a failure, since everything below searches the page that a successful
    // move returns.
    ASSERT_EQ(call.res.status, 200) << call.text();
    auto html = call.text();

    EXPECT_TRUE(html.starts_with(R"(<div id="chapter-editor" class="split windows">)"));
    // The one chapter left is active, and is the only one in either list.
    EXPECT_TRUE(contains(html, R"(<a href="#" class="chapter-row active" hx-get="/lessons/)" + id(source) +
                                   "/chapters/" + id(src[2]) + "/edit\""));
    // Counted over the whole response, so a moved chapter may linger neither in the editor's list
    // nor in the panel's options.
    EXPECT_EQ(count(html, "Source 1"), 0);
    EXPECT_EQ(count(html, "Source 4"), 0);
    // The search for the option starts at the panel, because the remaining chapter's title also
    // stands in the editor before it.
    auto panel = html.find(R"(<div id="move-chapter-section" class="window" hx-swap-oob="true">)");
    ASSERT_NE(panel, std::string::npos) << html;
    EXPECT_TRUE(contains(html.substr(panel), R"(<option value=")" + id(src[2]) + R"(">Source 3</option>)"));
    // Matching the end of the response puts the toast last, after the editor and the panel.
    EXPECT_TRUE(html.ends_with(R"(<div id="toast-region" hx-swap-oob="beforeend"><div class="toast info">)"
                               R"(<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke-width="2.5">)"
                               R"(<path d="M20 6 9 17l-5-5"></path></svg>Moved 3 chapter(s) to the other lesson.)"
                               R"(</div></div>)"))
        << html;

    EXPECT_EQ(titles(source), std::vector<std::string>{"Source 3"});
    EXPECT_EQ(titles(target), (std::vector<std::string>{"Target 1", "Source 1", "Source 2", "Source 4"}));
}

TEST_F(TransferTest, CopyingCountsThePostedIdsAndLeavesTheSource) {
    std::vector<std::int64_t> src;
    auto source = lessonWith("Source", 3, &src);
    auto target = lessonWith("Target", 0);
    // The same chapter is posted twice, which separates counting posted ids from counting distinct
    // chapters.
    auto call = transfer(&Handlers::HandleChapterCopyTo, id(source), form({id(src[2]), id(src[2])}, id(target)));
    ASSERT_EQ(call.res.status, 200) << call.text();
    auto html = call.text();
    EXPECT_TRUE(html.ends_with("Copied 2 chapter(s) to the other lesson.</div></div>"));
    // The first chapter is active after a copy too.
    EXPECT_TRUE(contains(html, R"(<a href="#" class="chapter-row active" hx-get="/lessons/)" + id(source) +
                                   "/chapters/" + id(src[0]) + "/edit\""));
    EXPECT_EQ(titles(source), (std::vector<std::string>{"Source 1", "Source 2", "Source 3"}));
    // The notice says 2, but how many copies a repeated id makes is left open here. The list must
    // be checked for being non-empty first, because the loop after it would pass on an empty one.
    EXPECT_FALSE(titles(target).empty());
    for (const auto& t : titles(target)) EXPECT_EQ(t, "Source 3");
}

TEST_F(TransferTest, MovingEveryChapterOutLeavesThePlaceholders) {
    std::vector<std::int64_t> src;
    auto source = lessonWith("Source", 2, &src);
    auto target = lessonWith("Target", 0);
    // Both chapters go, so the answer must show the empty state in two places, the editor and the
    // panel.
    auto call = transfer(&Handlers::HandleChapterMoveTo, id(source), form(ids(src), id(target)));
    ASSERT_EQ(call.res.status, 200) << call.text();
    EXPECT_TRUE(contains(call.text(), "No chapters yet — add one from the sidebar to get started."));
    EXPECT_TRUE(contains(call.text(), R"(<p class="muted">This lesson has no chapters to move or copy.</p>)"));
    EXPECT_TRUE(contains(call.text(), "Moved 2 chapter(s) to the other lesson."));
}

TEST_F(TransferTest, TargetsAreOtherLessonsNewestFirstDraftsIncluded) {
    std::vector<std::int64_t> src;
    // The title holds "&" and "<b>" to show that option texts are escaped.
    auto older = lessonWith("Older & <b>", 0);
    auto source = lessonWith("Source", 2, &src);
    auto newer = lessonWith("Newer", 0);
    // One target becomes public and published while the other keeps its flags, so a list that
    // filtered on them would lose one of the two.
    ASSERT_TRUE(lessons_->Update(newer, "admin-1", {.IsPublic = true, .IsPublished = true}));
    // "older" stays a private draft.
    auto call = transfer(&Handlers::HandleChapterCopyTo, id(source), form({id(src[0])}, id(newer)));
    ASSERT_EQ(call.res.status, 200) << call.text();
    auto html = call.text();
    // Matches the select from its opening to its closing tag, which fixes the order of the options
    // and leaves no room for another lesson.
    EXPECT_TRUE(contains(html, R"(<select id="move-target-id" name="targetLessonId" required>)"
                               R"(<option value="" disabled selected>Choose lesson…</option> )"
                               R"(<option value=")" +
                                   id(newer) + R"(">Newer</option><option value=")" + id(older) +
                                   R"(">Older &amp; &lt;b&gt;</option></select>)"))
        << html;  // the whole target list: the source lesson is not in it
}

TEST_F(TransferTest, MembersAreSentAway) {
    std::vector<std::int64_t> src;
    auto source = lessonWith("Source", 1, &src);
    auto target = lessonWith("Target", 0);
    for (auto handler : kBoth) {
        // A signed-in member is sent to the start page, not to the login page. The body is valid,
        // so the role alone causes the redirect.
        auto call = transfer(handler, id(source), form(ids(src), id(target)), member_);
        EXPECT_EQ(call.res.status, 303);
        EXPECT_EQ(call.location(), "/");
    }
    EXPECT_TRUE(titles(target).empty());
}

TEST_F(TransferTest, SectionShowsWhatThereIsToMove) {
    services::Chapter one{.ID = 7, .Title = "Intro <1>"};
    services::Lesson other{.ID = 9, .Title = "Other"};
    struct Case {
        std::string name;
        std::vector<services::Chapter> chapters;
        std::vector<services::Lesson> targets;
        std::string body;
    };
    // The first two rows expect the same text: without chapters, the panel says so whether or not
    // there are targets.
    const std::vector<Case> cases = {
        {"no chapters, no targets", {}, {}, R"(<p class="muted">This lesson has no chapters to move or copy.</p>)"},
        {"no chapters", {}, {other}, R"(<p class="muted">This lesson has no chapters to move or copy.</p>)"},
        {"no targets", {one}, {}, R"(<p class="muted">There is no other lesson to move or copy chapters into.</p>)"},
    };
    for (const auto& c : cases) {
        // The last argument decides on the hx-swap-oob attribute: false leaves it out here, and
        // true adds it in the render further down.
        auto html = renderToString([&](html::Writer& w) { MoveChapterSection(w, 3, c.chapters, c.targets, false); });
        EXPECT_EQ(html, R"(<div id="move-chapter-section" class="window"><div class="window-title">Move or copy)"
                        R"( chapters to another lesson</div><div class="window-body">)" +
                            c.body + "</div></div>")
            << c.name;
    }

    // The pointer and count present a single object as a list of one, without building a vector.
    auto html = renderToString([&](html::Writer& w) { MoveChapterSection(w, 3, {&one, 1}, {&other, 1}, true); });
    EXPECT_TRUE(html.starts_with(R"(<div id="move-chapter-section" class="window" hx-swap-oob="true">)"));
    EXPECT_TRUE(contains(html, R"(<select id="move-chapter-ids" name="chapterId" multiple size="2")"
                               R"( class="multi-select"><option value="7">Intro &lt;1&gt;</option></select>)"));
    // Move asks for confirmation and Copy does not, since moving resets the students' completion.
    // Both buttons have type "button", so htmx does the posting, and hx-include brings in the
    // fields of the form.
    EXPECT_TRUE(contains(html, R"(<button type="button" class="btn primary" hx-post="/lessons/3/chapters/move-to")"
                               R"( hx-include="#move-chapter-form" hx-target="#chapter-editor" hx-swap="outerHTML")"
                               R"( hx-confirm="Move the ticked chapters to the other lesson? Students&#39; completion)"
                               R"( of them is reset.">Move</button> <button type="button" class="btn")"
                               R"( hx-post="/lessons/3/chapters/copy-to" hx-include="#move-chapter-form")"
                               R"( hx-target="#chapter-editor" hx-swap="outerHTML">Copy</button>)"))
        << html;
}

}  // namespace
}  // namespace tamsel::web
